// libFuzzer target: what the algorithm plug-in reads from outside — key
// blobs, signature values, algorithm parameters and wrapped or encrypted
// data — with the plug-in registered in-process. The first byte picks the
// reader; for readers that take parameters and data, the second byte is the
// length of the parameters and the rest is the data.
//
// Besides "no crash, no endless loop" it checks: a key that loads encodes to
// bytes that load again into the same encoding; a signature value never
// verifies over a message it was not made for with the fixed keys (the
// fuzzer cannot forge one); a PBE or CBC decryption that succeeds gives no
// more bytes than it was given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "algorithms/plugin/dh_alg.h"
#include "algorithms/plugin/fuzz/fuzz_keys.h"
#include "algorithms/plugin/module.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/alg/registry.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

// The values are tied to the input format through data[0] % kReaderCount. Adding or reordering
// readers makes saved inputs reach different ones, and kReaderCount has to stay last.
enum Reader : std::uint8_t {
    kRsaPublic,
    kRsaPrivate,
    kEcPublic,
    kEcPrivate,
    kEcdsaSignature,
    kPkcs1Signature,
    kPssParameters,
    kRsaUnwrap,
    kDhParameters,
    kCipherParameters,
    kPbeParameters,
    kReaderCount
};

// A complete DER element with tag and length, because the algorithm's create decodes it. The
// signature identifiers below are bare contents, the form in which a key's verify compares them.
const std::uint8_t kP256Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const std::uint8_t kSha256Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const std::uint8_t kRsaPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
const std::uint8_t kEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
// The one message the signature readers feed. The fixed keys must not come with a known signature
// over it, or a seed could verify.
const std::uint8_t kMessage[] = {'f', 'u', 'z', 'z'};

// pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER },
// read here only to keep the fuzzer off counts that take seconds.
struct PbeParams : Asn1Sequence<PbeParams> {
    Asn1OctetString<> m_salt;
    Asn1Integer<> m_iterationCount;
    ASN1_SEQUENCE("PbeParams", ASN1_COMPONENT(m_salt), ASN1_COMPONENT(m_iterationCount))
};

// An empty span gives a default Buffer and skips assign. A failed allocation is reported at once,
// so callers need no check.
Buffer copy_of(std::span<const std::uint8_t> bytes) {
    Buffer b;
    if (!bytes.empty() && b.assign(bytes.data(), bytes.size())) broken("allocation");
    return b;
}

// Objects made once at start and shared by all runs, which spares each input the cost of loading
// keys.
struct Keys {
    Ref<IAlgAsymmetric> rsa;
    Ref<IAlgAsymmetric> ec;
    Ref<IAlgPrivateKey> rsa_private;
    Ref<IAlgPublicKey> rsa_public;
    Ref<IAlgPublicKey> ec_public;
};
Keys* g_keys = nullptr;

// Checks that encoding is stable: encode, load, encode again, compare. The first encoding is not
// compared with the fuzzer's input, because loading may normalise it; a compressed point, for one,
// comes back uncompressed.
template <class Key>
void reencode(IAlgAsymmetric& alg, Key& key, std::uint32_t (IAlgAsymmetric::*load)(const Buffer&, Key**)) {
    Buffer encoded;
    // A key that cannot be encoded ends the check quietly; the property concerns encodings that
    // exist.
    if (key.get_data(encoded)) return;
    Ref<Key> again;
    // The lines after this use the reloaded key, so they count on broken not returning.
    if ((alg.*load)(encoded, again.put())) broken("a loaded key's encoding does not load again");
    Buffer second;
    if (again->get_data(second)) broken("a reloaded key has no encoding");
    // Sizes are compared first, so memcmp reads no further than either buffer.
    if (second.size != encoded.size || std::memcmp(second.data, encoded.data, encoded.size) != 0)
        broken("a key encodes differently after a reload");
}

void load_public(IAlgAsymmetric& alg, const Buffer& in) {
    Ref<IAlgPublicKey> key;
    // Refusing a blob is a normal result; the checks apply to keys that were accepted.
    if (alg.load_public_key(in, key.put())) return;
    std::uint32_t bits = 0;
    (void)key->get_keysize(bits);
    reencode<IAlgPublicKey>(alg, *key, &IAlgAsymmetric::load_public_key);
}

void load_private(IAlgAsymmetric& alg, const Buffer& in) {
    Ref<IAlgPrivateKey> key;
    if (alg.load_private_key(in, key.put())) return;
    // Deriving the public key is there to run that code on a loaded private key, and its result is
    // not examined.
    Ref<IAlgPublicKey> pub;
    (void)key->get_public_key(pub.put());
    reencode<IAlgPrivateKey>(alg, *key, &IAlgAsymmetric::load_private_key);
}

// Runs a whole verification over the fixed message. Refused parameters or a refused signature are
// normal ends; success is the one finding.
void verify(IAlgPublicKey& key, std::span<const std::uint8_t> oid, const Buffer& parameters, const Buffer& signature) {
    Ref<IAlgSign> v;
    if (key.verify(copy_of(oid), parameters, v.put())) return;
    // No init is called first, because the key's verify is expected to return a verifier that has
    // been started.
    if (v->update(copy_of(kMessage))) return;
    Buffer unused;
    if (v->final_verify(signature, unused) == 0) broken("a made-up signature verified");
}

void dh(std::span<const std::uint8_t> parameters, const Buffer& peer) {
    // A one-octet prime asks for a new group and a long private value for a
    // long exponentiation: both only cost time, so they are left out.
    DHParameter p;
    Buffer pb = copy_of(parameters);
    Asn1DerStream s(pb);
    // Parameters that do not decode are dropped, so the agreement object sees just those whose
    // cost could be judged.
    if (p.decode(s)) return;
    // 260 octets let a 2048-bit prime through, which takes 257 with its leading zero octet, and
    // keep out much larger, slower ones.
    if (p.m_prime.contents().size() <= 1 || p.m_prime.contents().size() > 260) return;
    std::uint32_t length = 0;
    // An absent length passes, since it is optional. One that does not fit get_ulong or exceeds
    // 2048 bits is dropped.
    if (p.m_privateValueLength.present() && (p.m_privateValueLength.get_ulong(&length) || length > 2048)) return;
    Ref<IAlgKeyAgreement> agreement;
    if (alg_from_name("dhKeyAgreement", AlgType::key_agreement, pb, agreement)) return;
    Buffer mine;
    (void)agreement->get_public_value(mine);
    // The peer value is the fuzzer's data; the secret is computed once it has been accepted.
    if (agreement->set_peer_value(peer)) return;
    Buffer secret;
    (void)agreement->get_shared_secret(secret);
}

void cipher(std::uint8_t pick, std::span<const std::uint8_t> parameters, const Buffer& data) {
    static const char* const kNames[] = {"aes-128-cbc", "ISO-algorithm-desCBC3", "pkcs-rc2-cbc", "aes-128-gcm",
                                         "aes-256-gcm"};
    // The remainder maps any pick to one of the five names, so pick 7 gives entry 2,
    // "pkcs-rc2-cbc".
    const char* name = kNames[pick % (sizeof kNames / sizeof kNames[0])];
    Ref<IAlgCipher> c;
    if (alg_from_name(name, AlgType::symmetric, copy_of(parameters), c)) return;
    std::uint32_t key_size = 0;
    // The upper limit matches key_bytes below, which is filled up to key_size.
    if (c->get_key_size(key_size) || key_size == 0 || key_size > 64) return;
    std::uint8_t key_bytes[64];
    // A fixed pattern keeps runs repeatable. The highest value is 0x40 + 63 = 0x7F, so the cast
    // loses nothing.
    for (std::uint32_t i = 0; i < key_size; ++i) key_bytes[i] = static_cast<std::uint8_t>(0x40 + i);
    Ref<IAlgCipherKey> key;
    if (c->create_key("fuzz", copy_of({key_bytes, key_size}), key.put())) return;
    Buffer out;
    if (Ref<IAlgAeadCipherKey> aead = key.query<IAlgAeadCipherKey>()) {
        // The last 16 bytes serve as the tag: 20 bytes of data split into a body of 4 and a tag of
        // 16. Without this check, data.size - 16 would wrap.
        if (data.size < 16) return;
        Buffer body = copy_of({data.data, data.size - 16});
        Buffer tag = copy_of({data.data + data.size - 16, 16});
        (void)aead->decrypt(Buffer{}, Buffer{}, body, tag, out);
        return;
    }
    // CBC output may be shorter than the input once padding is removed, but not longer.
    if (key->decrypt(Buffer{}, data, out) == 0 && out.size > data.size) broken("decryption grew the data");
}

void pbe(std::uint8_t pick, std::span<const std::uint8_t> parameters, const Buffer& data) {
    PbeParams p;
    Buffer pb = copy_of(parameters);
    Asn1DerStream s(pb);
    std::uint32_t count = 0;
    // Unlike in dh, parameters that do not decode go on, so that the plug-in's own parser meets
    // them too. Those that decode are dropped when the count is above 64 or does not fit.
    if (p.decode(s) == 0 && (p.m_iterationCount.get_ulong(&count) || count > 64)) return;
    Ref<IAlgPBE> alg;
    // An odd pick takes RC2, an even one 3DES: first byte 21 gives reader 10 and pick 1, hence
    // RC2.
    if (alg_from_name(pick & 1 ? "sha1With40BitRC2" : "sha1With168Bit3Des", AlgType::pbe, pb, alg)) return;
    Ref<IAlgPBEKey> key;
    if (alg->create_key("fuzz", key.put())) return;
    Buffer out;
    if (key->decrypt(data, out) == 0 && out.size > data.size) broken("decryption grew the data");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Registration comes first because the lookups by name below go through the registry.
    if (VeskInitModule() != 0) {
        std::fprintf(stderr, "the algorithm plug-in did not register\n");
        std::abort();
    }
    // Static, so that the objects outlive this function; g_keys points at them for the rest of the
    // process.
    static Keys keys;
    // The order matters: the || chain stops at the first error, and the key loads use the rsa and
    // ec objects set by the two lookups.
    if (alg_from_name("rsa", AlgType::asymmetric, keys.rsa) ||
        alg_from_name("ecPublicKey", AlgType::asymmetric, copy_of(kP256Oid), keys.ec) ||
        keys.rsa->load_private_key(copy_of(fuzz::kRsaPrivate), keys.rsa_private.put()) ||
        keys.rsa->load_public_key(copy_of(fuzz::kRsaPublic), keys.rsa_public.put()) ||
        keys.ec->load_public_key(copy_of(fuzz::kEcPoint), keys.ec_public.put())) {
        std::fprintf(stderr, "the fixed keys did not load: %s\n", g_fuzz_last_error);
        std::abort();
    }
    g_keys = &keys;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // One byte gives two choices. For 42 the reader is 42 % 11 = 9, kCipherParameters, and pick is
    // 42 / 11 = 3, which cipher maps to "aes-128-gcm".
    const std::uint8_t reader = data[0] % kReaderCount;
    const std::uint8_t pick = data[0] / kReaderCount;
    std::span<const std::uint8_t> rest{data + 1, size - 1};
    std::span<const std::uint8_t> parameters;
    if (reader == kPssParameters || reader == kDhParameters || reader == kCipherParameters ||
        reader == kPbeParameters) {
        if (rest.empty()) return 0;
        // The length byte is cut to what is left, so no input is wasted: 05 AA BB gives the
        // parameters AA BB and empty data.
        const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
        parameters = rest.subspan(1, n);
        rest = rest.subspan(1 + n);
    }
    // From here on the readers see the data as a Buffer, without the selector and any parameter
    // bytes.
    const Buffer in = copy_of(rest);
    Keys& k = *g_keys;
    switch (reader) {
    case kRsaPublic: load_public(*k.rsa, in); break;
    case kRsaPrivate: load_private(*k.rsa, in); break;
    case kEcPublic: load_public(*k.ec, in); break;
    case kEcPrivate: load_private(*k.ec, in); break;
    case kEcdsaSignature: verify(*k.ec_public, kEcdsaSha256, Buffer{}, in); break;
    case kPkcs1Signature: verify(*k.rsa_public, kSha256Rsa, Buffer{}, in); break;
    case kPssParameters: verify(*k.rsa_public, kRsaPss, copy_of(parameters), in); break;
    case kRsaUnwrap: {
        // The unwrapped value has no property to check, so this reader looks for crashes alone.
        Buffer value;
        (void)k.rsa_private->unwrap(in, value);
        break;
    }
    case kDhParameters: dh(parameters, in); break;
    case kCipherParameters: cipher(pick, parameters, in); break;
    case kPbeParameters: pbe(pick, parameters, in); break;
    default: break;
    }
    return 0;
}
