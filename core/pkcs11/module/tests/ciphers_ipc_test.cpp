// Symmetric ciphers on a soft EID's token: secret-key objects made with
// C_CreateObject encrypt and decrypt as `openssl enc` does, single-part and
// multi-part, with a short buffer at every step.
#include <filesystem>
#include <fstream>

#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/pkcs11/module/tests/slot_fixture.h"
#include "testing/soft_eid_files.h"

namespace vesk::pkcs11_test {
namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 7));
    return b;
}

struct Cipher {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE key_type;
    std::size_t key_len, iv_len;
    const char* openssl; // `openssl enc` arguments
    bool padded;
    std::size_t block;
};

const Cipher kCiphers[] = {
    {"DES_CBC", CKM_DES_CBC, CKK_DES, 8, 8, "-des-cbc -nopad -provider legacy -provider default", false, 8},
    {"DES_CBC_PAD", CKM_DES_CBC_PAD, CKK_DES, 8, 8, "-des-cbc -provider legacy -provider default", true, 8},
    {"DES3_ECB", CKM_DES3_ECB, CKK_DES3, 24, 0, "-des-ede3 -nopad", false, 8},
    {"DES3_CBC", CKM_DES3_CBC, CKK_DES3, 24, 8, "-des-ede3-cbc -nopad", false, 8},
    {"DES3_CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, "-des-ede3-cbc", true, 8},
    {"RC4", CKM_RC4, CKK_RC4, 16, 0, "-rc4 -provider legacy -provider default", true, 1},
    {"AES128_CBC", CKM_AES_CBC, CKK_AES, 16, 16, "-aes-128-cbc -nopad", false, 16},
    {"AES128_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 16, 16, "-aes-128-cbc", true, 16},
    {"AES256_CBC", CKM_AES_CBC, CKK_AES, 32, 16, "-aes-256-cbc -nopad", false, 16},
    {"AES256_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 32, 16, "-aes-256-cbc", true, 16},
};

class Pkcs11CiphersTest : public Pkcs11SlotFixture {
protected:
    static constexpr const char* kSoftPin = "S9t#k2Qm";

    void SetUp() override {
        Pkcs11SlotFixture::SetUp();
        if (HasFatalFailure()) return;
        vesk::testing::make_soft_eid(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" /
                                         "alice",
                                     scratch_.path(), kSoftPin);
        if (HasFatalFailure()) return;
        start();
        s_ = P11{f_}.open(0);
        ASSERT_EQ(P11{f_}.login(s_, kSoftPin), CKR_OK) << VeskGetErrorDesc();
    }

    CK_RV make_key(CK_KEY_TYPE type, const Bytes& value, CK_OBJECT_HANDLE& key, bool with_value = true) {
        CK_OBJECT_CLASS c = CKO_SECRET_KEY;
        CK_BBOOL no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &c, sizeof c},
                                    {CKA_KEY_TYPE, &type, sizeof type},
                                    {CKA_TOKEN, &no, sizeof no}};
        if (with_value) t.push_back({CKA_VALUE, const_cast<std::uint8_t*>(value.data()), value.size()});
        return f_->C_CreateObject(s_, t.data(), t.size(), &key);
    }

    // `openssl enc` over the input, encrypting or decrypting.
    Bytes openssl(const Cipher& c, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
        const fs::path i = scratch_.path() / "in.bin";
        const fs::path o = scratch_.path() / "out.bin";
        write_file(i, in);
        std::string cmd = std::string("openssl enc ") + (encrypt ? "-e " : "-d ") + c.openssl + " -K " + hex(key);
        if (!iv.empty()) cmd += " -iv " + hex(iv);
        cmd += " -in " + shell_quote(i.string()) + " -out " + shell_quote(o.string()) + " 2>&1";
        int status = 0;
        const std::string out = run_command(cmd, &status);
        EXPECT_EQ(status, 0) << cmd << "\n" << out;
        return read_file(o);
    }

    // One step's output: the length first (NULL), then a buffer one byte
    // short (CKR_BUFFER_TOO_SMALL with the exact length), then a fresh buffer.
    template <class Call>
    Bytes step(Call call, const char* what) {
        CK_ULONG n = 0;
        EXPECT_EQ(call(nullptr, &n), CKR_OK) << what << ": " << VeskGetErrorDesc();
        CK_ULONG needed = n;
        if (n > 0) {
            Bytes small(n - 1 ? n - 1 : 1);
            CK_ULONG m = n - 1;
            const CK_RV rv = call(small.data(), &m);
            if (rv == CKR_BUFFER_TOO_SMALL) {
                EXPECT_LE(m, n) << what;
                needed = m;
            } else {
                // The length asked for was an upper bound and the result fit.
                EXPECT_EQ(rv, CKR_OK) << what << ": " << VeskGetErrorDesc();
                small.resize(m);
                return small;
            }
        }
        Bytes out(needed + 3, 0xEE);
        CK_ULONG m = out.size();
        EXPECT_EQ(call(out.data(), &m), CKR_OK) << what << ": " << VeskGetErrorDesc();
        EXPECT_EQ(m, needed) << what;
        out.resize(m);
        return out;
    }

    Bytes run(bool encrypt, CK_MECHANISM_TYPE mech, const Bytes& iv, CK_OBJECT_HANDLE key, const Bytes& in, bool multi) {
        CK_MECHANISM m{mech, iv.empty() ? nullptr : const_cast<std::uint8_t*>(iv.data()), iv.size()};
        EXPECT_EQ(encrypt ? f_->C_EncryptInit(s_, &m, key) : f_->C_DecryptInit(s_, &m, key), CKR_OK)
            << VeskGetErrorDesc();
        auto* p = const_cast<std::uint8_t*>(in.data());
        if (!multi) {
            return step(
                [&](CK_BYTE* o, CK_ULONG* n) {
                    return encrypt ? f_->C_Encrypt(s_, p, in.size(), o, n) : f_->C_Decrypt(s_, p, in.size(), o, n);
                },
                "single");
        }
        Bytes all;
        const std::size_t cuts[] = {0, 7, 7 + 4096, in.size()};
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
            const std::size_t a = std::min(cuts[i], in.size()), b = std::min(cuts[i + 1], in.size());
            const Bytes part = step(
                [&](CK_BYTE* o, CK_ULONG* n) {
                    return encrypt ? f_->C_EncryptUpdate(s_, p + a, b - a, o, n)
                                   : f_->C_DecryptUpdate(s_, p + a, b - a, o, n);
                },
                "update");
            all.insert(all.end(), part.begin(), part.end());
        }
        const Bytes last = step(
            [&](CK_BYTE* o, CK_ULONG* n) { return encrypt ? f_->C_EncryptFinal(s_, o, n) : f_->C_DecryptFinal(s_, o, n); },
            "final");
        all.insert(all.end(), last.begin(), last.end());
        return all;
    }

    vesk::testing::TempDir scratch_;
    CK_SESSION_HANDLE s_ = 0;
};

TEST_F(Pkcs11CiphersTest, EveryCipherAgreesWithOpensslBothWaysWithShortBuffersAtEveryStep) {
    for (const Cipher& c : kCiphers) {
        SCOPED_TRACE(c.name);
        const Bytes key = pattern(c.key_len, 0x11), iv = pattern(c.iv_len, 0x5A);
        CK_OBJECT_HANDLE k = 0;
        ASSERT_EQ(make_key(c.key_type, key, k), CKR_OK) << VeskGetErrorDesc();
        for (std::size_t len : {std::size_t(0), std::size_t(40), std::size_t(37), std::size_t(20000), std::size_t(20003)}) {
            if (!c.padded && len % c.block) continue;
            if (len == 0 && !c.padded) continue;
            SCOPED_TRACE(len);
            const Bytes data = pattern(len, 0x33);
            const Bytes theirs = openssl(c, key, iv, data, true);
            for (bool multi : {false, true}) {
                SCOPED_TRACE(multi ? "multi-part" : "single-part");
                EXPECT_EQ(hex(run(true, c.mech, iv, k, data, multi)), hex(theirs));
                EXPECT_EQ(hex(run(false, c.mech, iv, k, theirs, multi)), hex(data));
            }
        }
    }
}

// The edge cases of the controls, each a mechanism, the calls and the answer.
TEST_F(Pkcs11CiphersTest, EdgeCasesOfTheControls) {
    const Bytes key = pattern(8, 1), iv = pattern(8, 2);
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(make_key(CKK_DES, key, k), CKR_OK) << VeskGetErrorDesc();
    const Bytes thirteen = pattern(13, 3), sixteen = pattern(16, 4);
    auto init = [&](CK_MECHANISM_TYPE type, bool encrypt = true) {
        CK_MECHANISM m{type, type == CKM_DES_ECB ? nullptr : const_cast<std::uint8_t*>(iv.data()),
                       type == CKM_DES_ECB ? 0ul : 8ul};
        return encrypt ? f_->C_EncryptInit(s_, &m, k) : f_->C_DecryptInit(s_, &m, k);
    };
    Bytes out(64);
    CK_ULONG n = 0;
    // A NULL output asks for the input length and a block; the result is exact.
    ASSERT_EQ(init(CKM_DES_CBC_PAD), CKR_OK);
    EXPECT_EQ(f_->C_Encrypt(s_, const_cast<CK_BYTE*>(thirteen.data()), 13, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 21u);
    n = out.size();
    EXPECT_EQ(f_->C_Encrypt(s_, const_cast<CK_BYTE*>(thirteen.data()), 13, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    // ECB without the pad: whole blocks only, the cipher's fill dropped.
    ASSERT_EQ(init(CKM_DES_ECB), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_Encrypt(s_, const_cast<CK_BYTE*>(thirteen.data()), 13, out.data(), &n), CKR_DATA_LEN_RANGE);
    ASSERT_EQ(init(CKM_DES_ECB), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_Encrypt(s_, const_cast<CK_BYTE*>(sixteen.data()), 16, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    // Plain CBC decryption gives both blocks (the second pushed out).
    const Bytes cipher(out.begin(), out.begin() + 16);
    ASSERT_EQ(init(CKM_DES_CBC, false), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_Decrypt(s_, const_cast<CK_BYTE*>(cipher.data()), 16, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    // An update's retry: same input hands the kept result over, another
    // input length is refused.
    ASSERT_EQ(init(CKM_DES_CBC), CKR_OK);
    n = 4;
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 16, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = 8;
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 8, out.data(), &n), CKR_GENERAL_ERROR);
    ASSERT_EQ(init(CKM_DES_CBC), CKR_OK);
    n = 4;
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 16, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    Bytes other(16);
    n = other.size();
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 16, other.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    n = out.size();
    EXPECT_EQ(f_->C_EncryptFinal(s_, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    // Updates of 5 and 3 end on a block; 5 alone does not.
    ASSERT_EQ(init(CKM_DES_CBC), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 5, out.data(), &n), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 3, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 8u);
    n = out.size();
    EXPECT_EQ(f_->C_EncryptFinal(s_, out.data(), &n), CKR_OK);
    ASSERT_EQ(init(CKM_DES_CBC), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 5, out.data(), &n), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_EncryptFinal(s_, out.data(), &n), CKR_DATA_LEN_RANGE);
    // A completed C_Encrypt ends the operation.
    ASSERT_EQ(init(CKM_DES_CBC), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_Encrypt(s_, const_cast<CK_BYTE*>(sixteen.data()), 16, out.data(), &n), CKR_OK);
    n = out.size();
    EXPECT_EQ(f_->C_EncryptUpdate(s_, const_cast<CK_BYTE*>(sixteen.data()), 8, out.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
    // Keys without a value, or of the wrong size for their type.
    struct KeyCase {
        CK_KEY_TYPE type;
        std::size_t len;
        bool with_value;
        CK_MECHANISM_TYPE mech;
    };
    for (const KeyCase& kc : {KeyCase{CKK_DES, 8, false, CKM_DES_CBC}, KeyCase{CKK_AES, 24, true, CKM_AES_CBC_PAD},
                              KeyCase{CKK_DES, 7, true, CKM_DES_ECB}}) {
        CK_OBJECT_HANDLE bad = 0;
        const CK_RV rv = make_key(kc.type, pattern(kc.len, 9), bad, kc.with_value);
        if (kc.with_value) {
            // Material of the wrong size is refused when the object is made.
            EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        Bytes iv16 = pattern(16, 1);
        CK_MECHANISM m{kc.mech, kc.mech == CKM_DES_ECB ? nullptr : iv16.data(),
                       kc.mech == CKM_DES_ECB ? 0ul : kc.mech == CKM_AES_CBC_PAD ? 16ul : 8ul};
        EXPECT_EQ(f_->C_EncryptInit(s_, &m, bad), CKR_KEY_FUNCTION_NOT_PERMITTED);
    }
}

// Templates from callers are checked before an object is made of them.
TEST_F(Pkcs11CiphersTest, TemplatesAreCheckedBeforeUse) {
    CK_OBJECT_CLASS c = CKO_SECRET_KEY;
    CK_KEY_TYPE des = CKK_DES;
    std::uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint16_t short_class = 4, short_type = 0x13;
    CK_ULONG long_bool = 1;
    CK_BBOOL yes = CK_TRUE;
    struct Case {
        const char* what;
        std::vector<CK_ATTRIBUTE> extra;
        CK_RV expected;
    };
    const Case cases[] = {
        {"a class of two bytes", {{CKA_CLASS, &short_class, sizeof short_class}}, CKR_ARGUMENTS_BAD},
        {"a key type of two bytes", {{CKA_KEY_TYPE, &short_type, sizeof short_type}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a boolean of a CK_ULONG", {{CKA_SENSITIVE, &long_bool, sizeof long_bool}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a NULL value with a length", {{CKA_LABEL, nullptr, 5}}, CKR_ARGUMENTS_BAD},
        {"a DES key of seven bytes", {{CKA_VALUE, value, 7}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a sensitive DES key", {{CKA_SENSITIVE, &yes, sizeof yes}}, CKR_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &c, sizeof c}, {CKA_KEY_TYPE, &des, sizeof des}, {CKA_VALUE, value, 8}};
        t.insert(t.end(), k.extra.begin(), k.extra.end());
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f_->C_CreateObject(s_, t.data(), t.size(), &h), k.expected);
        if (k.expected != CKR_OK) continue;
        // A sensitive secret key never hands its value out.
        CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(f_->C_GetAttributeValue(s_, h, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
    }
}

} // namespace
} // namespace vesk::pkcs11_test
