// The software provider through the host, checked against OpenSSL's own
// tools: digests, RSA blobs in both directions, signatures, decryption and
// session-key ciphers with the same key bytes.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
#include "platform/capi/host/crypt.h"
#include "platform/capi/host/registration.h"
#include "platform/capi/soft/soft_provider.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk::capi;
using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using Bytes = std::vector<BYTE>;

// Lower case, because the results are compared with what `openssl dgst` prints; the same text also
// serves as the -K and -iv arguments.
std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (BYTE c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before an openssl command reads it.
void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Repeatable test bytes: 7, 138, then 269 - 256 = 13, and so on. As 131 is odd, the pattern runs
// through all 256 byte values before it repeats, and a shorter sample is the beginning of a longer
// one.
Bytes sample(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = BYTE(i * 131 + 7);
    return b;
}

// "openssl ..." with its output; the test fails when it does not succeed.
std::string openssl(const std::string& args) {
    int status = 0;
    // Standard error is folded into the output, so that a failed command's message reaches the
    // assertion text and callers can search for status lines whichever stream carries them.
    std::string out = run_command("openssl " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "openssl " << args << ":\n" << out;
    return out;
}

// Registers the one module under both provider names and opens a type 24 context, prov_, which
// most tests work in. The helpers use EXPECT rather than ASSERT because they return values; a
// caller has to check a returned handle itself.
class CapiSoft : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(register_provider(kEnhancedAesProvider, VESK_CAPI_SOFT, PROV_RSA_AES, false), 0u);
        ASSERT_EQ(register_provider(kEnhancedProvider, VESK_CAPI_SOFT, PROV_RSA_FULL, false), 0u);
        // No container is named and CRYPT_VERIFYCONTEXT is set, so the key pairs made or imported
        // here belong to this context alone and are not kept for a later one.
        ASSERT_TRUE(CryptAcquireContextA(&prov_, nullptr, kEnhancedAesProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
            << std::hex << vyx::GetLastError();
    }
    void TearDown() override {
        // An ASSERT that fails in SetUp returns early and leaves prov_ at 0; there is then nothing
        // to release.
        if (prov_) {
            EXPECT_TRUE(CryptReleaseContext(prov_, 0));
        }
    }

    // Asks for the size with a null buffer, then exports into a buffer of that size and trims it
    // to the length the second call reports. The wrapping key is 0, so this serves private, public
    // and plain blobs; a SIMPLEBLOB needs an RSA key and is exported directly in its own test.
    Bytes export_key(HCRYPTKEY key, DWORD type) {
        DWORD n = 0;
        EXPECT_TRUE(CryptExportKey(key, 0, type, 0, nullptr, &n)) << std::hex << vyx::GetLastError();
        Bytes b(n);
        EXPECT_TRUE(CryptExportKey(key, 0, type, 0, b.data(), &n)) << std::hex << vyx::GetLastError();
        b.resize(n);
        return b;
    }

    // An RSA key made by OpenSSL: its PEM and MSBLOB files in the scratch folder.
    HCRYPTKEY openssl_key(DWORD flags) {
        // k.pem has to come first, since the two commands after it read it. k.blob is what gets
        // imported; pub.pem stays in the folder for the tests that let OpenSSL verify or encrypt.
        openssl("genrsa -out " + shell_quote((dir_ / "k.pem").string()) + " 2048");
        openssl("rsa -in " + shell_quote((dir_ / "k.pem").string()) + " -outform MSBLOB -out " +
                shell_quote((dir_ / "k.blob").string()));
        openssl("rsa -in " + shell_quote((dir_ / "k.pem").string()) + " -pubout -out " +
                shell_quote((dir_ / "pub.pem").string()));
        Bytes blob = read_file(dir_ / "k.blob");
        // Stays 0 when the import fails, which is why the callers begin with ASSERT_NE(key, 0u).
        // The signing tests then name AT_KEYEXCHANGE instead of passing this handle, so the import
        // must also make the pair the context's exchange key.
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, flags, &key))
            << std::hex << vyx::GetLastError();
        return key;
    }

    HCRYPTPROV prov_ = 0;
    vesk::testing::TempDir dir_;
};

// One digest under its two names: the identifier for CryptCreateHash and the option name for
// `openssl dgst`.
struct DigestCase {
    ALG_ID alg;
    const char* openssl_name;
};

TEST_F(CapiSoft, DigestsEqualOpensslDgst) {
    const DigestCase cases[] = {{CALG_MD5, "md5"},       {CALG_SHA1, "sha1"},     {CALG_SHA_256, "sha256"},
                                {CALG_SHA_384, "sha384"}, {CALG_SHA_512, "sha512"}};
    Bytes data = sample(100000);
    write_file(dir_ / "data", data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openssl_name);
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, c.alg, 0, 0, &h));
        // Two pieces, so that the running state is carried.
        ASSERT_TRUE(CryptHashData(h, data.data(), 777, 0));
        // 777 is 12 blocks of 64 bytes plus 9, or 6 blocks of 128 plus 9, so for each of these
        // digests the second piece begins inside a partly filled block.
        ASSERT_TRUE(CryptHashData(h, data.data() + 777, DWORD(data.size() - 777), 0));
        // 64 bytes hold the longest value here, SHA-512. The call sets n to the real length, for
        // example 16 for MD5, and only those bytes are compared.
        BYTE value[64];
        DWORD n = sizeof value;
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &n, 0));
        // With -r the line starts with the digest, then a space and the file name, so the text
        // before the first space is the hex value.
        std::string theirs = openssl("dgst -" + std::string(c.openssl_name) + " -r " + shell_quote((dir_ / "data").string()));
        EXPECT_EQ(hex(Bytes(value, value + n)), theirs.substr(0, theirs.find(' ')));
        // Finished: more data is refused.
        EXPECT_FALSE(CryptHashData(h, data.data(), 1, 0));
        EXPECT_EQ(vyx::GetLastError(), NTE_BAD_HASH_STATE);
        EXPECT_TRUE(CryptDestroyHash(h));
    }
}

TEST_F(CapiSoft, Ssl3ShaMd5IsMd5ThenSha1) {
    Bytes data = sample(300);
    write_file(dir_ / "data", data);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SSL3_SHAMD5, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data.data(), DWORD(data.size()), 0));
    BYTE value[36];
    DWORD n = sizeof value;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &n, 0));
    ASSERT_EQ(n, 36u);
    std::string md5 = openssl("dgst -md5 -r " + shell_quote((dir_ / "data").string()));
    std::string sha1 = openssl("dgst -sha1 -r " + shell_quote((dir_ / "data").string()));
    // 32 hex digits are the 16 bytes of MD5 and 40 are the 20 bytes of SHA-1; together they make
    // the 36 bytes, with MD5 in front.
    EXPECT_EQ(hex(Bytes(value, value + 36)), md5.substr(0, 32) + sha1.substr(0, 40));
    EXPECT_TRUE(CryptDestroyHash(h));
}

TEST_F(CapiSoft, GeneratedKeyBlobsAreReadByOpenssl) {
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length in bits, so 2048u << 16 sits beside
    // CRYPT_EXPORTABLE without touching it. Without that flag the private export below would be
    // refused.
    ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (2048u << 16), &key));
    write_file(dir_ / "priv.blob", export_key(key, PRIVATEKEYBLOB));
    write_file(dir_ / "pub.blob", export_key(key, PUBLICKEYBLOB));
    // -check makes OpenSSL test that the primes, the modulus and the exponents fit together, so a
    // number written in the wrong order or place is caught here and not just a bad header.
    std::string check = openssl("rsa -inform MSBLOB -in " + shell_quote((dir_ / "priv.blob").string()) + " -check -noout");
    EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;
    // The public part of the private blob is the public blob.
    std::string a = openssl("rsa -inform MSBLOB -in " + shell_quote((dir_ / "priv.blob").string()) + " -pubout");
    std::string b = openssl("rsa -pubin -inform MSBLOB -in " + shell_quote((dir_ / "pub.blob").string()) + " -pubout");
    EXPECT_EQ(a, b);
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(CapiSoft, OpensslBlobImportsAndExportsUnchanged) {
    HCRYPTKEY key = openssl_key(CRYPT_EXPORTABLE);
    ASSERT_NE(key, 0u);
    // Compared byte for byte, header and all the private numbers included. The provider therefore
    // has to return the numbers as they came in, each padded to its fixed width, and the same
    // algorithm identifier.
    EXPECT_EQ(export_key(key, PRIVATEKEYBLOB), read_file(dir_ / "k.blob"));
    openssl("rsa -in " + shell_quote((dir_ / "k.pem").string()) + " -pubout -outform MSBLOB -out " +
            shell_quote((dir_ / "pub.blob").string()));
    EXPECT_EQ(export_key(key, PUBLICKEYBLOB), read_file(dir_ / "pub.blob"));
}

TEST_F(CapiSoft, SignatureReversedVerifiesWithOpenssl) {
    const DigestCase cases[] = {{CALG_SHA1, "sha1"}, {CALG_SHA_256, "sha256"}, {CALG_SHA_512, "sha512"}, {CALG_MD5, "md5"}};
    // Imported without CRYPT_EXPORTABLE: signing and verifying must work with a key that cannot
    // leave as a private blob.
    HCRYPTKEY key = openssl_key(0);
    ASSERT_NE(key, 0u);
    Bytes data = sample(5000);
    write_file(dir_ / "data", data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openssl_name);
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, c.alg, 0, 0, &h));
        ASSERT_TRUE(CryptHashData(h, data.data(), DWORD(data.size()), 0));
        DWORD n = 0;
        // The null buffer only asks for the signature's size, 256 bytes for a 2048-bit key. The
        // hash must remain usable for the real call that follows.
        ASSERT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n));
        Bytes sig(n);
        ASSERT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n)) << std::hex << vyx::GetLastError();
        // Our own verification takes it as it is ...
        EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), n, key, nullptr, 0)) << std::hex << vyx::GetLastError();
        // ... and OpenSSL in the other byte order.
        std::reverse(sig.begin(), sig.end());
        // The file holds the reversed signature, most significant byte first, which is the order
        // PKCS#1 and OpenSSL use.
        write_file(dir_ / "sig", sig);
        std::string out = openssl("dgst -" + std::string(c.openssl_name) + " -verify " +
                                  shell_quote((dir_ / "pub.pem").string()) + " -signature " +
                                  shell_quote((dir_ / "sig").string()) + " " + shell_quote((dir_ / "data").string()));
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
        // A changed signature fails.
        std::reverse(sig.begin(), sig.end());
        // The signature is back in CryptoAPI's order, where byte 5 is a low one: the flipped bit
        // changes the number by 2^40 and leaves its length alone. The refusal thus comes from the
        // check of the signature and not from its size.
        sig[5] ^= 1;
        EXPECT_FALSE(CryptVerifySignatureA(h, sig.data(), n, key, nullptr, 0));
        EXPECT_EQ(vyx::GetLastError(), NTE_BAD_SIGNATURE);
        EXPECT_TRUE(CryptDestroyHash(h));
    }
}

// The flags go to signing and to verification alike. A signature made with CRYPT_NOHASHOID lacks
// the DigestInfo that verification without the flag would look for.
struct RawSignCase {
    const char* what;
    ALG_ID alg;
    DWORD flags;
};

// Signatures over the bare value (no DigestInfo): the SSL3 MD5 and SHA-1
// pair, and any hash with CRYPT_NOHASHOID. OpenSSL's raw PKCS#1 check
// takes them in the other byte order.
TEST_F(CapiSoft, BareValueSignaturesVerifyWithPkeyutl) {
    const RawSignCase cases[] = {{"SSL3 SHAMD5 value", CALG_SSL3_SHAMD5, 0},
                                 {"SHA-256 without its OID", CALG_SHA_256, CRYPT_NOHASHOID},
                                 {"SHA-1 without its OID", CALG_SHA1, CRYPT_NOHASHOID}};
    HCRYPTKEY key = openssl_key(0);
    ASSERT_NE(key, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, c.alg, 0, 0, &h));
        // The size is asked of the hash object, so one loop serves all the cases: 36 bytes for the
        // SSL3 pair, 32 for SHA-256 and 20 for SHA-1.
        DWORD size = 0, n = sizeof size;
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0));
        Bytes value = sample(size);
        // The value is set directly and no data is hashed, so the exact bytes under the signature
        // are known and can be given to pkeyutl as its input file.
        ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, value.data(), 0));
        n = 0;
        ASSERT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, c.flags, nullptr, &n));
        Bytes sig(n);
        ASSERT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, c.flags, sig.data(), &n)) << std::hex << vyx::GetLastError();
        EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), n, key, nullptr, c.flags));
        std::reverse(sig.begin(), sig.end());
        write_file(dir_ / "sig", sig);
        write_file(dir_ / "value", value);
        // No digest is named, so pkeyutl compares the file's bytes with what the padding encloses.
        // A DigestInfo in front of the value would make this fail.
        std::string out = openssl("pkeyutl -verify -pubin -inkey " + shell_quote((dir_ / "pub.pem").string()) + " -in " +
                                  shell_quote((dir_ / "value").string()) + " -sigfile " + shell_quote((dir_ / "sig").string()));
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
        EXPECT_TRUE(CryptDestroyHash(h));
    }
}

TEST_F(CapiSoft, DecryptOpensWhatPkeyutlSealed) {
    HCRYPTKEY key = openssl_key(0);
    ASSERT_NE(key, 0u);
    // 100 bytes fit in one block: PKCS#1 v1.5 padding, which pkeyutl uses by default, takes at
    // least 11 of the 256 bytes and leaves 245.
    Bytes msg = sample(100);
    write_file(dir_ / "msg", msg);
    openssl("pkeyutl -encrypt -pubin -inkey " + shell_quote((dir_ / "pub.pem").string()) + " -in " +
            shell_quote((dir_ / "msg").string()) + " -out " + shell_quote((dir_ / "ct").string()));
    Bytes ct = read_file(dir_ / "ct");
    ASSERT_EQ(ct.size(), 256u);
    // OpenSSL writes the ciphertext most significant byte first, while CryptDecrypt expects
    // CryptoAPI's reversed order.
    std::reverse(ct.begin(), ct.end());
    DWORD n = DWORD(ct.size());
    // Decryption works in place: n goes in as 256 and comes back as the message's length, so only
    // the first n bytes of the buffer are compared.
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, ct.data(), &n)) << std::hex << vyx::GetLastError();
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + n), msg);
}

// One cipher with its key and IV lengths in bytes. An iv_len of 0 marks a stream cipher, which
// gets no IV on either side. `providers` is extra text for the openssl command and must be empty
// or end with a space, because the cipher option is appended straight to it.
struct CipherCase {
    ALG_ID alg;
    const char* openssl_name;
    std::size_t key_len;
    std::size_t iv_len;
    const char* providers;
};

TEST_F(CapiSoft, SessionKeysAgreeWithOpensslEnc) {
    // Naming a provider on the command line stops OpenSSL from loading the default one by itself,
    // so both are named.
    const char* legacy = "-provider legacy -provider default ";
    const CipherCase cases[] = {
        {CALG_AES_128, "aes-128-cbc", 16, 16, ""}, {CALG_AES_192, "aes-192-cbc", 24, 16, ""},
        {CALG_AES_256, "aes-256-cbc", 32, 16, ""}, {CALG_3DES, "des-ede3-cbc", 24, 8, ""},
        {CALG_3DES_112, "des-ede-cbc", 16, 8, ""}, {CALG_DES, "des-cbc", 8, 8, legacy},
        {CALG_RC2, "rc2-cbc", 16, 8, legacy},      {CALG_RC4, "rc4", 16, 0, legacy},
    };
    // The lengths sit at the edges of the padding. 0 bytes become a whole block of padding, 15
    // lacks one byte of an AES block, and 16 is full, so AES grows to 32 and the 8-byte ciphers to
    // 24. 1000 is a multiple of 8 but not of 16. RC4 adds nothing at any length.
    for (std::size_t len : {std::size_t(0), std::size_t(15), std::size_t(16), std::size_t(1000)}) {
        Bytes data = sample(len);
        write_file(dir_ / "data", data);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.openssl_name) + " " + std::to_string(len));
            // Data, key and IV are cut from different places in the same pattern and start with
            // 0x07, 0x90 and 0x7F, so a mix-up between them shows as a mismatch.
            Bytes key_bytes = sample(c.key_len + 3);
            key_bytes.erase(key_bytes.begin(), key_bytes.begin() + 3);
            // A PLAINTEXTKEYBLOB is the 8-byte BLOBHEADER, a 4-byte key length and then the key
            // itself, which makes 44 bytes for AES-256.
            Bytes blob(12);
            BLOBHEADER h{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, c.alg};
            DWORD kl = DWORD(c.key_len);
            std::memcpy(blob.data(), &h, 8);
            std::memcpy(blob.data() + 8, &kl, 4);
            blob.insert(blob.end(), key_bytes.begin(), key_bytes.end());
            HCRYPTKEY key = 0;
            // For RC2 no KP_EFFECTIVE_KEYLEN is set afterwards, so the provider's default for a
            // 16-byte key has to equal the 128 effective bits of rc2-cbc.
            ASSERT_TRUE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, 0, &key)) << std::hex << vyx::GetLastError();
            Bytes iv = sample(c.iv_len + 40);
            iv.erase(iv.begin(), iv.begin() + 40);
            if (c.iv_len) {
                ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
            }
            std::string cmd = std::string("enc ") + c.providers + "-" + c.openssl_name + " -K " + hex(key_bytes) +
                              (c.iv_len ? " -iv " + hex(iv) : "") + " -in " + shell_quote((dir_ / "data").string()) +
                              " -out " + shell_quote((dir_ / "ct").string());
            openssl(cmd);
            Bytes theirs = read_file(dir_ / "ct");
            Bytes buf = data;
            // Encryption is in place, and n counts plaintext going in and ciphertext coming out.
            // The 32 spare bytes leave room for padding, at most 16 here.
            buf.resize(len + 32);
            DWORD n = DWORD(len);
            ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, buf.data(), &n, DWORD(buf.size()))) << std::hex << vyx::GetLastError();
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), theirs);
            // And back: what OpenSSL sealed opens (the IV starts again after a final call).
            Bytes back = theirs;
            n = DWORD(back.size());
            // A final decryption also strips the padding, so n has to fall back to len, even to 0
            // for the empty message.
            ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, back.data(), &n)) << std::hex << vyx::GetLastError();
            EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data);
            EXPECT_TRUE(CryptDestroyKey(key));
        }
    }
}

TEST_F(CapiSoft, PlainSessionKeyRoundTripsThroughPlaintextBlob) {
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_AES_256, CRYPT_EXPORTABLE, &key));
    Bytes blob = export_key(key, PLAINTEXTKEYBLOB);
    // BLOBHEADER, length field and the 32 key bytes of AES-256: 44 in all.
    ASSERT_EQ(blob.size(), 8u + 4u + 32u);
    HCRYPTKEY again = 0;
    // Imported with CRYPT_EXPORTABLE as well, since the last line of the test exports this copy
    // again.
    ASSERT_TRUE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, CRYPT_EXPORTABLE, &again));
    Bytes a = sample(64), b = a;
    DWORD na = 64, nb = 64;
    // 64 bytes grow to 80 with padding. Both buffers are zero beyond that, so whole vectors can be
    // compared.
    a.resize(96);
    b.resize(96);
    // Neither key is given an IV, so equal ciphertext also needs both handles to start from the
    // same default.
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, a.data(), &na, 96));
    ASSERT_TRUE(CryptEncrypt(again, 0, TRUE, 0, b.data(), &nb, 96));
    EXPECT_EQ(a, b);
    EXPECT_EQ(export_key(again, PLAINTEXTKEYBLOB), blob);
}

TEST_F(CapiSoft, SimpleBlobCarriesSessionKeyUnderRsa) {
    HCRYPTKEY rsa = 0;
    // The RSA pair is not exportable and need not be: wrapping uses its public half, and
    // unwrapping happens inside the provider.
    ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, 0, &rsa));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_3DES, CRYPT_EXPORTABLE, &key));
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(key, rsa, SIMPLEBLOB, 0, nullptr, &n));
    Bytes blob(n);
    ASSERT_TRUE(CryptExportKey(key, rsa, SIMPLEBLOB, 0, blob.data(), &n)) << std::hex << vyx::GetLastError();
    HCRYPTKEY again = 0;
    // The fourth argument is now the RSA key that opens the blob. The new key needs
    // CRYPT_EXPORTABLE, or the comparison of plain blobs below would be refused.
    ASSERT_TRUE(CryptImportKey(prov_, blob.data(), n, rsa, CRYPT_EXPORTABLE, &again)) << std::hex << vyx::GetLastError();
    EXPECT_EQ(export_key(again, PLAINTEXTKEYBLOB), export_key(key, PLAINTEXTKEYBLOB));
}

// `rsa` selects what is generated, a signature key pair or an AES session key; blob_type is the
// form that would reveal its secret part.
struct ExportCase {
    const char* what;
    BYTE blob_type;
    bool rsa;
};

TEST_F(CapiSoft, KeyWithoutExportableFlagStaysInside) {
    const ExportCase cases[] = {{"private blob", PRIVATEKEYBLOB, true}, {"plain blob", PLAINTEXTKEYBLOB, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made by import, without CRYPT_EXPORTABLE.
        HCRYPTKEY src = 0;
        // The source is exportable just so that a blob exists. The same key material then comes
        // back in without the flag, and that second key is the one tested.
        ASSERT_TRUE(CryptGenKey(prov_, c.rsa ? ALG_ID(AT_SIGNATURE) : CALG_AES_128, CRYPT_EXPORTABLE, &src));
        Bytes blob = export_key(src, c.blob_type);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, 0, &key));
        DWORD n = 0;
        // Even the size query, with its null buffer, has to be refused.
        EXPECT_FALSE(CryptExportKey(key, 0, c.blob_type, 0, nullptr, &n));
        EXPECT_EQ(vyx::GetLastError(), NTE_BAD_KEY_STATE);
        // Export cannot be granted afterwards.
        DWORD perms = CRYPT_EXPORT | CRYPT_ENCRYPT | CRYPT_DECRYPT;
        // The request mixes CRYPT_EXPORT with ordinary permissions. It must fail, and the export
        // after it shows that the refused call left nothing behind.
        EXPECT_FALSE(CryptSetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perms), 0));
        EXPECT_FALSE(CryptExportKey(key, 0, c.blob_type, 0, nullptr, &n));
        // The duplicate is no more exportable.
        HCRYPTKEY dup = 0;
        ASSERT_TRUE(CryptDuplicateKey(key, nullptr, 0, &dup));
        EXPECT_FALSE(CryptExportKey(dup, 0, c.blob_type, 0, nullptr, &n));
    }
}

// One way to damage a good private blob: bytes cut from the end, or one byte overwritten. `code`
// is the exact last error the import has to give.
struct BadBlobCase {
    const char* what;
    std::size_t cut;     // bytes taken off the end
    std::size_t at;      // byte changed (with `value`), or SIZE_MAX
    BYTE value;
    DWORD code;
};

TEST_F(CapiSoft, MalformedBlobsGiveCodes) {
    HCRYPTKEY src = 0;
    // With 1024 bits the layout is fixed: BLOBHEADER in bytes 0 to 7, magic in 8 to 11, bit length
    // in 12 to 15, public exponent in 16 to 19, and the 128-byte modulus in 20 to 147.
    ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (1024u << 16), &src));
    Bytes priv = export_key(src, PRIVATEKEYBLOB);
    // Byte 0 is the blob type, 1 the version, and 5 the high part of the algorithm identifier.
    // Byte 11 turns the magic RSA2 into RSA1. The bit length 0x0400 becomes 0x0800 or 0xFF00
    // through byte 13: the first is a possible size the blob is too short for, the second is out
    // of range. Byte 147 is the top byte of the modulus. The cuts of size() - 8 and size() - 5
    // leave 8 and 5 bytes.
    const BadBlobCase cases[] = {
        {"one byte short", 1, SIZE_MAX, 0, NTE_BAD_LEN},
        {"header only", priv.size() - 8, SIZE_MAX, 0, NTE_BAD_DATA},
        {"shorter than a header", priv.size() - 5, SIZE_MAX, 0, NTE_BAD_LEN},
        {"version 3", 0, 1, 3, NTE_BAD_VER},
        {"unknown blob type", 0, 0, 0x42, NTE_BAD_TYPE},
        {"public magic in a private blob", 0, 11, '1', NTE_BAD_DATA},
        {"bit length larger than the blob", 0, 13, 0x08, NTE_BAD_LEN},
        {"bit length out of range", 0, 13, 0xFF, NTE_BAD_DATA},
        {"not an RSA algorithm", 0, 5, 0x66, NTE_BAD_ALGID},
        {"modulus shorter than stated", 0, 20 + 127, 0, NTE_BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = priv;
        b.resize(b.size() - c.cut);
        if (c.at != SIZE_MAX) b[c.at] = c.value;
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptImportKey(prov_, b.data(), DWORD(b.size()), 0, 0, &key));
        EXPECT_EQ(vyx::GetLastError(), c.code) << std::hex << vyx::GetLastError();
    }
    // A plain key whose stated length differs from what follows.
    Bytes plain(12 + 16);
    BLOBHEADER h{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_AES_128};
    DWORD wrong = 32;
    std::memcpy(plain.data(), &h, 8);
    std::memcpy(plain.data() + 8, &wrong, 4);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(prov_, plain.data(), DWORD(plain.size()), 0, 0, &key));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_DATA);
}

TEST_F(CapiSoft, TypeOneProviderOffersNeitherAesNorSha2) {
    // What each provider has to offer. The same expectation is held against the enumeration and,
    // for SHA-256, against creating the hash.
    struct Case {
        const char* name;
        DWORD type;
        bool sha256, aes;
    } const cases[] = {{kEnhancedAesProvider, PROV_RSA_AES, true, true}, {kEnhancedProvider, PROV_RSA_FULL, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTPROV p = 0;
        ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT));
        std::vector<ALG_ID> algs;
        PROV_ENUMALGS_EX e;
        DWORD n = sizeof e;
        // CRYPT_FIRST starts the list and CRYPT_NEXT continues it. n is set again for each call
        // because the call before it wrote to it.
        for (DWORD flag = CRYPT_FIRST; CryptGetProvParam(p, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&e), &n, flag);
             flag = CRYPT_NEXT, n = sizeof e)
            algs.push_back(e.aiAlgid);
        // The loop ends on whatever failure comes first. This check, made before any other call
        // can change the last error, tells the end of the list from a real error.
        EXPECT_EQ(vyx::GetLastError(), ERROR_NO_MORE_ITEMS);
        auto has = [&](ALG_ID a) { return std::find(algs.begin(), algs.end(), a) != algs.end(); };
        EXPECT_TRUE(has(CALG_SHA1) && has(CALG_MD5) && has(CALG_RSA_SIGN) && has(CALG_3DES));
        EXPECT_EQ(has(CALG_SHA_256), c.sha256);
        EXPECT_EQ(has(CALG_AES_256), c.aes);
        HCRYPTHASH h = 0;
        // What is left out of the list must also be refused on creation. After a refusal h is
        // still 0, so there is nothing to destroy.
        EXPECT_EQ(bool(CryptCreateHash(p, CALG_SHA_256, 0, 0, &h)), c.sha256);
        if (h) {
            EXPECT_TRUE(CryptDestroyHash(h));
        }
        DWORD version = 0;
        n = sizeof version;
        ASSERT_TRUE(CryptGetProvParam(p, PP_VERSION, reinterpret_cast<BYTE*>(&version), &n, 0));
        EXPECT_EQ(version, 0x200u);
        char name[128];
        n = sizeof name;
        ASSERT_TRUE(CryptGetProvParam(p, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0));
        // One module serves both registrations, so it has to answer with the name this context was
        // opened under.
        EXPECT_STREQ(name, c.name);
        EXPECT_TRUE(CryptReleaseContext(p, 0));
    }
}

TEST_F(CapiSoft, ContainerKeepsItsKeysSealedAndIsDeleted) {
    HCRYPTPROV p = 0;
    // Without CRYPT_NEWKEYSET a missing container is reported and not created.
    ASSERT_FALSE(CryptAcquireContextA(&p, "box", kEnhancedAesProvider, PROV_RSA_AES, 0));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_KEYSET);
    ASSERT_TRUE(CryptAcquireContextA(&p, "box", kEnhancedAesProvider, PROV_RSA_AES, CRYPT_NEWKEYSET));
    // The refused call gets the same p that holds the open context and must leave it alone, since
    // the lines below go on using it.
    EXPECT_FALSE(CryptAcquireContextA(&p, "box", kEnhancedAesProvider, PROV_RSA_AES, CRYPT_NEWKEYSET));
    EXPECT_EQ(vyx::GetLastError(), NTE_EXISTS);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, CRYPT_EXPORTABLE, &key));
    // Kept so that the pair read back from the container can be recognised after the context is
    // released.
    Bytes pub = export_key(key, PUBLICKEYBLOB);
    ASSERT_TRUE(CryptReleaseContext(p, 0));

    // The file name is the hex of the container name: 'b' is 62, 'o' is 6f and 'x' is 78.
    auto file = vesk::capi::soft::container_dir() / "626f78.key";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Sealed: the modulus does not appear in the file.
    Bytes stored = read_file(file);
    // 32 bytes of the modulus, which starts at offset 20 behind BLOBHEADER and RSAPUBKEY. That is
    // long enough to rule out a chance match.
    Bytes modulus(pub.begin() + 20, pub.begin() + 52);
    EXPECT_EQ(std::search(stored.begin(), stored.end(), modulus.begin(), modulus.end()), stored.end());

    // Opened through the other provider on purpose: both share the user's containers, so a pair
    // made under type 24 has to be found under type 1.
    ASSERT_TRUE(CryptAcquireContextA(&p, "box", kEnhancedProvider, PROV_RSA_FULL, 0));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &user));
    EXPECT_EQ(export_key(user, PUBLICKEYBLOB), pub);
    // Only a signature pair was generated, and the two key slots are separate.
    EXPECT_FALSE(CryptGetUserKey(p, AT_KEYEXCHANGE, &user));
    EXPECT_EQ(vyx::GetLastError(), NTE_NO_KEY);
    char name[64];
    DWORD n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &n, CRYPT_FIRST));
    EXPECT_STREQ(name, "box");
    ASSERT_TRUE(CryptReleaseContext(p, 0));

    // With CRYPT_DELETEKEYSET the call removes the container and yields no context to use, so no
    // release follows.
    ASSERT_TRUE(CryptAcquireContextA(&p, "box", kEnhancedAesProvider, PROV_RSA_AES, CRYPT_DELETEKEYSET));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(CryptAcquireContextA(&p, "box", kEnhancedAesProvider, PROV_RSA_AES, 0));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_KEYSET);
}

TEST_F(CapiSoft, DerivedKeysAgreeAndHashDuplicatesCarryState) {
    Bytes secret = sample(20);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    // Half of the secret goes in before the duplicate is made and the other half goes into each
    // handle afterwards. Both reach the hash of all 20 bytes only if the duplicate took over the
    // running state and the two no longer affect each other.
    ASSERT_TRUE(CryptHashData(h, secret.data(), 10, 0));
    HCRYPTHASH d = 0;
    ASSERT_TRUE(CryptDuplicateHash(h, nullptr, 0, &d));
    ASSERT_TRUE(CryptHashData(h, secret.data() + 10, 10, 0));
    ASSERT_TRUE(CryptHashData(d, secret.data() + 10, 10, 0));
    HCRYPTKEY a = 0, b = 0;
    // 3DES needs more than SHA-1 gives: the extended derivation.
    ASSERT_TRUE(CryptDeriveKey(prov_, CALG_3DES, h, CRYPT_EXPORTABLE, &a));
    // Three-key 3DES takes 24 bytes and SHA-1 yields 20, so this derivation cannot simply cut the
    // hash value to length.
    ASSERT_TRUE(CryptDeriveKey(prov_, CALG_3DES, d, CRYPT_EXPORTABLE, &b));
    EXPECT_EQ(export_key(a, PLAINTEXTKEYBLOB), export_key(b, PLAINTEXTKEYBLOB));
}

TEST_F(CapiSoft, ShortOutputBuffersAskForMore) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &h));
    BYTE v[8];
    DWORD n = sizeof v;
    // 8 bytes are offered where 32 are needed. The call fails but still sets n to the size to
    // allocate.
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, v, &n, 0));
    EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 32u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_AES_128, 0, &key));
    BYTE buf[20] = {};
    n = 17;
    // 17 bytes in a final call are padded to 32, more than the 20 in the buffer. n reports the
    // length of the ciphertext, not of the plaintext.
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, buf, &n, sizeof buf));
    EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 32u);
    // A call that is not final takes whole blocks only.
    n = 17;
    // The same 17 bytes would fit into the buffer here, so the error has to be about the partial
    // block and not about space.
    EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, buf, &n, sizeof buf));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_DATA);
}

} // namespace
