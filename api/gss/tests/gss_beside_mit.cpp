// One program linked against MIT's libgssapi_krb5 (first) and ours: MIT's
// functions stay MIT's, ours are reached under their own version, and calls
// inside our library stay inside it.
#include <dlfcn.h>
#include <gssapi/gssapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Asks for the symbol by name and version, so MIT's function of the same name is passed over
// although it comes first in the search order. A missing symbol gives null, so callers assert
// before they call. Nothing checks that F matches the export's real signature.
template <class F>
F ours(const char* name) {
    return reinterpret_cast<F>(::dlvsym(RTLD_DEFAULT, name, "VESKGSS_1.0"));
}

TEST(GssNamesBesideMit, MitKeepsItsFunctionsAndOursAnswerUnderTheirVersion) {
    OM_uint32 minor = 0;
    std::string text = "host@localhost";
    gss_buffer_desc in{text.size(), text.data()};
    gss_name_t name = GSS_C_NO_NAME;
    ASSERT_EQ(gss_import_name(&minor, &in, GSS_C_NT_HOSTBASED_SERVICE, &name), GSS_S_COMPLETE);
    gss_buffer_desc shown{};
    gss_OID type = GSS_C_NO_OID;
    ASSERT_EQ(gss_display_name(&minor, name, &shown, &type), GSS_S_COMPLETE);
    EXPECT_EQ(std::string(static_cast<char*>(shown.value), shown.length), "host@localhost");
    gss_release_buffer(&minor, &shown);
    gss_release_name(&minor, &name);

    using OidToStr = OM_uint32 (*)(OM_uint32*, gss_OID, gss_buffer_t);
    using Release = OM_uint32 (*)(OM_uint32*, gss_buffer_t);
    auto to_str = ours<OidToStr>("gss_oid_to_str");
    auto release = ours<Release>("gss_release_buffer");
    ASSERT_TRUE(to_str && release);
    // The plain name was bound at link time to MIT's function, so equal addresses would mean the
    // versioned lookup had found that one too.
    EXPECT_NE(reinterpret_cast<void*>(to_str), reinterpret_cast<void*>(&gss_oid_to_str));
    // 0x2A is 42 = 1 * 40 + 2, giving 1.2; 0x85 0x72 is 5 * 128 + 114 = 754; the last three bytes
    // stand for themselves, 54, 11 and 1.
    std::uint8_t arcs[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x01};
    gss_OID_desc oid{6, arcs};
    gss_buffer_desc out{};
    ASSERT_EQ(to_str(&minor, &oid, &out), GSS_S_COMPLETE);
    EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), "1.2.754.54.11.1");
    // The text came from our library, so our release frees it, not MIT's.
    release(&minor, &out);

    // Our version-1 alias reaches our gss_wrap, not MIT's: no context is
    // GSS_S_NO_CONTEXT with minor 0 and no calling-error bits.
    using Seal = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, int, int, gss_buffer_t, int*, gss_buffer_t);
    auto seal = ours<Seal>("gss_seal");
    ASSERT_TRUE(seal);
    // A nonzero start shows that the 0 expected below was written by the call.
    minor = 9;
    gss_buffer_desc msg{0, nullptr}, token{};
    EXPECT_EQ(seal(&minor, GSS_C_NO_CONTEXT, 0, 0, &msg, nullptr, &token), GSS_S_NO_CONTEXT);
    EXPECT_EQ(minor, 0u);
}

TEST(GssNamesBesideMit, EveryExportIsUnderOurVersion) {
    FILE* p = ::popen("nm -D --defined-only " VESK_GSS_LIBRARY, "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    int ours = 0, other = 0;
    while (std::fgets(line, sizeof line, p)) {
        const std::string l = line;
        // nm prints the name after a space, so this keeps names that begin with gss_.
        if (l.find(" gss_") == std::string::npos) continue;
        if (l.find("@@VESKGSS_1.0") != std::string::npos) ++ours;
        else ++other;
    }
    // A failed nm shows here as a nonzero exit status.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(ours, 41);
    EXPECT_EQ(other, 0);
}

} // namespace
