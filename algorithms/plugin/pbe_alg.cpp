/*
 * Turns a password into a ready cipher key for PKCS#12 data and encrypts or decrypts with it.
 * create settles the salt and iteration count, freshly made or decoded from DER, and create_key
 * runs the derivation over them twice, once for the cipher key and once for the IV. So create has
 * to succeed before create_key, while get_parameters hands the salt and count back in the form
 * create reads. The key object holds references to its algorithm and cipher key, and its clones
 * share both.
 */
#include "algorithms/plugin/pbe_alg.h"

#include <cstring>
#include <new>
#include <string_view>

#include "algorithms/crypto/hash_common.h"
#include "algorithms/crypto/pkcs12_kdf.h"
#include "algorithms/plugin/alg_util.h"
#include "algorithms/plugin/cipher_alg.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

struct PbeVariant {
    const char* name;
    const ObjectIdentifierConst* oid;
    const ObjectIdentifierConst* cipher;
    // 0: the cipher's default key size.
    std::uint32_t key_size;
};

// Indexed by variant_, so the order of the rows matters and known() has to keep the index inside
// the table. The 5 bytes of the first row are the 40 bits in its name; the 0 in the second makes
// create_key ask the cipher for its size.
const PbeVariant kVariants[] = {
    {"sha1With40BitRC2", &oidSha1With40BitRc2, &oidRC2_CBC, 5},
    {"sha1With168Bit3Des", &oidSha1With168Bit3Des, &oidDES_CBC3, 0},
};

// pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER }
// (RFC 7292 appendix C). After decoding both are present; the count is read
// as an unsigned 32-bit number by the caller.
struct Pkcs5PBEParameter : Asn1Sequence<Pkcs5PBEParameter> {
    Asn1OctetString<> m_salt;
    Asn1Integer<> m_iterationCount;
    ASN1_SEQUENCE("Pkcs5PBEParameter", ASN1_COMPONENT(m_salt), ASN1_COMPONENT(m_iterationCount))
};

std::span<const std::uint8_t> span_of(const Buffer& b) noexcept { return {b.data, static_cast<std::size_t>(b.size)}; }

// Derives n bytes into out. The id separates the two uses: the same password, salt and count give
// unrelated bytes for key and iv. Running out of memory keeps its own code; every other failure of
// the derivation becomes E_INVALID_PARAMETER.
[[nodiscard]] std::uint32_t derive(std::string_view password, const Buffer& salt, std::uint32_t iterations,
                                   crypto::Pkcs12KeyId id, std::size_t n, SecureBuffer& out) {
    std::uint32_t rc = crypto::pkcs12_kdf_utf8(crypto::HashKind::sha1, password, span_of(salt), iterations, id, n, out);
    if (rc == crypto::kHashErrNoMemory) return alg::report_no_memory();
    if (rc) return VeskReportError(E_INVALID_PARAMETER, "%s", "Password, salt or count the derivation cannot take");
    return 0;
}

} // namespace

// --- the algorithm ------------------------------------------------------

std::uint32_t CPbeAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPBE, IAlgAlgorithm>(this, id, out);
}

bool CPbeAlgInternal::known() {
    // The bound is the number of rows in kVariants and has to change with it. Methods that index
    // the table call this first and return the error code themselves, since only a bool comes
    // back.
    if (variant_ < 2) return true;
    (void)VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    return false;
}

std::uint32_t CPbeAlgInternal::create(const Buffer& parameters) {
    if (!known()) return E_NOT_IMPLEMENTED;
    if (alg::broken(parameters)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Parameters without bytes");
    // No parameters means a new encryption: a random salt and the default count are made here, and
    // the caller reads them back with get_parameters to store them with the ciphertext. Without
    // them the same key cannot be derived again.
    if (parameters.size == 0) {
        Ref<IAlgRandom> random;
        if (std::uint32_t rc = alg_from_name("random", AlgType::random, random)) return rc;
        if (std::uint32_t rc = random->get_bytes(crypto::kPkcs12DefaultSaltSize, salt_)) return rc;
        iterations_ = crypto::kPkcs12DefaultIterations;
        return 0;
    }
    Pkcs5PBEParameter p;
    Asn1DerStream s(parameters);
    if (std::uint32_t rc = p.decode(s)) return rc;
    if (s.remaining()) return VeskReportError(E_BAD_ALG_PARAM, "%s", "Data after the parameters");
    std::uint32_t count = 0;
    // A count that is no unsigned 32-bit number counts as none (create_key
    // then refuses it).
    if (p.m_iterationCount.get_ulong(&count)) count = 0;
    Buffer salt;
    // The salt goes through a local, and both members are set only after the last step that can
    // fail, so parameters that do not decode leave the earlier salt and count in place.
    if (std::uint32_t rc = p.m_salt.get_buffer(&salt)) return rc;
    salt_ = std::move(salt);
    iterations_ = count;
    return 0;
}

std::uint32_t CPbeAlgInternal::get_id(Buffer& id) {
    if (!known()) return E_NOT_IMPLEMENTED;
    const ObjectIdentifierConst* oid = kVariants[variant_].oid;
    return alg::set_output(id, oid->data, static_cast<std::size_t>(oid->size));
}

std::uint32_t CPbeAlgInternal::get_parameters(Buffer& parameters) {
    if (!known()) return E_NOT_IMPLEMENTED;
    Pkcs5PBEParameter p;
    if (std::uint32_t rc = p.m_salt.set_buffer(salt_)) return rc;
    // FFFFFFFF is no count: the encoding then misses it (1055).
    if (iterations_ != 0xFFFFFFFFu) p.m_iterationCount.set_ulong(iterations_);
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = p.encode(s, &n, 0)) return rc;
    return s.to_buffer(&parameters);
}

std::uint32_t CPbeAlgInternal::get_name(char** name) {
    if (!known()) return E_NOT_IMPLEMENTED;
    return alg::set_output(name, kVariants[variant_].name);
}

// Answers for any variant index, as the kind does not depend on the table.
std::uint32_t CPbeAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::pbe);
    return 0;
}

std::uint32_t CPbeAlgInternal::create_key(const char* password, IAlgPBEKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    if (!known()) return E_NOT_IMPLEMENTED;
    const PbeVariant& v = kVariants[variant_];
    Ref<IAlgCipher> cipher;
    if (std::uint32_t rc = alg_from_oid(*v.cipher, AlgType::symmetric, cipher)) return rc;
    std::uint32_t key_size = v.key_size, iv_size = 0;
    // Only the triple DES row gets here; the RC2 row has to state its 5 bytes because it departs
    // from the cipher's default.
    if (!key_size) {
        if (std::uint32_t rc = cipher->get_key_size(key_size)) return rc;
    }
    if (std::uint32_t rc = cipher->get_iv_size(iv_size)) return rc;
    // Zero stands both for create not having succeeded yet and for a decoded count that was zero
    // or did not fit 32 bits.
    if (iterations_ == 0) return VeskReportError(E_BAD_CALL_ORDER, "%s", "Missing parameters");
    // The count may come from a file and sets the cost of the work below, so it is checked before
    // any hashing: 10,000,000 passes, 10,000,001 is refused. SHA-1 gives 20 bytes a round, so a
    // 24-byte key takes two rounds and the IV one more, about 30 million hashes at the limit.
    if (iterations_ > kMaxIterations)
        return VeskReportError(E_BAD_ALG_PARAM, "Iteration count %u above the limit of %u", iterations_, kMaxIterations);
    // The secure buffers and the plain new below can throw; the exception is turned into a code
    // here so that it does not cross the interface.
    try {
        // A string_view cannot be built from a null pointer, so a null password is replaced first.
        const std::string_view pw = password ? password : "";
        SecureBuffer key, iv;
        if (std::uint32_t rc = derive(pw, salt_, iterations_, crypto::Pkcs12KeyId::key, key_size, key)) return rc;
        if (std::uint32_t rc = derive(pw, salt_, iterations_, crypto::Pkcs12KeyId::iv, iv_size, iv)) return rc;
        Ref<IAlgCipherKey> cipher_key;
        if (std::uint32_t rc = cipher->create_key("pkcs12", alg::BufferView(key.span()).get(), cipher_key.put()))
            return rc;
        // The IV moves into the key object, while the local references to the cipher and cipher
        // key are dropped on return; the key object keeps the cipher key alive through its own.
        auto* k = new CPbeKeyInternal(this, cipher_key.get(), std::move(iv));
        *out = k;
        return 0;
    } catch (const std::bad_alloc&) {
        return alg::report_no_memory();
    }
}

// --- the key -------------------------------------------------------------

CPbeKeyInternal::CPbeKeyInternal(IAlgPBE* alg, IAlgCipherKey* cipher_key, SecureBuffer iv) noexcept
    : alg_(alg), cipher_key_(cipher_key), iv_(std::move(iv)) {}

std::uint32_t CPbeKeyInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPBEKey, IAlgKey>(this, id, out);
}

std::uint32_t CPbeKeyInternal::get_alg(IAlgAlgorithm** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm");
    return alg_->query_interface(IAlgAlgorithm::iid, reinterpret_cast<void**>(out));
}

// The copy shares the algorithm and the cipher key and gets its own IV bytes. Copying the IV can
// throw as well as new, hence both sit inside the try.
std::uint32_t CPbeKeyInternal::clone(IAlgKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    try {
        *out = new CPbeKeyInternal(alg_.get(), cipher_key_.get(), SecureBuffer(iv_));
        return 0;
    } catch (const std::bad_alloc&) {
        return alg::report_no_memory();
    }
}

// The IV goes in with each call, so no chaining state carries over from one message to the next,
// and a key derived elsewhere from the same password, salt and count can decrypt the result.
std::uint32_t CPbeKeyInternal::encrypt(const Buffer& data, Buffer& ciphertext) {
    return cipher_key_->encrypt(alg::BufferView(iv_.span()).get(), data, ciphertext);
}

std::uint32_t CPbeKeyInternal::decrypt(const Buffer& ciphertext, Buffer& data) {
    return cipher_key_->decrypt(alg::BufferView(iv_.span()).get(), ciphertext, data);
}

} // namespace vesk
