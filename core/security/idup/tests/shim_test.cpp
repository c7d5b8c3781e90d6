// The veskgss shim's context functions over the core library's mutual
// token protocol, as the remote logon tests use them: two soft EIDs the
// test CA issued, one context each, tokens passed until both are done.
#include <dlfcn.h>

#include "core/asn1/oid.h"
#include "core/runtime/base/errors.h"
#include "core/security/idup/tests/idup_test_util.h"
#include "core/security/tests/issued_eid_fixture.h"

namespace vesk::idup_test {
namespace {

using token_test::Bytes;
using InitFn = std::uint32_t (*)(std::uint32_t*, void*, void**, gss_name_t, const gss_OID_desc*, std::uint32_t, void*,
                                 const gss_buffer_desc*, gss_buffer_t, std::uint32_t*);
using AcceptFn = std::uint32_t (*)(std::uint32_t*, void**, void*, const gss_buffer_desc*, void*, gss_name_t*,
                                   gss_OID*, gss_buffer_t, std::uint32_t*, std::uint32_t*, void**);
using ExportFn = std::uint32_t (*)(std::uint32_t*, void**, gss_buffer_t);
using DeleteFn = std::uint32_t (*)(std::uint32_t*, void**, gss_buffer_t);
using StatusFn = std::uint32_t (*)(std::uint32_t*, std::uint32_t, int, const gss_OID_desc*, std::uint32_t*,
                                   gss_buffer_t);

class IdupShimTest : public token_test::IssuedEidTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        prepare_ca();
        lib_ = ::dlopen(VESK_GSS_SHIM, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << ::dlerror();
        init_ = reinterpret_cast<InitFn>(::dlsym(lib_, "gss_init_sec_context"));
        accept_ = reinterpret_cast<AcceptFn>(::dlsym(lib_, "gss_accept_sec_context"));
        export_ = reinterpret_cast<ExportFn>(::dlsym(lib_, "gss_export_sec_context"));
        delete_ = reinterpret_cast<DeleteFn>(::dlsym(lib_, "gss_delete_sec_context"));
        status_ = reinterpret_cast<StatusFn>(::dlsym(lib_, "gss_display_status"));
        release_ = reinterpret_cast<gss_release_buffer_fn>(::dlsym(lib_, "gss_release_buffer"));
        ASSERT_TRUE(init_ && accept_ && export_ && delete_ && status_ && release_);
    }
    void TearDown() override {
        if (lib_) ::dlclose(lib_);
        SoftTest::TearDown();
    }
    Bytes take(gss_buffer_desc& b) {
        auto* p = static_cast<const std::uint8_t*>(b.value);
        Bytes out = b.length ? Bytes(p, p + b.length) : Bytes{};
        std::uint32_t minor = 0;
        EXPECT_EQ(release_(&minor, &b), 0u);
        return out;
    }

    void* lib_ = nullptr;
    InitFn init_ = nullptr;
    AcceptFn accept_ = nullptr;
    ExportFn export_ = nullptr;
    DeleteFn delete_ = nullptr;
    StatusFn status_ = nullptr;
    gss_release_buffer_fn release_ = nullptr;
};

TEST_F(IdupShimTest, MutualExchangeEndsWithTheSameSessionKey) {
    set_counter("alice", 3);
    set_counter("bob", 3);
    Eid alice = eid("alice", false), bob = eid("bob", false);
    ASSERT_EQ(alice.card->verify_pin("12345", kPinAuth), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(bob.card->verify_pin("12345", kPinAuth), 0u) << VeskGetErrorDesc();
    gss_OID_desc mech{static_cast<std::uint32_t>(oidHtAuth.size), const_cast<std::uint8_t*>(oidHtAuth.data)};
    void *client = nullptr, *server = nullptr;
    std::uint32_t minor = 0, flags = 0;
    gss_buffer_desc in{}, out{};
    std::uint32_t client_major = 1, server_major = 1;
    for (int round = 0; round < 4 && (client_major || server_major); ++round) {
        if (client_major) {
            client_major = init_(&minor, alice.creds.get(), &client, nullptr, &mech, 0, nullptr, &in, &out, &flags);
            ASSERT_LE(client_major, 1u) << minor << " " << VeskGetErrorDesc();
            if (in.length) std::free(in.value);
            in = out;
            out = {};
        }
        if (server_major && in.length) {
            server_major = accept_(&minor, &server, bob.creds.get(), &in, nullptr, nullptr, nullptr, &out, &flags,
                                   nullptr, nullptr);
            ASSERT_LE(server_major, 1u) << minor << " " << VeskGetErrorDesc();
            std::free(in.value);
            in = out;
            out = {};
        }
    }
    if (in.length) std::free(in.value);
    EXPECT_EQ(client_major, 0u);
    EXPECT_EQ(server_major, 0u);
    gss_buffer_desc a{}, b{};
    ASSERT_EQ(export_(&minor, &client, &a), 0u) << minor;
    ASSERT_EQ(export_(&minor, &server, &b), 0u) << minor;
    const Bytes ka = take(a), kb = take(b);
    EXPECT_GT(ka.size(), 8u);
    // The session key (the first field) is the same on both sides.
    const std::size_t n = 4 + (std::size_t{ka[0]} << 24 | ka[1] << 16 | ka[2] << 8 | ka[3]);
    ASSERT_LE(n, ka.size());
    ASSERT_LE(n, kb.size());
    EXPECT_EQ(Bytes(ka.begin(), ka.begin() + n), Bytes(kb.begin(), kb.begin() + n));
    gss_buffer_desc none{1, &minor};
    EXPECT_EQ(delete_(&minor, &client, &none), 0u);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(none.length, 0u);
    EXPECT_EQ(delete_(&minor, &server, nullptr), 0u);
}

TEST_F(IdupShimTest, QuirksOfTheStandIn) {
    std::uint32_t minor = 0, flags = 0;
    void* ctx = nullptr;
    gss_buffer_desc out{};
    // gss_display_status is not offered.
    EXPECT_EQ(status_(&minor, 0xD0000, 1, nullptr, &flags, &out), 0xD0000u);
    EXPECT_EQ(minor, 507u);
    // An unknown mechanism.
    const std::uint8_t other[] = {0x2A, 0x03};
    gss_OID_desc bad{sizeof other, const_cast<std::uint8_t*>(other)};
    EXPECT_EQ(init_(&minor, const_cast<char*>("NONE"), &ctx, nullptr, &bad, 0, nullptr, nullptr, &out, &flags),
              0x10000u);
    EXPECT_EQ(minor, 6602u);
    EXPECT_EQ(ctx, nullptr);
    // A first initiator call with a token.
    gss_OID_desc mech{static_cast<std::uint32_t>(oidHtAuth.size), const_cast<std::uint8_t*>(oidHtAuth.data)};
    char byte = 1;
    gss_buffer_desc token{1, &byte};
    EXPECT_EQ(init_(&minor, const_cast<char*>("NONE"), &ctx, nullptr, &mech, 0, nullptr, &token, &out, &flags),
              0x90000u);
    EXPECT_EQ(minor, 504u);
    EXPECT_EQ(ctx, nullptr);
    // Named credentials cannot be loaded by the shim.
    EXPECT_EQ(init_(&minor, const_cast<char*>("#alice"), &ctx, nullptr, &mech, 0, nullptr, nullptr, &out, &flags),
              0x70000u);
}

} // namespace
} // namespace vesk::idup_test
