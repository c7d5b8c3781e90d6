// The token protocol's messages and handlers between two soft EIDs: the
// bytes each token carries and where, OpenSSL reading the signatures, the
// secret and the MACs from outside, and what a receiver refuses.
#include <algorithm>
#include <fstream>

#include "core/security/tests/peers_fixture.h"
#include "testing/der_bytes.h"

namespace vesk::token_test {
namespace {

namespace fs = std::filesystem;
using auth::AuthClientHandler;
using auth::AuthHandler;
using auth::AuthServerHandler;
using soft_test::q;
using soft_test::run_ok;
using testing::shell_quote;

// md5WithRSAEncryption with absent parameters.
const Bytes kMd5RsaAlg = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
// An AlgorithmIdentifier whose OBJECT IDENTIFIER has no octets (06 00) and which has no
// parameters.
const Bytes kEmptyAlg = {0x30, 0x02, 0x06, 0x00};
// Ends each sealed token in the place where a signed token has its algorithm and signature: the
// empty identifier, then a BIT STRING holding only its unused-bits octet, so no signature bits.
const Bytes kSealedTail = {0x30, 0x02, 0x06, 0x00, 0x03, 0x01, 0x00};
const Bytes kZero = {0x02, 0x01, 0x00};

Bytes tlv(std::uint8_t tag, const Bytes& c) { return testing::der_bytes::tlv(tag, c); }
Bytes cat(std::initializer_list<Bytes> parts) { return testing::der_bytes::concat(parts); }
Buffer buf(const Bytes& b) { return testing::der_bytes::buf(b); }
// Joins complete elements, headers included, so that a SEQUENCE can be rebuilt around its old
// components with a new one in front.
Bytes wholes(const std::vector<Tlv>& v) {
    Bytes out;
    for (const Tlv& t : v) out.insert(out.end(), t.whole.begin(), t.whole.end());
    return out;
}
std::string error() { return VeskGetErrorDesc(); }
// openssl's -K option wants the key as one unbroken hex string, so the spaces that to_hex puts in
// are removed.
std::string hex(const Bytes& b) {
    std::string s = testing::der_bytes::to_hex(b);
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}
// Context tag 0, length 1, value 5. The tagging is implicit, so 80 replaces the INTEGER tag 02
// instead of wrapping it.
const Bytes kVersion = {0x80, 0x01, 0x05};
// The SEQUENCE again with a [0] version in front of its components.
Bytes with_version(const Tlv& seq) { return tlv(0x30, cat({kVersion, wholes(children(seq))})); }
Buffer with_version(const Buffer& token) { return buf(with_version(elements(token)[0])); }
// A sealed token from its data and MAC elements.
Buffer sealed(std::span<const std::uint8_t> data, std::span<const std::uint8_t> mac) {
    // Nothing is computed here: the caller's data and MAC elements are put together as given, so a
    // test can pair changed data with a genuine MAC, or the reverse.
    return buf(cat({tlv(0x30, cat({tlv(0x30, cat({bytes(data), bytes(mac)})), kSealedTail}))}));
}

// Works on the handlers directly, below the mechanism, so tests can change a token between the two
// sides and read the step and sequence counters after each call.
class AuthTokenTest : public PeersTest {
protected:
    // A client (alice) and a server (bob) handler of the mode, each trusting
    // the other's certificate only.
    struct Pair {
        // Both handlers get the same mode at construction. The three token buffers stay in the
        // pair so that a test can take them apart, alter them or send them again after the
        // exchange.
        explicit Pair(std::uint32_t mode) : client(mode), server(mode) {}
        AuthClientHandler client;
        AuthServerHandler server;
        Buffer hello, server_hello, verify;
    };
    // Must run before the handler's first token. It returns void because the ASSERT macros leave a
    // function with a plain return.
    void prepare(AuthHandler& h, ISecCredentials* creds, const Bytes& trusted) {
        ASSERT_EQ(h.setup_algorithms(), 0u) << error();
        h.set_credentials(creds);
        Ref<PinnedVerifier> v;
        v.attach(new PinnedVerifier(trusted));
        h.set_verifier(v.get());
    }
    // Without server credentials the server has no key to sign with and no certificate to send, so
    // tests pass false only for client mode, which needs neither.
    void prepare(Pair& p, bool server_credentials = true) {
        prepare(p.client, alice_.creds.get(), bob_.cert);
        prepare(p.server, server_credentials ? bob_.creds.get() : nullptr, alice_.cert);
    }
    // The three handshake tokens, each consumed by the other side.
    void exchange(Pair& p) {
        // The order is fixed: each handler alternates between making and reading, and a call out
        // of turn is a state error. The client is at step 1 after its hello and at 2 after reading
        // the answer; the server is at 2 once it has answered.
        ASSERT_EQ(p.client.make_output(p.hello), 0u) << error();
        ASSERT_EQ(p.server.process_input(p.hello), 0u) << error();
        ASSERT_EQ(p.server.make_output(p.server_hello), 0u) << error();
        ASSERT_EQ(p.client.process_input(p.server_hello), 0u) << error();
        ASSERT_EQ(p.client.make_output(p.verify), 0u) << error();
        ASSERT_EQ(p.server.process_input(p.verify), 0u) << error();
    }
    void exchanged(Pair& p, bool server_credentials = true) {
        prepare(p, server_credentials);
        exchange(p);
    }
    // Up to the server hello, which the test may change before the client reads it.
    void until_server_hello(Pair& p) {
        // Leaves the client at step 1, waiting for the answer, and the server at step 2, waiting
        // for the verify token. Both have credentials, whatever the mode.
        prepare(p);
        ASSERT_EQ(p.client.make_output(p.hello), 0u) << error();
        ASSERT_EQ(p.server.process_input(p.hello), 0u) << error();
        ASSERT_EQ(p.server.make_output(p.server_hello), 0u) << error();
    }

    // Hands openssl the bytes as files and judges by its exit status alone, which is 0 only if the
    // signature matches. The caller passes the to-be-signed element with its header, and the
    // signature without the unused-bits octet.
    bool openssl_md5_verifies(const fs::path& pub, std::span<const std::uint8_t> tbs, std::span<const std::uint8_t> sig) {
        int status = 0;
        testing::run_command("openssl dgst -md5 -verify " + q(pub) + " -signature " + q(write("sig", sig)) + " " +
                                 q(write("tbs", tbs)) + " 2>&1",
                             &status);
        return status == 0;
    }
    Bytes file(const fs::path& f) { return testing::read_file(f); }

};

TEST_F(AuthTokenTest, ClientHelloIsASequenceOfExactlyTwoOctetStrings) {
    Pair p(auth::kModeMutual);
    prepare(p);
    ASSERT_EQ(p.client.make_output(p.hello), 0u) << error();
    const auto top = elements(p.hello);
    ASSERT_EQ(top.size(), 1u);
    // The one element fills the whole buffer, so nothing trails the SEQUENCE.
    EXPECT_EQ(top[0].whole.size(), p.hello.size);
    const auto c = children(top[0]);
    ASSERT_EQ(tags(c), (std::vector<std::uint8_t>{0x04, 0x04}));
    // First the client's random of 24 bytes, then its certificate, whose DER is carried unchanged
    // as the contents of an OCTET STRING.
    EXPECT_EQ(c[0].contents.size(), 24u);
    EXPECT_EQ(bytes(c[1].contents), alice_.cert);
}

// Where the format puts the empty identifier, 04 00 and 02 01 00, in both
// modes; no [0] version is ever written.
TEST_F(AuthTokenTest, HandshakeTokensCarryTheirFieldsWhereTheFormatPutsThem) {
    for (std::uint32_t mode : {auth::kModeMutual, auth::kModeClient}) {
        SCOPED_TRACE(mode);
        Pair p(mode);
        // The server has credentials in client mode too, so the missing certificate and signature
        // seen below follow from the mode and not from a lack of keys.
        exchanged(p);
        const bool mutual = mode == auth::kModeMutual;
        auto sh = children(p.server_hello);
        auto cv = children(p.verify);
        // In mutual mode both answers are signed: to-be-signed part, algorithm, BIT STRING. After
        // checking that outer layer, sh and cv are replaced by the components of the inner part,
        // so the checks further down serve both modes.
        if (mutual) {
            ASSERT_EQ(tags(sh), (std::vector<std::uint8_t>{0x30, 0x30, 0x03}));
            EXPECT_EQ(bytes(sh[1].whole), kMd5RsaAlg);
            EXPECT_EQ(sh[2].contents[0], 0u); // no unused bits
            sh = children(sh[0]);
            ASSERT_EQ(tags(cv), (std::vector<std::uint8_t>{0x30, 0x30, 0x03}));
            EXPECT_EQ(bytes(cv[1].whole), kMd5RsaAlg);
            cv = children(cv[0]);
        }
        const auto hello = children(p.hello);
        if (mutual) {
            ASSERT_EQ(tags(sh), (std::vector<std::uint8_t>{0x04, 0x04, 0x04, 0x30, 0x02}));
            EXPECT_EQ(bytes(sh[2].contents), bob_.cert);
        } else {
            ASSERT_EQ(tags(sh), (std::vector<std::uint8_t>{0x04, 0x04, 0x30, 0x02}));
        }
        // The server echoes the client's random, which ties its answer to this hello, and adds 24
        // bytes of its own.
        EXPECT_EQ(bytes(sh[0].contents), bytes(hello[0].contents));
        EXPECT_EQ(sh[1].contents.size(), 24u);
        // Counted from the end because only mutual mode has a certificate before it: the secret is
        // component 3 of 5 there and component 2 of 4 in client mode, counting from 0.
        const auto secret = children(sh[sh.size() - 2]);
        ASSERT_EQ(tags(secret), (std::vector<std::uint8_t>{0x30, 0x04}));
        EXPECT_EQ(bytes(secret[0].whole), kEmptyAlg);
        EXPECT_EQ(bytes(sh.back().whole), kZero);

        ASSERT_EQ(tags(cv), (std::vector<std::uint8_t>{0x04, 0x04, 0x04, 0x02}));
        // The client's last token repeats both randoms in the same order, so its signature in
        // mutual mode covers values from both sides.
        EXPECT_EQ(bytes(cv[0].contents), bytes(sh[0].contents));
        EXPECT_EQ(bytes(cv[1].contents), bytes(sh[1].contents));
        EXPECT_EQ(bytes(cv[2].whole), (Bytes{0x04, 0x00}));
        EXPECT_EQ(bytes(cv[3].whole), kZero);
    }
}

TEST_F(AuthTokenTest, OpensslVerifiesBothSignaturesOverTheToBeSignedBytes) {
    Pair p(auth::kModeMutual);
    exchanged(p);
    const auto sh = children(p.server_hello);
    ASSERT_EQ(sh.size(), 3u);
    // The first octet of a BIT STRING's contents counts unused bits and is not part of the
    // signature, hence subspan(1). The signature covers the inner SEQUENCE with its tag and
    // length.
    EXPECT_TRUE(openssl_md5_verifies(bob_.pub_pem, sh[0].whole, sh[2].contents.subspan(1)));
    // The same signature must fail under the other key; otherwise a check that accepted everything
    // would pass unnoticed.
    EXPECT_FALSE(openssl_md5_verifies(alice_.pub_pem, sh[0].whole, sh[2].contents.subspan(1)));
    const auto cv = children(p.verify);
    ASSERT_EQ(cv.size(), 3u);
    EXPECT_TRUE(openssl_md5_verifies(alice_.pub_pem, cv[0].whole, cv[2].contents.subspan(1)));
}

// The secret opens with the client's key outside; the session key is the
// XOR of the two randoms and the secret, the same on both sides.
TEST_F(AuthTokenTest, OpensslDecryptsTheSecretAndTheSessionKeyIsTheXorOfTheThreeValues) {
    for (std::uint32_t mode : {auth::kModeMutual, auth::kModeClient}) {
        SCOPED_TRACE(mode);
        Pair p(mode);
        exchanged(p, mode == auth::kModeMutual);
        auto sh = children(p.server_hello);
        if (mode == auth::kModeMutual) sh = children(sh[0]);
        // Component 0 of the secret is the empty algorithm identifier, component 1 the encrypted
        // octets. They are encrypted for the client's key, so alice's private key opens them.
        const Bytes encrypted = bytes(children(sh[sh.size() - 2])[1].contents);
        const fs::path out = scratch_ / "secret";
        run_ok("openssl pkeyutl -decrypt -inkey " + q(alice_.key_pem) + " -in " + q(write("enc", encrypted)) +
               " -out " + q(out));
        const Bytes secret = file(out);
        ASSERT_EQ(secret.size(), 24u);
        Bytes key(24);
        // The two randoms are components 0 and 1 in both modes, so one loop serves both. For
        // example, bytes 0F, F0 and 3C give C3.
        for (std::size_t i = 0; i < 24; ++i) key[i] = sh[0].contents[i] ^ sh[1].contents[i] ^ secret[i];
        EXPECT_EQ(bytes(p.client.session_key().span()), key);
        EXPECT_EQ(bytes(p.server.session_key().span()), key);
    }
}

// MIC and wrapped tokens: the MAC is SHA-1 over the DER the test builds
// from the key, the sequence number and the carried bytes; a wrapped
// message is triple-DES ECB under the session key.
TEST_F(AuthTokenTest, SealedTokensCarryASha1MacOpensslRecomputes) {
    Pair p(auth::kModeMutual);
    exchanged(p);
    const Bytes key = bytes(p.client.session_key().span());
    const Bytes message = {'h', 'e', 'l', 'l', 'o', ' ', 'p', 'e', 'e', 'r'};
    Buffer mic, wrapped;
    // MIC and wrap share one sending counter, so the MIC gets number 1 and the wrapped token
    // number 2. The cases below rely on this order of calls.
    ASSERT_EQ(p.client.get_mic(buf(message), mic), 0u) << error();
    ASSERT_EQ(p.client.wrap(buf(message), wrapped), 0u) << error();
    struct Case {
        const Buffer* token;
        std::uint32_t sequence;
        Bytes alg;
    };
    const Bytes des3 = {0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x33};
    for (const Case& c : {Case{&mic, 1, kEmptyAlg}, Case{&wrapped, 2, des3}}) {
        SCOPED_TRACE(c.sequence);
        const Bytes token(c.token->begin(), c.token->end());
        ASSERT_GE(token.size(), kSealedTail.size());
        EXPECT_EQ(Bytes(token.end() - 7, token.end()), kSealedTail);
        const auto top = children(token);
        // Outside is the three-part shape of a signed token; the first part holds the data element
        // and the MAC element, each an algorithm followed by an OCTET STRING.
        ASSERT_EQ(tags(top), (std::vector<std::uint8_t>{0x30, 0x30, 0x03}));
        const auto tbs = children(top[0]);
        ASSERT_EQ(tags(tbs), (std::vector<std::uint8_t>{0x30, 0x30}));
        const auto data = children(tbs[0]);
        EXPECT_EQ(bytes(data[0].whole), c.alg);
        const auto mac = children(tbs[1]);
        EXPECT_EQ(bytes(mac[0].whole), (Bytes{0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}));
        const Bytes carried = bytes(data[1].contents);
        // The key is part of the hashed bytes, which is what makes a plain SHA-1 a keyed MAC. For
        // a wrapped token the hash covers the ciphertext, not the message. One content octet is
        // enough for the INTEGER because the numbers here are 1 and 2.
        const Bytes unsigned_token =
            tlv(0x30, cat({tlv(0x04, key), tlv(0x02, {std::uint8_t(c.sequence)}), tlv(0x04, carried)}));
        const fs::path digest = scratch_ / "digest";
        run_ok("openssl dgst -sha1 -binary -out " + q(digest) + " " + q(write("unsigned", unsigned_token)));
        EXPECT_EQ(bytes(mac[1].contents), file(digest));
        // A MIC token carries the message itself in the clear, so the receiver gets it from the
        // token and needs no separate copy.
        if (c.sequence == 1) {
            EXPECT_EQ(carried, message);
        } else {
            const fs::path plain = scratch_ / "plain";
            // ECB takes no initialization vector, so only the key is given. The 10-byte message is
            // padded to 16 bytes, and openssl removes the padding again when it decrypts.
            run_ok("openssl enc -d -des-ede3 -K " + hex(key) + " -in " +
                   q(write("ct", carried)) + " -out " + q(plain));
            EXPECT_EQ(file(plain), message);
        }
    }
    Buffer out;
    // The server opens them in the order they were made, MIC first, as its own count has to match
    // the number inside each MAC.
    ASSERT_EQ(p.server.verify_mic(mic, out), 0u) << error();
    EXPECT_EQ(Bytes(out.begin(), out.end()), message);
    ASSERT_EQ(p.server.unwrap(wrapped, out), 0u) << error();
    EXPECT_EQ(Bytes(out.begin(), out.end()), message);
}

// A [0] IMPLICIT INTEGER version before the first component of any
// received token is decoded and ignored.
TEST_F(AuthTokenTest, AReceivedVersionIsAcceptedAndIgnored) {
    Pair p(auth::kModeClient);
    prepare(p);
    ASSERT_EQ(p.client.make_output(p.hello), 0u) << error();
    // In client mode none of the handshake tokens is signed, so a component can be added without
    // breaking a signature.
    ASSERT_EQ(p.server.process_input(with_version(p.hello)), 0u) << error();
    ASSERT_EQ(p.server.make_output(p.server_hello), 0u) << error();
    ASSERT_EQ(p.client.process_input(with_version(p.server_hello)), 0u) << error();
    ASSERT_EQ(p.client.make_output(p.verify), 0u) << error();
    ASSERT_EQ(p.server.process_input(with_version(p.verify)), 0u) << error();
    EXPECT_EQ(bytes(p.client.session_key().span()), bytes(p.server.session_key().span()));
    Buffer mic, out;
    ASSERT_EQ(p.client.get_mic(buf({1, 2, 3}), mic), 0u);
    // In a sealed token the version goes into the inner SEQUENCE, before the data element. The MAC
    // still matches because it covers the key, the number and the carried bytes, not the DER
    // around them.
    const auto top = children(mic);
    const Buffer versioned = buf(tlv(0x30, cat({with_version(top[0]), bytes(top[1].whole), bytes(top[2].whole)})));
    EXPECT_EQ(p.server.verify_mic(versioned, out), 0u) << error();
    EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{1, 2, 3}));
}

// Changed data, another hash named in the MAC, and a token out of order
// are refused; none of them moves the receiving sequence number, so the
// genuine next token still opens.
TEST_F(AuthTokenTest, ForgedSealedTokensAreRefusedAndTheChannelStaysUsable) {
    Pair p(auth::kModeMutual);
    exchanged(p);
    Buffer first, second;
    ASSERT_EQ(p.client.get_mic(buf({'o', 'n', 'e'}), first), 0u);
    ASSERT_EQ(p.client.wrap(buf({'t', 'w', 'o'}), second), 0u);
    const auto tbs = children(children(first)[0]);
    const auto mac = children(tbs[1]);
    Bytes changed = bytes(tbs[0].whole);
    // The last byte of the data element is the last byte of the message, so the DER stays well
    // formed and 'e' (65) becomes 'd' (64). Only the MAC can notice.
    changed.back() ^= 0x01;
    // The hash identifier gets one more octet while the MAC value stays genuine, so the refusal
    // can come only from the name of the algorithm.
    const Bytes other_hash = tlv(0x30, cat({tlv(0x30, tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x00})),
                                           bytes(mac[1].whole)}));
    struct Case {
        const char* name;
        Buffer token;
        const char* text;
    };
    const Case cases[] = {
        {"changed data", sealed(changed, tbs[1].whole), "Bad MAC"},
        {"other hash", sealed(tbs[0].whole, other_hash), "Mac OID is not correct"},
        {"out of order", second, "Bad MAC"},
    };
    // All three run against the same server before any genuine token is opened. The out-of-order
    // case is token number 2 while the server still expects number 1, so the MAC it computes
    // differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer out;
        EXPECT_EQ(p.server.verify_mic(c.token, out), E_AUTHENTICATION);
        EXPECT_NE(error().find(c.text), std::string::npos) << error();
        EXPECT_EQ(p.server.receive_sequence(), 0u);
    }
    Buffer out;
    // The count stayed at 0 through the refusals, so token 1 opens now and token 2 after it, which
    // brings the count to 2.
    ASSERT_EQ(p.server.verify_mic(first, out), 0u) << error();
    EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'o', 'n', 'e'}));
    ASSERT_EQ(p.server.unwrap(second, out), 0u) << error();
    EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'t', 'w', 'o'}));
    EXPECT_EQ(p.server.receive_sequence(), 2u);
}

// The received signature algorithm must be md5WithRSAEncryption with
// absent or NULL parameters; anything else is refused before any key
// is asked.
TEST_F(AuthTokenTest, OnlyMd5WithRsaIsAcceptedAsTheSignatureAlgorithm) {
    // The two identifiers differ only in their last octet, 04 against 05, so a comparison that
    // stopped early would let the second one through.
    const Bytes md5 = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
    const Bytes sha1 = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
    struct Case {
        const char* name;
        Bytes alg;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"sha1WithRSAEncryption", tlv(0x30, sha1), E_AUTHENTICATION},
        {"md5 with NULL", tlv(0x30, cat({md5, {0x05, 0x00}})), 0},
        {"md5 with other parameters", tlv(0x30, cat({md5, {0x04, 0x00}})), E_AUTHENTICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(auth::kModeMutual);
        until_server_hello(p);
        const auto sh = children(p.server_hello);
        // The signed part and the signature are genuine and only the algorithm between them
        // changes. It lies outside the signed bytes, so the variant with NULL parameters still
        // verifies.
        const Buffer forged = buf(tlv(0x30, cat({bytes(sh[0].whole), c.alg, bytes(sh[2].whole)})));
        EXPECT_EQ(p.client.process_input(forged), c.expected) << error();
        // A refusal leaves the client at step 1, still waiting for an answer; success moves it to
        // 2.
        EXPECT_EQ(p.client.step(), c.expected ? 1u : 2u);
        if (c.expected) {
            EXPECT_NE(error().find("md5WithRSAEncryption"), std::string::npos) << error();
            continue;
        }
        ASSERT_EQ(p.client.make_output(p.verify), 0u) << error();
        const auto cv = children(p.verify);
        // Only the accepted case gets this far, and it is used to put the same check to the server
        // with the client's signed token.
        const Buffer forged_verify = buf(tlv(0x30, cat({bytes(cv[0].whole), tlv(0x30, sha1), bytes(cv[2].whole)})));
        EXPECT_EQ(p.server.process_input(forged_verify), E_AUTHENTICATION) << error();
        // The server also keeps its step after the refusal, so the genuine verify token still
        // completes the handshake.
        EXPECT_EQ(p.server.step(), 2u);
        EXPECT_EQ(p.server.process_input(p.verify), 0u) << error();
    }
}

// In mutual mode the answer must be the signed ServerHello; its bare
// ToBeSigned, as client mode sends it, has the wrong structure.
TEST_F(AuthTokenTest, MutualModeRefusesABareServerHelloToBeSigned) {
    Pair p(auth::kModeMutual);
    until_server_hello(p);
    const auto sh = children(p.server_hello);
    // The first component of the bare form is an OCTET STRING (04) where the signed form has a
    // SEQUENCE (30), so decoding itself fails. The client can still read the genuine answer
    // afterwards.
    EXPECT_EQ(p.client.process_input(buf(bytes(sh[0].whole))), kAsn1ErrBadTag) << error();
    EXPECT_EQ(p.client.step(), 1u);
    EXPECT_EQ(p.client.process_input(p.server_hello), 0u) << error();
}

TEST_F(AuthTokenTest, AServerHelloSignedOverOtherBytesFailsWithTheKeysCode) {
    Pair p(auth::kModeMutual);
    until_server_hello(p);
    const auto sh = children(p.server_hello);
    auto tbs = children(sh[0]);
    Bytes server_random = bytes(tbs[1].contents);
    // Changes the server's random and not the echoed client random, so the echo check still passes
    // and the signature is what fails.
    server_random[0] ^= 0x80;
    Bytes body;
    for (std::size_t i = 0; i < tbs.size(); ++i) {
        const Bytes part = i == 1 ? tlv(0x04, server_random) : bytes(tbs[i].whole);
        body.insert(body.end(), part.begin(), part.end());
    }
    const Buffer forged = buf(tlv(0x30, cat({tlv(0x30, body), bytes(sh[1].whole), bytes(sh[2].whole)})));
    const std::uint32_t rc = p.client.process_input(forged);
    EXPECT_NE(rc, 0u);
    // A failed signature must be distinguishable from the refusals that return E_AUTHENTICATION,
    // such as a wrong algorithm. The exact code comes from the key, so the test does not pin it.
    EXPECT_NE(rc, E_AUTHENTICATION);
    EXPECT_EQ(p.client.step(), 1u);
    EXPECT_EQ(p.client.process_input(p.server_hello), 0u) << error();
}

// Client mode carries no signature, so the randoms can be set at will.
TEST_F(AuthTokenTest, RandomsOfTheWrongLengthOrValueAreRefused) {
    struct Case {
        const char* name;
        int field;   // 0 the echoed client random, 1 the server random
        int length;  // bytes kept, or 25 for one more
        bool flip;
        const char* text;
    };
    const Case cases[] = {
        {"echo of 23 bytes", 0, 23, false, "Client random not same as the random value sent"},
        {"echo with one byte changed", 0, 24, true, "Client random not same as the random value sent"},
        {"server random of 23 bytes", 1, 23, false, "not 24"},
        {"server random of 25 bytes", 1, 25, false, "not 24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(auth::kModeClient);
        until_server_hello(p);
        auto tbs = children(p.server_hello);
        Bytes value = bytes(tbs[c.field].contents);
        // A length of 23 drops the last byte, 25 appends 5A, and 24 leaves the value alone so that
        // only the flipped byte differs.
        value.resize(c.length, 0x5A);
        if (c.flip) value[7] ^= 1;
        Bytes body;
        for (std::size_t i = 0; i < tbs.size(); ++i) {
            // The replaced field gets a header with its new length, so the token decodes cleanly
            // and only the check of the value can refuse it.
            const Bytes part = int(i) == c.field ? tlv(0x04, value) : bytes(tbs[i].whole);
            body.insert(body.end(), part.begin(), part.end());
        }
        EXPECT_EQ(p.client.process_input(buf(tlv(0x30, body))), E_AUTHENTICATION);
        EXPECT_NE(error().find(c.text), std::string::npos) << error();
        EXPECT_EQ(p.client.step(), 1u);
    }
    // The same lengths put to the server in the client's hello. The certificate stays genuine, and
    // the server remains at step 0.
    for (std::size_t length : {23u, 25u}) {
        Pair p(auth::kModeClient);
        prepare(p);
        ASSERT_EQ(p.client.make_output(p.hello), 0u) << error();
        const auto hello = children(p.hello);
        Bytes random = bytes(hello[0].contents);
        random.resize(length, 0x5A);
        const Buffer forged = buf(tlv(0x30, cat({tlv(0x04, random), bytes(hello[1].whole)})));
        EXPECT_EQ(p.server.process_input(forged), E_AUTHENTICATION) << length;
        EXPECT_EQ(p.server.step(), 0u);
    }
}

// Peers in the field may send a shorter secret: it is right-aligned in 24
// bytes. A longer one is refused.
TEST_F(AuthTokenTest, AShortSecretIsRightAlignedAndALongOneRefused) {
    for (std::size_t length : {20u, 25u}) {
        SCOPED_TRACE(length);
        Pair p(auth::kModeClient);
        until_server_hello(p);
        Bytes secret(length);
        // Distinct bytes, so a shifted or reversed secret would show in the key: for 20 bytes they
        // run from A0 to B3.
        for (std::size_t i = 0; i < length; ++i) secret[i] = std::uint8_t(0xA0 + i);
        const fs::path enc = scratch_ / "enc";
        // Encrypted with alice's public key, because the client opens the secret with her private
        // key.
        run_ok("openssl pkeyutl -encrypt -pubin -inkey " + q(alice_.pub_pem) + " -in " + q(write("s", secret)) +
               " -out " + q(enc));
        auto tbs = children(p.server_hello);
        const Bytes new_secret = tlv(0x30, cat({kEmptyAlg, tlv(0x04, file(enc))}));
        // Without a signature in client mode the server hello can be rebuilt around the new
        // secret, while both randoms stay as the server sent them. The server's own key would no
        // longer match, so only the client's is examined.
        const Buffer forged = buf(tlv(0x30, cat({bytes(tbs[0].whole), bytes(tbs[1].whole), new_secret, kZero})));
        if (length > 24) {
            EXPECT_EQ(p.client.process_input(forged), E_UNWRAP_ERROR);
            EXPECT_NE(error().find("To much data when decrypting."), std::string::npos) << error();
            continue;
        }
        ASSERT_EQ(p.client.process_input(forged), 0u) << error();
        ASSERT_EQ(p.client.make_output(p.verify), 0u) << error();
        // With 20 bytes the first four of the 24 count as zero, so there the key is just the XOR
        // of the randoms. Byte 4 then uses secret[0], A0, and byte 23 uses secret[19], B3.
        Bytes expected(24);
        for (std::size_t i = 0; i < 24; ++i)
            expected[i] = tbs[0].contents[i] ^ tbs[1].contents[i] ^ (i < 4 ? 0 : secret[i - 4]);
        EXPECT_EQ(bytes(p.client.session_key().span()), expected);
    }
}

TEST_F(AuthTokenTest, StepsOutOfOrderAndProtectionBeforeTheEndAreBadState) {
    Pair p(auth::kModeMutual);
    until_server_hello(p);
    Buffer out;
    // Both sides are still in the middle of the handshake, so neither can protect a message yet.
    EXPECT_EQ(p.client.get_mic(buf({1}), out), E_STATE_ERROR);
    EXPECT_EQ(p.server.wrap(buf({1}), out), E_STATE_ERROR);
    ASSERT_EQ(p.client.process_input(p.server_hello), 0u) << error();
    // A token read with success cannot be read again, unlike a refused one, which leaves the step
    // where it was.
    EXPECT_EQ(p.client.process_input(p.server_hello), E_STATE_ERROR);
    EXPECT_NE(error().find("Bad state"), std::string::npos) << error();
    // The server has already sent its only token and now waits for the client's, so asking it for
    // another is out of turn.
    EXPECT_EQ(p.server.make_output(out), E_STATE_ERROR);
    ASSERT_EQ(p.client.make_output(p.verify), 0u) << error();
    ASSERT_EQ(p.server.process_input(p.verify), 0u) << error();
    // Once both sides are done, a repeated last token and a request for a fourth one are refused
    // as well.
    EXPECT_EQ(p.server.process_input(p.verify), E_STATE_ERROR);
    EXPECT_EQ(p.client.make_output(out), E_STATE_ERROR);
}

TEST_F(AuthTokenTest, PeerCredentialsNameTheCertificatesSubject) {
    for (std::uint32_t mode : {auth::kModeMutual, auth::kModeClient}) {
        SCOPED_TRACE(mode);
        Pair p(mode);
        prepare(p, mode == auth::kModeMutual);
        Ref<ISecCredentials> peer;
        // Asked before the hello has been read, the server has no certificate to describe and
        // returns 102.
        EXPECT_EQ(p.server.get_peer_credentials(peer.put()), 102u);
        exchange(p);
        ASSERT_EQ(p.server.get_peer_credentials(peer.put()), 0u) << error();
        LibString id;
        ASSERT_EQ(peer->get_id(id.put()), 0u);
        EXPECT_NE(std::string(id.c_str()).find("alice"), std::string::npos) << id.c_str();
        // The starting values differ from the expected ones, so a get_type that wrote nothing
        // would fail the checks.
        std::uint32_t principal = 0;
        std::int32_t type = -1;
        ASSERT_EQ(peer->get_type(principal, type), 0u);
        EXPECT_EQ(principal, 1u);
        EXPECT_EQ(type, 2);
        Ref<IBase> cert;
        EXPECT_EQ(peer->lookup("auth", kCredCertificate, cert.put()), 0u);
        // In client mode the server sent no certificate, so the client has no peer to describe
        // even after a complete handshake.
        const std::uint32_t rc = p.client.get_peer_credentials(peer.put());
        if (mode == auth::kModeClient) {
            EXPECT_EQ(rc, E_DATA_ERROR);
            EXPECT_NE(error().find("No peer credentials found"), std::string::npos) << error();
        } else {
            ASSERT_EQ(rc, 0u) << error();
            ASSERT_EQ(peer->get_id(id.put()), 0u);
            EXPECT_NE(std::string(id.c_str()).find("bob"), std::string::npos) << id.c_str();
        }
    }
}

} // namespace
} // namespace vesk::token_test
