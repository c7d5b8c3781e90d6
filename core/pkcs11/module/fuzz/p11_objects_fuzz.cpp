// libFuzzer target: the object token of slot 1000 in process, driven by
// arbitrary templates. Each input is a run of calls (C_CreateObject,
// C_FindObjectsInit with C_FindObjects, C_GetAttributeValue and
// C_SetAttributeValue) on one read-write session of a fresh C_Initialize.
// Besides "no out-of-bounds access", it checks what callers rely on:
// C_GetAttributeValue writes no more than each buffer holds and succeeds
// only when it gave every entry, a sensitive key's secret parts are never
// given, and a search finds no handle twice.
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <p11-kit/pkcs11.h>
#include <p11-kit/pkcs11x.h>

#include "algorithms/plugin/module.h"
#include "testing/fuzz/fuzz_check.h"

using vesk::fuzz::broken;

namespace {

// The attribute types the module knows, and one vendor type it does not.
const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,         CKA_TOKEN,           CKA_PRIVATE,          CKA_LABEL,          CKA_APPLICATION,
    CKA_VALUE,         CKA_CERTIFICATE_TYPE, CKA_ISSUER,          CKA_SERIAL_NUMBER,  CKA_KEY_TYPE,
    CKA_SUBJECT,       CKA_ID,              CKA_SENSITIVE,        CKA_ENCRYPT,        CKA_DECRYPT,
    CKA_SIGN,          CKA_VERIFY,          CKA_MODULUS,          CKA_MODULUS_BITS,   CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1,      CKA_PRIME_2,          CKA_EXPONENT_1,     CKA_EXPONENT_2,
    CKA_COEFFICIENT,   CKA_EXTRACTABLE,     CKA_MODIFIABLE,       CKA_VALUE_LEN,      CKA_CERT_SHA1_HASH,
    CKA_TRUST_SERVER_AUTH, CKA_ALWAYS_AUTHENTICATE, CKA_OBJECT_ID, CKA_VENDOR_DEFINED | 7,
};

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    bool empty() const { return n == 0; }
};

// A template from the input and the storage its values live in. An entry
// is a type (from the table, or four raw bytes), a form byte and its value:
// a CK_ULONG made of one byte (so that classes and key types are often
// real ones), bytes of the input of a length given by a byte, or a NULL
// value with a length.
struct Template {
    std::vector<CK_ATTRIBUTE> entries;
    std::vector<std::vector<std::uint8_t>> values;

    void read(Input& in) {
        const std::size_t count = in.byte() % 9;
        values.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            CK_ATTRIBUTE_TYPE type = 0;
            const std::uint8_t pick = in.byte();
            if (pick == 0xFF) {
                for (int k = 0; k < 4; ++k) type = type << 8 | in.byte();
            } else {
                type = kTypes[pick % (sizeof kTypes / sizeof kTypes[0])];
            }
            const std::uint8_t form = in.byte();
            std::vector<std::uint8_t>& v = values[i];
            if (form % 4 == 0) {
                const CK_ULONG value = in.byte();
                v.resize(sizeof value);
                std::memcpy(v.data(), &value, sizeof value);
            } else {
                const std::size_t len = in.byte();
                for (std::size_t k = 0; k < len && !in.empty(); ++k) v.push_back(in.byte());
            }
            // Exact-size storage, so that any read past a value is caught.
            v.shrink_to_fit();
            const bool null_value = form % 4 == 3;
            entries.push_back({type, null_value || v.empty() ? nullptr : v.data(),
                               null_value ? CK_ULONG(form) : CK_ULONG(v.size())});
        }
    }
    CK_ATTRIBUTE* data() { return entries.empty() ? nullptr : entries.data(); }
};

CK_FUNCTION_LIST* g_f = nullptr;

void find(CK_SESSION_HANDLE s, Input& in) {
    Template t;
    t.read(in);
    if (g_f->C_FindObjectsInit(s, t.data(), t.entries.size()) != CKR_OK) return;
    std::set<CK_OBJECT_HANDLE> seen;
    for (int round = 0; round < 64; ++round) {
        CK_OBJECT_HANDLE handles[8];
        CK_ULONG n = 0;
        const CK_ULONG want = in.byte() % 8 + 1;
        if (g_f->C_FindObjects(s, handles, want, &n) != CKR_OK || n == 0) break;
        if (n > want) broken("C_FindObjects gave more handles than asked for");
        for (CK_ULONG i = 0; i < n; ++i)
            if (!seen.insert(handles[i]).second) broken("a search found a handle twice");
    }
    (void)g_f->C_FindObjectsFinal(s);
}

// A boolean attribute of the object; `otherwise` when it has none.
bool flag(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, bool otherwise) {
    CK_BBOOL v = CK_FALSE;
    CK_ATTRIBUTE a{type, &v, sizeof v};
    return g_f->C_GetAttributeValue(s, h, &a, 1) == CKR_OK && a.ulValueLen == 1 ? v != CK_FALSE : otherwise;
}

bool secret_part(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_VALUE: case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1:
    case CKA_EXPONENT_2: case CKA_COEFFICIENT: return true;
    default: return false;
    }
}

// A key's secret parts leave it only when it is neither sensitive nor
// unextractable (private keys are sensitive and unextractable unless
// their template said otherwise).
void check_secret(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    if (!secret_part(type) || g_f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return;
    const bool is_private = cls == CKO_PRIVATE_KEY, is_secret = cls == CKO_SECRET_KEY;
    if (!is_private && !is_secret) return;
    if (flag(s, h, CKA_SENSITIVE, is_private) || !flag(s, h, CKA_EXTRACTABLE, is_secret))
        broken("a sensitive key handed out a secret part");
}

// Buffers of the sizes the input gives (or NULL for the length), with a
// guard byte after each that must stay as it was.
void get(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, Input& in) {
    Template t;
    t.read(in);
    std::vector<std::vector<std::uint8_t>> buffers(t.entries.size());
    std::vector<CK_ULONG> given(t.entries.size());
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        const std::uint8_t size = in.byte();
        CK_ATTRIBUTE& e = t.entries[i];
        if (size == 0) {
            e.pValue = nullptr;
            e.ulValueLen = 0;
        } else {
            buffers[i].assign(size + 1u, 0xA5);
            e.pValue = buffers[i].data();
            e.ulValueLen = size;
        }
        given[i] = e.ulValueLen;
    }
    const CK_RV rv = g_f->C_GetAttributeValue(s, h, t.data(), t.entries.size());
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        const CK_ATTRIBUTE& e = t.entries[i];
        if (!buffers[i].empty() && buffers[i].back() != 0xA5) broken("C_GetAttributeValue wrote past a buffer");
        if (rv == CKR_OK && e.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            broken("C_GetAttributeValue succeeded with an entry it could not give");
        if (rv == CKR_OK && e.pValue && e.ulValueLen > given[i]) broken("a value longer than its buffer was accepted");
        if (e.ulValueLen != CK_UNAVAILABLE_INFORMATION) check_secret(s, h, e.type);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (VeskInitModule() != 0) broken("the algorithm plug-in");
    if (C_GetFunctionList(&g_f) != CKR_OK || !g_f) broken("C_GetFunctionList");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_f->C_Initialize(nullptr) != CKR_OK) broken("C_Initialize");
    CK_SESSION_HANDLE s = 0;
    if (g_f->C_OpenSession(1000, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        broken("no session on the object token");
    Input in{data, size};
    std::vector<CK_OBJECT_HANDLE> made;
    for (int call = 0; call < 32 && !in.empty(); ++call) {
        const std::uint8_t op = in.byte();
        // A handle of a made object, or any number.
        const std::uint8_t which = in.byte();
        const CK_OBJECT_HANDLE h = made.empty() || which == 0xFF ? CK_OBJECT_HANDLE(which) : made[which % made.size()];
        switch (op % 4) {
        case 0: {
            Template t;
            t.read(in);
            CK_OBJECT_HANDLE out = 0;
            if (g_f->C_CreateObject(s, t.data(), t.entries.size(), &out) == CKR_OK) made.push_back(out);
            break;
        }
        case 1: find(s, in); break;
        case 2: get(s, h, in); break;
        default: {
            Template t;
            t.read(in);
            (void)g_f->C_SetAttributeValue(s, h, t.data(), t.entries.size());
            break;
        }
        }
    }
    if (g_f->C_Finalize(nullptr) != CKR_OK) broken("C_Finalize");
    return 0;
}
