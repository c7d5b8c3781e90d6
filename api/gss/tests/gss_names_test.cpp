// Names, OIDs and the functions not offered, through the library's exports.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/gss/veskgss.h"
#include "testing/temp_root.h"

namespace {

// Drives the exported name and OID functions with tables of inputs and compares the major code,
// the minor code and the output of each call. import turns text into a name handle for the tests
// that need one, and text_of empties and releases a returned buffer. Names and buffers are created
// and released inside the loop pass that uses them, so no test depends on another. The descriptors
// below stay valid for the whole run, and the tests pass their addresses both as inputs and as
// expected types.
std::uint8_t kDn[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x01};
std::uint8_t kEmail[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x02};
std::uint8_t kCert[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x03};
std::uint8_t kInternal[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x04};
gss_OID_desc dn_type{6, kDn}, email_type{6, kEmail}, cert_type{6, kCert}, internal_type{6, kInternal};

// The bytes are copied before the release, because b.value must not be read afterwards. The
// explicit length keeps a counted terminating NUL in the result.
std::string text_of(gss_buffer_desc& b) {
    std::string s(static_cast<const char*>(b.value), b.length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    return s;
}

// The input buffer only borrows the bytes of text for the duration of the call. out starts as no
// name, so a refused import can be recognised by the handle as well as by the codes. The caller
// owns the returned name and must release it.
gss_name_t import(const std::string& text, gss_OID type, OM_uint32* major = nullptr, OM_uint32* minor = nullptr) {
    gss_buffer_desc in{text.size(), const_cast<char*>(text.data())};
    gss_name_t out = GSS_C_NO_NAME;
    OM_uint32 m = 0;
    const OM_uint32 rc = gss_import_name(&m, &in, type, &out);
    if (major) *major = rc;
    if (minor) *minor = m;
    return out;
}

// The fixture object is built anew for each test, so each one gets its own root, which is torn
// down when the test ends.
struct GssNames : ::testing::Test {
    vesk::testing::TempRoot root;
};

TEST_F(GssNames, OidToStrAsX690Splits) {
    // The first octet group holds two arcs: 0x2A is 42 = 1 * 40 + 2, hence "1.2". Later groups
    // carry seven bits per octet: 0x86 0x48 is 6 * 128 + 72 = 840. The last row shows a first
    // group of two octets: 0x88 0x37 is 8 * 128 + 55 = 1079, and 1079 - 80 = 999 under arc 2.
    struct Case {
        std::vector<std::uint8_t> arcs;
        const char* text;
    } cases[] = {
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}, "1.2.840.113549"},
        {{0x2A, 0x85, 0x72, 0x36, 0x0B, 0x01}, "1.2.754.54.11.1"},
        {{}, ""},
        {{0x55, 0x04, 0x03}, "2.5.4.3"},
        {{0x00}, "0.0"},
        {{0x88, 0x37}, "2.999"},
    };
    for (const Case& c : cases) {
        // For the empty row the length is 0 and data() may be null, so a null elements pointer has
        // to be accepted there.
        gss_OID_desc oid{static_cast<OM_uint32>(c.arcs.size()), const_cast<std::uint8_t*>(c.arcs.data())};
        gss_buffer_desc out{};
        // A non-zero marker is set first, since a zero written by the call would otherwise go
        // unnoticed.
        OM_uint32 minor = 77;
        ASSERT_EQ(gss_oid_to_str(&minor, &oid, &out), GSS_S_COMPLETE) << c.text;
        EXPECT_EQ(minor, 77u); // not written on success
        EXPECT_EQ(out.length, std::strlen(c.text));
        // This builds the string up to the first NUL, so it also proves that a NUL follows the
        // counted bytes even though length leaves it out.
        EXPECT_EQ(std::string(static_cast<char*>(out.value)), c.text);
        std::free(out.value);
    }
    OM_uint32 minor = 0;
    gss_buffer_desc out{};
    // A missing OID is an error, unlike the zero-length OID above, which yields empty text.
    EXPECT_EQ(gss_oid_to_str(&minor, nullptr, &out), GSS_S_FAILURE);
    EXPECT_EQ(minor, 504u);
}

TEST_F(GssNames, ImportDisplayExportByType) {
    // With a null type the text decides: an @ gives an e-mail address, but attribute=value form
    // wins even if the value holds an @. Five bytes of DER followed by "@x" still count as e-mail.
    // With an explicit type the text must fit it, and the internal type is refused with 503
    // instead of 504 because it cannot be imported at all.
    struct Case {
        std::string text;
        gss_OID type;
        OM_uint32 major, minor;
        const gss_OID_desc* resulting; // null: no name
    } cases[] = {
        {"alice@example.org", nullptr, GSS_S_COMPLETE, 0, &email_type},
        {"CN=alice,O=Example", nullptr, GSS_S_COMPLETE, 0, &dn_type},
        {"CN=alice@example.org,O=Example", nullptr, GSS_S_COMPLETE, 0, &dn_type},
        {std::string("\x30\x03\x02\x01\x01", 5) + "@x", nullptr, GSS_S_COMPLETE, 0, &email_type},
        {"alice@example.org", &email_type, GSS_S_COMPLETE, 0, &email_type},
        {"CN=a=b", &email_type, GSS_S_BAD_NAME, 504, nullptr},
        {"no at sign", &email_type, GSS_S_BAD_NAME, 504, nullptr},
        {"not DER", &cert_type, GSS_S_BAD_NAME, 504, nullptr},
        {"alice", &internal_type, GSS_S_BAD_NAME, 503, nullptr},
    };
    for (const Case& c : cases) {
        OM_uint32 major = 0, minor = 0;
        gss_name_t n = import(c.text, c.type, &major, &minor);
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
        // Refused rows end here: there is no handle to display or release.
        if (!c.resulting) {
            EXPECT_EQ(n, GSS_C_NO_NAME);
            continue;
        }
        ASSERT_NE(n, GSS_C_NO_NAME) << c.text;
        gss_buffer_desc shown{}, flat{};
        // The descriptor is zeroed, so a display call that left type alone would fail the length
        // check below.
        gss_OID_desc given{};
        gss_OID type = &given;
        ASSERT_EQ(gss_display_name(&minor, n, &shown, &type), GSS_S_COMPLETE) << c.text;
        ASSERT_EQ(gss_export_name(&minor, n, &flat), GSS_S_COMPLETE) << c.text;
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->length, 6u);
        // Octets are compared, not pointers, so the library may answer with a descriptor of its
        // own.
        EXPECT_EQ(std::memcmp(type->elements, c.resulting->elements, 6), 0) << c.text;
        // The display counts the terminating NUL, the export does not.
        EXPECT_EQ(shown.length, flat.length + 1) << c.text;
        // Only the release matters here; the returned text is dropped.
        text_of(shown);
        text_of(flat);
        EXPECT_EQ(gss_release_name(&minor, &n), GSS_S_COMPLETE);
        // Release also clears the caller's handle, which is why it takes the address.
        EXPECT_EQ(n, GSS_C_NO_NAME);
    }
}

TEST_F(GssNames, CompareAndCanonicalize) {
    struct Case {
        std::string a, b;
        OM_uint32 major, minor;
        int equal;
    } cases[] = {
        {"CN=alice,O=Example", "CN=alice,O=Example", GSS_S_COMPLETE, 0, 1},
        {"CN=alice,O=Example", "CN=bob,O=Example", GSS_S_COMPLETE, 0, 0},
        {"alice@example.org", "alice@example.org", GSS_S_COMPLETE, 0, 1},
        {"alice@example.org", "CN=alice,O=Example", GSS_S_BAD_NAMETYPE, 504, 0},
    };
    for (const Case& c : cases) {
        gss_name_t a = import(c.a, nullptr), b = import(c.b, nullptr);
        ASSERT_TRUE(a && b);
        // 9 and 5 are values no row expects, so they reveal a result that was not written. On
        // names of different types equal must still be set to 0, along with the error.
        OM_uint32 minor = 9;
        int equal = 5;
        EXPECT_EQ(gss_compare_name(&minor, a, b, &equal), c.major) << c.a << " " << c.b;
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(equal, c.equal);
        gss_name_t canon = GSS_C_NO_NAME;
        EXPECT_EQ(gss_canonicalize_name(&minor, a, &dn_type, &canon), GSS_S_FAILURE);
        // After the mixed-type row minor holds 504 from the comparison, so finding 0 here shows
        // that canonicalizing writes it even though it fails.
        EXPECT_EQ(minor, 0u);
        EXPECT_EQ(canon, GSS_C_NO_NAME);
        gss_release_name(&minor, &a);
        gss_release_name(&minor, &b);
    }
}

TEST_F(GssNames, OidSetOfThreeIsReleasedOnce) {
    OM_uint32 minor = 0;
    gss_OID_set set = GSS_C_NO_OID_SET;
    ASSERT_EQ(gss_create_empty_oid_set(&minor, &set), GSS_S_COMPLETE);
    // dn_type goes in twice and the count must still reach 3: adding does not drop duplicates.
    for (gss_OID m : {&dn_type, &email_type, &dn_type}) ASSERT_EQ(gss_add_oid_set_member(&minor, m, &set), 0u);
    ASSERT_EQ(set->count, 3u);
    // Both entries come from the same dn_type, so equal pointers would mean that releasing the set
    // touches one block twice.
    EXPECT_NE(set->elements[0].elements, set->elements[2].elements); // copies, not shared
    EXPECT_EQ(gss_release_oid_set(&minor, &set), GSS_S_COMPLETE);
    // The same variable is passed again as the first release left it, and the answer must be an
    // error, not a second free.
    EXPECT_EQ(gss_release_oid_set(&minor, &set), GSS_S_FAILURE);
}

TEST_F(GssNames, NotImplementedTouchNothingElse) {
    using Call = OM_uint32 (*)(OM_uint32*);
    // Lambdas without captures convert to a plain function pointer, which lets calls with
    // different signatures share one table. Apart from minor, each argument is null or zero, so an
    // entry that dereferenced one would crash here.
    const Call calls[] = {
        [](OM_uint32* m) { return gss_acquire_cred(m, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_inquire_cred(m, nullptr, nullptr, nullptr, nullptr, nullptr); },
        [](OM_uint32* m) {
            return gss_add_cred(m, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        },
        [](OM_uint32* m) { return gss_inquire_cred_by_mech(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_process_context_token(m, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_context_time(m, nullptr, nullptr); },
        [](OM_uint32* m) {
            return gss_inquire_context(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        },
        [](OM_uint32* m) { return gss_wrap_size_limit(m, nullptr, 0, 0, 0, nullptr); },
        [](OM_uint32* m) { return gss_import_sec_context(m, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_indicate_mechs(m, nullptr); },
        [](OM_uint32* m) { return gss_duplicate_name(m, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_test_oid_set_member(m, nullptr, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_str_to_oid(m, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_inquire_names_for_mech(m, nullptr, nullptr); },
        [](OM_uint32* m) { return gss_inquire_mechs_for_name(m, nullptr, nullptr); },
    };
    for (Call c : calls) {
        OM_uint32 minor = 0;
        EXPECT_EQ(c(&minor), GSS_S_FAILURE);
        EXPECT_EQ(minor, 503u);
    }
    OM_uint32 minor = 0;
    // This function has its own minor code, 507, and is therefore kept out of the table.
    EXPECT_EQ(gss_display_status(&minor, 0, 1, nullptr, nullptr, nullptr), GSS_S_FAILURE);
    EXPECT_EQ(minor, 507u);
}

} // namespace
