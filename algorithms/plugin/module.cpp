// The plug-in's entry: the registration records and VeskInitModule, which
// enters them into the core library's algorithm registry.
#include <cstddef>
#include <cstdint>

#include "algorithms/plugin/builtin_alg.h"
#include "algorithms/plugin/cipher_alg.h"
#include "algorithms/plugin/dh_alg.h"
#include "algorithms/plugin/ecc_alg.h"
#include "algorithms/plugin/ecc_sign.h"
#include "algorithms/plugin/hash_alg.h"
#include "algorithms/plugin/mac_alg.h"
#include "algorithms/plugin/module.h"
#include "algorithms/plugin/pbe_alg.h"
#include "algorithms/plugin/random_alg.h"
#include "algorithms/plugin/rsa_alg.h"
#include "algorithms/plugin/sign_alg.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"

namespace vesk {
namespace {

using K = AlgType;

// The table, in its positions.
VeskBuiltinAlg<CHashAlgInternal, 1> r01{K::hash, &oidSha1, "sha1"};
// The number beside the class is its variant, here the second entry of kHashOids. The OID and name
// in a record have to agree with what the object's get_id and get_name answer.
VeskBuiltinAlg<CHashAlgInternal, 2> r02{K::hash, &oidMd2, "md2"};
VeskBuiltinAlg<CHashAlgInternal, 3> r03{K::hash, &oidMd4, "md4"};
VeskBuiltinAlg<CHashAlgInternal, 4> r04{K::hash, &oidMd5, "md5"};
VeskBuiltinAlg<CHashAlgInternal, 5> r05{K::hash, &oidSha256, "sha256"};
VeskBuiltinAlg<CHashAlgInternal, 6> r06{K::hash, &oidSha384, "sha384"};
VeskBuiltinAlg<CHashAlgInternal, 7> r07{K::hash, &oidSha512, "sha512"};
VeskBuiltinAlg<CHashAlgInternal, 8> r08{K::hash, &oidSslMd5Sha1, "ssl-hash-md5-sha1"};
// Variants are counted for each class separately and start again here: number 3 in r11 is the
// third row of kHmacVariants, hmac-sha256.
VeskBuiltinAlg<CHMacAlgInternal, 1> r09{K::mac, &oidHmacMd5, "hmac-md5"};
VeskBuiltinAlg<CHMacAlgInternal, 2> r10{K::mac, &oidHmacSha1, "hmac-sha1"};
VeskBuiltinAlg<CHMacAlgInternal, 3> r11{K::mac, &oidHmacSha256, "hmac-sha256"};
VeskBuiltinAlg<CHMacAlgInternal, 4> r12{K::mac, &oidHmacSha384, "hmac-sha384"};
VeskBuiltinAlg<CHMacAlgInternal, 5> r13{K::mac, &oidHmacSha512, "hmac-sha512"};
VeskBuiltinAlg<CSslMacAlgInternal, 1> r14{K::mac, &oidSslMacMd5, "sslmac-md5"};
VeskBuiltinAlg<CSslMacAlgInternal, 2> r15{K::mac, &oidSslMacSha1, "sslmac-sha1"};
// One class serves both RSA identifiers; the variant tells them apart.
VeskBuiltinAlg<CRsaAlgInternal, 1> r16{K::asymmetric, &oidRsaPkcs, "pkcs-1-rsaEncryption"};
VeskBuiltinAlg<CRsaAlgInternal, 2> r17{K::asymmetric, &oidRsaIso, "rsa"};
// The signature variants follow no order of digest size: SHA-256 is 6, and SHA-384 and SHA-512 are
// 8 and 9 at the end of the table.
VeskBuiltinAlg<CSignAlgInternal, 1> r18{K::signature, &oidSha1Rsa, "pkcs-1-SHA1withRSAEncryption"};
VeskBuiltinAlg<CSignAlgInternal, 2> r19{K::signature, &oidMd2Rsa, "pkcs-1-MD2withRSAEncryption"};
VeskBuiltinAlg<CSignAlgInternal, 3> r20{K::signature, &oidMd5Rsa, "pkcs-1-MD5withRSAEncryption"};
VeskBuiltinAlg<CSignAlgInternal, 4> r21{K::signature, &oidMd5RsaIso, "ISO-algorithm-md5WithRSA"};
VeskBuiltinAlg<CSignAlgInternal, 5> r22{K::signature, &oidRsaPSS, "RSASSA-PSS"};
VeskBuiltinAlg<CSignAlgInternal, 6> r23{K::signature, &oidSha256Rsa, "pkcs-1-SHA256withRSAEncryption"};
VeskBuiltinAlg<CSignAlgInternal, 7> r24{K::signature, &oidSslMd5Sha1Rsa, "sslMd5Sha1withRSAEncryption"};
VeskBuiltinAlg<CRandomAlgInternal, 0> r25{K::random, &oidRandom, "random"};
// Cipher variants start at 0, unlike those of the hashes and MACs.
VeskBuiltinAlg<CCipherAlgInternal, 0> r26{K::symmetric, &oidRC2_CBC, "pkcs-rc2-cbc"};
VeskBuiltinAlg<CCipherAlgInternal, 1> r27{K::symmetric, &oidRC4, "ISO-algorithm-rc4"};
VeskBuiltinAlg<CCipherAlgInternal, 2> r28{K::symmetric, &oidDES_ECB, "ISO-algorithm-desECB"};
VeskBuiltinAlg<CCipherAlgInternal, 3> r29{K::symmetric, &oidDES_CBC, "ISO-algorithm-desCBC"};
VeskBuiltinAlg<CCipherAlgInternal, 4> r30{K::symmetric, &oidDES_ECB3, "ISO-algorithm-desECB3"};
VeskBuiltinAlg<CCipherAlgInternal, 5> r31{K::symmetric, &oidDES_CBC3, "ISO-algorithm-desCBC3"};
// Shares the kind of r31 but has its own OID, name and variant, so the two are separate entries.
VeskBuiltinAlg<CCipherAlgInternal, 6> r32{K::symmetric, &oidDES_CBC3_RSA, "RSADSI-des-EDE3-CBC"};
// The numbers jump from 6 to 9, as no record here uses 7 or 8. Closing the gap would change which
// variant these records ask the class for.
VeskBuiltinAlg<CCipherAlgInternal, 9> r33{K::symmetric, &oidAES128_CBC, "aes-128-cbc"};
VeskBuiltinAlg<CCipherAlgInternal, 10> r34{K::symmetric, &oidAES256_CBC, "aes-256-cbc"};
VeskBuiltinAlg<CPbeAlgInternal, 0> r35{K::pbe, &oidSha1With40BitRc2, "sha1With40BitRC2"};
VeskBuiltinAlg<CPbeAlgInternal, 1> r36{K::pbe, &oidSha1With168Bit3Des, "sha1With168Bit3Des"};
VeskBuiltinAlg<CDhAlgInternal, 0> r37{K::key_agreement, &oidDhKeyAgreement, "dhKeyAgreement"};
VeskBuiltinAlg<CEccAlgInternal, 1> r38{K::asymmetric, &oidEcPublicKey, "ecPublicKey"};
VeskBuiltinAlg<CEccSignAlgInternal, 1> r39{K::signature, &oidSha256Ecc, "ecdsa-with-SHA256"};
// The GCM ciphers are registered as plain symmetric algorithms with the same class as the CBC
// ones. Callers reach the authenticated operations by asking the key for IAlgAeadCipherKey.
VeskBuiltinAlg<CCipherAlgInternal, 11> r40{K::symmetric, &oidAES128_GCM, "aes-128-gcm"};
VeskBuiltinAlg<CCipherAlgInternal, 12> r41{K::symmetric, &oidAES256_GCM, "aes-256-gcm"};
// Continues the CSignAlgInternal variants after 7 in r24. A further record needs its own place in
// kRegistrationOrder and a matching kAlgRegistrationCount, because a record that is only defined
// here is never registered.
VeskBuiltinAlg<CSignAlgInternal, 8> r42{K::signature, &oidSha384Rsa, "pkcs-1-SHA384withRSAEncryption"};
VeskBuiltinAlg<CSignAlgInternal, 9> r43{K::signature, &oidSha512Rsa, "pkcs-1-SHA512withRSAEncryption"};

// Registration order: "hmac-sha1" after "hmac-sha512", and the two SSL
// composites last. Later registrations replace earlier ones with the same
// key, so the order is kept as it is.
AlgRegistration* const kRegistrationOrder[kAlgRegistrationCount] = {
    &r01, &r02, &r03, &r04, &r05, &r06, &r07, &r09, &r11, &r12, &r13, &r10, &r14, &r15,
    &r16, &r17, &r18, &r19, &r20, &r21, &r22, &r23, &r25, &r26, &r27, &r28, &r29, &r30,
    &r31, &r32, &r33, &r34, &r35, &r36, &r37, &r38, &r39, &r40, &r41, &r42, &r43, &r08, &r24,
};

} // namespace
} // namespace vesk

// C linkage and default visibility keep the symbol findable under its plain name when the module
// is loaded. The records have static storage, so the addresses passed on stay valid as long as the
// module is loaded.
extern "C" __attribute__((visibility("default"))) std::uint32_t VeskInitModule() {
    // Goes by kRegistrationOrder, not by the record numbers, so r10 follows r13, and r08 and r24
    // come last. Every slot must be filled: with fewer entries than kAlgRegistrationCount the rest
    // would be null and be dereferenced here, while one entry too many does not compile.
    for (vesk::AlgRegistration* r : vesk::kRegistrationOrder) {
        // The first nonzero code ends the loop and goes back to the loader. Records entered before
        // it are not withdrawn here, and later ones are not tried.
        if (std::uint32_t rc = VeskAlgRegister(r->kind(), r->oid(), r->name(), r))
            return rc;
    }
    return 0;
}
