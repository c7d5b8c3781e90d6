/*
 * Encrypts and authenticates data with AES in counter mode and GHASH, as a stream or in one call.
 * begin derives the counter block J0 from the IV, keeps its encryption for the tag, sets the
 * counter to the block after it and absorbs the AAD. Data then passes through the key stream while
 * its ciphertext goes into GHASH, and full_tag closes the hash with the lengths. One-shot
 * encryption is built from the streaming steps; one-shot decryption shares begin and full_tag but
 * hashes all its input first. Both forms use the same stream state, so a one-shot call displaces
 * an open stream.
 */
#include "algorithms/crypto/gcm.h"

#include <algorithm>
#include <cstring>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

// Gathers the differences of all n bytes instead of stopping at the first, so the time doesn't
// tell where a mismatch lies.
bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    unsigned diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= unsigned(a[i] ^ b[i]);
    // Makes the compiler treat diff as changed here, so it can't reason from the final test back
    // into the loop and add an early exit.
    asm volatile("" : "+r"(diff));
    return diff == 0;
}

} // namespace

AesGcm::~AesGcm() { clear(); }

// Forgetting the last J0 is right only because the key goes too: under another key the same IV
// gives a different key stream.
void AesGcm::clear() noexcept {
    aes_.clear();
    ghash_.clear();
    wipe_stream();
    secure_wipe(last_enc_j0_, sizeof last_enc_j0_);
    have_last_enc_j0_ = false;
}

// Ends the stream but keeps the AES key, the hash key and last_enc_j0_, so the next start needs no
// set_key and can still detect a repeated J0.
void AesGcm::wipe_stream() noexcept {
    secure_wipe(ej0_, sizeof ej0_);
    secure_wipe(ctr_, sizeof ctr_);
    secure_wipe(ks_, sizeof ks_);
    secure_wipe(partial_, sizeof partial_);
    partial_len_ = 0;
    aad_len_ = data_len_ = 0;
    ghash_.reset();
    state_ = State::Idle;
}

std::uint32_t AesGcm::set_key(std::span<const std::uint8_t> key) {
    clear();
    std::uint32_t rc = aes_.set_key(key);
    if (rc != kCipherOk) return rc;
    std::uint8_t h[16] = {};
    // The hash key is the encryption of the all-zero block, made in place.
    aes_.encrypt_block(h, h);
    ghash_.set_key(h);
    secure_wipe(h, sizeof h);
    return kCipherOk;
}

std::uint32_t AesGcm::begin(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad, bool encrypting) {
    if (!has_key()) return kCipherErrCallOrder;
    if (iv.empty()) return kCipherErrBadIv;
    if ((iv.data() == nullptr) || (!aad.empty() && aad.data() == nullptr)) return kCipherErrBadArgument;
    // Keeps the bit counts within 64 bits: (2^61 - 1) * 8 = 2^64 - 8.
    if (iv.size() > (std::size_t(1) << 61) - 1 || aad.size() > (std::size_t(1) << 61) - 1)
        return kCipherErrBadArgument;
    std::uint8_t j0[16];
    if (iv.size() == 12) {
        std::memcpy(j0, iv.data(), 12);
        j0[12] = j0[13] = j0[14] = 0;
        j0[15] = 1;
    } else {
        ghash_.reset();
        ghash_.update(iv.data(), iv.size());
        std::uint8_t len_block[16] = {};
        // The upper eight bytes stay zero; a 16-byte IV stores 128 here.
        detail::store_be64(len_block + 8, std::uint64_t(iv.size()) * 8);
        ghash_.update_block(len_block);
        ghash_.digest(j0);
    }
    if (encrypting) {
        if (have_last_enc_j0_ && equal_ct(j0, last_enc_j0_, 16)) {
            secure_wipe(j0, sizeof j0);
            wipe_stream();
            return kCipherErrBadArgument;
        }
        std::memcpy(last_enc_j0_, j0, 16);
        have_last_enc_j0_ = true;
    }
    // Has to follow the J0 computation, which may have left the IV in the GHASH accumulator, and
    // precede the lines below, whose fields it would erase.
    wipe_stream();
    aes_.encrypt_block(j0, ej0_);
    std::memcpy(ctr_, j0, 16);
    {
        // Only the last 32 bits count, wrapping without a carry into the other twelve bytes. With
        // a 12-byte IV, J0 ends in 1 and the data starts at 2.
        std::uint32_t c = detail::load_be32(ctr_ + 12) + 1;
        detail::store_be32(ctr_ + 12, c);
    }
    secure_wipe(j0, sizeof j0);
    // GHASH pads the end of this call to a whole block, which is why the AAD must arrive complete.
    ghash_.update(aad.data(), aad.size());
    aad_len_ = aad.size();
    state_ = encrypting ? State::Encrypting : State::Decrypting;
    return kCipherOk;
}

std::uint32_t AesGcm::start_encrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad) {
    return begin(iv, aad, true);
}

std::uint32_t AesGcm::start_decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad) {
    return begin(iv, aad, false);
}

std::uint32_t AesGcm::update(std::span<const std::uint8_t> in_span, std::uint8_t* out) {
    if (state_ == State::Idle) return kCipherErrCallOrder;
    std::size_t len = in_span.size();
    if (len == 0) return kCipherOk;
    const std::uint8_t* in = in_span.data();
    if (!in || !out) return kCipherErrBadArgument;
    // data_len_ never exceeds the limit, so this subtraction can't wrap, whereas adding len first
    // could.
    if (len > kMaxDataBytes - data_len_) return kCipherErrBadArgument;
    data_len_ += len;
    const bool enc = state_ == State::Encrypting;

    // Finish the block in progress with its remaining key stream.
    if (partial_len_) {
        // With 5 bytes held and 20 arriving, n is 11: the block completes, and the other 9 go to
        // the tail code below.
        std::size_t n = std::min(16 - partial_len_, len);
        for (std::size_t i = 0; i < n; ++i) {
            // Taken before out[i] is written, since out may be the input buffer. GHASH needs the
            // ciphertext in both directions.
            std::uint8_t c = enc ? std::uint8_t(in[i] ^ ks_[partial_len_ + i]) : in[i];
            out[i] = std::uint8_t(in[i] ^ ks_[partial_len_ + i]);
            partial_[partial_len_ + i] = c;
        }
        partial_len_ += n;
        in += n;
        out += n;
        len -= n;
        if (partial_len_ == 16) {
            ghash_.update_block(partial_);
            partial_len_ = 0;
        }
    }
    std::size_t whole = len / 16;
    if (whole) {
        if (!enc) ghash_.update(in, 16 * whole);  // before an in-place decryption overwrites it
        aes_.ctr32_xor(in, out, whole, ctr_);
        if (enc) ghash_.update(out, 16 * whole);
        in += 16 * whole;
        out += 16 * whole;
        len -= 16 * whole;
    }
    if (len) {
        std::uint8_t zero[16] = {};
        // Encrypting zeros yields the bare key stream, kept in ks_ so that a later update can go
        // on from the middle of this block.
        aes_.ctr32_xor(zero, ks_, 1, ctr_);
        for (std::size_t i = 0; i < len; ++i) {
            std::uint8_t c = enc ? std::uint8_t(in[i] ^ ks_[i]) : in[i];
            out[i] = std::uint8_t(in[i] ^ ks_[i]);
            partial_[i] = c;
        }
        partial_len_ = len;
    }
    return kCipherOk;
}

// Changes the accumulator, so it can run only once per stream; its callers wipe the stream
// afterwards.
void AesGcm::full_tag(std::uint8_t out[16]) noexcept {
    if (partial_len_) ghash_.update(partial_, partial_len_);
    partial_len_ = 0;
    std::uint8_t len_block[16];
    detail::store_be64(len_block, aad_len_ * 8);
    detail::store_be64(len_block + 8, data_len_ * 8);
    ghash_.update_block(len_block);
    ghash_.digest(out);
    for (int i = 0; i < 16; ++i) out[i] ^= ej0_[i];
}

std::uint32_t AesGcm::finish_encrypt(std::span<std::uint8_t> tag) {
    if (state_ != State::Encrypting) return kCipherErrCallOrder;
    // Checked before full_tag, so a refused tag buffer leaves the stream open for another try.
    if (tag.size() < kMinTagSize || tag.size() > kTagSize || !tag.data()) return kCipherErrBadArgument;
    std::uint8_t t[16];
    full_tag(t);
    std::memcpy(tag.data(), t, tag.size());
    secure_wipe(t, sizeof t);
    wipe_stream();
    return kCipherOk;
}

std::uint32_t AesGcm::finish_decrypt(std::span<const std::uint8_t> tag) {
    if (state_ != State::Decrypting) return kCipherErrCallOrder;
    std::uint8_t t[16];
    full_tag(t);
    // The size tests come first and keep equal_ct within both buffers. A bad size counts as a
    // mismatch, and the stream ends either way.
    bool ok = tag.size() >= kMinTagSize && tag.size() <= kTagSize && tag.data() &&
              equal_ct(t, tag.data(), tag.size());
    secure_wipe(t, sizeof t);
    wipe_stream();
    return ok ? kCipherOk : kCipherErrDecrypt;
}

std::uint32_t AesGcm::encrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> in, std::uint8_t* out, std::span<std::uint8_t> tag) {
    // These checks precede begin, which records J0; a call refused here can be repeated with the
    // same IV.
    if (tag.size() < kMinTagSize || tag.size() > kTagSize || !tag.data()) return kCipherErrBadArgument;
    if (in.size() > kMaxDataBytes) return kCipherErrBadArgument;
    if (!in.empty() && !out) return kCipherErrBadArgument;
    std::uint32_t rc = begin(iv, aad, true);
    if (rc == kCipherOk) rc = update(in, out);
    if (rc == kCipherOk) rc = finish_encrypt(tag);
    if (rc != kCipherOk) wipe_stream();
    return rc;
}

std::uint32_t AesGcm::decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> in, std::span<const std::uint8_t> tag,
                              std::uint8_t* out) {
    if (in.size() > kMaxDataBytes) return kCipherErrBadArgument;
    if (!in.empty() && (!out || !in.data())) return kCipherErrBadArgument;
    std::uint32_t rc = begin(iv, aad, false);
    if (rc != kCipherOk) return rc;
    // Authenticate first, decrypt only what passed.
    ghash_.update(in.data(), in.size());
    // Set by hand because update is bypassed. The hash call above already padded the tail, so
    // partial_len_ stays 0 and full_tag adds only the lengths.
    data_len_ = in.size();
    std::uint8_t t[16];
    full_tag(t);
    bool ok = tag.size() >= kMinTagSize && tag.size() <= kTagSize && tag.data() &&
              equal_ct(t, tag.data(), tag.size());
    secure_wipe(t, sizeof t);
    if (ok) {
        // For 40 bytes, whole is 2 and rest is 8, written from offset 32. Hashing didn't move
        // ctr_, so it still stands at the first data block.
        std::size_t whole = in.size() / 16, rest = in.size() % 16;
        aes_.ctr32_xor(in.data(), out, whole, ctr_);
        if (rest) {
            std::uint8_t zero[16] = {};
            aes_.ctr32_xor(zero, ks_, 1, ctr_);
            for (std::size_t i = 0; i < rest; ++i) out[16 * whole + i] = std::uint8_t(in[16 * whole + i] ^ ks_[i]);
        }
    }
    wipe_stream();
    return ok ? kCipherOk : kCipherErrDecrypt;
}

} // namespace vesk::crypto
