#include "algorithms/plugin/rsa_alg.h"

#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <unordered_map>

#include "algorithms/plugin/alg_util.h"
#include "algorithms/plugin/rsa_key.h"
#include "core/asn1/asn1.h"
#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

const std::uint8_t kDerNull[] = {0x05, 0x00};

// The contents of a non-negative INTEGER without its leading zero octets
// (empty for zero); false for a negative value.
[[nodiscard]] bool magnitude(const Asn1Integer<>& m, std::span<const std::uint8_t>& out) {
    auto c = m.contents();
    if (!c.empty() && (c[0] & 0x80)) return false;
    while (!c.empty() && c[0] == 0) c = c.subspan(1);
    out = c;
    return true;
}

// What every RSA key needs before it is prepared: an odd modulus of at
// least two octets and an odd public exponent of 3 or more.
[[nodiscard]] bool usable(const crypto::BigNum* n, const crypto::BigNum* e) {
    return crypto::bn_is_odd(n) && crypto::bn_bit_length(n) > 8 && crypto::bn_is_odd(e) &&
           !crypto::bn_is_word(e, 1);
}

// The Montgomery set-ups of public keys met lately, by modulus: a chain's
// issuer keys are loaded again for every certificate they verify, and the
// set-up costs more than the verification. They are read-only and depend on
// the modulus alone. Bounded: when full it starts over.
class PreparedModuli {
public:
    std::shared_ptr<const crypto::RsaPrecomputed> find(std::span<const std::uint8_t> n) {
        std::lock_guard hold(lock_);
        auto at = map_.find(key(n));
        return at == map_.end() ? nullptr : at->second;
    }
    void keep(std::span<const std::uint8_t> n, std::shared_ptr<const crypto::RsaPrecomputed> pre) {
        std::lock_guard hold(lock_);
        if (map_.size() >= kMax) map_.clear();
        map_[key(n)] = std::move(pre);
    }

private:
    static constexpr std::size_t kMax = 256;
    static std::string key(std::span<const std::uint8_t> n) {
        return std::string(reinterpret_cast<const char*>(n.data()), n.size());
    }
    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<const crypto::RsaPrecomputed>> map_;
};

PreparedModuli& prepared_moduli() {
    static PreparedModuli* p = new PreparedModuli; // used until the very end
    return *p;
}

// rsa_prepare, or the set-up made earlier for the same modulus.
[[nodiscard]] std::uint32_t prepare_public(crypto::RsaPublicKey& key, std::span<const std::uint8_t> n) {
    std::shared_ptr<const crypto::RsaPrecomputed> pre;
    try {
        pre = prepared_moduli().find(n);
    } catch (const std::bad_alloc&) {
        // Looked up no further: prepared here.
    }
    if (pre) {
        key.precomputed = std::move(pre);
        return 0;
    }
    if (std::uint32_t rc = crypto::rsa_prepare(key)) return rc;
    try {
        prepared_moduli().keep(n, key.precomputed);
    } catch (const std::bad_alloc&) {
        // Unkept: the key has its own set-up.
    }
    return 0;
}

} // namespace

std::uint32_t CRsaAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgAsymmetric, IAlgAlgorithm>(this, id, out);
}

std::uint32_t CRsaAlgInternal::create(const Buffer& parameters) {
    if (alg::broken(parameters)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Parameters without bytes");
    // 05 00 (and anything as short) keeps the size; longer parameters are
    // the key size as one DER INTEGER.
    if (parameters.size <= 2) return 0;
    Asn1Integer<> size;
    Asn1DerStream s(parameters);
    if (std::uint32_t rc = size.decode(s)) return rc;
    std::uint32_t bits = 0;
    if (size.get_ulong(&bits)) return VeskReportError(E_INVALID_KEY_SIZE, "%s", "Key size out of range");
    key_size_ = bits;
    return 0;
}

std::uint32_t CRsaAlgInternal::get_id(Buffer& id) {
    const ObjectIdentifierConst* oid = variant_ == 1 ? &oidRsaPkcs : variant_ == 2 ? &oidRsaIso : nullptr;
    if (!oid) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    return alg::set_output(id, oid->data, static_cast<std::size_t>(oid->size));
}

std::uint32_t CRsaAlgInternal::get_parameters(Buffer& parameters) {
    return alg::set_output(parameters, kDerNull, sizeof kDerNull);
}

std::uint32_t CRsaAlgInternal::get_name(char** name) {
    const char* text = variant_ == 1 ? "pkcs-1-rsaEncryption" : variant_ == 2 ? "rsa" : nullptr;
    if (!text) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    return alg::set_output(name, text);
}

std::uint32_t CRsaAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::asymmetric);
    return 0;
}

std::uint32_t CRsaAlgInternal::get_keysize(std::uint32_t& bits) {
    bits = key_size_;
    return 0;
}

std::uint32_t CRsaAlgInternal::set_keysize(std::uint32_t bits) {
    key_size_ = bits;
    return 0;
}

std::uint32_t CRsaAlgInternal::generate_key_pair(IAlgRandom* random, IAlgPublicKey** public_key,
                                                 IAlgPrivateKey** private_key) {
    if (!public_key || !private_key) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the keys");
    *public_key = nullptr;
    *private_key = nullptr;
    if (!random) return VeskReportError(E_CREATE_KEY_ERROR, "%s", "Failed to generate prime p");
    if (key_size_ > static_cast<std::uint32_t>(crypto::kRsaMaxBits))
        return VeskReportError(E_INVALID_KEY_SIZE, "%s", "Key size out of range");
    alg::AlgRandomSource source(random);
    crypto::RsaPrivateKey pair;
    const char* message = nullptr;
    if (std::uint32_t rc = crypto::rsa_generate_key(static_cast<int>(key_size_), source, pair, &message))
        return VeskReportError(rc, "%s", message ? message : "");
    crypto::RsaPublicKey pub;
    if (crypto::rsa_public_of(pub, pair) || crypto::rsa_prepare(pub))
        return VeskReportError(E_CREATE_KEY_ERROR, "%s", "Failed to create BN context");
    Ref<IAlgPublicKey> pk = Ref<IAlgPublicKey>::adopt(new (std::nothrow) CRsaPublicKeyInternal(this, std::move(pub)));
    Ref<IAlgPrivateKey> sk =
        Ref<IAlgPrivateKey>::adopt(new (std::nothrow) CRsaPrivateKeyInternal(this, std::move(pair)));
    if (!pk || !sk) return alg::report_no_memory();
    *public_key = pk.detach();
    *private_key = sk.detach();
    return 0;
}

// Reads a DER RSAPublicKey (nothing may follow it). Success guarantees a
// non-negative modulus that is odd and longer than one octet and an odd
// exponent above 1, prepared for use; nothing else about the numbers is
// checked. The algorithm's key size becomes the modulus length in octets
// times eight.
std::uint32_t CRsaAlgInternal::load_public_key(const Buffer& encoded, IAlgPublicKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    if (alg::broken(encoded)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Key without bytes");
    RSAPublicKey record;
    Asn1DerStream s(encoded);
    if (std::uint32_t rc = record.decode(s)) return rc;
    if (s.remaining()) return VeskReportError(E_LOAD_PUBLIC_KEY, "%s", "Data after the key");
    std::span<const std::uint8_t> n, e;
    if (!magnitude(record.m_modulus, n) || !magnitude(record.m_publicExponent, e))
        return VeskReportError(E_LOAD_PUBLIC_KEY, "%s", "Negative number in the key");
    crypto::RsaPublicKey key;
    if (crypto::rsa_public_key_from_bytes(key, n, e)) return VeskReportError(E_LOAD_PUBLIC_KEY, "%s", "bin2bn failed");
    if (!usable(key.modulus.get(), key.public_exponent.get()) || prepare_public(key, n))
        return VeskReportError(E_LOAD_PUBLIC_KEY, "%s", "Invalid modulus or exponent");
    auto* k = new (std::nothrow) CRsaPublicKeyInternal(this, std::move(key));
    if (!k) return alg::report_no_memory();
    key_size_ = static_cast<std::uint32_t>(8 * n.size());
    *out = k;
    return 0;
}

// Reads a DER RSAPrivateKey of two primes (nothing may follow it; the
// version is not examined). Success guarantees non-negative numbers, a
// modulus and public exponent as for public keys and a non-zero private
// exponent, prepared for use. Whether the numbers belong together is not
// checked here: the private operation checks every result with the public
// exponent, so a key whose numbers disagree fails there and leaks nothing.
std::uint32_t CRsaAlgInternal::load_private_key(const Buffer& encoded, IAlgPrivateKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    if (alg::broken(encoded)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Key without bytes");
    RSAPrivateKey record;
    Asn1DerStream s(encoded);
    if (std::uint32_t rc = record.decode(s)) return rc;
    if (s.remaining()) return VeskReportError(E_LOAD_PRIVATE_KEY, "%s", "Data after the key");
    // In the order the primitives take them: n, e, d, p, q, dp, dq, qinv.
    const Asn1Integer<>* members[8] = {&record.m_modulus, &record.m_publicExponent, &record.m_privateExponent,
                                       &record.m_prime1,  &record.m_prime2,         &record.m_exponent1,
                                       &record.m_exponent2, &record.m_coefficient};
    std::span<const std::uint8_t> numbers[8];
    for (int i = 0; i < 8; ++i)
        if (!magnitude(*members[i], numbers[i]))
            return VeskReportError(E_LOAD_PRIVATE_KEY, "%s", "Negative number in the key");
    crypto::RsaPrivateKey key;
    if (crypto::rsa_private_key_from_bytes(key, numbers))
        return VeskReportError(E_LOAD_PRIVATE_KEY, "%s", "bin2bn failed");
    if (!usable(key.modulus.get(), key.public_exponent.get()) || crypto::bn_is_zero(key.private_exponent.get()) ||
        crypto::rsa_prepare(key))
        return VeskReportError(E_LOAD_PRIVATE_KEY, "%s", "Invalid modulus or exponent");
    auto* k = new (std::nothrow) CRsaPrivateKeyInternal(this, std::move(key));
    if (!k) return alg::report_no_memory();
    key_size_ = static_cast<std::uint32_t>(8 * numbers[0].size());
    *out = k;
    return 0;
}

} // namespace vesk
