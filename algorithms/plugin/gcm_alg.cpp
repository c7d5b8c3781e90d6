/*
 * Gives a cipher key its authenticated operations by checking the caller's buffers, running the
 * AesGcm primitive that the inherited key_ supplies, and turning its result codes into the suite's
 * errors. The one-shot calls work in local buffers and move them to the caller at the end. The
 * streaming calls only open and close a message; the data between them goes through the updates
 * inherited from the cipher key. The stream's state lives in the primitive, so the order is init,
 * updates, final.
 */
#include "algorithms/plugin/gcm_alg.h"

#include <cstring>
#include <new>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/gcm.h"
#include "algorithms/plugin/alg_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {
namespace {

using crypto::AesGcm;

std::span<const std::uint8_t> span_of(const Buffer& b) noexcept { return {b.data, static_cast<std::size_t>(b.size)}; }

// Takes pointers because an initializer list of Buffer values would copy them. It has to run
// before span_of, which pairs pointer and size without looking at either.
[[nodiscard]] std::uint32_t check_inputs(std::initializer_list<const Buffer*> in) {
    for (const Buffer* b : in)
        if (alg::broken(*b)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Data without bytes");
    return 0;
}

// Exactly 12 bytes pass. A longer IV is refused rather than hashed down, and an empty one fails
// here too.
[[nodiscard]] std::uint32_t check_iv(const Buffer& iv) {
    if (iv.size != CCipherKeyAeadInternal::kIvSize) return VeskReportError(E_INVALID_ICV_SIZE, "%s", "");
    return 0;
}

// A 12-byte IV leaves GCM a 32-bit block counter, of which two values are not available for data:
// (2^32 - 2) blocks of 16 bytes make 2^36 - 32 bytes. Only the one-shot calls know the whole
// length beforehand and can ask here.
[[nodiscard]] std::uint32_t check_length(const Buffer& data) {
    if (data.size > AesGcm::kMaxDataBytes)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "More data than GCM takes under one IV");
    return 0;
}

[[nodiscard]] std::uint32_t bad_tag() { return VeskReportError(E_DATA_ERROR, "%s", "Bad tag in AEAD encryption"); }

// The primitive's answer to starting an encryption, in the suite's words.
[[nodiscard]] std::uint32_t report_start(std::uint32_t rc) {
    // Both encrypting callers have checked the IV's size by now, so a refused argument is reported
    // as a repeated IV.
    if (rc == crypto::kCipherErrBadArgument)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "The IV of the previous encryption under this key");
    return alg::report_cipher(rc);
}

} // namespace

// Answers for the AEAD face itself and leaves the other ids to the base class. The cast matters:
// this face is the second base, so a plain conversion of this to void* would give the address of
// the whole object instead.
std::uint32_t CCipherKeyAeadInternal::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (id == IAlgAeadCipherKey::iid) {
        add_ref();
        *out = static_cast<IAlgAeadCipherKey*>(this);
        return 0;
    }
    return CCipherKeyInternal::query_interface(id, out);
}

// Creates the derived class, so that a copied key still has its AEAD face.
CCipherKeyInternal* CCipherKeyAeadInternal::copy() const { return new CCipherKeyAeadInternal(*this); }

std::uint32_t CCipherKeyAeadInternal::encrypt(const Buffer& nonce, const Buffer& aad, const Buffer& plaintext,
                                              Buffer& ciphertext, Buffer& tag) {
    AesGcm* gcm = key_.aead();
    if (!gcm) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    if (std::uint32_t rc = check_inputs({&nonce, &aad, &plaintext})) return rc;
    // The algorithm's nonce is never used for an encryption: every call of
    // one key would repeat it.
    if (nonce.size == 0) return VeskReportError(E_INVALID_ICV_SIZE, "%s", "Each encryption needs an IV of its own");
    if (std::uint32_t rc = check_iv(nonce)) return rc;
    if (std::uint32_t rc = check_length(plaintext)) return rc;
    // Both the algorithm and the key record the IV before the primitive runs, so a call that is
    // refused later has already changed them. The streaming start records nothing.
    if (alg_->iv_.assign(nonce.data, nonce.size) || iv_.assign(nonce.data, nonce.size)) return alg::report_no_memory();
    Buffer out, t;
    // An empty plaintext is valid: out then has no bytes and t still receives a full tag over the
    // aad.
    if (out.resize(plaintext.size) || t.resize(AesGcm::kTagSize)) return alg::report_no_memory();
    std::uint32_t rc = gcm->encrypt(span_of(nonce), span_of(aad), span_of(plaintext), out.data,
                                    {t.data, static_cast<std::size_t>(t.size)});
    if (rc) return report_start(rc);
    // The caller's buffers change only here, after success. As the spans have been read by then,
    // plaintext and ciphertext may be the same Buffer.
    ciphertext = std::move(out);
    tag = std::move(t);
    return 0;
}

std::uint32_t CCipherKeyAeadInternal::encrypt_init(const Buffer& nonce, const Buffer& aad) {
    AesGcm* gcm = key_.aead();
    if (!gcm) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    if (std::uint32_t rc = check_inputs({&nonce, &aad})) return rc;
    if (std::uint32_t rc = check_iv(nonce)) return rc;
    if (std::uint32_t rc = gcm->start_encrypt(span_of(nonce), span_of(aad))) return report_start(rc);
    return 0;
}

// The first parameter is ignored: GCM has no padding, so no last block of ciphertext is owed. The
// tag given out always has the full kTagSize bytes.
std::uint32_t CCipherKeyAeadInternal::encrypt_final(const Buffer&, Buffer& tag) {
    AesGcm* gcm = key_.aead();
    if (!gcm) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    std::uint8_t t[AesGcm::kTagSize];
    if (std::uint32_t rc = gcm->finish_encrypt(t)) return alg::report_cipher(rc);
    return alg::set_output(tag, t, sizeof t);
}

std::uint32_t CCipherKeyAeadInternal::decrypt(const Buffer& nonce, const Buffer& aad, const Buffer& ciphertext,
                                              const Buffer& tag, Buffer& plaintext) {
    AesGcm* gcm = key_.aead();
    if (!gcm) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    if (std::uint32_t rc = check_inputs({&nonce, &aad, &ciphertext, &tag})) return rc;
    if (std::uint32_t rc = check_iv(nonce)) return rc;
    // Tags of 12 to 16 bytes go on; 11 or 17 bytes get the same answer as a tag that does not
    // match, before any memory is taken.
    if (tag.size < AesGcm::kMinTagSize || tag.size > AesGcm::kTagSize) return bad_tag();
    if (std::uint32_t rc = check_length(ciphertext)) return rc;
    Buffer out;
    if (out.resize(ciphertext.size)) return alg::report_no_memory();
    std::uint32_t rc = gcm->decrypt(span_of(nonce), span_of(aad), span_of(ciphertext), span_of(tag), out.data);
    if (rc == crypto::kCipherErrDecrypt) {
        // Nothing was decrypted; the caller gets zeros of the input's length.
        if (out.size) std::memset(out.data, 0, static_cast<std::size_t>(out.size));
        // The zeros replace the caller's plaintext although the call fails. The other errors leave
        // that buffer as it was.
        plaintext = std::move(out);
        return bad_tag();
    }
    if (rc) return alg::report_cipher(rc);
    plaintext = std::move(out);
    return 0;
}

std::uint32_t CCipherKeyAeadInternal::decrypt_init(const Buffer& nonce, const Buffer& aad) {
    AesGcm* gcm = key_.aead();
    if (!gcm) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    if (std::uint32_t rc = check_inputs({&nonce, &aad})) return rc;
    if (std::uint32_t rc = check_iv(nonce)) return rc;
    // The result skips report_start, whose reading of a refused argument as a repeated IV belongs
    // to encryption only.
    if (std::uint32_t rc = gcm->start_decrypt(span_of(nonce), span_of(aad))) return alg::report_cipher(rc);
    return 0;
}

// The plaintext parameter stays untouched, because the updates have already handed the data out;
// what remains is the verdict on the tag.
std::uint32_t CCipherKeyAeadInternal::decrypt_final(const Buffer& tag, Buffer&) {
    AesGcm* gcm = key_.aead();
    if (!gcm) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    if (std::uint32_t rc = check_inputs({&tag})) return rc;
    std::uint32_t rc = gcm->finish_decrypt(span_of(tag));
    if (rc == crypto::kCipherErrDecrypt) return bad_tag();
    return alg::report_cipher(rc);
}

} // namespace vesk
