// Protect and unprotect with a soft EID against openssl cms: every service
// type's output opened layer by layer by openssl with the test CA and the
// EID's keys, and openssl's signed and enveloped messages opened by IDUP.
// veskgss is libveskgss; the scripted backend answers the PIN prompts.
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/gss/tests/gss_named_eid.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "core/security/idup/tests/cms_layers.h"
#include "core/security/idup/tests/idup_test_util.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/security/tests/issued_eid_fixture.h"
#include "platform/ui/backend.h"

namespace vesk::idup_test {
namespace {

using token_test::Bytes;
using token_test::q;
using Scripted = ui::ScriptedBackend;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes as_bytes(const gss_buffer_desc& b) {
    auto* p = static_cast<const std::uint8_t*>(b.value);
    return b.length ? Bytes(p, p + b.length) : Bytes{};
}

class IdupProtectTest : public token_test::IssuedEidTest {
protected:
    void SetUp() override {
        prepare();
        env_ = establish(alice_);
        ASSERT_NE(env_, nullptr);
        veskgss_ = Veskgss::open(VESK_GSS_LIBRARY);
    }
    // Everything but the environment (veskgss is not loaded yet).
    void prepare() {
        SoftTest::SetUp();
        prepare_ca();
        set_module(VESK_GSS_LIBRARY);
        // The PIN check asks for the tries left first: three of them.
        set_counter("alice", 3);
        alice_ = eid("alice", true);
        backend_ = std::make_shared<Scripted>();
        logon_helper_set_backend(backend_);
        options_ = idup_se_alloc_protect_options();
        targets_ = idup_alloc_target_info(&minor_);
    }
    void TearDown() override {
        for (gss_buffer_desc* b : {&out1_, &out2_}) (void)idup_release_buffer_content(&minor_, b);
        if (options_) (void)idup_se_release_protect_options(&minor_, &options_);
        if (targets_) (void)idup_release_target_info(&minor_, &targets_);
        for (idup_env_t e : envs_) (void)idup_abolish_env(e);
        logon_helper_set_backend(nullptr);
        alice_ = {};
        SoftTest::TearDown();
    }

    idup_env_t establish(Eid& e) {
        idup_env_t env = nullptr;
        std::uint32_t minor = 0;
        EXPECT_EQ(idup_establish_env(e.creds.get(), nullptr, nullptr, nullptr, &minor, &env, nullptr, nullptr, nullptr),
                  0u)
            << VeskGetErrorDesc();
        if (env) envs_.push_back(env);
        return env;
    }

    // Alice's authentication certificate as a "cert" target name.
    void target_alice() {
        const Bytes der = testing::read_file(root() / "alice" / "auth.crt");
        add_target(std::string(der.begin(), der.end()), gss::kNameTypeCert, sizeof gss::kNameTypeCert);
    }
    void add_target(const std::string& text, const std::uint8_t* type, std::size_t n) {
        std::uint32_t index = 0;
        ASSERT_EQ(idup_add_name_set_member(targets_->names, veskgss_.name(text, type, n), &minor_, &index), 0u);
    }
    // An authenticated peer's name as veskgss's gss_accept_sec_context hands
    // it out (dave, named credentials, authenticated to erin): the one kind
    // of name veskgss makes that has no type a target can have, and no text.
    void target_peer() {
        using InitFn = std::uint32_t (*)(std::uint32_t*, const void*, void**, gss_name_t, const gss_OID_desc*,
                                         std::uint32_t, std::uint32_t, void*, const gss_buffer_desc*, gss_OID*,
                                         gss_buffer_t, std::uint32_t*, std::uint32_t*);
        using AcceptFn = std::uint32_t (*)(std::uint32_t*, void**, const void*, const gss_buffer_desc*, void*,
                                           gss_name_t*, gss_OID*, gss_buffer_t, std::uint32_t*, std::uint32_t*,
                                           void**);
        using DeleteFn = std::uint32_t (*)(std::uint32_t*, void**, gss_buffer_t);
        for (const char* name : {"dave", "erin"}) {
            set_counter(name, 3);
            token_test::save_named_credentials(eid(name, false), name);
        }
        void* h = ::dlopen(VESK_GSS_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr);
        auto init = reinterpret_cast<InitFn>(::dlsym(h, "gss_init_sec_context"));
        auto accept = reinterpret_cast<AcceptFn>(::dlsym(h, "gss_accept_sec_context"));
        auto remove = reinterpret_cast<DeleteFn>(::dlsym(h, "gss_delete_sec_context"));
        ::dlclose(h); // the NOLOAD reference only
        ASSERT_TRUE(init && accept && remove);
        void *client = nullptr, *server = nullptr;
        gss_name_t peer = nullptr;
        std::uint32_t minor = 0, client_major = 1, server_major = 1;
        Bytes token;
        for (int round = 0; round < 6 && (client_major == 1 || server_major == 1); ++round) {
            gss_buffer_desc in{token.size(), token.data()}, out{};
            if (client_major == 1) {
                client_major = init(&minor, "#dave", &client, nullptr, nullptr, 0, 0, nullptr, round ? &in : nullptr,
                                    nullptr, &out, nullptr, nullptr);
                ASSERT_LE(client_major, 1u) << minor << " " << VeskGetErrorDesc();
                token = as_bytes(out);
                (void)veskgss_.release_buffer(&minor, &out);
            }
            if (server_major == 1 && !token.empty()) {
                in = {token.size(), token.data()};
                server_major = accept(&minor, &server, "#erin", &in, nullptr, &peer, nullptr, &out, nullptr, nullptr,
                                      nullptr);
                ASSERT_LE(server_major, 1u) << minor << " " << VeskGetErrorDesc();
                token = as_bytes(out);
                (void)veskgss_.release_buffer(&minor, &out);
            }
        }
        (void)remove(&minor, &client, nullptr);
        (void)remove(&minor, &server, nullptr);
        ASSERT_EQ(server_major, 0u);
        ASSERT_NE(peer, nullptr);
        std::uint32_t index = 0;
        ASSERT_EQ(idup_add_name_set_member(targets_->names, peer, &minor_, &index), 0u);
    }

    std::uint32_t protect(std::uint32_t type, const std::string& input) {
        options_->service_type = type;
        (void)idup_release_buffer_content(&minor_, &out1_);
        (void)idup_release_buffer_content(&minor_, &out2_);
        gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
        return idup_se_singlebuffer_protect(env_, options_, targets_, &in, 1, &minor_, &out1_, &out2_);
    }

    // openssl cms's keys: the test CA, alice's encryption pair.
    LayerKeys keys() const { return {scratch_ / "ca.pem", alice_.auth_pem, alice_.auth_key}; }
    Bytes open_layer(const Bytes& der, char layer, const std::string& content = "") {
        return idup_test::open_layer(scratch_.path(), keys(), der, layer, content);
    }
    Bytes open_layers(const Bytes& der, const std::string& layers) {
        return idup_test::open_layers(scratch_.path(), keys(), der, layers);
    }

    Eid alice_;
    std::shared_ptr<Scripted> backend_;
    Veskgss veskgss_;
    idup_env_t env_ = nullptr;
    std::vector<idup_env_t> envs_;
    std::uint32_t minor_ = 0;
    idup_protect_options_desc* options_ = nullptr;
    idup_target_info_desc* targets_ = nullptr;
    gss_buffer_desc out1_{}, out2_{};
};

// Every service type's output opens with openssl; signing asks for the PIN
// once.
class IdupProtectTypeTest : public IdupProtectTest, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(IdupProtectTypeTest, OpensWithOpensslToTheInput) {
    const ProtectCase& c = GetParam();
    const std::string input = "one buffer to protect\r\n\x01\x02";
    target_alice();
    const bool signs = std::string(c.out1).find('v') != std::string::npos || c.detached;
    if (signs) backend_->push_pin("12345");
    ASSERT_EQ(protect(c.type, input), 0u) << minor_ << " " << VeskGetErrorDesc();
    EXPECT_EQ(minor_, 0u);
    EXPECT_EQ(backend_->pending(), 0u);
    if (*c.out1) {
        EXPECT_EQ(open_layers(as_bytes(out1_), c.out1), Bytes(input.begin(), input.end()));
    } else {
        EXPECT_EQ(out1_.length, 0u);
    }
    if (c.detached) {
        (void)open_layer(as_bytes(out2_), 'v', input);
    } else {
        EXPECT_EQ(out2_.length, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Idup, IdupProtectTypeTest, ::testing::ValuesIn(kProtectCases),
                         [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST_F(IdupProtectTest, OpensslSignedDataUnprotectsWithTheSigner) {
    const std::string input = "signed by openssl";
    const Bytes signed_der = openssl_sign(Bytes(input.begin(), input.end()), alice_.sign_pem, alice_.sign_key);
    gss_buffer_desc in{signed_der.size(), const_cast<std::uint8_t*>(signed_der.data())}, none{};
    idup_pidu_information_desc* pidu = idup_se_alloc_pidu_information();
    ASSERT_NE(pidu, nullptr);
    gss_buffer_desc out{};
    ASSERT_EQ(idup_se_singlebuffer_unprotect(env_, &in, &none, &minor_, &out, pidu), 0u) << minor_ << " "
                                                                                         << VeskGetErrorDesc();
    EXPECT_EQ(as_bytes(out), Bytes(input.begin(), input.end()));
    const Bytes signer = as_bytes(*pidu->signer);
    EXPECT_NE(std::string(signer.begin(), signer.end()).find("alice signature"), std::string::npos);
    EXPECT_NE(pidu->signer_value, 0u);
    (void)idup_release_buffer_content(&minor_, &out);
    (void)idup_se_release_pidu_information(&minor_, &pidu);
}

TEST_F(IdupProtectTest, OpensslEnvelopedDataUnprotectsToTheContent) {
    const std::string input = "enveloped by openssl";
    const Bytes enveloped = openssl_encrypt(Bytes(input.begin(), input.end()), alice_.auth_pem);
    ASSERT_EQ(alice_.card->verify_pin("12345", kPinAuth), 0u) << VeskGetErrorDesc();
    gss_buffer_desc in{enveloped.size(), const_cast<std::uint8_t*>(enveloped.data())}, none{}, out{};
    ASSERT_EQ(idup_se_singlebuffer_unprotect(env_, &in, &none, &minor_, &out, nullptr), 0u)
        << minor_ << " " << VeskGetErrorDesc();
    EXPECT_EQ(as_bytes(out), Bytes(input.begin(), input.end()));
    (void)idup_release_buffer_content(&minor_, &out);
}

// Bytes that are no message fail as an unprotect error, not a crash.
TEST_F(IdupProtectTest, GarbageDoesNotUnprotect) {
    std::string junk = "not a message";
    gss_buffer_desc in{junk.size(), junk.data()}, none{}, out{};
    EXPECT_EQ(idup_se_singlebuffer_unprotect(env_, &in, &none, &minor_, &out, nullptr), 0xD0000u);
    EXPECT_NE(minor_, 0u);
    EXPECT_EQ(out.length, 0u);
}

// A name veskgss cannot display comes back with status 0 and the (empty)
// text it has.
TEST_F(IdupProtectTest, OnlyPeerNameIsNoUsableTarget) {
    target_peer();
    EXPECT_EQ(protect(1, "x"), 0xD0000u);
    EXPECT_EQ(minor_, 0x110000u);
    ASSERT_EQ(targets_->bad_count, 1u);
    EXPECT_EQ(targets_->bad[0].status, 0u);
    EXPECT_EQ(as_bytes(*targets_->bad[0].text), Bytes{});
}

// veskgss makes names of its own types only, and only DNs that parse: a
// name of an unknown type or an unparsable DN is refused at the import,
// before it could reach IDUP (minor 0 here: any code but 0).
TEST_F(IdupProtectTest, NamesVeskgssRefusesNeverReachIdup) {
    const std::uint8_t other[] = {0x2A, 0x03, 0x04};
    struct Case {
        std::string text;
        gss_OID_desc type;
        std::uint32_t minor;
    } cases[] = {{"who", {sizeof other, const_cast<std::uint8_t*>(other)}, E_NOT_SUPPORTED},
                 {"no equals sign here", {sizeof gss::kNameTypeDn, const_cast<std::uint8_t*>(gss::kNameTypeDn)}, 0}};
    for (Case& c : cases) {
        gss_buffer_desc in{c.text.size(), c.text.data()};
        gss_name_t out = nullptr;
        std::uint32_t minor = 0;
        EXPECT_EQ(veskgss_.import_name(&minor, &in, &c.type, &out), gss::kBadName) << c.text;
        if (c.minor) {
            EXPECT_EQ(minor, c.minor) << c.text;
        } else {
            EXPECT_NE(minor, 0u) << c.text;
        }
        EXPECT_EQ(out, nullptr) << c.text;
    }
}

// The three name types through veskgss: the certificate name is a
// recipient; the DN and the address, for which no repository of the root
// holds a certificate, come back as refused recipients (status 4) with their
// texts, and the message opens for the certificate's holder.
TEST_F(IdupProtectTest, TargetNamesOfTheThreeTypes) {
    target_alice();
    add_target("CN=nobody,O=Idup Test", gss::kNameTypeDn, sizeof gss::kNameTypeDn);
    add_target("nobody@idup.test", gss::kNameTypeEmail, sizeof gss::kNameTypeEmail);
    ASSERT_EQ(protect(1, "to three names"), 0u) << minor_ << " " << VeskGetErrorDesc();
    EXPECT_EQ(minor_, 0u);
    EXPECT_EQ(open_layers(as_bytes(out1_), "d"), text("to three names"));
    ASSERT_EQ(targets_->bad_count, 2u);
    const Bytes dn = as_bytes(*targets_->bad[0].text), mail = as_bytes(*targets_->bad[1].text);
    EXPECT_EQ(targets_->bad[0].status, 4u);
    EXPECT_NE(std::string(dn.begin(), dn.end()).find("CN=nobody"), std::string::npos);
    EXPECT_EQ(targets_->bad[1].status, 4u);
    EXPECT_EQ(std::string(mail.begin(), mail.end()), "nobody@idup.test");
}

// Type 3 signs, then envelopes: with no usable target the detached
// signature made first is given back.
TEST_F(IdupProtectTest, DetachedSignatureIsEmptiedWhenEnvelopingFails) {
    target_peer();
    backend_->push_pin("12345");
    EXPECT_EQ(protect(3, "x"), 0xD0000u);
    EXPECT_EQ(minor_, 0x110000u);
    EXPECT_EQ(out2_.length, 0u);
    EXPECT_EQ(out1_.length, 0u);
}

TEST_F(IdupProtectTest, ExpiredSignatureCertificateIsRefusedWithoutAPrompt) {
    set_counter("carol", 3);
    Eid carol = eid("carol", true, -1);
    idup_env_t env = establish(carol);
    ASSERT_NE(env, nullptr);
    std::swap(env_, env);
    EXPECT_EQ(protect(0, "x"), 0xD0000u);
    std::swap(env_, env);
    EXPECT_EQ(minor_, 6671u);
    EXPECT_TRUE(backend_->prompts().empty());
}

// The caller's credentials (the thread acts for alice), with the signature
// PIN taken by its length (no NUL after it) and checked: a wrong PIN is 6655
// and the right one gives the credentials; buffer B gets a copy of A.
TEST_F(IdupProtectTest, AcquireCredWithAuthChecksTheSignaturePin) {
    struct Case {
        const char* pin;
        std::uint32_t major, minor;
    };
    for (const Case& c : {Case{"54321-and-more", 0xD0000, 6655}, Case{"12345-and-more", 0, 0}}) {
        SCOPED_TRACE(c.pin);
        ASSERT_EQ(VeskImpersonate(alice_.creds.get()), 0u);
        gss_buffer_desc pin{5, const_cast<char*>(c.pin)}, a{3, const_cast<char*>("abc")}, b{};
        IBase* creds = nullptr;
        gss_OID_set set = nullptr;
        std::uint32_t minor = 1;
        EXPECT_EQ(idup_acquire_cred_with_auth(nullptr, &pin, nullptr, nullptr, &a, &minor, &creds, &set, &b), c.major)
            << VeskGetErrorDesc();
        (void)VeskRevertToSelf();
        EXPECT_EQ(minor, c.minor);
        if (c.major == 0) {
            ASSERT_NE(creds, nullptr);
            EXPECT_EQ(as_bytes(b), text("abc"));
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(set->count, 0u);
            creds->release();
            (void)idup_release_buffer_content(&minor, &b);
            auto release_set = reinterpret_cast<std::uint32_t (*)(std::uint32_t*, gss_OID_set*)>(veskgss_.release_oid_set);
            (void)release_set(&minor, &set);
        }
    }
}

// Eight threads at once, each with its own environment, the first of them
// loading veskgss: every one sees the whole binding and envelopes.
class IdupThreadTest : public IdupProtectTest {
protected:
    void SetUp() override { prepare(); }
};

TEST_F(IdupThreadTest, EightThreadsEstablishAndProtectAtOnce) {
    constexpr int kThreads = 8;
    const Bytes der = testing::read_file(root() / "alice" / "auth.crt");
    const std::string cert(der.begin(), der.end()), input = "from a thread";
    std::vector<std::uint32_t> majors(kThreads, 1), minors(kThreads, 1);
    std::vector<Bytes> outputs(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            idup_env_t env = nullptr;
            std::uint32_t minor = 0;
            majors[t] = idup_establish_env(alice_.creds.get(), nullptr, nullptr, nullptr, &minor, &env, nullptr,
                                           nullptr, nullptr);
            if (majors[t]) return;
            Veskgss gss = Veskgss::open(VESK_GSS_LIBRARY);
            idup_target_info_desc* targets = idup_alloc_target_info(&minor);
            idup_protect_options_desc* options = idup_se_alloc_protect_options();
            std::uint32_t index = 0;
            (void)idup_add_name_set_member(targets->names,
                                           gss.name(cert, gss::kNameTypeCert, sizeof gss::kNameTypeCert), &minor,
                                           &index);
            options->service_type = 1;
            gss_buffer_desc in{input.size(), const_cast<char*>(input.data())}, out1{}, out2{};
            majors[t] = idup_se_singlebuffer_protect(env, options, targets, &in, 1, &minors[t], &out1, &out2);
            outputs[t] = as_bytes(out1);
            (void)idup_release_buffer_content(&minor, &out1);
            (void)idup_release_target_info(&minor, &targets);
            (void)idup_se_release_protect_options(&minor, &options);
            (void)idup_abolish_env(env);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(majors[t], 0u) << t;
        EXPECT_EQ(minors[t], 0u) << t;
        EXPECT_EQ(open_layers(outputs[t], "d"), Bytes(input.begin(), input.end())) << t;
    }
}

} // namespace
} // namespace vesk::idup_test
