/*
 * Offers RC2, RC4, DES, triple DES and AES in CBC and GCM as algorithm objects and the key objects
 * made from them. A variant index selects a table row, create decodes the parameters into the
 * algorithm's IV, and creating, generating and unwrapping a key all end in make_key. A key keeps a
 * pointer to its algorithm and shares the IV with it: select_iv stores a given IV in the algorithm
 * first and copies it to the key from there. Data then goes through one_shot, or through start,
 * update and finish in that order, while GCM keys use only update of these. Cipher codes become
 * reported errors in report_cipher.
 */
#include "algorithms/plugin/cipher_alg.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/plugin/alg_util.h"
#include "algorithms/plugin/gcm_alg.h"
#include "core/asn1/asn1.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {
namespace {

using alg::CipherParams;
using alg::CipherVariant;
using crypto::CipherKind;

// Indices 7 and 8 are not assigned.
const CipherVariant kVariants[] = {
    {"pkcs-rc2-cbc", &oidRC2_CBC, CipherKind::Rc2Cbc, CipherParams::rc2, "RC2", false},
    {"ISO-algorithm-rc4", &oidRC4, CipherKind::Rc4, CipherParams::none, nullptr, false},
    {"ISO-algorithm-desECB", &oidDES_ECB, CipherKind::DesEcb, CipherParams::none, nullptr, true},
    {"ISO-algorithm-desCBC", &oidDES_CBC, CipherKind::DesCbc, CipherParams::iv, "des", true},
    {"ISO-algorithm-desECB3", &oidDES_ECB3, CipherKind::Des3Ecb, CipherParams::none, nullptr, true},
    {"ISO-algorithm-desCBC3", &oidDES_CBC3, CipherKind::Des3Cbc, CipherParams::iv, "3des", true},
    {"RSADSI-des-EDE3-CBC", &oidDES_CBC3_RSA, CipherKind::Des3Cbc, CipherParams::iv, "3des", true},
    {},
    {},
    {"aes-128-cbc", &oidAES128_CBC, CipherKind::Aes128Cbc, CipherParams::iv, "aes", false},
    {"aes-256-cbc", &oidAES256_CBC, CipherKind::Aes256Cbc, CipherParams::iv, "aes", false},
    {"aes-128-gcm", &oidAES128_GCM, CipherKind::Aes128Gcm, CipherParams::gcm, nullptr, false},
    {"aes-256-gcm", &oidAES256_GCM, CipherKind::Aes256Gcm, CipherParams::gcm, nullptr, false},
};

// Gives null both for an index past the table and for an unassigned row, which is known by its
// null name: 9 finds aes-128-cbc, 7 hits an empty row and 13 is past the end.
const CipherVariant* pick(std::uint32_t variant) noexcept {
    if (variant >= sizeof kVariants / sizeof kVariants[0] || !kVariants[variant].name) return nullptr;
    return &kVariants[variant];
}

// RC2CBCParameter ::= SEQUENCE { rc2ParameterVersion INTEGER, iv OCTET STRING }
// (RFC 2268). After decoding, both are present; the version is not checked.
struct RC2CBCParameter : Asn1Sequence<RC2CBCParameter> {
    Asn1Integer<> m_rc2ParameterVersion;
    Asn1OctetString<> m_iv;
    ASN1_SEQUENCE("RC2CBCParameter", ASN1_COMPONENT(m_rc2ParameterVersion), ASN1_COMPONENT(m_iv))
};

// GCMParameters ::= SEQUENCE { aes-nonce OCTET STRING, aes-ICVlen INTEGER
// OPTIONAL } (RFC 5084). After decoding the nonce is present; the ICV length
// is read when there and never used (tags are always 16 bytes here).
struct GCMParameters : Asn1Sequence<GCMParameters> {
    Asn1OctetString<> m_nonce;
    Asn1Integer<> m_icv_len;
    ASN1_SEQUENCE("GCMParameters", ASN1_COMPONENT(m_nonce), ASN1_OPTIONAL(m_icv_len))
};

// The three RC2 versions of RFC 2268 that the suite knows, with their
// effective key bits.
struct Rc2Version {
    std::uint32_t version;
    std::uint32_t bits;
};
constexpr Rc2Version kRc2Versions[] = {{160, 40}, {120, 64}, {58, 128}};

// Decodes exactly one DER value from the whole buffer.
[[nodiscard]] std::uint32_t decode_all(IAsn1Type& value, const Buffer& in) {
    Asn1DerStream s(in);
    if (std::uint32_t rc = value.decode(s)) return rc;
    // A value followed by anything else is refused. An 8-byte IV encodes as 04 08 and its bytes,
    // 10 in all; an 11th byte in the buffer would remain here and fail the call.
    if (s.remaining()) return VeskReportError(E_BAD_ALG_PARAM, "%s", "Data after the parameters");
    return 0;
}

// The stream collects the encoding first, so out is not touched when encoding fails.
[[nodiscard]] std::uint32_t encode_to(IAsn1Type& value, Buffer& out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = value.encode(s, &n, 0)) return rc;
    return s.to_buffer(&out);
}

[[nodiscard]] std::uint32_t copy_to(Buffer& out, std::span<const std::uint8_t> bytes) {
    return alg::set_output(out, bytes.data(), bytes.size());
}

// Borrows the bytes without copying; the span is good only until the buffer is reassigned, resized
// or destroyed.
std::span<const std::uint8_t> span_of(const Buffer& b) noexcept { return {b.data, static_cast<std::size_t>(b.size)}; }

// A buffer that lends its bytes to an interface call; the bytes are wiped
// when it goes (key values on their way to and from a wrapping object).
class SecretOutput {
public:
    SecretOutput() = default;
    SecretOutput(const SecretOutput&) = delete;
    SecretOutput& operator=(const SecretOutput&) = delete;
    ~SecretOutput() {
        // The destructor body runs before b_ itself is destroyed, so the bytes are still there to
        // wipe. This covers the early error returns of the methods that hold a key in such an
        // object.
        secure_wipe(b_.data, static_cast<std::size_t>(b_.size));
    }
    Buffer& get() noexcept { return b_; }

private:
    Buffer b_;
};


} // namespace

namespace alg {

// Translates a code of the crypto layer into an error of the interface and reports it; success
// passes through as 0 without a report. Codes not listed end in the default, so a caller that can
// say more about one of them has to handle it before calling, as update does for GCM.
std::uint32_t report_cipher(std::uint32_t rc) {
    switch (rc) {
    case crypto::kCipherOk: return 0;
    case crypto::kCipherErrNotBlockAligned: return VeskReportError(E_ALG_BAD_PARAM, "%s", "Input data is not of blocksize");
    case crypto::kCipherErrDecrypt: return VeskReportError(E_DATA_ERROR, "%s", "Bad padding in decrypted data");
    case crypto::kCipherErrBadIv: return VeskReportError(E_INVALID_ICV_SIZE, "%s", "");
    case crypto::kCipherErrCallOrder: return VeskReportError(E_BAD_CALL_ORDER, "%s", "No stream started");
    case crypto::kCipherErrNotSupported: return VeskReportError(E_NOT_SUPPORTED, "%s", "");
    case crypto::kCipherErrInvalidKey: return VeskReportError(E_INVALID_KEY, "%s", "");
    default: return VeskReportError(E_INVALID_PARAMETER, "%s", "Bad argument to the cipher");
    }
}

} // namespace alg

// --- the algorithm ------------------------------------------------------

CCipherAlgInternal::CCipherAlgInternal(std::uint32_t variant) noexcept : variant_(pick(variant)) {}

std::uint32_t CCipherAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgCipher, IAlgAlgorithm>(this, id, out);
}

// The constructor cannot fail, so an unassigned index shows up here, at the first method that
// needs the row. The error is reported in this place, which is why callers just return
// E_NOT_IMPLEMENTED without reporting again.
const alg::CipherVariant* CCipherAlgInternal::variant() {
    if (!variant_) (void)VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    return variant_;
}

std::uint32_t CCipherAlgInternal::create(const Buffer& parameters) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    // Absent parameters are fine for every variant. The IV can still come later, with the first
    // call that passes one to a key.
    if (parameters.size == 0) return 0;
    if (alg::broken(parameters)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Parameters without bytes");
    switch (v->params) {
    // Ciphers without parameters ignore whatever was passed; it is not even decoded.
    case CipherParams::none: return 0;
    // The length of the IV is not checked while decoding. An 8-byte IV for AES is stored here and
    // refused with E_INVALID_ICV_SIZE once a key wants to use it, in select_iv.
    case CipherParams::iv: {
        Asn1OctetString<> iv;
        if (std::uint32_t rc = decode_all(iv, parameters)) return rc;
        return copy_to(iv_, iv.contents());
    }
    case CipherParams::gcm: {
        GCMParameters p;
        if (std::uint32_t rc = decode_all(p, parameters)) return rc;
        return copy_to(iv_, p.m_nonce.contents());
    }
    case CipherParams::rc2: {
        RC2CBCParameter p;
        if (std::uint32_t rc = decode_all(p, parameters)) return rc;
        if (std::uint32_t rc = copy_to(iv_, p.m_iv.contents())) return rc;
        std::int64_t version = -1;
        // A version that get_long cannot deliver skips the search and ends in the same error as an
        // unknown number. The comparison is done in 64 signed bits, so a negative version matches
        // no row.
        if (p.m_rc2ParameterVersion.get_long(&version) == 0) {
            for (const Rc2Version& r : kRc2Versions) {
                if (version == r.version) {
                    // For RC2 this field holds effective key bits, while for RC4 it holds a key
                    // length in bytes. Version 120 stores 64 here, and get_parameters maps 64 back
                    // to 120.
                    key_size_word_ = r.bits;
                    return 0;
                }
            }
        }
        return VeskReportError(E_BAD_ALG_PARAM, "Unsupported RC2 parameter version %lld", static_cast<long long>(version));
    }
    }
    return 0;
}

std::uint32_t CCipherAlgInternal::get_id(Buffer& id) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    return alg::set_output(id, v->oid->data, static_cast<std::size_t>(v->oid->size));
}

// Encodes the IV the algorithm holds now, which is not always the one given to create: an IV
// passed to a key's encrypt or encrypt_init has replaced it through select_iv. Calling this after
// such an encryption therefore yields the parameters that fit the ciphertext. Variants without
// parameters and GCM give an empty buffer.
std::uint32_t CCipherAlgInternal::get_parameters(Buffer& parameters) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    parameters.clear();
    switch (v->params) {
    case CipherParams::none:
    case CipherParams::gcm: return 0;
    case CipherParams::iv: {
        Asn1OctetString<> iv;
        if (std::uint32_t rc = iv.set_buffer(iv_)) return rc;
        return encode_to(iv, parameters);
    }
    case CipherParams::rc2: {
        RC2CBCParameter p;
        // Version 58, which stands for 128 effective bits, is the answer when key_size_word_
        // matches no row, as when create got no parameters to take a version from.
        std::uint32_t version = 58;
        for (const Rc2Version& r : kRc2Versions)
            if (key_size_word_ == r.bits) version = r.version;
        p.m_rc2ParameterVersion.set_ulong(version);
        if (std::uint32_t rc = p.m_iv.set_buffer(iv_)) return rc;
        return encode_to(p, parameters);
    }
    }
    return 0;
}

std::uint32_t CCipherAlgInternal::get_name(char** name) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    return alg::set_output(name, v->name);
}

std::uint32_t CCipherAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::symmetric);
    return 0;
}

std::uint32_t CCipherAlgInternal::get_block_size(std::uint32_t& bytes) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    bytes = static_cast<std::uint32_t>(crypto::cipher_info(v->kind).block_size);
    return 0;
}

std::uint32_t CCipherAlgInternal::get_iv_size(std::uint32_t& bytes) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    bytes = static_cast<std::uint32_t>(crypto::cipher_info(v->kind).iv_size);
    return 0;
}

std::uint32_t CCipherAlgInternal::get_key_size(std::uint32_t& bytes) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    // RC4 has no fixed key length, so the size follows the last key that make_key built. After a
    // 5-byte key was created, generate_key also draws 5 bytes; before any key, the default
    // applies.
    if (v->kind == CipherKind::Rc4) bytes = key_size_word_ ? key_size_word_ : kDefaultRc4KeySize;
    else bytes = static_cast<std::uint32_t>(crypto::cipher_info(v->kind).default_key_size);
    return 0;
}

// Common last step of create_key, generate_key and unwrap_key, which have already checked that out
// is not null. Key length and value are judged here, so the callers pass on what they have.
std::uint32_t CCipherAlgInternal::make_key(const char* name, std::span<const std::uint8_t> key, IAlgCipherKey** out) {
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    if (v->kind == CipherKind::Rc4 && key.size() > 256)
        return VeskReportError(E_INVALID_KEY, "Invalid RC4 keysize %zu, max is %d", key.size(), 256);
    if (!crypto::cipher_key_acceptable(v->kind, key)) return VeskReportError(E_INVALID_KEY, "%s", "");
    try {
        // Holds the unfinished key, so that a failing set_key or an exception does not leak it;
        // detach then hands the reference to the caller.
        Ref<CCipherKeyInternal> k;
        if (v->params == CipherParams::gcm) k.attach(new CCipherKeyAeadInternal(this, v));
        else k.attach(new CCipherKeyInternal(this, v));
        if (std::uint32_t rc = k->set_key(name, key)) return rc;
        // Recorded only after set_key succeeded, so a refused key does not change the size that
        // get_key_size reports.
        if (v->kind == CipherKind::Rc4) key_size_word_ = static_cast<std::uint32_t>(key.size());
        *out = k.detach();
        return 0;
    } catch (const std::bad_alloc&) {
        return alg::report_no_memory();
    }
}

std::uint32_t CCipherAlgInternal::create_key(const char* name, const Buffer& key_value, IAlgCipherKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    if (alg::broken(key_value)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Key without bytes");
    return make_key(name, span_of(key_value), out);
}

std::uint32_t CCipherAlgInternal::generate_key(const char* name, IAlgRandom* random, IAlgKeyWrapper* wrapper,
                                               Buffer& wrapped, IAlgCipherKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    if (!random) return VeskReportError(E_INVALID_PARAMETER, "%s", "No random source");
    const CipherVariant* v = variant();
    if (!v) return E_NOT_IMPLEMENTED;
    std::uint32_t n = 0;
    if (std::uint32_t rc = get_key_size(n)) return rc;
    SecretOutput key;
    // Draws until the cipher accepts the key. The counter is tested before drawing, so at most
    // kMaxKeyDraws keys are tried and a source that keeps repeating a refused value cannot hang
    // the call.
    for (int draw = 0;; ++draw) {
        if (draw == kMaxKeyDraws)
            return VeskReportError(E_INTERNAL, "%s", "The random source gives no acceptable key");
        if (std::uint32_t rc = random->get_bytes(n, key.get())) return rc;
        // Checked apart from cipher_key_acceptable because RC4 takes keys of many lengths, so a
        // short one might otherwise pass unnoticed.
        if (key.get().size != n) return VeskReportError(E_INTERNAL, "%s", "The random source gave a short key");
        if (crypto::cipher_key_acceptable(v->kind, span_of(key.get()))) break;
        // The next get_bytes may replace the buffer, and SecretOutput wipes only what it holds at
        // the end, so a refused key has to be wiped now.
        secure_wipe(key.get().data, static_cast<std::size_t>(key.get().size));
    }
    // Wrapping comes first, so a failing wrapper leaves no key object behind. Without a wrapper
    // the key is still made and wrapped stays as it was.
    if (wrapper) {
        if (std::uint32_t rc = wrapper->wrap(name, key.get(), wrapped)) return rc;
    }
    return make_key(name, span_of(key.get()), out);
}

std::uint32_t CCipherAlgInternal::unwrap_key(IAlgKeyWrapper* wrapper, const Buffer& wrapped, IAlgCipherKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    if (!wrapper) return VeskReportError(E_INVALID_PARAMETER, "%s", "No wrapping object");
    LibString name;
    SecretOutput key;
    if (std::uint32_t rc = wrapper->unwrap(wrapped, name.put(), key.get())) return rc;
    // The buffer was filled by a foreign object, so it gets the same check as a caller's key
    // before a span is built over it.
    if (alg::broken(key.get())) return VeskReportError(E_INVALID_PARAMETER, "%s", "Key without bytes");
    return make_key(name.get(), span_of(key.get()), out);
}

// --- the key -------------------------------------------------------------

CCipherKeyInternal::CCipherKeyInternal(CCipherAlgInternal* alg, const alg::CipherVariant* variant) noexcept
    : alg_(alg), variant_(variant) {}

// The base classes are constructed afresh, which gives the copy its own reference count instead of
// the source's. The stream flags are copied together with key_, so that they go on describing it.
// Both keys point to the same algorithm, so an IV given to either one is stored where the other
// will find it.
CCipherKeyInternal::CCipherKeyInternal(const CCipherKeyInternal& o)
    : IAlgCipherKey(), sComBase(), alg_(o.alg_), variant_(o.variant_), key_(o.key_), name_(o.name_),
      mode_(o.mode_), stream_live_(o.stream_live_), stream_started_(o.stream_started_),
      stream_encrypting_(o.stream_encrypting_) {
    // Buffer reports a failed allocation by its return value; a constructor has none, so it
    // throws, and clone turns the exception back into an error code.
    if (iv_.assign(o.iv_.data, o.iv_.size)) throw std::bad_alloc();
}

CCipherKeyInternal* CCipherKeyInternal::copy() const { return new CCipherKeyInternal(*this); }

std::uint32_t CCipherKeyInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgCipherKey, IAlgKey>(this, id, out);
}

std::uint32_t CCipherKeyInternal::set_key(const char* name, std::span<const std::uint8_t> key) {
    name_ = name ? name : "";
    if (std::uint32_t rc = key_.set_key(variant_->kind, key)) return alg::report_cipher(rc);
    // A CBC key starts with the algorithm's IV, which may be empty or of a wrong length at this
    // point; get_param can return it before any data is processed.
    if (cbc() && iv_.assign(alg_->iv_.data, alg_->iv_.size)) return alg::report_no_memory();
    return 0;
}

// True for the chained block ciphers only: ECB and RC4 have no IV, and GCM is excluded by aead().
bool CCipherKeyInternal::cbc() const noexcept {
    return !aead() && crypto::cipher_info(variant_->kind).iv_size != 0;
}

// The variants marked pad_only_mode_1, the DES and triple DES rows, pad in mode 1 alone; the
// others pad in every mode but 0. Mode 2 thus means no padding for DES-CBC but padding for
// AES-CBC.
void CCipherKeyInternal::apply_padding() noexcept {
    key_.set_padding(variant_->pad_only_mode_1 ? mode_ == 1 : mode_ != 0);
}

std::uint32_t CCipherKeyInternal::get_alg(IAlgAlgorithm** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm");
    return alg_->query_interface(IAlgAlgorithm::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CCipherKeyInternal::clone(IAlgKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    try {
        *out = copy();
        return 0;
    } catch (const std::bad_alloc&) {
        return alg::report_no_memory();
    }
}

std::uint32_t CCipherKeyInternal::get_name(char** name) { return alg::set_output(name, name_.c_str()); }

std::uint32_t CCipherKeyInternal::get_mode(std::uint32_t& mode) {
    mode = mode_;
    return 0;
}

// Any number is accepted and merely stored. It reaches the cipher through apply_padding, so a
// change in the middle of a stream has no effect before the next start or one-shot call.
std::uint32_t CCipherKeyInternal::set_mode(std::uint32_t mode) {
    mode_ = mode;
    return 0;
}

std::uint32_t CCipherKeyInternal::get_data(Buffer& key_value) { return copy_to(key_value, key_.key_bytes()); }

// An empty iv means the algorithm's IV, not the running one of this key. After encrypt with IV A,
// a second encrypt without an IV begins at A again, because the chaining value that one_shot
// leaves in iv_ is overwritten here. Ciphers other than CBC return at once and do not look at iv.
std::uint32_t CCipherKeyInternal::select_iv(const Buffer& iv) {
    if (!cbc()) return 0;
    if (alg::broken(iv)) return VeskReportError(E_INVALID_PARAMETER, "%s", "IV without bytes");
    if (iv.size && alg_->iv_.assign(iv.data, iv.size)) return alg::report_no_memory();
    if (iv_.assign(alg_->iv_.data, alg_->iv_.size)) return alg::report_no_memory();
    // The length is checked on the final copy, so this covers a passed IV, one from the parameters
    // and one that was never set, whose size is 0. The memcpy calls in one_shot rely on it.
    if (iv_.size != crypto::cipher_info(variant_->kind).iv_size) return VeskReportError(E_INVALID_ICV_SIZE, "%s", "");
    return 0;
}

std::uint32_t CCipherKeyInternal::one_shot(bool encrypting, const Buffer& iv, const Buffer& data, Buffer& out) {
    if (aead()) return VeskReportError(E_NOT_SUPPORTED, "%s", "Wrong interface for AEAD");
    if (alg::broken(data)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Data without bytes");
    if (std::uint32_t rc = select_iv(iv)) return rc;
    apply_padding();
    const std::span<const std::uint8_t> in = span_of(data);
    // A buffer of our own, so that out may be the input.
    Buffer result;
    // Encryption may need room for padding: 20 bytes in padded AES-CBC become 32. Decryption gives
    // at most as many bytes as it gets.
    if (result.resize(encrypting ? key_.encrypt_size(in.size()) : in.size())) return alg::report_no_memory();
    std::size_t written = 0;
    std::uint32_t rc = encrypting
                           ? key_.encrypt(span_of(iv_), in, result.data, static_cast<std::size_t>(result.size), &written)
                           : key_.decrypt(span_of(iv_), in, result.data, static_cast<std::size_t>(result.size), &written);
    if (rc != crypto::kCipherOk) {
        // A failed decryption may already have written plaintext, so it is wiped; out has not been
        // touched.
        secure_wipe(result.data, static_cast<std::size_t>(result.size));
        return alg::report_cipher(rc);
    }
    // From here on get_param must read iv_ rather than the cipher's running value. Only this flag
    // falls; stream_started_ stays, so the direction checks still refer to the last stream that
    // was started.
    stream_live_ = false;
    const std::size_t block = crypto::cipher_info(variant_->kind).block_size;
    if (cbc()) {
        // The running IV: the last ciphertext block.
        if (encrypting && written >= block) std::memcpy(iv_.data, result.data + written - block, block);
        // Decrypting 48 bytes of AES-CBC keeps input bytes 32 to 47. This has to come before
        // result is moved to out, because out may be the same buffer as data and its ciphertext
        // would be gone. Input shorter than a block leaves the IV alone.
        if (!encrypting && data.size >= block) std::memcpy(iv_.data, data.data + data.size - block, block);
    }
    if (result.resize(written)) return alg::report_no_memory();
    out = std::move(result);
    return 0;
}

std::uint32_t CCipherKeyInternal::start(bool encrypting, const Buffer& iv) {
    if (aead()) return VeskReportError(E_NOT_SUPPORTED, "%s", "Wrong interface for AEAD");
    if (std::uint32_t rc = select_iv(iv)) return rc;
    apply_padding();
    if (std::uint32_t rc = key_.start(encrypting ? crypto::CipherDirection::Encrypt : crypto::CipherDirection::Decrypt,
                                      span_of(iv_)))
        return alg::report_cipher(rc);
    // Set only after the cipher accepted the start, so a failed start leaves the flags and the
    // direction of an earlier stream in place.
    stream_live_ = stream_started_ = true;
    stream_encrypting_ = encrypting;
    return 0;
}

// Serves both directions, since the cipher remembers the one it was started in; encrypt_update and
// decrypt_update check it beforehand.
std::uint32_t CCipherKeyInternal::update(const Buffer& data, Buffer& out) {
    if (alg::broken(data)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Data without bytes");
    const std::span<const std::uint8_t> in = span_of(data);
    Buffer result;
    if (crypto::AesGcm* gcm = key_.aead()) {
        // GCM encrypts in counter mode, so output and input have the same length and nothing is
        // held back for a later call.
        if (result.resize(in.size())) return alg::report_no_memory();
        std::uint32_t rc = gcm->update(in, result.data);
        if (rc == crypto::kCipherErrCallOrder) return VeskReportError(E_BAD_CALL_ORDER, "%s", "No stream started");
        // GCM's block counter has 32 bits, which bounds the data under one IV. The code gets its
        // own text here, as report_cipher would only call it a bad argument.
        if (rc == crypto::kCipherErrBadArgument)
            return VeskReportError(E_INVALID_PARAMETER, "%s", "More data than GCM takes under one IV");
        if (rc) return alg::report_cipher(rc);
        out = std::move(result);
        return 0;
    }
    // Block ciphers put out whole blocks and keep the rest. Encrypting 10 and then 10 more bytes
    // with AES-CBC gives 0 bytes first, then 16, with 4 waiting for the next update or finish.
    if (result.resize(key_.update_size(in.size()))) return alg::report_no_memory();
    std::size_t written = 0;
    if (std::uint32_t rc = key_.update(in, result.data, static_cast<std::size_t>(result.size), &written)) {
        secure_wipe(result.data, static_cast<std::size_t>(result.size));
        return alg::report_cipher(rc);
    }
    if (result.resize(written)) return alg::report_no_memory();
    out = std::move(result);
    return 0;
}

std::uint32_t CCipherKeyInternal::finish(bool encrypting, Buffer& out) {
    if (aead()) return VeskReportError(E_NOT_SUPPORTED, "%s", "Wrong interface for AEAD");
    // RC4 is left out because its two directions are the same operation. When no stream was ever
    // started the test is skipped and key_.finish decides.
    if (variant_->kind != CipherKind::Rc4 && stream_started_ && stream_encrypting_ != encrypting)
        return VeskReportError(E_BAD_CALL_ORDER, "%s", "The stream runs the other way");
    Buffer result;
    // One block is enough: encryption ends with at most one padded block, and decryption with what
    // is left of the last one.
    if (result.resize(crypto::cipher_info(variant_->kind).block_size)) return alg::report_no_memory();
    std::size_t written = 0;
    if (std::uint32_t rc = key_.finish(result.data, static_cast<std::size_t>(result.size), &written)) {
        secure_wipe(result.data, static_cast<std::size_t>(result.size));
        return alg::report_cipher(rc);
    }
    if (result.resize(written)) return alg::report_no_memory();
    // stream_live_ is not cleared by finishing, so get_param goes on asking the cipher for its IV
    // until a one-shot call succeeds.
    out = std::move(result);
    return 0;
}

std::uint32_t CCipherKeyInternal::encrypt(const Buffer& iv, const Buffer& data, Buffer& out) {
    return one_shot(true, iv, data, out);
}

std::uint32_t CCipherKeyInternal::decrypt(const Buffer& iv, const Buffer& data, Buffer& out) {
    return one_shot(false, iv, data, out);
}

std::uint32_t CCipherKeyInternal::encrypt_init(const Buffer& iv) { return start(true, iv); }

std::uint32_t CCipherKeyInternal::decrypt_init(const Buffer& iv) { return start(false, iv); }

std::uint32_t CCipherKeyInternal::encrypt_update(const Buffer& data, Buffer& out) {
    // GCM streams run in the direction of their start, whichever update
    // carries the data; RC4 has no direction.
    if (!aead() && variant_->kind != CipherKind::Rc4 && stream_started_ && !stream_encrypting_)
        return VeskReportError(E_BAD_CALL_ORDER, "%s", "The stream runs the other way");
    return update(data, out);
}

// Refuses data only if the last started stream encrypts; without any started stream the call goes
// on to update, where the cipher itself judges the order.
std::uint32_t CCipherKeyInternal::decrypt_update(const Buffer& data, Buffer& out) {
    if (!aead() && variant_->kind != CipherKind::Rc4 && stream_started_ && stream_encrypting_)
        return VeskReportError(E_BAD_CALL_ORDER, "%s", "The stream runs the other way");
    return update(data, out);
}

std::uint32_t CCipherKeyInternal::encrypt_final(Buffer& out) { return finish(true, out); }

std::uint32_t CCipherKeyInternal::decrypt_final(Buffer& out) { return finish(false, out); }

namespace {

// The name is compared without regard to case, and a null name simply does not match.
bool is_current_iv(const char* name) noexcept { return name && strcasecmp(name, "current_iv") == 0; }

} // namespace

std::uint32_t CCipherKeyInternal::get_param(const char* name, Buffer& value) {
    if (!variant_->iv_param || !is_current_iv(name)) return VeskReportError(E_NOT_SUPPORTED, "%s", "");
    // During a stream the chaining value lives in the cipher, and iv_ still holds the IV of the
    // start. If the cipher has none to give, iv_ is the answer; after a one-shot call that is the
    // last ciphertext block.
    if (stream_live_) {
        std::span<const std::uint8_t> running;
        if (key_.current_iv(&running) == crypto::kCipherOk && !running.empty()) return copy_to(value, running);
    }
    return copy_to(value, span_of(iv_));
}

std::uint32_t CCipherKeyInternal::set_param(const char* name, const Buffer& value) {
    if (!variant_->iv_param || !is_current_iv(name)) return VeskReportError(E_NOT_SUPPORTED, "%s", "");
    if (alg::broken(value)) return VeskReportError(E_INVALID_PARAMETER, "%s", "IV without bytes");
    // Rows without iv_param were turned away above, which leaves the CBC ciphers, where IV and
    // block have the same size. The text of iv_param also serves as the message: 8 bytes for
    // aes-128-cbc report "aes".
    if (value.size != crypto::cipher_info(variant_->kind).block_size)
        return VeskReportError(E_INVALID_ICV_SIZE, "%s", variant_->iv_param);
    if (iv_.assign(value.data, value.size)) return alg::report_no_memory();
    // Passes the value into a running stream, so that later updates chain from it. The algorithm's
    // IV is not changed, so the next init or one-shot call replaces this value in select_iv.
    if (stream_live_) (void)key_.set_current_iv(span_of(value));
    return 0;
}

} // namespace vesk
