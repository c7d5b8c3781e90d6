// The value classes that the INTEGER selectors of the PKCS#15 types name.
#include "cardserver/pkcs15/asn1/card_files.h"
#include "cardserver/pkcs15/asn1/common.h"

namespace vesk {

IAsn1Type* KeyIdentifiers::create(std::uint32_t id) {
    switch (id) {
    case 1: return asn1_new<Pkcs15IssuerAndSerialNumber>();
    case 2: return asn1_new<Asn1Object<Pkcs15SubjectKeyIdentifier>>();
    case 3: return asn1_new<Asn1Object<Pkcs15IssuerAndSerialNumberHash>>();
    case 4: return asn1_new<Asn1Object<Pkcs15SubjectKeyHash>>();
    case 5: return asn1_new<Asn1Object<Pkcs15IssuerKeyHash>>();
    default: return nullptr;
    }
}

IAsn1Type* PKCS15AlgorithmInfoParam::create(std::uint32_t) { return asn1_new<Asn1Object<Asn1Null<5>>>(); }

} // namespace vesk
