// Context establishment and per-message protection through the library's
// exports, between two soft EIDs given as "#name".
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/gss/tests/gss_named_eid.h"
#include "api/gss/veskgss.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"

namespace vesk::token_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t kMutual[] = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x01};
// Differs from kClient in the third byte alone (0x70, not 0x72); the mechanism selection test
// expects a request for it to be framed as kClient.
std::uint8_t kClientOld[] = {0x2A, 0x85, 0x70, 0x36, 0x07, 0x04};
std::uint8_t kClient[] = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x04};
std::uint8_t kDnType[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x01};

// Copies an output buffer, gives the memory back to the library and clears the descriptor, so the
// same variable can be passed to the next call or taken again without a second release. Use it on
// buffers the library filled, not on the result of view().
Bytes take(gss_buffer_desc& b) {
    auto* p = static_cast<const std::uint8_t*>(b.value);
    Bytes out = b.length ? Bytes(p, p + b.length) : Bytes{};
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    b = {};
    return out;
}

// Lends the vector's memory without copying: the vector must outlive the descriptor and must not
// be resized while it is in use, and the descriptor must not be released. An empty vector becomes
// length 0 with a null pointer.
gss_buffer_desc view(Bytes& b) { return gss_buffer_desc{b.size(), b.empty() ? nullptr : b.data()}; }

// The library accepts a pointer to text where a credentials handle is expected, such as "#alice"
// or "NONE". Such a handle owns nothing, so the tests do not release it.
gss_cred_id_t text_cred(const char* text) { return reinterpret_cast<gss_cred_id_t>(const_cast<char*>(text)); }

// Holds both ends of one context in a single process. establish() fills the members and the tests
// read them; the contexts are deleted in TearDown, while peer_name_ and delegated_ are released by
// the tests that run establish().
class GssContextTest : public GssNamedEidTest {
protected:
    // Also runs after a failed ASSERT, when contexts may be half established, and after tests that
    // have already deleted them, when the handles are GSS_C_NO_CONTEXT. The backend is reset so
    // that one test's scripted prompts do not reach the next.
    void TearDown() override {
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &client_, nullptr);
        gss_delete_sec_context(&minor, &server_, nullptr);
        logon_helper_set_backend(nullptr);
        GssNamedEidTest::TearDown();
    }

    // Tokens passed until both sides are done; the last majors stay.
    void establish(gss_cred_id_t initiator, gss_cred_id_t acceptor, gss_name_t target = GSS_C_NO_NAME,
                   gss_OID mech = nullptr) {
        OM_uint32 minor = 0;
        Bytes to_server, to_client;
        // Both sides start as unfinished so that both take part. In a good run, round 0 sends the
        // client's first token and brings back the server's reply; in round 1 the client completes
        // with a second token, and the server completes on it.
        client_major_ = server_major_ = GSS_S_CONTINUE_NEEDED;
        // The limit ends an exchange that would otherwise go on for ever; the majors then still
        // say GSS_S_CONTINUE_NEEDED and the caller's assertions fail.
        for (int round = 0; round < 6; ++round) {
            if (client_major_ == GSS_S_CONTINUE_NEEDED) {
                gss_buffer_desc in = view(to_client), out{};
                // Round 0 passes no input token at all, because a first call that brings one is
                // refused with GSS_S_DEFECTIVE_TOKEN.
                client_major_ = gss_init_sec_context(&minor, initiator, &client_, target, mech, 0, 0, nullptr,
                                                     round ? &in : nullptr, nullptr, &out, nullptr, nullptr);
                client_minor_ = minor;
                to_server = take(out);
                // Kept because to_server is overwritten and cleared as the exchange goes on, and
                // the framing can be checked only on this token.
                if (round == 0) first_token_ = to_server;
            }
            // GSS_S_COMPLETE is 0 and GSS_S_CONTINUE_NEEDED is 1, while errors sit in the high
            // bits (GSS_S_FAILURE is 851968), so a larger value means failure. The server's major
            // then keeps its value from the round before.
            if (client_major_ > GSS_S_CONTINUE_NEEDED) return;
            // The server is called only when a token is waiting. Together with the clear() below,
            // this keeps it from getting the same token twice once the client is done and sends
            // nothing more.
            if (server_major_ == GSS_S_CONTINUE_NEEDED && !to_server.empty()) {
                gss_buffer_desc in = view(to_server), out{};
                gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
                server_major_ = gss_accept_sec_context(&minor, &server_, acceptor, &in, nullptr, &peer_name_,
                                                       nullptr, &out, nullptr, nullptr, &delegated);
                server_minor_ = minor;
                // A later call that delegates nothing must not wipe out a handle delivered by an
                // earlier one.
                if (delegated) delegated_ = delegated;
                to_client = take(out);
                to_server.clear();
            }
            if (server_major_ > GSS_S_CONTINUE_NEEDED) return;
            if (client_major_ == GSS_S_COMPLETE && server_major_ == GSS_S_COMPLETE) return;
        }
    }

    gss_ctx_id_t client_ = GSS_C_NO_CONTEXT, server_ = GSS_C_NO_CONTEXT;
    OM_uint32 client_major_ = 0, server_major_ = 0, client_minor_ = 0, server_minor_ = 0;
    Bytes first_token_;
    gss_name_t peer_name_ = GSS_C_NO_NAME;
    gss_cred_id_t delegated_ = GSS_C_NO_CREDENTIAL;
};

TEST_F(GssContextTest, NamedCredentialsEstablishAndProtectBothWays) {
    named("alice");
    named("bob");
    establish(text_cred("#alice"), text_cred("#bob"));
    ASSERT_EQ(client_major_, GSS_S_COMPLETE) << client_minor_ << " " << VeskGetErrorDesc();
    ASSERT_EQ(server_major_, GSS_S_COMPLETE) << server_minor_ << " " << VeskGetErrorDesc();
    // The first token carries the default mechanism's identifier.
    ASSERT_GT(first_token_.size(), 7u);
    // The framing is one length byte, the identifier, then the mechanism's own token: 6, six
    // identifier bytes, and the rest from offset 7.
    EXPECT_EQ(first_token_[0], 6);
    EXPECT_EQ(Bytes(first_token_.begin() + 1, first_token_.begin() + 7), Bytes(kMutual, kMutual + 6));

    OM_uint32 minor = 0;
    // The second pass swaps the roles, so each side both protects and checks.
    for (auto [from, to] : {std::pair{client_, server_}, std::pair{server_, client_}}) {
        Bytes message{'h', 'e', 'l', 'l', 'o'};
        gss_buffer_desc in = view(message), token{};
        // Confidentiality is requested below (the 1), yet the reported state must be 0. Starting
        // from 7 shows that the call wrote it.
        int conf = 7;
        ASSERT_EQ(gss_wrap(&minor, from, 1, 0, &in, &conf, &token), GSS_S_COMPLETE) << minor;
        EXPECT_EQ(conf, 0);
        Bytes wrapped = take(token);
        gss_buffer_desc w = view(wrapped), back{};
        ASSERT_EQ(gss_unwrap(&minor, to, &w, &back, &conf, nullptr), GSS_S_COMPLETE) << minor;
        EXPECT_EQ(take(back), message);

        gss_buffer_desc mic{};
        ASSERT_EQ(gss_get_mic(&minor, from, 0, &in, &mic), GSS_S_COMPLETE) << minor;
        Bytes token_bytes = take(mic);
        gss_buffer_desc t = view(token_bytes), carried{};
        // The MIC token carries the message itself: the first buffer is the token, and the second
        // is an output that receives the message.
        ASSERT_EQ(gss_verify_mic(&minor, to, &t, &carried, nullptr), GSS_S_COMPLETE) << minor;
        EXPECT_EQ(take(carried), message);

        // A flipped byte is refused with the mechanism's own code.
        Bytes bad = token_bytes;
        bad[bad.size() / 2] ^= 1;
        // Length 3 is a marker: a refused token must leave the output descriptor as it was. It
        // points at a local variable, so it must not go through take().
        gss_buffer_desc b = view(bad), untouched{3, &minor};
        EXPECT_EQ(gss_verify_mic(&minor, to, &b, &untouched, nullptr), GSS_S_FAILURE);
        EXPECT_NE(minor, 0u);
        EXPECT_EQ(untouched.length, 3u);
    }
    // The acceptor's peer is alice.
    ASSERT_NE(peer_name_, GSS_C_NO_NAME);
    // The peer's name is converted to the kDnType form first, so that the text can be compared as
    // a distinguished name.
    gss_OID_desc dn{6, kDnType};
    gss_name_t as_dn = GSS_C_NO_NAME;
    ASSERT_EQ(gss_canonicalize_name(&minor, peer_name_, &dn, &as_dn), GSS_S_COMPLETE);
    gss_buffer_desc shown{};
    ASSERT_EQ(gss_display_name(&minor, as_dn, &shown, nullptr), GSS_S_COMPLETE);
    Bytes text = take(shown);
    // The returned length counts one byte beyond the text, so "CN=alice" comes back as 9 bytes and
    // the last is dropped.
    EXPECT_EQ(std::string(text.begin(), text.end() - 1), "CN=alice");
    gss_release_name(&minor, &as_dn);
    gss_release_name(&minor, &peer_name_);

    // The delegated handle is one of this library's: it runs a context, and
    // is released once.
    ASSERT_NE(delegated_, GSS_C_NO_CREDENTIAL);
    gss_ctx_id_t again = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{};
    EXPECT_EQ(gss_init_sec_context(&minor, delegated_, &again, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                   &out, nullptr, nullptr),
              GSS_S_CONTINUE_NEEDED)
        << minor;
    take(out);
    gss_delete_sec_context(&minor, &again, nullptr);
    // The value is copied before the release so that the stale handle can be presented again. The
    // library has to refuse it with GSS_S_NO_CRED and create no context.
    gss_cred_id_t handle = delegated_;
    EXPECT_EQ(gss_release_cred(&minor, &delegated_), GSS_S_COMPLETE);
    EXPECT_EQ(gss_init_sec_context(&minor, handle, &again, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &out,
                                   nullptr, nullptr),
              GSS_S_NO_CRED);
    EXPECT_EQ(again, GSS_C_NO_CONTEXT);

    // Export hands out key and counters and ends the context.
    gss_buffer_desc flat{};
    ASSERT_EQ(gss_export_sec_context(&minor, &client_, &flat), GSS_S_COMPLETE) << minor;
    // client_ is now GSS_C_NO_CONTEXT, so the delete in TearDown has nothing left to end on this
    // side.
    EXPECT_GT(flat.length, 8u);
    take(flat);
    EXPECT_EQ(client_, GSS_C_NO_CONTEXT);
}

// "#name" credentials that are soft EIDs themselves: each card's PIN comes
// from the PIN entry backend (scripted here) when a context takes the
// credentials, and the keys on the cards then run the context. A prompt the
// user cancels leaves no credentials and no context.
TEST_F(GssContextTest, SoftEidNamesTakeTheirPinFromThePinEntryBackend) {
    ASSERT_EQ(::geteuid(), 0u) << "the credentials class loads only from a folder that only root can change";
    using Scripted = ui::ScriptedBackend;
    soft_named("alice");
    soft_named("bob");
    auto backend = std::make_shared<Scripted>();
    logon_helper_set_backend(backend);
    // Replies are used up in order, so this one must be the only one queued when the first call
    // asks for the PIN.
    backend->push(Scripted::Kind::pin, Scripted::Reply::cancel);
    OM_uint32 minor = 0;
    gss_buffer_desc out{};
    EXPECT_EQ(gss_init_sec_context(&minor, text_cred("#alice"), &client_, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   nullptr, &out, nullptr, nullptr),
              GSS_S_NO_CRED);
    // The reason for the missing credentials reaches the caller through minor, here the user's
    // cancel.
    EXPECT_EQ(minor, E_USER_CANCELED);
    EXPECT_EQ(client_, GSS_C_NO_CONTEXT);
    EXPECT_EQ(out.length, 0u);

    // One PIN for each card, alice's and bob's. Both sides pass their credentials again on every
    // call of the exchange, yet each is asked once.
    backend->push_pin("12345");
    backend->push_pin("12345");
    establish(text_cred("#alice"), text_cred("#bob"));
    ASSERT_EQ(client_major_, GSS_S_COMPLETE) << client_minor_ << " " << VeskGetErrorDesc();
    ASSERT_EQ(server_major_, GSS_S_COMPLETE) << server_minor_ << " " << VeskGetErrorDesc();
    EXPECT_EQ(backend->pending(), 0u);
    const auto prompts = backend->prompts();
    // One cancelled prompt and two answered ones; a fourth would mean that a card's PIN was asked
    // again during the exchange.
    ASSERT_EQ(prompts.size(), 3u);
    for (const auto& p : prompts) {
        EXPECT_EQ(p.kind, Scripted::Kind::pin);
        EXPECT_FALSE(p.unexpected);
    }
    Bytes message{'s', 'o', 'f', 't'};
    gss_buffer_desc in = view(message), token{};
    // The confidentiality output may be null, here and in the unwrap below.
    ASSERT_EQ(gss_wrap(&minor, client_, 1, 0, &in, nullptr, &token), GSS_S_COMPLETE) << minor;
    Bytes wrapped = take(token);
    gss_buffer_desc w = view(wrapped), back{};
    ASSERT_EQ(gss_unwrap(&minor, server_, &w, &back, nullptr, nullptr), GSS_S_COMPLETE) << minor;
    EXPECT_EQ(take(back), message);
    gss_release_name(&minor, &peer_name_);
    gss_release_cred(&minor, &delegated_);
}

TEST_F(GssContextTest, TargetNameMustBeThePeer) {
    named("alice");
    named("bob");
    // The same two parties run twice and only the expected peer name changes, so a different
    // result can come only from the name check.
    struct Case {
        const char* target;
        OM_uint32 major;
    } cases[] = {{"CN=bob", GSS_S_COMPLETE}, {"CN=mallory", GSS_S_BAD_NAME}};
    for (const Case& c : cases) {
        OM_uint32 minor = 0;
        gss_OID_desc dn{6, kDnType};
        std::string t = c.target;
        gss_buffer_desc in{t.size(), t.data()};
        gss_name_t target = GSS_C_NO_NAME;
        ASSERT_EQ(gss_import_name(&minor, &in, &dn, &target), GSS_S_COMPLETE);
        establish(text_cred("#alice"), text_cred("#bob"), target);
        EXPECT_EQ(client_major_, c.major) << c.target << " " << client_minor_;
        // A refused name must also leave the caller without a client context, although the
        // exchange had begun.
        if (c.major != GSS_S_COMPLETE) {
            EXPECT_EQ(client_, GSS_C_NO_CONTEXT);
        }
        gss_release_name(&minor, &target);
        gss_release_name(&minor, &peer_name_);
        gss_release_cred(&minor, &delegated_);
        // establish() goes on with whatever handles it finds, so both must be empty before the
        // next case. After the refused name the server's side may still be half established.
        gss_delete_sec_context(&minor, &client_, nullptr);
        gss_delete_sec_context(&minor, &server_, nullptr);
    }
}

TEST_F(GssContextTest, MechanismSelectionAndCredentialForms) {
    named("alice");
    // An empty mech selects the default mechanism. A minor of 0 means that the value is not
    // compared, and an empty framed means that neither a token frame nor a context is expected.
    struct Case {
        std::vector<std::uint8_t> mech;
        const char* cred;
        OM_uint32 major, minor;
        std::vector<std::uint8_t> framed; // the identifier in the first token
    } cases[] = {
        {{}, "#alice", GSS_S_CONTINUE_NEEDED, 0, Bytes(kMutual, kMutual + 6)},
        {Bytes(kClientOld, kClientOld + 6), "#alice", GSS_S_CONTINUE_NEEDED, 0, Bytes(kClient, kClient + 6)},
        // No credentials: past the credential step, refused by the mechanism.
        {{}, "NONE", GSS_S_FAILURE, 0, {}},
        {{}, "nOnE", GSS_S_FAILURE, 0, {}},
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x06}, "NONE", GSS_S_BAD_MECH, 6602, {}}, // alias to 7.9: none registered
        {{0x2A, 0x03}, "NONE", GSS_S_BAD_MECH, 6602, {}},
        {{}, "#nobody", GSS_S_NO_CRED, 0, {}},
        {{}, "some text", GSS_S_NO_CRED, 500, {}},
    };
    for (Case& c : cases) {
        OM_uint32 minor = 0;
        // For an empty mech this is a descriptor of length 0, not a null pointer; both forms lead
        // to the default mechanism.
        gss_OID_desc mech{static_cast<OM_uint32>(c.mech.size()), c.mech.data()};
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        gss_buffer_desc out{};
        const OM_uint32 major = gss_init_sec_context(&minor, text_cred(c.cred), &ctx, nullptr, &mech, 0, 0, nullptr,
                                                     nullptr, nullptr, &out, nullptr, nullptr);
        EXPECT_EQ(major, c.major) << c.cred << " " << minor;
        if (c.minor) {
            EXPECT_EQ(minor, c.minor) << c.cred;
        }
        Bytes token = take(out);
        if (!c.framed.empty()) {
            // Checked before indexing: with a 6-byte identifier the token needs at least 1 + 6 = 7
            // bytes.
            ASSERT_GE(token.size(), 1 + c.framed.size());
            EXPECT_EQ(token[0], c.framed.size());
            EXPECT_EQ(Bytes(token.begin() + 1, token.begin() + 1 + c.framed.size()), c.framed);
            EXPECT_NE(ctx, GSS_C_NO_CONTEXT);
        } else {
            EXPECT_EQ(ctx, GSS_C_NO_CONTEXT);
        }
        gss_delete_sec_context(&minor, &ctx, nullptr);
    }
    // A first call with a token is refused.
    OM_uint32 minor = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    std::uint8_t byte = 1;
    gss_buffer_desc token{1, &byte}, out{};
    // "NONE" gets past the credential step, so the refusal is about the token alone.
    EXPECT_EQ(gss_init_sec_context(&minor, text_cred("NONE"), &ctx, nullptr, nullptr, 0, 0, nullptr, &token, nullptr,
                                   &out, nullptr, nullptr),
              GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(minor, 504u);
}

TEST_F(GssContextTest, MechMappingReplacesTheIdentifier) {
    named("alice");
    vyx::CfgKey raw = nullptr;
    // The last part of the path spells the identifier's bytes as two-digit lowercase hex separated
    // by spaces: 2A 03 04 becomes "2a 03 04". The mapping must be in place before a context asks
    // for that identifier.
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "VESK", "VESKGSS\\MechMapping\\2a 03 04",
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    // RealMech alone: no Plugin value.
    ASSERT_EQ(vyx::CfgSetValue(raw, "RealMech", vyx::CfgTypeBinary, 0, 0, kClient, sizeof kClient), vyx::CfgOk);
    struct Case {
        std::vector<std::uint8_t> mech;
        OM_uint32 major;
    } cases[] = {
        {{0x2A, 0x03, 0x04}, GSS_S_CONTINUE_NEEDED},
        // 21 bytes are not looked up (the first three alike).
        {{0x2A, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, GSS_S_BAD_MECH},
    };
    for (Case& c : cases) {
        OM_uint32 minor = 0;
        gss_OID_desc mech{static_cast<OM_uint32>(c.mech.size()), c.mech.data()};
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        gss_buffer_desc out{};
        EXPECT_EQ(gss_init_sec_context(&minor, text_cred("#alice"), &ctx, nullptr, &mech, 0, 0, nullptr, nullptr,
                                       nullptr, &out, nullptr, nullptr),
                  c.major);
        Bytes token = take(out);
        if (c.major == GSS_S_CONTINUE_NEEDED) {
            ASSERT_GE(token.size(), 7u);
            // The token carries the mapped identifier of 6 bytes, not the 3 bytes the caller
            // passed.
            EXPECT_EQ(Bytes(token.begin() + 1, token.begin() + 7), Bytes(kClient, kClient + 6));
        }
        gss_delete_sec_context(&minor, &ctx, nullptr);
    }
}

TEST_F(GssContextTest, AcceptorFirstTokens) {
    // The refused rows each break a framing rule: {0x06} is shorter than 2 bytes, a length of 0x02
    // is below 3, 0x06 needs 7 bytes but has 3, and 0xFF needs 256 but has 4.
    struct Case {
        Bytes token;
        OM_uint32 major, minor;
    } cases[] = {
        {{}, GSS_S_CONTINUE_NEEDED, 0},
        {{0x06}, GSS_S_BAD_MECH, 504},
        {{0x02, 0x2A, 0x03}, GSS_S_BAD_MECH, 504},
        {{0x06, 0x2A, 0x85}, GSS_S_BAD_MECH, 504},
        {{0xFF, 0x2A, 0x85, 0x72}, GSS_S_BAD_MECH, 504},
    };
    for (Case& c : cases) {
        OM_uint32 minor = 0;
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        gss_buffer_desc in = view(c.token), out{};
        EXPECT_EQ(gss_accept_sec_context(&minor, &ctx, text_cred("NONE"), &in, nullptr, nullptr, nullptr, &out,
                                         nullptr, nullptr, nullptr),
                  c.major);
        EXPECT_EQ(minor, c.minor);
        // Holds for the empty token too: the caller is told to continue but gets no context, so
        // its next call is a first call again.
        EXPECT_EQ(ctx, GSS_C_NO_CONTEXT);
    }
}

// The per-message bridges on their own.
class GssMessagesTest : public GssContextTest {};

TEST_F(GssMessagesTest, WithoutAnEstablishedContext) {
    using Call = OM_uint32 (*)(OM_uint32*, gss_buffer_t, gss_buffer_t);
    // Lambdas without captures convert to plain function pointers, which gives exports with
    // different parameter lists one shape. The version-1 names (seal, unseal, sign, verify) must
    // answer exactly like the calls they stand for.
    const Call calls[] = {
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_wrap(m, nullptr, 0, 0, i, nullptr, o); },
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_unwrap(m, nullptr, i, o, nullptr, nullptr); },
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_get_mic(m, nullptr, 0, i, o); },
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_verify_mic(m, nullptr, i, o, nullptr); },
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_seal(m, nullptr, 1, 0, i, nullptr, o); },
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_unseal(m, nullptr, i, o, nullptr, nullptr); },
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_sign(m, nullptr, 0, i, o); },
        [](OM_uint32* m, gss_buffer_t i, gss_buffer_t o) { return gss_verify(m, nullptr, i, o, nullptr); },
    };
    for (Call c : calls) {
        // Starts at 9 so that the expected 0 proves the call set it.
        OM_uint32 minor = 9;
        gss_buffer_desc in{}, out{};
        EXPECT_EQ(c(&minor, &in, &out), GSS_S_NO_CONTEXT);
        EXPECT_EQ(minor, 0u);
    }
    // A context not yet established: the mechanism's own state error.
    named("alice");
    // One initiator call gives a real handle that still needs the peer's reply. Using it must give
    // GSS_S_FAILURE with a nonzero minor, unlike the missing handle above, which gives
    // GSS_S_NO_CONTEXT with 0.
    OM_uint32 minor = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{};
    ASSERT_EQ(gss_init_sec_context(&minor, text_cred("#alice"), &ctx, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   nullptr, &out, nullptr, nullptr),
              GSS_S_CONTINUE_NEEDED);
    take(out);
    std::uint8_t byte = 1;
    gss_buffer_desc in{1, &byte};
    EXPECT_EQ(gss_wrap(&minor, ctx, 0, 0, &in, nullptr, &out), GSS_S_FAILURE);
    EXPECT_NE(minor, 0u);
    gss_delete_sec_context(&minor, &ctx, nullptr);
    EXPECT_EQ(ctx, GSS_C_NO_CONTEXT);
}

} // namespace
} // namespace vesk::token_test

namespace vesk::token_test {
namespace {

// Later acceptor tokens: one that begins with 0x30 goes whole to the
// mechanism, a framed one is stripped of its frame, and one that parses as
// neither ends the context.
TEST_F(GssContextTest, LaterAcceptorTokens) {
    named("alice");
    named("bob");
    // Each form runs a fresh exchange up to the client's second token and alters only that token,
    // so the outcome depends on its form alone.
    for (const char* form : {"whole", "framed", "broken"}) {
        OM_uint32 minor = 0;
        gss_buffer_desc out{};
        ASSERT_EQ(gss_init_sec_context(&minor, text_cred("#alice"), &client_, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                       nullptr, &out, nullptr, nullptr),
                  GSS_S_CONTINUE_NEEDED);
        Bytes first = take(out);
        gss_buffer_desc in = view(first);
        OM_uint32 major = gss_accept_sec_context(&minor, &server_, text_cred("#bob"), &in, nullptr, nullptr, nullptr,
                                                 &out, nullptr, nullptr, nullptr);
        ASSERT_EQ(major, GSS_S_CONTINUE_NEEDED) << minor;
        Bytes reply = take(out);
        in = view(reply);
        ASSERT_EQ(gss_init_sec_context(&minor, text_cred("#alice"), &client_, nullptr, nullptr, 0, 0, nullptr, &in,
                                       nullptr, &out, nullptr, nullptr),
                  GSS_S_COMPLETE)
            << minor;
        Bytes second = take(out);
        ASSERT_FALSE(second.empty());
        // The "whole" case relies on this byte: without it the acceptor would try to parse the
        // token as a frame.
        ASSERT_EQ(second[0], 0x30);
        // Borrows the first 7 bytes of the first token, the length 6 and the identifier, so the
        // result is a proper frame around the same inner token.
        if (std::string(form) == "framed") second.insert(second.begin(), first.begin(), first.begin() + 7);
        // Does not begin with 0x30, and read as a frame its length is 1, below the minimum of 3,
        // hence 504.
        if (std::string(form) == "broken") second = {0x01, 0x30};
        in = view(second);
        major = gss_accept_sec_context(&minor, &server_, text_cred("#bob"), &in, nullptr, nullptr, nullptr, &out,
                                       nullptr, nullptr, nullptr);
        // Taken even after a refusal: the earlier take() cleared the descriptor, so if nothing was
        // written this releases an empty buffer.
        take(out);
        if (std::string(form) == "broken") {
            EXPECT_EQ(major, GSS_S_BAD_MECH);
            EXPECT_EQ(minor, 504u);
            EXPECT_EQ(server_, GSS_C_NO_CONTEXT);
        } else {
            EXPECT_EQ(major, GSS_S_COMPLETE) << form << " " << minor;
        }
        // In the broken case server_ is already GSS_C_NO_CONTEXT, and deleting that must succeed
        // as well.
        EXPECT_EQ(gss_delete_sec_context(&minor, &server_, nullptr), GSS_S_COMPLETE);
        gss_delete_sec_context(&minor, &client_, nullptr);
    }
}

} // namespace
} // namespace vesk::token_test
