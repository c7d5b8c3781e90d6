#pragma once
// Two soft EIDs for the token protocol tests, made with the openssl CLI:
// alice (the client) and bob (the server), their authentication PINs given,
// their credentials, certificates and the PEM files OpenSSL reads them with.
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "core/card/soft/tests/soft_test_util.h"
#include "core/security/tests/token_test_util.h"

namespace vesk::token_test {

// Authentication certificates sign and take the encrypted secret.
inline constexpr const char* kPeerUsage = "keyUsage=digitalSignature,keyEncipherment";

class PeersTest : public soft_test::SoftTest {
protected:
    struct Peer {
        Ref<ICardCard> card;
        Ref<ISecCredentials> creds;
        Bytes cert;
        std::filesystem::path key_pem, pub_pem;
    };

    void SetUp() override {
        SoftTest::SetUp();
        alice_ = make_peer("alice");
        bob_ = make_peer("bob");
    }
    void TearDown() override {
        alice_ = {};
        bob_ = {};
        SoftTest::TearDown();
    }

    // The EID's files in `folder` (auth.crt, auth.key under PIN 12345), its
    // key and public key as <name>.key.pem and <name>.pub.pem in the scratch
    // folder.
    Peer make_files(const std::filesystem::path& folder, const std::string& name) {
        Peer p;
        make_pair(folder, "auth", kPeerUsage, "12345", true, name);
        std::filesystem::rename(scratch_ / "auth.key.pem", p.key_pem = scratch_ / (name + ".key.pem"));
        p.pub_pem = scratch_ / (name + ".pub.pem");
        soft_test::run_ok("openssl x509 -in " + soft_test::q(scratch_ / "auth.cert.pem") + " -pubkey -noout -out " +
                          soft_test::q(p.pub_pem));
        p.cert = testing::read_file(folder / "auth.crt");
        return p;
    }
    // An EID of this process's soft reader, opened with its PIN.
    Peer make_peer(const std::string& name) {
        Peer p = make_files(root() / name, name);
        p.card = card(name);
        EXPECT_TRUE(p.card);
        if (!p.card) return p;
        EXPECT_EQ(p.card->verify_pin("12345", kPinAuth), 0u) << last_error();
        EXPECT_EQ(p.card->identify(p.creds.put()), 0u) << last_error();
        return p;
    }

    std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> b) {
        const std::filesystem::path f = scratch_ / name;
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return f;
    }

    Peer alice_, bob_;
};

} // namespace vesk::token_test
