/*
 * Wraps a PKCS#11 function list so that a test can open sessions, search and read attributes in
 * one expression. open, find and token_info record an unexpected return code as a non-fatal gtest
 * failure and carry on, while login and attr hand the code to the caller, who may expect a
 * refusal. The typed attribute readers are built on attr, and find_class on find. The module must
 * be initialized before P11 is used, since nothing here calls C_Initialize.
 */
#pragma once
// Small readers over the PKCS#11 calls for the token, session and object
// tests (test code only).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "testing/command.h"

namespace vesk::pkcs11_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// High nibble first, so the byte 0xAF gives "AF". The upper case matches the digits openssl prints
// for a modulus, which lets the two be compared as text.
inline std::string hex_upper(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Holds only the borrowed function list pointer, so copies are cheap and closing sessions stays
// with the caller.
struct P11 {
    CK_FUNCTION_LIST* f;

    // After a failed open the test goes on with whatever h holds, 0 if the call left it alone.
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK) << "slot " << slot;
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE s, const std::string& pin, CK_USER_TYPE type = CKU_USER) {
        return f->C_Login(s, type, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }
    // Fetches handles 16 at a time until a turn brings none: 20 matches arrive as 16, 4 and 0. n
    // is reset each turn, so a failing call that leaves it alone ends the loop too. The template
    // entries point at the caller's values, which must outlive the call.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl = {}) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(f->C_FindObjectsInit(s, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
        for (;;) {
            CK_OBJECT_HANDLE h[16];
            CK_ULONG n = 0;
            EXPECT_EQ(f->C_FindObjects(s, h, 16, &n), CKR_OK);
            if (n == 0) break;
            out.insert(out.end(), h, h + n);
        }
        EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        return out;
    }
    std::vector<CK_OBJECT_HANDLE> find_class(CK_SESSION_HANDLE s, CK_OBJECT_CLASS c) {
        return find(s, {{CKA_CLASS, &c, sizeof c}});
    }
    // The value, or nothing when the attribute cannot be read.
    Bytes attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
        // A null pValue asks for the length only; the second call then fills a buffer of that
        // size.
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV r = f->C_GetAttributeValue(s, o, &a, 1);
        if (rv) *rv = r;
        if (r != CKR_OK) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        r = f->C_GetAttributeValue(s, o, &a, 1);
        if (rv) *rv = r;
        return r == CKR_OK ? v : Bytes{};
    }
    CK_ULONG ulong_attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        const Bytes v = attr(s, o, type);
        CK_ULONG n = 0;
        // A value of another size is not copied, so 0 can mean unreadable, wrongly sized or really
        // zero.
        if (v.size() == sizeof n) std::memcpy(&n, v.data(), sizeof n);
        return n;
    }
    bool bool_attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        const Bytes v = attr(s, o, type);
        return v.size() == 1 && v[0] != 0;
    }
    CK_TOKEN_INFO token_info(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK) << "slot " << slot;
        return info;
    }
};

// The modulus OpenSSL reads from a DER certificate, in its own hex.
inline std::string openssl_modulus(const Bytes& der, const std::string& scratch_file) {
    {
        std::FILE* out = std::fopen(scratch_file.c_str(), "wb");
        if (!out) return "";
        std::fwrite(der.data(), 1, der.size(), out);
        std::fclose(out);
    }
    int status = -1;
    std::string m = vesk::testing::run_command(
        "openssl x509 -inform DER -noout -modulus -in " + vesk::testing::shell_quote(scratch_file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << m;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    const std::string prefix = "Modulus=";
    // Without the prefix the whole output is returned, so a failed comparison shows openssl's
    // message.
    return m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m;
}

} // namespace vesk::pkcs11_test
