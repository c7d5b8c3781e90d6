/*
 * Wraps RSA keys as reference-counted objects that encode, copy and use them, and supplies the
 * random source their operations draw from. Each operation checks its input, opens the registry's
 * generator where one is needed, runs the primitive into a local buffer and copies the result to
 * the caller. Signing and verifying are delegated: the key looks up a signature object in the
 * registry and starts it with itself. Encoding goes through an ASN.1 record and a stream, both of
 * which hold private numbers for a while and are wiped afterwards. The keys have no settable
 * properties.
 */
#include "algorithms/plugin/rsa_key.h"

#include <cstring>
#include <type_traits>
#include <new>
#include <vector>

#include "algorithms/plugin/alg_util.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

namespace {

// The contents of a value block are heap bytes the record owns.
void wipe_contents(const Asn1Integer<>& m) noexcept {
    auto c = m.contents();
    if (!c.empty()) secure_wipe(const_cast<std::uint8_t*>(c.data()), c.size());
}

// An INTEGER holding a non-negative number: its contents are 00 and the
// minimal magnitude, the 00 left out when the magnitude's top bit is clear.
[[nodiscard]] std::uint32_t set_integer(Asn1Integer<>& m, const crypto::BigNum* a) {
    const std::size_t n = crypto::bn_byte_length(a);
    // One octet more than the magnitude, so that a 00 stands ready in front and the choice below
    // is only where to start reading. The buffer is a secure one because private exponents and
    // primes pass through here.
    SecureBuffer bytes(n + 1);
    bytes[0] = 0;
    crypto::bn_to_bytes(a, bytes.data() + 1);
    // DER integers are signed, so a set top bit would read as negative. 65537 is 01 00 01 and goes
    // out as these three octets; 128 is 80 and goes out as 00 80; zero has no magnitude octets (n
    // is 0) and goes out as the single 00, without looking at bytes[1].
    const bool sign_octet = n == 0 || bytes[1] >= 0x80;
    return m.set_contents(bytes.data() + (sign_octet ? 0 : 1), sign_octet ? n + 1 : n);
}

// Encodes a record into out; the stream's copy is wiped (private keys pass
// through it).
template <class Record>
[[nodiscard]] std::uint32_t encode_record(Record& record, Buffer& out) {
    Asn1DerStream s;
    std::uint64_t length = 0;
    std::uint32_t rc = record.encode(s, &length, 0);
    if (rc == 0) rc = s.to_buffer(&out);
    // Reached on failure too, so a half-written encoding is wiped as well; rc is kept until then.
    // The copy in out belongs to the caller and stays.
    auto written = s.view();
    if (!written.empty()) secure_wipe(const_cast<std::uint8_t*>(written.data()), written.size());
    return rc;
}

// Callers start with a null message that the primitive may leave unset, and %s must not be given a
// null pointer.
[[nodiscard]] std::uint32_t report(std::uint32_t code, const char* message) {
    return VeskReportError(code, "%s", message ? message : "");
}

[[nodiscard]] std::uint32_t no_place() {
    return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the result");
}

[[nodiscard]] std::uint32_t check_input(const Buffer& in) {
    if (alg::broken(in)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Data without bytes");
    return 0;
}

// key sign / verify: a signature object of the identified algorithm from the
// registry, started with this key.
template <class Key>
[[nodiscard]] std::uint32_t signature_object(const Buffer& algorithm, const Buffer& parameters, Key* key, IAlgSign** out) {
    if (!out) return no_place();
    *out = nullptr;
    Ref<IAlgSign> s;
    if (std::uint32_t rc = alg_from_id(algorithm, AlgType::signature, parameters, s)) return rc;
    std::uint32_t rc = 0;
    // The callers name Key explicitly as the interface type. Left to deduction from this, Key
    // would be the concrete class, the comparison would be false and a private key would end up in
    // the init_verify branch.
    if constexpr (std::is_same_v<Key, IAlgPrivateKey>) {
        rc = s->init_sign(key);
    } else {
        rc = s->init_verify(key);
    }
    // On failure the reference s releases the signature object, and the caller's pointer is still
    // null from above.
    if (rc) return rc;
    *out = s.detach();
    return 0;
}

[[nodiscard]] std::uint32_t unknown_info(const char* name) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", name ? name : "");
}

} // namespace

// The body runs before the members are destroyed, while their bytes still exist. It covers every
// way out of a function holding a record, including a decode that failed halfway. The version is
// left out, being no secret.
RSAPrivateKey::~RSAPrivateKey() {
    for (const Asn1Integer<>* m : {&m_modulus, &m_publicExponent, &m_privateExponent, &m_prime1, &m_prime2,
                                   &m_exponent1, &m_exponent2, &m_coefficient})
        wipe_contents(*m);
}

namespace alg {

// Binds the source to the registry's generator. A source that has neither been opened nor been
// given a generator draws from the system source instead.
std::uint32_t AlgRandomSource::open() {
    return alg_from_name("random", AlgType::random, random_);
}

std::uint32_t AlgRandomSource::get_bytes(std::uint8_t* out, std::size_t n) noexcept {
    if (!random_) return crypto::system_random_source().get_bytes(out, n);
    // The interface counts in 32 bits; without this check a request for 0x100000001 bytes would be
    // cut down to 1.
    if (n > 0xFFFFFFFFu) return E_INVALID_PARAMETER;
    Buffer bytes;
    if (std::uint32_t rc = random_->get_bytes(static_cast<std::uint32_t>(n), bytes)) return rc;
    // The generator is reached through an interface, so its answer is measured before the copy: a
    // shorter buffer would be read past its end.
    if (bytes.size != n) return E_INTERNAL;
    if (n) std::memcpy(out, bytes.data, n);
    // The bytes may become primes or padding, so the intermediate copy does not outlive the call.
    secure_wipe(bytes.data, n);
    return 0;
}

} // namespace alg

// --- public key -----------------------------------------------------------

CRsaPublicKeyInternal::CRsaPublicKeyInternal(IAlgAsymmetric* algorithm, crypto::RsaPublicKey&& key) noexcept
    : algorithm_(algorithm), key_(std::move(key)) {}

std::uint32_t CRsaPublicKeyInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPublicKey, IAlgKey>(this, id, out);
}

std::uint32_t CRsaPublicKeyInternal::get_alg(IAlgAlgorithm** out) {
    if (!out) return no_place();
    return algorithm_->query_interface(IAlgAlgorithm::iid, reinterpret_cast<void**>(out));
}

// The numbers are copied, so either key can go first; the algorithm object is shared.
std::uint32_t CRsaPublicKeyInternal::clone(IAlgKey** out) {
    if (!out) return no_place();
    *out = nullptr;
    crypto::RsaPublicKey copy;
    if (crypto::rsa_copy(copy, key_)) return alg::report_no_memory();
    auto* k = new (std::nothrow) CRsaPublicKeyInternal(algorithm_.get(), std::move(copy));
    if (!k) return alg::report_no_memory();
    *out = k;
    return 0;
}

// Counts the significant bits of the modulus, whereas loading a key sets the algorithm's size to
// whole octets: a 1023-bit modulus gives 1023 here and 1024 there.
std::uint32_t CRsaPublicKeyInternal::get_keysize(std::uint32_t& bits) {
    bits = static_cast<std::uint32_t>(crypto::bn_bit_length(key_.modulus.get()));
    return 0;
}

// Builds the same RSAPublicKey record that the algorithm's load_public_key decodes, so the output
// can be loaded again.
std::uint32_t CRsaPublicKeyInternal::encode(const crypto::BigNum* n, const crypto::BigNum* e, Buffer& out) {
    RSAPublicKey record;
    if (std::uint32_t rc = set_integer(record.m_modulus, n)) return rc;
    if (std::uint32_t rc = set_integer(record.m_publicExponent, e)) return rc;
    return encode_record(record, out);
}

std::uint32_t CRsaPublicKeyInternal::get_data(Buffer& encoded) {
    return encode(key_.modulus.get(), key_.public_exponent.get(), encoded);
}

std::uint32_t CRsaPublicKeyInternal::verify(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) {
    return signature_object<IAlgPublicKey>(algorithm, parameters, this, out);
}

// The result may use a plain vector, as the wrapped value is no secret; unwrap, going the other
// way, uses a secure buffer.
std::uint32_t CRsaPublicKeyInternal::wrap(const Buffer& value, Buffer& wrapped) {
    if (std::uint32_t rc = check_input(value)) return rc;
    alg::AlgRandomSource random;
    if (std::uint32_t rc = random.open()) return rc;
    std::vector<std::uint8_t> out;
    const char* message = nullptr;
    if (std::uint32_t rc = crypto::rsa_pkcs1_wrap(key_, value.span(), random, out, &message))
        return report(rc, message);
    return alg::set_output(wrapped, out.data(), out.size());
}

// The operation with the public exponent, which undoes the private key's encrypt. It needs no
// random source.
std::uint32_t CRsaPublicKeyInternal::decrypt(const Buffer& block, Buffer& result) {
    if (std::uint32_t rc = check_input(block)) return rc;
    std::vector<std::uint8_t> out;
    const char* message = nullptr;
    if (std::uint32_t rc = crypto::rsa_public_op(key_, block.span(), out, &message)) return report(rc, message);
    return alg::set_output(result, out.data(), out.size());
}

std::uint32_t CRsaPublicKeyInternal::get_info(const char* name, Buffer& value) {
    const crypto::BigNum* number = nullptr;
    // Names are compared exactly, case included; a null name takes the same path as an unknown
    // one.
    if (name && std::strcmp(name, "modulus") == 0) number = key_.modulus.get();
    else if (name && std::strcmp(name, "exponent") == 0) number = key_.public_exponent.get();
    else return unknown_info(name);
    std::vector<std::uint8_t> bytes = crypto::bn_to_vector(number);
    return alg::set_output(value, bytes.data(), bytes.size());
}

std::uint32_t CRsaPublicKeyInternal::set_info(const char* name, const Buffer&) { return unknown_info(name); }

// --- private key ----------------------------------------------------------

CRsaPrivateKeyInternal::CRsaPrivateKeyInternal(IAlgAsymmetric* algorithm, crypto::RsaPrivateKey&& key) noexcept
    : algorithm_(algorithm), key_(std::move(key)) {}

std::uint32_t CRsaPrivateKeyInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPrivateKey, IAlgKey>(this, id, out);
}

std::uint32_t CRsaPrivateKeyInternal::get_alg(IAlgAlgorithm** out) {
    if (!out) return no_place();
    return algorithm_->query_interface(IAlgAlgorithm::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CRsaPrivateKeyInternal::clone(IAlgKey** out) {
    if (!out) return no_place();
    *out = nullptr;
    crypto::RsaPrivateKey copy;
    if (crypto::rsa_copy(copy, key_)) return alg::report_no_memory();
    auto* k = new (std::nothrow) CRsaPrivateKeyInternal(algorithm_.get(), std::move(copy));
    if (!k) return alg::report_no_memory();
    *out = k;
    return 0;
}

std::uint32_t CRsaPrivateKeyInternal::get_keysize(std::uint32_t& bits) {
    bits = static_cast<std::uint32_t>(crypto::bn_bit_length(key_.modulus.get()));
    return 0;
}

std::uint32_t CRsaPrivateKeyInternal::get_data(Buffer& encoded) {
    RSAPrivateKey record;
    // Version 0 marks a key of two primes, the only form the eight numbers below can describe.
    record.m_version.set_ulong(0);
    const crypto::BigNum* numbers[] = {key_.modulus.get(),   key_.public_exponent.get(), key_.private_exponent.get(),
                                       key_.prime1.get(),    key_.prime2.get(),          key_.exponent1.get(),
                                       key_.exponent2.get(), key_.coefficient.get()};
    // Runs parallel to numbers: entry i of one is stored in entry i of the other, so both lists
    // have to change together. A swap would still encode without an error but yield a different
    // key.
    Asn1Integer<>* members[] = {&record.m_modulus, &record.m_publicExponent, &record.m_privateExponent,
                                &record.m_prime1,  &record.m_prime2,         &record.m_exponent1,
                                &record.m_exponent2, &record.m_coefficient};
    for (std::size_t i = 0; i < 8; ++i) {
        // A key object may lack one of its numbers, and the record has no way to leave one out, so
        // the export fails as a whole. Numbers already stored are wiped by the record's
        // destructor.
        if (!numbers[i]) return VeskReportError(E_INTERNAL, "%s", "Key without all of its numbers");
        if (std::uint32_t rc = set_integer(*members[i], numbers[i])) return rc;
    }
    return encode_record(record, encoded);
}

std::uint32_t CRsaPrivateKeyInternal::get_public_key(IAlgPublicKey** out) {
    if (!out) return no_place();
    *out = nullptr;
    crypto::RsaPublicKey pub;
    if (crypto::rsa_public_of(pub, key_)) return alg::report_no_memory();
    // The copied modulus and exponent come without the precomputed set-up that the public
    // operations work with, so it is made here, before the key object takes them over.
    if (crypto::rsa_prepare(pub)) return VeskReportError(E_INTERNAL, "%s", "Failed to prepare the public key");
    auto* k = new (std::nothrow) CRsaPublicKeyInternal(algorithm_.get(), std::move(pub));
    if (!k) return alg::report_no_memory();
    *out = k;
    return 0;
}

std::uint32_t CRsaPrivateKeyInternal::sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) {
    return signature_object<IAlgPrivateKey>(algorithm, parameters, this, out);
}

// The recovered value is usually a secret key, so it stays in secure memory until it is copied
// out; wiping the caller's buffer is up to the caller. If the generator cannot be opened, the call
// ends before the private key is used.
std::uint32_t CRsaPrivateKeyInternal::unwrap(const Buffer& wrapped, Buffer& value) {
    if (std::uint32_t rc = check_input(wrapped)) return rc;
    alg::AlgRandomSource random;
    if (std::uint32_t rc = random.open()) return rc;
    SecureBuffer out;
    const char* message = nullptr;
    // One code and one text for every bad block, and no trace of why: the
    // caller must not learn which check failed.
    if (std::uint32_t rc = crypto::rsa_pkcs1_unwrap(key_, wrapped.span(), random, out, &message))
        return report(rc, message);
    return alg::set_output(value, out.data(), out.size());
}

// The operation with the private exponent, the counterpart of the public key's decrypt. It takes a
// random source, so it fails when the registry has no generator to offer.
std::uint32_t CRsaPrivateKeyInternal::encrypt(const Buffer& block, Buffer& result) {
    if (std::uint32_t rc = check_input(block)) return rc;
    alg::AlgRandomSource random;
    if (std::uint32_t rc = random.open()) return rc;
    SecureBuffer out;
    const char* message = nullptr;
    if (std::uint32_t rc = crypto::rsa_private_op(key_, block.span(), random, out, &message))
        return report(rc, message);
    return alg::set_output(result, out.data(), out.size());
}

// Refuses every name, even the modulus that the public key would give; a caller who wants that
// goes through get_public_key. The private numbers leave the object through get_data.
std::uint32_t CRsaPrivateKeyInternal::get_info(const char* name, Buffer&) { return unknown_info(name); }

std::uint32_t CRsaPrivateKeyInternal::set_info(const char* name, const Buffer&) { return unknown_info(name); }

} // namespace vesk
