/*
 * Makes and checks RSA signatures for the nine table variants by hashing the message with a
 * registry hash object and laying the digest out in a modulus-sized block for the key's raw
 * operation. The variant number picks a table row, and the row's layout decides how the block is
 * built and compared. A caller runs create, then init_sign or init_verify, then update as often as
 * needed, then the matching final call. The hash object is shared state: start_hash makes it once
 * and restarts it for a new message, and the PSS steps use it again once the message digest has
 * been taken.
 */
#include "algorithms/plugin/sign_alg.h"

#include <cstring>
#include <string>

#include "algorithms/plugin/alg_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {
namespace {

enum class Layout { digest_info, padded_digest, bare_digest, pss };

// One row of the table. A digest_info row must name its hash, because signing and verifying
// dereference it for the DigestInfo; start_hash takes a null hash to mean that pss_ names it.
struct Variant {
    const char* name;
    const ObjectIdentifierConst* id;
    const ObjectIdentifierConst* hash;  // null: named by the parameters
    Layout layout;
};

// Variant n at index n - 1.
const Variant kVariants[] = {
    {"pkcs-1-SHA1withRSAEncryption", &oidSha1Rsa, &oidSha1, Layout::digest_info},
    {"pkcs-1-MD2withRSAEncryption", &oidMd2Rsa, &oidMd2, Layout::digest_info},
    {"pkcs-1-MD5withRSAEncryption", &oidMd5Rsa, &oidMd5, Layout::digest_info},
    {"ISO-algorithm-md5WithRSA", &oidMd5RsaIso, &oidMd5, Layout::bare_digest},
    {"RSASSA-PSS", &oidRsaPSS, nullptr, Layout::pss},
    {"pkcs-1-SHA256withRSAEncryption", &oidSha256Rsa, &oidSha256, Layout::digest_info},
    {"sslMd5Sha1withRSAEncryption", &oidSslMd5Sha1Rsa, &oidSslMd5Sha1, Layout::padded_digest},
    {"pkcs-1-SHA384withRSAEncryption", &oidSha384Rsa, &oidSha384, Layout::digest_info},
    {"pkcs-1-SHA512withRSAEncryption", &oidSha512Rsa, &oidSha512, Layout::digest_info},
};

const std::uint8_t kDerNull[] = {0x05, 0x00};
const std::uint8_t kZeros[8] = {};

// Turns the 1-based variant number into a row: 5 gives index 4, the PSS row, while 0 and 10 give
// null. Callers test for null and report E_NOT_IMPLEMENTED.
const Variant* variant_of(std::uint32_t v) {
    return v >= 1 && v <= std::size(kVariants) ? &kVariants[v - 1] : nullptr;
}

[[nodiscard]] std::uint32_t not_started() {
    return VeskReportError(E_BAD_CALL_ORDER, "%s", "Sign alg needs to be init before update");
}

// Takes byte counts, not bits. The PSS callers pass the encoded message length in the first
// argument, which can be one less than the modulus length.
[[nodiscard]] std::uint32_t key_too_short(std::size_t k, std::size_t needed) {
    return VeskReportError(E_INVALID_KEY_SIZE, "Key of %zu bytes, the signature needs %zu", k, needed);
}

// Octets of a modulus of `bits` bits.
std::size_t octets(std::uint32_t bits) { return (static_cast<std::size_t>(bits) + 7) / 8; }

// Encodes a record into a temporary stream and copies it out only on success, so a failed encode
// leaves out untouched.
template <class Record>
[[nodiscard]] std::uint32_t der_encode(Record& record, Buffer& out) {
    Asn1DerStream s;
    std::uint64_t length = 0;
    if (std::uint32_t rc = record.encode(s, &length, 0)) return rc;
    return s.to_buffer(&out);
}

// The DER DigestInfo of a digest, its parameters NULL or (with_null false)
// absent. Every hash of the table gives one under 128 octets, whose lengths
// are single octets: written straight, as the encoder would, since it is
// built for every signature made and checked.
[[nodiscard]] std::uint32_t digest_info(const ObjectIdentifierConst& oid, const Buffer& digest, bool with_null,
                                        Buffer& out) {
    // Content lengths of the inner and outer SEQUENCE, without their own two header octets. For
    // SHA-256 with NULL the identifier has 9 octets, so alg_len is 2 + 9 + 2 = 13, info_len is 2 +
    // 13 + 2 + 32 = 49, and the result takes 51 octets. Without NULL these become 11, 47 and 49.
    const std::size_t alg_len = 2 + static_cast<std::size_t>(oid.size) + (with_null ? sizeof kDerNull : 0);
    const std::size_t info_len = 2 + alg_len + 2 + static_cast<std::size_t>(digest.size);
    // Below 128 a DER length fits one octet, and the inner lengths are smaller still, so this one
    // test covers every length octet written below.
    if (info_len < 0x80) {
        if (out.resize(2 + info_len)) return alg::report_no_memory();
        std::uint8_t* p = out.data;
        *p++ = 0x30;
        *p++ = static_cast<std::uint8_t>(info_len);
        *p++ = 0x30;
        *p++ = static_cast<std::uint8_t>(alg_len);
        *p++ = 0x06;
        *p++ = static_cast<std::uint8_t>(oid.size);
        std::memcpy(p, oid.data, static_cast<std::size_t>(oid.size));
        p += oid.size;
        if (with_null) {
            std::memcpy(p, kDerNull, sizeof kDerNull);
            p += sizeof kDerNull;
        }
        *p++ = 0x04;
        *p++ = static_cast<std::uint8_t>(digest.size);
        if (digest.size) std::memcpy(p, digest.data, static_cast<std::size_t>(digest.size));
        return 0;
    }
    // A longer record needs multi-octet lengths, which the general encoder works out.
    DigestInfo info;
    if (std::uint32_t rc = info.m_digestAlgorithm.m_algorithm.set(oid)) return rc;
    if (with_null)
        if (std::uint32_t rc = info.m_digestAlgorithm.m_parameters.assign(kDerNull, sizeof kDerNull)) return rc;
    if (std::uint32_t rc = info.m_digest.set_buffer(digest)) return rc;
    return der_encode(info, out);
}

// EMSA-PKCS1-v1_5 around T: 00 01 FF..FF 00 T, k bytes, at least eight FF.
[[nodiscard]] std::uint32_t pkcs1_block(std::size_t k, const Buffer& t, Buffer& block) {
    // The 11 is three fixed octets plus the minimum of eight FF. The test also keeps the unsigned
    // subtractions below from wrapping. A SHA-256 DigestInfo of 51 octets thus needs a modulus of
    // at least 62 bytes.
    if (k < t.size + 11) return key_too_short(k, static_cast<std::size_t>(t.size) + 11);
    if (block.resize(k)) return alg::report_no_memory();
    block.data[0] = 0x00;
    block.data[1] = 0x01;
    // Fills what is left after 00 01, the 00 separator and T. With k = 256 and a T of 51 octets
    // that is 202 FF octets, at offsets 2 to 203, with the separator at 204 and T from 205.
    std::memset(block.data + 2, 0xFF, k - t.size - 3);
    block.data[k - t.size - 1] = 0x00;
    std::memcpy(block.data + k - t.size, t.data, t.size);
    return 0;
}

// The size is compared first, so memcmp does not read past b. The caller must make sure that a has
// n bytes.
bool same(const std::uint8_t* a, const Buffer& b, std::size_t n) {
    return b.size == n && std::memcmp(a, b.data, n) == 0;
}

// The text for a PKCS#1 v1.5 block that matched no expected encoding. The
// verdict is already given; the block is read only to say what differs:
// 00 01, at least eight FF, 00, then the DigestInfo (hash set) or the bare
// digest.
[[nodiscard]] std::uint32_t explain_mismatch(const Buffer& block, const ObjectIdentifierConst* hash,
                                             const Buffer& digest) {
    // The first two octets can be read without a length test because the caller has already built
    // an expected block of the same k, which pkcs1_block refuses below 11 bytes.
    const std::uint8_t* b = block.data;
    const std::size_t k = static_cast<std::size_t>(block.size);
    if (b[0] != 0x00 || b[1] != 0x01)
        return VeskReportError(E_DIGEST_ERROR, "Bad block type in decrypted signature: %02x", b[0] ? b[0] : b[1]);
    std::size_t i = 2;
    while (i < k && b[i] == 0xFF) ++i;
    // The i == k test must come before b[i] is read: a block that is FF to its end leaves i one
    // past the last octet.
    if (i - 2 < 8 || i == k || b[i] != 0x00)
        return VeskReportError(E_DIGEST_ERROR, "%s", "Bad digest in decrypted signature");
    const std::uint8_t* r = b + i + 1;
    const std::size_t r_len = k - i - 1;
    // With no hash given, what follows the separator is a bare digest and has no structure to
    // decode, so the general text is all that can be said.
    if (!hash) return VeskReportError(E_DIGEST_ERROR, "%s", "Digest does not match");
    DigestInfo info;
    Asn1DerStream s(r, r_len);
    const bool decoded = info.decode(s) == 0;
    auto params = info.m_digestAlgorithm.m_parameters.bytes();
    const bool null_or_absent = params.empty() || (params.size() == 2 && params[0] == 0x05 && params[1] == 0x00);
    // A DigestInfo that decodes but has octets after it, or parameters other than NULL or absent,
    // gets its own report first, and the chained error is then added on top.
    if (!decoded || s.remaining() != 0 || !null_or_absent) {
        if (decoded) (void)VeskReportError(E_DIGEST_ERROR, "%s", "Bytes after the DigestInfo or other parameters");
        return VeskChainError(E_DIGEST_ERROR, "%s", "Failed to decode digest in decrypted signature");
    }
    if (!(info.m_digestAlgorithm.m_algorithm.value() == *hash)) {
        const std::string found = to_string(info.m_digestAlgorithm.m_algorithm.value());
        const std::string expected = to_string(*hash);
        return VeskReportError(E_DIGEST_ERROR, "Wrong algorithm %s in decrypted signature, expected %s",
                               found.c_str(), expected.c_str());
    }
    if (info.m_digest.contents().size() != digest.size)
        return VeskReportError(E_DIGEST_ERROR, "%s", "Digest does not match, wrong length");
    return VeskReportError(E_DIGEST_ERROR, "%s", "Digest does not match");
}

} // namespace

std::uint32_t CSignAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgSign, IAlgAlgorithm>(this, id, out);
}

// Variant 5 reads RSASSA-PSS-params; empty parameters stand for SHA-256
// with MGF1 over SHA-256 and the default salt length. Success guarantees a
// trailer field of 1 and a salt length that reads as a number; the hash and
// mask generation identifiers are checked when they are used.
std::uint32_t CSignAlgInternal::create(const Buffer& parameters) {
    // An unknown variant number is refused here, and the methods that need the table row repeat
    // the test.
    const Variant* v = variant_of(variant_);
    if (!v) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    // The other variants have a fixed hash and padding, so whatever parameters are passed are not
    // looked at.
    if (v->layout != Layout::pss) return 0;
    if (alg::broken(parameters)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Parameters without bytes");
    // Fills pss_ as if the defaults had been decoded, so that start_hash, mgf1 and get_parameters
    // need no special case. The salt length stays absent, and salt_length then answers 20.
    if (parameters.size == 0) {
        AlgorithmIdentifier& hash = pss_.m_hashAlgorithm;
        if (std::uint32_t rc = hash.m_algorithm.set(oidSha256)) return rc;
        if (std::uint32_t rc = hash.m_parameters.assign(kDerNull, sizeof kDerNull)) return rc;
        // The mask hash is a plain AlgorithmIdentifier (no context tag).
        AlgorithmIdentifier mgf_hash_id;
        if (std::uint32_t rc = mgf_hash_id.m_algorithm.set(oidSha256)) return rc;
        if (std::uint32_t rc = mgf_hash_id.m_parameters.assign(kDerNull, sizeof kDerNull)) return rc;
        // The mask algorithm's parameters are themselves a DER AlgorithmIdentifier. It is encoded
        // here because mgf1 decodes it again from those raw bytes.
        Buffer mgf_hash;
        if (std::uint32_t rc = der_encode(mgf_hash_id, mgf_hash)) return rc;
        AlgorithmIdentifier& mask = pss_.m_maskGenAlgorithm;
        if (std::uint32_t rc = mask.m_algorithm.set(oidMgf1)) return rc;
        return mask.m_parameters.set_buffer(mgf_hash);
    }
    Asn1DerStream s(parameters);
    if (std::uint32_t rc = pss_.decode(s)) return rc;
    // An absent trailer field counts as 1. When present, it must both fit the number type and
    // equal 1.
    std::uint32_t trailer = 1;
    if (pss_.m_trailerField.present() && (pss_.m_trailerField.get_ulong(&trailer) || trailer != 1))
        return VeskReportError(E_NOT_IMPLEMENTED, "%s", "Unsupported trailerField");
    // The value read is dropped. The point is to reject an unreadable one now, since salt_length
    // later ignores the result of get_ulong.
    std::uint32_t salt = 0;
    if (pss_.m_saltLength.present() && pss_.m_saltLength.get_ulong(&salt))
        return VeskReportError(E_BAD_ALG_PARAM, "%s", "saltLength out of range");
    return 0;
}

std::uint32_t CSignAlgInternal::get_id(Buffer& id) {
    const Variant* v = variant_of(variant_);
    if (!v) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    return alg::set_output(id, v->id->data, static_cast<std::size_t>(v->id->size));
}

// The fixed variants answer with a DER NULL. PSS re-encodes pss_, so after create was given empty
// parameters the caller receives the filled-in default hash and mask algorithms, not an empty
// buffer.
std::uint32_t CSignAlgInternal::get_parameters(Buffer& parameters) {
    const Variant* v = variant_of(variant_);
    if (!v) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    if (v->layout != Layout::pss) return alg::set_output(parameters, kDerNull, sizeof kDerNull);
    Buffer encoded;
    if (std::uint32_t rc = der_encode(pss_, encoded)) return rc;
    parameters = std::move(encoded);
    return 0;
}

std::uint32_t CSignAlgInternal::get_name(char** name) {
    const Variant* v = variant_of(variant_);
    if (!v) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    return alg::set_output(name, v->name);
}

std::uint32_t CSignAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::signature);
    return 0;
}

// 20 octets when the field is absent, which is the default of RSASSA-PSS-params whatever hash is
// used. Signing and verifying both take the length from here, so they agree on where the salt
// begins.
std::uint32_t CSignAlgInternal::salt_length() const {
    std::uint32_t salt = 20;
    if (pss_.m_saltLength.present()) (void)pss_.m_saltLength.get_ulong(&salt);  // checked by create
    return salt;
}

// Makes the hash object on first use and restarts it on later calls, so one signature object can
// serve several messages in turn. hash_ is set only after a successful lookup; if the first one
// fails it stays null, and update and the final calls report that init is missing.
std::uint32_t CSignAlgInternal::start_hash() {
    if (!hash_) {
        const Variant* v = variant_of(variant_);
        if (!v) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
        Ref<IAlgHash> h;
        if (v->hash) {
            if (std::uint32_t rc = alg_from_oid(*v->hash, AlgType::hash, Buffer{}, h)) return rc;
        } else {
            // PSS takes the message hash from its parameters. create does not check this
            // identifier, so a hash the registry can't supply shows up as an init error.
            const AlgorithmIdentifier& named = pss_.m_hashAlgorithm;
            Buffer oid, params;
            if (std::uint32_t rc = named.m_algorithm.get_buffer(&oid)) return rc;
            if (std::uint32_t rc = named.m_parameters.get_buffer(&params)) return rc;
            if (std::uint32_t rc = alg_from_id(oid, AlgType::hash, params, h)) return rc;
        }
        hash_ = std::move(h);
    }
    return hash_->init();
}

// Stores the key and starts the hash. A null key is not reported here but in final_sign, which
// answers with the call order error.
std::uint32_t CSignAlgInternal::init_sign(IAlgPrivateKey* key) {
    private_key_ = key;
    return start_hash();
}

// Keeps the key apart from the signing key, so final_verify after only init_sign is refused as a
// call out of order.
std::uint32_t CSignAlgInternal::init_verify(IAlgPublicKey* key) {
    public_key_ = key;
    return start_hash();
}

std::uint32_t CSignAlgInternal::update(const Buffer& data) {
    if (!hash_) return not_started();
    return hash_->update(data);
}

// MGF1 (RFC 8017 B.2.1) with the hash that the mask generation algorithm's
// parameters name; it may differ from the message hash.
std::uint32_t CSignAlgInternal::mgf1(const Buffer& seed, std::size_t length, Buffer& mask) {
    // Uses a hash object of its own, so the state of hash_ is not disturbed. The steps hash the
    // seed followed by a counter, append the results and cut the last one to fit.
    const AlgorithmIdentifier& generator = pss_.m_maskGenAlgorithm;
    if (!(generator.m_algorithm.value() == oidMgf1)) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    AlgorithmIdentifier hash_id;
    auto raw = generator.m_parameters.bytes();
    Asn1DerStream s(raw);
    if (std::uint32_t rc = hash_id.decode(s)) return rc;
    Buffer oid, params;
    if (std::uint32_t rc = hash_id.m_algorithm.get_buffer(&oid)) return rc;
    if (std::uint32_t rc = hash_id.m_parameters.get_buffer(&params)) return rc;
    Ref<IAlgHash> h;
    if (std::uint32_t rc = alg_from_id(oid, AlgType::hash, params, h)) return rc;
    if (mask.resize(length)) return alg::report_no_memory();
    std::size_t done = 0;
    // With SHA-256 and a length of 223, six rounds give 192 octets and the seventh supplies the
    // last 31.
    for (std::uint32_t counter = 0; done < length; ++counter) {
        // The counter is hashed as four octets, most significant first, whatever the byte order of
        // the machine. Another order would change the second and later mask blocks.
        const std::uint8_t c[4] = {std::uint8_t(counter >> 24), std::uint8_t(counter >> 16), std::uint8_t(counter >> 8),
                                   std::uint8_t(counter)};
        Buffer block;
        if (std::uint32_t rc = h->init()) return rc;
        if (std::uint32_t rc = h->update(seed)) return rc;
        Buffer cb;
        if (cb.assign(c, sizeof c)) return alg::report_no_memory();
        if (std::uint32_t rc = h->update(cb)) return rc;
        if (std::uint32_t rc = h->final(block)) return rc;
        // An empty result would leave done unchanged and the loop would not end.
        if (block.size == 0) return VeskReportError(E_INTERNAL, "%s", "Empty mask hash");
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(block.size), length - done);
        std::memcpy(mask.data + done, block.data, n);
        done += n;
    }
    return 0;
}

// Computes H as the hash of eight zero octets, the message digest and the salt. It restarts hash_,
// so the message digest must have been taken before this is called. Signing calls it with a fresh
// salt, verifying with the salt recovered from the block.
std::uint32_t CSignAlgInternal::pss_hash(const Buffer& digest, const std::uint8_t* salt, std::size_t salt_length,
                                         Buffer& h) {
    Buffer zeros, salt_buffer;
    if (zeros.assign(kZeros, sizeof kZeros) || salt_buffer.assign(salt, salt_length)) return alg::report_no_memory();
    if (std::uint32_t rc = hash_->init()) return rc;
    if (std::uint32_t rc = hash_->update(zeros)) return rc;
    if (std::uint32_t rc = hash_->update(digest)) return rc;
    if (std::uint32_t rc = hash_->update(salt_buffer)) return rc;
    return hash_->final(h);
}

// EMSA-PSS-ENCODE (RFC 8017 9.1.1) with emBits = modBits - 1: EM is
// maskedDB || H || BC in ceil(emBits / 8) bytes.
std::uint32_t CSignAlgInternal::pss_encode(const Buffer& digest, std::uint32_t mod_bits, Buffer& em) {
    // Stops mod_bits - 1 from wrapping at 0 and from giving an empty block at 1.
    if (mod_bits < 2) return key_too_short(octets(mod_bits), 2);
    // For a 1024-bit modulus em_bits is 1023 and em_len 128, equal to k. For 1025 bits em_bits is
    // 1024 and em_len is still 128, while k is 129.
    const std::uint32_t em_bits = mod_bits - 1;
    const std::size_t em_len = octets(em_bits);
    const std::size_t s_len = salt_length();
    std::uint32_t h_len = 0;
    if (std::uint32_t rc = hash_->get_size(h_len)) return rc;
    // Needs room for H, the salt, the 01 octet and the BC trailer. With a 32-octet hash and a
    // 20-octet salt that is 54. It also keeps db_len - s_len - 1 from going below zero further
    // down.
    if (em_len < std::size_t{h_len} + s_len + 2) return key_too_short(em_len, std::size_t{h_len} + s_len + 2);

    Buffer salt;
    // A salt length of zero is allowed and needs no random object. The encoding then gives the
    // same block for the same digest.
    if (s_len) {
        Ref<IAlgRandom> random;
        if (std::uint32_t rc = alg_from_name("random", AlgType::random, random)) return rc;
        if (std::uint32_t rc = random->get_bytes(static_cast<std::uint32_t>(s_len), salt)) return rc;
        if (salt.size != s_len) return VeskReportError(E_INTERNAL, "%s", "Short salt");
    }
    Buffer h;
    if (std::uint32_t rc = pss_hash(digest, salt.data, s_len, h)) return rc;
    // The copy below takes h_len octets from h, so the real size must match the announced one.
    if (h.size != h_len) return VeskReportError(E_INTERNAL, "%s", "Hash of unexpected length");

    // The mask covers everything before H. For a 2048-bit modulus, SHA-256 and a 20-octet salt,
    // em_len is 256 and db_len is 223: 202 zero octets, 01, then the salt.
    const std::size_t db_len = em_len - h_len - 1;
    Buffer mask;
    if (std::uint32_t rc = mgf1(h, db_len, mask)) return rc;
    if (em.resize(em_len)) return alg::report_no_memory();
    // DB = PS || 01 || salt, masked.
    std::memset(em.data, 0, db_len);
    em.data[db_len - s_len - 1] = 0x01;
    if (s_len) std::memcpy(em.data + db_len - s_len, salt.data, s_len);
    for (std::size_t i = 0; i < db_len; ++i) em.data[i] ^= mask.data[i];
    // Clears the bits above em_bits after masking, which keeps the block below the modulus as a
    // number. For 2048 bits the shift is 2048 - 2047 = 1 and the mask 7F; for 2049 bits the shift
    // is 0 and nothing is cleared.
    em.data[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
    std::memcpy(em.data + db_len, h.data, h_len);
    em.data[em_len - 1] = 0xBC;
    return 0;
}

// EMSA-PSS-VERIFY (RFC 8017 9.1.2) on the k-byte block of the signature,
// emBits = modBits - 1; the octet above EM, when emLen < k, must be zero.
std::uint32_t CSignAlgInternal::pss_verify(const Buffer& digest, std::uint32_t mod_bits, const std::uint8_t* block,
                                           std::size_t k) {
    // The same bound as in pss_encode, so that the subtraction can't wrap.
    if (mod_bits < 2) return key_too_short(k, 2);
    const std::uint32_t em_bits = mod_bits - 1;
    const std::size_t em_len = octets(em_bits);
    const std::size_t s_len = salt_length();
    std::uint32_t h_len = 0;
    if (std::uint32_t rc = hash_->get_size(h_len)) return rc;
    if (em_len < std::size_t{h_len} + s_len + 2) return key_too_short(em_len, std::size_t{h_len} + s_len + 2);
    // Runs at most once, when the modulus has 8m + 1 bits: with 1025 bits k is 129, em_len 128,
    // and octet 0 must be zero.
    for (std::size_t i = 0; i + em_len < k; ++i)
        if (block[i] != 0) return VeskReportError(E_DIGEST_ERROR, "Bad PSS maskedDB first byte: %02x", block[i]);
    const std::uint8_t* em = block + (k - em_len);
    if (em[em_len - 1] != 0xBC) return VeskReportError(E_DIGEST_ERROR, "Bad PSS pad: %02x", em[em_len - 1]);
    const std::uint8_t top = static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
    // The bits that pss_encode clears must be clear here too. They are tested before unmasking,
    // because line by line the unmasked value would mix in mask bits.
    if (em[0] & ~top) return VeskReportError(E_DIGEST_ERROR, "Bad PSS maskedDB first byte: %02x", em[0]);

    const std::size_t db_len = em_len - h_len - 1;
    Buffer h;
    if (h.assign(em + db_len, h_len)) return alg::report_no_memory();
    Buffer db;
    if (std::uint32_t rc = mgf1(h, db_len, db)) return rc;
    // XOR with the same mask undoes the masking, since the mask depends only on H, which is stored
    // in the clear.
    for (std::size_t i = 0; i < db_len; ++i) db.data[i] ^= em[i];
    // The encoder cleared these bits after masking, so unmasking leaves mask bits there. Without
    // this step a good signature could fail the zero test below.
    db.data[0] &= top;
    // The salt length is fixed by the parameters and not searched for, so the 01 must stand
    // exactly at ps_len. A signature made with another salt length is refused even if its hash
    // would fit.
    const std::size_t ps_len = db_len - s_len - 1;
    for (std::size_t i = 0; i < ps_len; ++i)
        if (db.data[i] != 0) return VeskReportError(E_DIGEST_ERROR, "Bad PSS pad at <%d>: %02x", int(i), db.data[i]);
    if (db.data[ps_len] != 0x01)
        return VeskReportError(E_DIGEST_ERROR, "Bad PSS pad at <%d>: %02x", int(ps_len), db.data[ps_len]);
    Buffer expected;
    // The recovered salt is the tail of DB. Hashing it again with the digest must give the H taken
    // from the block.
    if (std::uint32_t rc = pss_hash(digest, db.data + db_len - s_len, s_len, expected)) return rc;
    if (!(expected == h)) return VeskReportError(E_DIGEST_ERROR, "%s", "Signature missmatch");
    return 0;
}

// Finishes the digest, builds the block for the variant's layout, applies the private key and
// brings the result to the modulus length. The first parameter is not used. Another message needs
// a new init_sign, which restarts the hash.
std::uint32_t CSignAlgInternal::final_sign(const Buffer&, Buffer& signature) {
    if (!hash_ || !private_key_) return not_started();
    const Variant* v = variant_of(variant_);
    if (!v) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    Buffer digest;
    if (std::uint32_t rc = hash_->final(digest)) return rc;
    std::uint32_t bits = 0;
    if (std::uint32_t rc = private_key_->get_keysize(bits)) return rc;
    const std::size_t k = octets(bits);

    Buffer block;
    switch (v->layout) {
    case Layout::digest_info: {
        Buffer t;
        if (std::uint32_t rc = digest_info(*v->hash, digest, true, t)) return rc;
        if (std::uint32_t rc = pkcs1_block(k, t, block)) return rc;
        break;
    }
    // The digest itself is T, so no hash identifier is placed in the block.
    case Layout::padded_digest:
        if (std::uint32_t rc = pkcs1_block(k, digest, block)) return rc;
        break;
    // The block is as short as the digest, with no padding. As a number it equals the one
    // final_verify sees after filling up with zeros on the left.
    case Layout::bare_digest:
        if (k < digest.size) return key_too_short(k, static_cast<std::size_t>(digest.size));
        block = std::move(digest);
        break;
    case Layout::pss:
        if (std::uint32_t rc = pss_encode(digest, bits, block)) return rc;
        break;
    }

    Buffer raw;
    if (std::uint32_t rc = private_key_->encrypt(block, raw)) return rc;
    // The signature has the modulus's length: the raw result may be shorter.
    if (raw.size < k) {
        Buffer full;
        if (full.resize(k)) return alg::report_no_memory();
        // Right-aligns the number behind leading zeros: a raw result of 255 bytes for a 256-byte
        // modulus is copied to offset 1. Without this, final_verify would refuse the signature for
        // its length.
        std::memcpy(full.data + (k - raw.size), raw.data, static_cast<std::size_t>(raw.size));
        raw = std::move(full);
    }
    signature = std::move(raw);
    return 0;
}

// The signature must have exactly the modulus's length (the key refuses a
// value not below the modulus). PKCS#1 v1.5 blocks are not parsed: the
// expected encoding is built (DigestInfo parameters NULL, or absent) and
// compared in full.
std::uint32_t CSignAlgInternal::final_verify(const Buffer& signature, Buffer&) {
    if (!hash_ || !public_key_) return not_started();
    const Variant* v = variant_of(variant_);
    if (!v) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    if (alg::broken(signature)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Signature without bytes");
    std::uint32_t bits = 0;
    if (std::uint32_t rc = public_key_->get_keysize(bits)) return rc;
    const std::size_t k = octets(bits);
    if (signature.size != k)
        return VeskReportError(E_DIGEST_ERROR, "Signature of %llu bytes for a key of %zu",
                               static_cast<unsigned long long>(signature.size), k);
    Buffer recovered;
    if (std::uint32_t rc = public_key_->decrypt(signature, recovered)) return rc;
    // Keeps k - recovered.size below from wrapping.
    if (recovered.size > k) return VeskReportError(E_DIGEST_ERROR, "%s", "Bad digest in decrypted signature");
    // The recovered number may come back without its leading zeros, so it is right-aligned in k
    // octets. The layout checks below rely on fixed offsets from the start of the block.
    Buffer block;
    if (block.resize(k)) return alg::report_no_memory();
    if (recovered.size)
        std::memcpy(block.data + (k - recovered.size), recovered.data, static_cast<std::size_t>(recovered.size));
    Buffer digest;
    if (std::uint32_t rc = hash_->final(digest)) return rc;

    switch (v->layout) {
    case Layout::pss:
        return pss_verify(digest, bits, block.data, k);
    case Layout::bare_digest: {
        if (k < digest.size) return key_too_short(k, static_cast<std::size_t>(digest.size));
        // With no padding to check, the octets in front of the digest must all be zero. For k =
        // 128 and an MD5 digest of 16 octets that is the first 112.
        const std::size_t lead = k - static_cast<std::size_t>(digest.size);
        for (std::size_t i = 0; i < lead; ++i)
            if (block.data[i] != 0) return VeskReportError(E_DIGEST_ERROR, "%s", "Digest does not match");
        if (!same(block.data + lead, digest, k - lead))
            return VeskReportError(E_DIGEST_ERROR, "%s", "Digest does not match");
        return 0;
    }
    case Layout::padded_digest:
    case Layout::digest_info: {
        Buffer expected;
        if (v->layout == Layout::padded_digest) {
            if (std::uint32_t rc = pkcs1_block(k, digest, expected)) return rc;
            if (same(block.data, expected, k)) return 0;
        } else {
            Buffer t;
            if (std::uint32_t rc = digest_info(*v->hash, digest, true, t)) return rc;
            if (std::uint32_t rc = pkcs1_block(k, t, expected)) return rc;
            if (same(block.data, expected, k)) return 0;
            // The form without parameters is two octets shorter, so its padding is two FF longer:
            // 204 instead of 202 for SHA-256 with k = 256. The whole block must therefore be built
            // again, not just T.
            if (std::uint32_t rc = digest_info(*v->hash, digest, false, t)) return rc;
            if (std::uint32_t rc = pkcs1_block(k, t, expected)) return rc;
            if (same(block.data, expected, k)) return 0;
        }
        // Reached after every accepted encoding failed to match. It only chooses the error text
        // and does not accept the block; a null hash tells it that no DigestInfo was expected.
        return explain_mismatch(block, v->layout == Layout::digest_info ? v->hash : nullptr, digest);
    }
    }
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
}

} // namespace vesk
