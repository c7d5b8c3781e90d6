#pragma once
// What the PKCS#15 type tests share: decoding a type from hex under DER or
// BER rules, encoding it back, and the kinds of value a table row names.
#include <cstdint>
#include <string>
#include <vector>

#include "cardserver/pkcs15/asn1/card_files.h"
#include "cardserver/pkcs15/asn1/entries.h"
#include "testing/der_bytes.h"

namespace vesk::pkcs15_test {

using Bytes = std::vector<std::uint8_t>;
using vesk::testing::der_bytes::hex;
using vesk::testing::der_bytes::last_error;
using vesk::testing::der_bytes::to_hex;

// One element with a minimal definite length.
inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const std::size_t len = content.size();
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        unsigned k = len > 0xFFFF ? 3 : len > 0xFF ? 2 : 1;
        out.push_back(static_cast<std::uint8_t>(0x80 | k));
        for (unsigned i = k; i-- > 0;) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline std::uint32_t decode(IAsn1Type& v, const Bytes& b, bool der = true) {
    Asn1Stream s(b.data(), b.size(), der);
    return v.decode(s);
}

inline Bytes encode(IAsn1Type& v, std::uint32_t* rc) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    *rc = v.encode(s, &n, 0);
    auto view = s.view();
    return Bytes(view.begin(), view.end());
}

// Decodes all of the input as one value; on success also encodes it again.
struct Outcome {
    std::uint32_t rc = 0;
    std::string text;
    std::uint32_t encode_rc = 0;
    Bytes encoded;
    std::uint64_t left = 0;
};

template <class T>
Outcome round_trip(const Bytes& in, bool der) {
    T value;
    Outcome o;
    Asn1Stream s(in.data(), in.size(), der);
    o.rc = value.decode(s);
    o.left = s.remaining();
    if (o.rc) {
        o.text = last_error();
        return o;
    }
    o.encoded = encode(value, &o.encode_rc);
    if (o.encode_rc) o.text = last_error();
    return o;
}

enum class Kind {
    CommonObjectAttributes,
    CommonKeyAttributes,
    AccessControlRule,
    SecurityCondition,
    CredentialIdentifier,
    OOBCertHash,
    PrivateKeyEntry,
    PublicKeyEntry,
    CertificateEntry,
    PinEntry,
    SecretKeyEntry,
    DataEntry,
    OdfRecord,
    TokenInfo,
    DirRecord,
    UnusedSpace,
};

inline Outcome round_trip(Kind k, const Bytes& in, bool der) {
    switch (k) {
    case Kind::CommonObjectAttributes: return round_trip<PKCS15CommonObjectAttributes>(in, der);
    case Kind::CommonKeyAttributes: return round_trip<PKCS15CommonKeyAttributes>(in, der);
    case Kind::AccessControlRule: return round_trip<PKCS15AccessControlRule>(in, der);
    case Kind::SecurityCondition: return round_trip<PKCS15SecurityCondition>(in, der);
    case Kind::CredentialIdentifier: return round_trip<PKCS15CredentialIdentifier>(in, der);
    case Kind::OOBCertHash: return round_trip<PKCS15OOBCertHash>(in, der);
    case Kind::PrivateKeyEntry: return round_trip<PKCS15PrivateKeyType>(in, der);
    case Kind::PublicKeyEntry: return round_trip<PKCS15PublicKeyType>(in, der);
    case Kind::CertificateEntry: return round_trip<PKCS15CertificateType>(in, der);
    case Kind::PinEntry: return round_trip<PKCS15AuthenticationType>(in, der);
    case Kind::SecretKeyEntry: return round_trip<PKCS15SecretKeyType>(in, der);
    case Kind::DataEntry: return round_trip<PKCS15DataType>(in, der);
    case Kind::OdfRecord: return round_trip<PKCS15Objects>(in, der);
    case Kind::TokenInfo: return round_trip<PKCS15TokenInfo>(in, der);
    case Kind::DirRecord: return round_trip<DIRRecord>(in, der);
    case Kind::UnusedSpace: return round_trip<PKCS15UnusedSpace>(in, der);
    }
    return {};
}

} // namespace vesk::pkcs15_test
