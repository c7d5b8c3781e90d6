// libFuzzer target: the PKCS#15 card file types on arbitrary input. The first
// byte picks the type (low bits) and the rules (top bit: BER, else DER); the
// rest is the value. Besides "no crash, no out-of-bounds read", whatever
// decodes re-encodes to bytes that decode again to the same encoding, and a
// deeply nested security condition ends in an error.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cardserver/pkcs15/asn1/card_files.h"
#include "cardserver/pkcs15/asn1/entries.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

Bytes encode(IAsn1Type& v, std::uint32_t* rc) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    *rc = v.encode(s, &n, 0);
    auto view = s.view();
    return Bytes(view.begin(), view.end());
}

template <class T>
void check(const std::uint8_t* data, std::size_t size, bool der) {
    Bytes first;
    {
        T value;
        Asn1Stream s(data, size, der);
        if (value.decode(s)) return;
        std::uint32_t rc = 0;
        first = encode(value, &rc);
        if (rc) return; // a decoded value may lack what encoding requires (30 00)
    }
    T again;
    Asn1Stream s(first.data(), first.size(), der);
    if (again.decode(s)) fuzz::broken("a re-encoding does not decode");
    if (s.remaining()) fuzz::broken("a re-encoding is not read whole");
    std::uint32_t rc = 0;
    const Bytes second = encode(again, &rc);
    if (rc) fuzz::broken("a decoded re-encoding does not encode");
    if (second != first) fuzz::broken("the re-encoding changes on a second round");
}

using Checker = void (*)(const std::uint8_t*, std::size_t, bool);
const Checker kTypes[] = {
    check<PKCS15Objects>,
    check<PKCS15PrivateKeyType>,
    check<PKCS15PublicKeyType>,
    check<PKCS15CertificateType>,
    check<PKCS15AuthenticationType>,
    check<PKCS15SecretKeyType>,
    check<PKCS15DataType>,
    check<PKCS15TokenInfo>,
    check<DIRRecord>,
    check<PKCS15UnusedSpace>,
    check<PKCS15SecurityCondition>,
};
constexpr std::size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

// [0] around NULL, nested far beyond the runtime's depth.
void deep_nesting_fails() {
    Bytes b = {0x05, 0x00};
    for (int i = 0; i < 3000; ++i) {
        Bytes out = {0xA0, 0x80};
        out.insert(out.end(), b.begin(), b.end());
        out.push_back(0);
        out.push_back(0);
        b.swap(out);
    }
    PKCS15SecurityCondition c;
    Asn1BerStream s(b.data(), b.size());
    if (c.decode(s) != kAsn1ErrMalformed) fuzz::broken("deep nesting does not end in an error");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    deep_nesting_fails();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    kTypes[(pick & 0x7F) % kTypeCount](data + 1, size - 1, (pick & 0x80) == 0);
    return 0;
}
