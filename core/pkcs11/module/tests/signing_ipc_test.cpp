// Digests, signatures, verification and RSA encryption on the card tokens:
// the simulator's MyEID with the standard PKCS#15 card, detected as the card
// server does, and a soft EID made by openssl. Every signature is checked by
// OpenSSL with the certificate's key.
#include <atomic>
#include <filesystem>
#include <optional>
#include <fstream>

#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/pkcs11/module/tests/slot_fixture.h"
#include "testing/soft_eid_files.h"

namespace vesk::pkcs11_test {
namespace {

using fake_cards::kMyEidPin1;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

namespace fs = std::filesystem;

// Opening for output truncates an older file of that name, and the stream closes on return, so an
// openssl process started afterwards sees exactly these bytes.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened gives an empty result, not an error, so a missing openssl output
// shows up as a failed comparison in the caller.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// OpenSSL's answer: status 0 and its output.
std::string openssl(const std::string& args, int& status) { return run_command("openssl " + args + " 2>&1", &status); }

// A test calls open_card() first. It fills s_, key_, pub_ and k_ and leaves the certificate's
// public key in pub.pem, and the helpers below work on these without checking them. Files go
// between the tests and openssl by fixed names in scratch_, so a later step may overwrite an
// earlier one's file.
class Pkcs11SigningTest : public Pkcs11SlotFixture {
protected:
    P11 p11() { return P11{f_}; }

    // A logged-in session on the token in slot 0 with its key pair and the
    // certificate's public key for OpenSSL.
    void open_card(bool soft) {
        // Either branch puts its token in place before start() and the first session.
        if (soft) {
            vesk::testing::make_soft_eid(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" /
                                             "alice",
                                         scratch_.path(), kSoftPin);
            // A fatal assertion in a helper returns from that helper only, so the failure has to
            // be looked for here before going on.
            if (::testing::Test::HasFatalFailure()) return;
        } else {
            FakeReader* m = reader("M", kReaderPcsc, CardKind::detected);
            ASSERT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
            // The card's private-key operations (PERFORM SECURITY OPERATION).
            m->card()->set_interceptor([this](const cardsim::Apdu& a) -> std::optional<Bytes> {
                // The command is only counted. The empty optional supplies no answer in the card's
                // place.
                if (a.ins == 0x2A) ++card_operations_;
                return std::nullopt;
            });
        }
        start();
        s_ = p11().open(0);
        ASSERT_EQ(p11().login(s_, soft ? kSoftPin : kMyEidPin1), CKR_OK) << VeskGetErrorDesc();
        // The search comes after the login because a token shows private objects only to a
        // logged-in user.
        const auto keys = p11().find_class(s_, CKO_PRIVATE_KEY);
        const auto pubs = p11().find_class(s_, CKO_PUBLIC_KEY);
        const auto certs = p11().find_class(s_, CKO_CERTIFICATE);
        // With exactly one object of each class, the first key, public key and certificate can be
        // taken as belonging together without comparing their CKA_ID.
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_EQ(pubs.size(), 1u);
        ASSERT_EQ(certs.size(), 1u);
        key_ = keys[0];
        pub_ = pubs[0];
        // The modulus's length in bytes is also the length of every RSA signature and raw block:
        // 256 for a 2048-bit key.
        k_ = p11().attr(s_, key_, CKA_MODULUS).size();
        // 64 bytes are 512 bits, the smallest key size the mechanism information reports. It also
        // keeps later unsigned differences such as k_ - 11 from wrapping.
        ASSERT_GE(k_, 64u);
        write_file(path("cert.der"), p11().attr(s_, certs[0], CKA_VALUE));
        int status = 0;
        // OpenSSL gets the key from the certificate, not from the token's public-key object, so a
        // private key that does not match its certificate fails the checks.
        const std::string out = openssl("x509 -inform DER -in " + q("cert.der") + " -pubkey -noout -out " + q("pub.pem"), status);
        ASSERT_EQ(status, 0) << out;
    }

    std::string path(const std::string& name) const { return (scratch_.path() / name).string(); }
    std::string q(const std::string& name) const { return shell_quote(path(name)); }

    // C_Sign asked first for the length (CKR_OK, the modulus's length) and
    // then with a buffer.
    Bytes sign(const CK_MECHANISM& mech, const Bytes& data, CK_RV* result = nullptr) {
        // C_SignInit takes a non-const pointer, hence the copy. It is shallow: the caller's
        // parameter structure must stay alive during the call.
        CK_MECHANISM m = mech;
        EXPECT_EQ(f_->C_SignInit(s_, &m, key_), CKR_OK) << VeskGetErrorDesc();
        CK_ULONG n = 0;
        // A null buffer asks for the length and leaves the operation active, which is why the
        // second C_Sign needs no new C_SignInit.
        CK_RV rv = f_->C_Sign(s_, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &n);
        if (result) *result = rv;
        // Data the token refuses is already refused at the length query. The caller then gets an
        // empty signature and reads the reason from result; without result only the empty
        // signature tells of it.
        if (rv != CKR_OK) return {};
        EXPECT_EQ(n, k_);
        Bytes sig(n);
        rv = f_->C_Sign(s_, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &n);
        if (result) *result = rv;
        EXPECT_EQ(rv, CKR_OK) << VeskGetErrorDesc();
        sig.resize(n);
        return sig;
    }
    // Only the start is expected to succeed here. C_Verify's own answer goes back to the caller,
    // who may be expecting a refusal.
    CK_RV verify(const CK_MECHANISM& mech, const Bytes& data, const Bytes& sig) {
        CK_MECHANISM m = mech;
        EXPECT_EQ(f_->C_VerifyInit(s_, &m, pub_), CKR_OK) << VeskGetErrorDesc();
        return f_->C_Verify(s_, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()),
                            sig.size());
    }
    // OpenSSL computes the digest, so the value is independent of the module under test. The call
    // overwrites d.bin and h.bin.
    Bytes sha256(const Bytes& data) {
        write_file(path("d.bin"), data);
        int status = 0;
        const std::string out = openssl("dgst -sha256 -binary -out " + q("h.bin") + " " + q("d.bin"), status);
        EXPECT_EQ(status, 0) << out;
        return read_file(path("h.bin"));
    }
    // Works in two calls like sign(). On a refusal rv holds the code and the result is empty;
    // otherwise the result is cut to the length the second call reports.
    Bytes recover(const CK_MECHANISM& mech, const Bytes& sig, CK_RV& rv) {
        CK_MECHANISM m = mech;
        EXPECT_EQ(f_->C_VerifyRecoverInit(s_, &m, pub_), CKR_OK) << VeskGetErrorDesc();
        CK_ULONG n = 0;
        rv = f_->C_VerifyRecover(s_, const_cast<CK_BYTE*>(sig.data()), sig.size(), nullptr, &n);
        if (rv != CKR_OK) return {};
        Bytes out(n);
        rv = f_->C_VerifyRecover(s_, const_cast<CK_BYTE*>(sig.data()), sig.size(), out.data(), &n);
        out.resize(n);
        return out;
    }

    void signatures_verify_with_openssl();

    static constexpr const char* kSoftPin = "S9t#k2Qm";
    vesk::testing::TempDir scratch_;
    // These handles and k_ are zero until open_card() has succeeded.
    CK_SESSION_HANDLE s_ = 0;
    CK_OBJECT_HANDLE key_ = 0, pub_ = 0;
    std::size_t k_ = 0;
    // Counts since the fixture was made, so a test compares the values before and after its own
    // step.
    std::atomic<int> card_operations_{0};
};

// One row of the signature test: how to sign, and the openssl command that must accept the result.
// The commands use bare file names and therefore run inside the scratch folder.
struct SignCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    bool pss_params;
    bool verifies_here; // the token offers C_Verify for it
    // How OpenSSL checks it: the data file d.bin, the signature s.bin.
    const char* openssl;
};

// The salt length of 32 must agree with rsa_pss_saltlen:32 in the commands below. The object is
// not const because a mechanism holds its parameter as a plain void pointer.
CK_RSA_PKCS_PSS_PARAMS pss_sha256{CKM_SHA256, CKG_MGF1_SHA256, 32};

// The raw RSA row differs from the others: its command only undoes the signature into r.bin, and
// the test compares that block itself.
const SignCase kSignCases[] = {
    {"RSA_PKCS", CKM_RSA_PKCS, false, true, "pkeyutl -verify -pubin -inkey pub.pem -in d.bin -sigfile s.bin"},
    {"SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, false, true, "dgst -sha1 -verify pub.pem -signature s.bin d.bin"},
    {"SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, false, true, "dgst -sha256 -verify pub.pem -signature s.bin d.bin"},
    {"SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS, false, true, "dgst -sha384 -verify pub.pem -signature s.bin d.bin"},
    {"SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS, false, true, "dgst -sha512 -verify pub.pem -signature s.bin d.bin"},
    {"SHA256_RSA_PKCS_PSS", CKM_SHA256_RSA_PKCS_PSS, true, true,
     "dgst -sha256 -verify pub.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature s.bin d.bin"},
    // The data is the SHA-256 digest of the message m.bin.
    {"RSA_PKCS_PSS", CKM_RSA_PKCS_PSS, true, false,
     "dgst -sha256 -verify pub.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature s.bin m.bin"},
    {"RSA_X_509", CKM_RSA_X_509, false, true,
     "pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:none -in s.bin -out r.bin"},
};

// Each signature is checked by OpenSSL first. Where the token verifies the mechanism too, its
// C_Verify must accept the signature and refuse a changed and a shortened one.
void Pkcs11SigningTest::signatures_verify_with_openssl() {
    const Bytes message = bytes("the quick brown fox signs a lazy dog");
    for (const SignCase& c : kSignCases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM m{c.mechanism, c.pss_params ? &pss_sha256 : nullptr,
                       c.pss_params ? CK_ULONG(sizeof pss_sha256) : 0};
        Bytes data = message;
        if (c.mechanism == CKM_RSA_PKCS_PSS) {
            write_file(path("m.bin"), message);
            // The bare PSS mechanism signs a finished digest, while openssl dgst hashes m.bin
            // itself. Both therefore start from the same message.
            data = sha256(message);
        }
        const Bytes sig = sign(m, data);
        ASSERT_EQ(sig.size(), k_);
        // This has to come after sha256(), which leaves the message in d.bin, where the commands
        // expect the bytes that were signed.
        write_file(path("d.bin"), data);
        write_file(path("s.bin"), sig);
        int status = 0;
        const std::string out =
            run_command("cd " + shell_quote(scratch_.path().string()) + " && openssl " + c.openssl + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        if (c.mechanism == CKM_RSA_X_509) {
            // Raw RSA works on a number, so short data gains zeros in front. With a 256-byte
            // modulus the 36-byte message comes back after 220 zero bytes.
            Bytes padded(k_ - data.size(), 0);
            padded.insert(padded.end(), data.begin(), data.end());
            EXPECT_EQ(read_file(path("r.bin")), padded) << "raw RSA of the data left-padded with zeros";
        }
        if (!c.verifies_here) continue;
        EXPECT_EQ(verify(m, data, sig), CKR_OK) << VeskGetErrorDesc();
        Bytes bad = sig;
        // One flipped bit keeps the length right, so the refusal must come from the signature's
        // value and not from its size.
        bad[k_ / 2] ^= 0x40;
        EXPECT_EQ(verify(m, data, bad), CKR_SIGNATURE_INVALID);
        // A signature of k_ - 1 bytes has to be told apart from a wrong one of full length, hence
        // the different code.
        EXPECT_EQ(verify(m, data, Bytes(sig.begin(), sig.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
    }
}

TEST_F(Pkcs11SigningTest, SignaturesOfEveryMechanismOnTheCardVerifyWithOpenssl) {
    open_card(false);
    // The assertions in open_card() end only that function, and the test would otherwise go on
    // with zero handles.
    if (HasFatalFailure()) return;
    signatures_verify_with_openssl();
}

TEST_F(Pkcs11SigningTest, SignaturesOfEveryMechanismOnASoftEidVerifyWithOpenssl) {
    open_card(true);
    if (HasFatalFailure()) return;
    signatures_verify_with_openssl();
}

TEST_F(Pkcs11SigningTest, MechanismListAndInformationTellWhatTheControlsDo) {
    open_card(false);
    if (HasFatalFailure()) return;
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(n);
    ASSERT_EQ(f_->C_GetMechanismList(0, list.data(), &n), CKR_OK);
    // A count of exactly one catches a mechanism listed twice as well as one left out.
    for (CK_MECHANISM_TYPE t : {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_SHA_1, CKM_SHA256, CKM_SHA1_RSA_PKCS,
                                CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS})
        EXPECT_EQ(std::count(list.begin(), list.end(), t), 1) << std::hex << t;
    EXPECT_EQ(std::count(list.begin(), list.end(), CKM_RSA_PKCS_KEY_PAIR_GEN), 0) << "no key generation";
    // Sizes and flags are compared for equality, so a capability added to a mechanism needs its
    // row changed too. CKM_RSA_PKCS_PSS has no CKF_VERIFY, which matches verifies_here being false
    // in kSignCases.
    struct InfoCase {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } cases[] = {
        {CKM_SHA_1, 0xFFFFFFFF, 0xFFFFFFFF, CKF_DIGEST},
        {CKM_SHA256, 0xFFFFFFFF, 0xFFFFFFFF, CKF_DIGEST},
        {CKM_SHA1_RSA_PKCS, 512, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY},
        {CKM_RSA_PKCS, 512, 4096,
         CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER},
        {CKM_RSA_PKCS_PSS, 512, 4096, CKF_HW | CKF_SIGN},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(f_->C_GetMechanismInfo(0, c.type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, c.min);
        EXPECT_EQ(info.ulMaxKeySize, c.max);
        EXPECT_EQ(info.flags, c.flags);
    }
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(f_->C_GetMechanismInfo(0, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_MECHANISM_INVALID);
}

TEST_F(Pkcs11SigningTest, RawSignatureEdgesAndRecoveryKeepTheData) {
    open_card(false);
    if (HasFatalFailure()) return;
    const CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0}, x509{CKM_RSA_X_509, nullptr, 0};
    // PKCS#1 leaves room for eight padding bytes at least.
    CK_RV rv = CKR_OK;
    // The padded block is 00 01, the FF bytes, 00 and the data. That is 3 bytes plus at least 8,
    // so with k = 256 the longest data is 245 bytes; 246 would leave seven FF bytes.
    EXPECT_EQ(sign(pkcs, Bytes(k_ - 11, 0x41), &rv).size(), k_);
    EXPECT_EQ(rv, CKR_OK);
    (void)sign(pkcs, Bytes(k_ - 10, 0x41), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    (void)f_->C_SignFinal(s_, nullptr, nullptr); // ends whatever is left
    // Recovery keeps the data's leading zero bytes.
    const Bytes data{0x00, 0x00, 0x41, 0x42};
    const Bytes sig = sign(pkcs, data);
    // The padding ends at the first zero after the FF bytes. The zeros that follow belong to the
    // data, so all four bytes must come back.
    EXPECT_EQ(recover(pkcs, sig, rv), data);
    EXPECT_EQ(rv, CKR_OK);
    // A block that is not type 1 is refused; raw recovery gives the block.
    Bytes block(k_, 0x00);
    // The block starts 00 02, the mark of encryption padding, where a signature has 00 01. The
    // zero in front also keeps the number below the modulus, without which raw RSA could not give
    // it back.
    block[1] = 0x02;
    block[k_ - 1] = 0x41;
    const Bytes raw = sign(x509, block);
    EXPECT_EQ(recover(x509, raw, rv), block) << "raw RSA signs the k bytes unchanged";
    (void)recover(pkcs, raw, rv);
    EXPECT_EQ(rv, CKR_SIGNATURE_INVALID);
    // Signature with recovery of exactly k bytes, then verified raw.
    CK_MECHANISM m = x509;
    // For a full-length raw block, signing with recovery is the same RSA operation as C_Sign, so
    // the result must equal raw byte for byte.
    ASSERT_EQ(f_->C_SignRecoverInit(s_, &m, key_), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_SignRecover(s_, block.data(), block.size(), nullptr, &n), CKR_OK);
    Bytes out(n);
    ASSERT_EQ(f_->C_SignRecover(s_, block.data(), block.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(out, raw);
    // A short buffer keeps the result for the next call.
    ASSERT_EQ(f_->C_SignInit(s_, &m, key_), CKR_OK);
    // The refused call sets n from 4 to k_ and leaves the operation active. The next call uses
    // that n and goes without another C_SignInit.
    n = 4;
    EXPECT_EQ(f_->C_Sign(s_, block.data(), block.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, k_);
    EXPECT_EQ(f_->C_Sign(s_, block.data(), block.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(out, raw);
}

TEST_F(Pkcs11SigningTest, ALengthAskedFirstCostsNoSecondCardOperation) {
    open_card(false);
    if (HasFatalFailure()) return;
    const Bytes data = bytes("signed once");
    // PKCS#1 v1.5 mechanisms only: PSS draws a random salt, so two of its signatures over the same
    // data would not compare equal.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS}) {
        SCOPED_TRACE(type);
        const int before = card_operations_.load();
        const Bytes sig = sign(CK_MECHANISM{type, nullptr, 0}, data);
        EXPECT_EQ(sig.size(), k_);
        // sign() calls C_Sign twice, so a difference of 2 would mean that the length query's
        // result was thrown away and computed again.
        EXPECT_EQ(card_operations_.load() - before, 1) << "the length and the signature from one operation";
        EXPECT_EQ(sign(CK_MECHANISM{type, nullptr, 0}, data), sig) << "PKCS#1 v1.5 is deterministic";
    }
}

TEST_F(Pkcs11SigningTest, PssParametersAreChecked) {
    open_card(false);
    if (HasFatalFailure()) return;
    // The first set is consistent in itself but names SHA-384 to a SHA-256 mechanism. The second
    // pairs SHA-256 with an MGF over SHA-1, which is refused for the bare mechanism too.
    CK_RSA_PKCS_PSS_PARAMS other_hash{CKM_SHA384, CKG_MGF1_SHA384, 48}, other_mgf{CKM_SHA256, CKG_MGF1_SHA1, 32};
    struct Case {
        CK_MECHANISM m;
    } cases[] = {
        {{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0}},
        {{CKM_SHA256_RSA_PKCS_PSS, &other_hash, sizeof other_hash}},
        {{CKM_SHA256_RSA_PKCS_PSS, &other_mgf, sizeof other_mgf}},
        {{CKM_RSA_PKCS_PSS, &other_mgf, sizeof other_mgf}},
    };
    // The refusal comes from C_SignInit, so no operation is left active and the next case can
    // start on the same session.
    for (Case& c : cases) EXPECT_EQ(f_->C_SignInit(s_, &c.m, key_), CKR_MECHANISM_PARAM_INVALID);
    // A bare digest of the wrong length.
    CK_MECHANISM m{CKM_RSA_PKCS_PSS, &pss_sha256, sizeof pss_sha256};
    CK_RV rv = CKR_OK;
    (void)sign(m, Bytes(20, 1), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
}

TEST_F(Pkcs11SigningTest, DigestsEqualOpensslAndResumeFromTheirState) {
    open_card(false);
    if (HasFatalFailure()) return;
    const Bytes data = bytes("abc digest me"), part1 = bytes("first half, "), part2 = bytes("second half");
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(f_->C_DigestInit(s_, &m), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_Digest(s_, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 32u);
    Bytes d(n);
    // The data is not hashed again: other bytes give the same digest.
    ASSERT_EQ(f_->C_Digest(s_, nullptr, 0, d.data(), &n), CKR_OK);
    EXPECT_EQ(d, sha256(data));
    // Handing out the digest ended the operation, so an update without a new C_DigestInit has
    // nothing to add to.
    EXPECT_EQ(f_->C_DigestUpdate(s_, d.data(), 1), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(f_->C_DigestInit(s_, &m), CKR_OK);
    ASSERT_EQ(f_->C_DigestUpdate(s_, const_cast<CK_BYTE*>(part1.data()), part1.size()), CKR_OK);
    // Only 12 bytes have been hashed, less than one 64-byte SHA-256 block, so the saved state must
    // carry the pending bytes and the length as well.
    ASSERT_EQ(f_->C_GetOperationState(s_, nullptr, &n), CKR_OK);
    Bytes state(n);
    ASSERT_EQ(f_->C_GetOperationState(s_, state.data(), &n), CKR_OK);
    state.resize(n);
    CK_SESSION_HANDLE other = p11().open(0);
    ASSERT_EQ(f_->C_DigestInit(other, &m), CKR_OK);
    // The restored state replaces the empty digest just started, so this session's result covers
    // part1, which it was never given. A digest uses no key, hence the two zero handles.
    ASSERT_EQ(f_->C_SetOperationState(other, state.data(), state.size(), 0, 0), CKR_OK);
    ASSERT_EQ(f_->C_DigestUpdate(other, const_cast<CK_BYTE*>(part2.data()), part2.size()), CKR_OK);
    // n still holds the size of the saved state and must again tell the room in d.
    n = 32;
    ASSERT_EQ(f_->C_DigestFinal(other, d.data(), &n), CKR_OK);
    Bytes whole = part1;
    whole.insert(whole.end(), part2.begin(), part2.end());
    EXPECT_EQ(d, sha256(whole));
}

TEST_F(Pkcs11SigningTest, RsaEncryptionOpensOnTheCardAndOpensslEncryptionToo) {
    open_card(false);
    if (HasFatalFailure()) return;
    const Bytes secret = bytes("a session key of sorts");
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f_->C_EncryptInit(s_, &m, pub_), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(secret.data()), secret.size(), nullptr, &n),
              CKR_FUNCTION_NOT_SUPPORTED);
    // An active operation would make this CKR_OPERATION_ACTIVE, so success also shows that the
    // refused update ended the first one.
    ASSERT_EQ(f_->C_EncryptInit(s_, &m, pub_), CKR_OK);
    ASSERT_EQ(f_->C_Encrypt(s_, const_cast<CK_BYTE*>(secret.data()), secret.size(), nullptr, &n), CKR_OK);
    Bytes wrapped(n);
    ASSERT_EQ(f_->C_Encrypt(s_, const_cast<CK_BYTE*>(secret.data()), secret.size(), wrapped.data(), &n), CKR_OK);
    wrapped.resize(n);
    write_file(path("p.bin"), secret);
    int status = 0;
    std::string out = openssl("pkeyutl -encrypt -pubin -inkey " + q("pub.pem") + " -in " + q("p.bin") + " -out " + q("e.bin"), status);
    ASSERT_EQ(status, 0) << out;
    // Encryption padding is random, so the two ciphertexts cannot be compared with each other.
    // Both must open to the same secret on the card instead.
    for (const Bytes& cipher : {wrapped, read_file(path("e.bin"))}) {
        ASSERT_EQ(f_->C_DecryptInit(s_, &m, key_), CKR_OK);
        ASSERT_EQ(f_->C_Decrypt(s_, const_cast<CK_BYTE*>(cipher.data()), cipher.size(), nullptr, &n), CKR_OK);
        Bytes plain(n);
        ASSERT_EQ(f_->C_Decrypt(s_, const_cast<CK_BYTE*>(cipher.data()), cipher.size(), plain.data(), &n), CKR_OK)
            << VeskGetErrorDesc();
        // The second call's n is the plaintext's final length.
        plain.resize(n);
        EXPECT_EQ(plain, secret);
    }
}

} // namespace
} // namespace vesk::pkcs11_test
