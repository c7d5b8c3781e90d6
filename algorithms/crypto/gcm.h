#pragma once
// AES-GCM (NIST SP 800-38D): one-shot and streamed authenticated encryption.
//
// - Every encryption takes its IV from the caller; the object keeps no nonce
//   to fall back on, an empty IV is refused (kCipherErrBadIv), and an
//   encryption whose counter block J0 equals that of the previous encryption
//   under this object is refused (kCipherErrBadArgument), which catches a
//   caller handing the same stored nonce twice.
// - IVs of any length from 1 byte: 12 bytes give J0 = IV || 0^31 || 1,
//   others J0 = GHASH(IV padded || 0^64 || bit length).
// - Tags of 12 to 16 bytes (the leading bytes of the full tag).
// - One-shot decryption checks the tag (constant time) before it decrypts:
//   on a mismatch it writes nothing to the output and returns
//   kCipherErrDecrypt. A streamed decryption hands out plaintext before the
//   tag is known, so its caller must drop the plaintext when finish_decrypt
//   fails.
// - Streams take any split of the data (a partial block is carried over).
// - At most 2^36 - 32 bytes of data per IV (2^32 - 2 blocks); more is refused.
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/crypto/aes.h"
#include "algorithms/crypto/ghash.h"

namespace vesk::crypto {

class AesGcm {
public:
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kMinTagSize = 12;
    static constexpr std::uint64_t kMaxDataBytes = (std::uint64_t(1) << 36) - 32;

    AesGcm() = default;
    AesGcm(const AesGcm&) = default;
    AesGcm& operator=(const AesGcm&) = default;
    ~AesGcm();

    // 16, 24 or 32-byte key; kCipherErrInvalidKey otherwise.
    [[nodiscard]] std::uint32_t set_key(std::span<const std::uint8_t> key);
    void clear() noexcept;
    bool has_key() const noexcept { return aes_.has_key(); }
    // Which paths the key runs on: AES-NI for the blocks, PCLMULQDQ for GHASH.
    bool aes_accelerated() const noexcept { return aes_.accelerated(); }
    bool ghash_accelerated() const noexcept { return ghash_.accelerated(); }

    // out receives in.size() bytes (may be in.data()); tag.size() is 12 to 16.
    [[nodiscard]] std::uint32_t encrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> in, std::uint8_t* out,
                                        std::span<std::uint8_t> tag);
    // out receives in.size() bytes only when the tag matches.
    [[nodiscard]] std::uint32_t decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> in, std::span<const std::uint8_t> tag,
                                        std::uint8_t* out);

    // Streams: start with the IV and all the AAD, update any number of times
    // (out receives in.size() bytes), then the matching finish. A start ends
    // any stream in progress; a finish ends the stream.
    [[nodiscard]] std::uint32_t start_encrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad);
    [[nodiscard]] std::uint32_t start_decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad);
    [[nodiscard]] std::uint32_t update(std::span<const std::uint8_t> in, std::uint8_t* out);
    [[nodiscard]] std::uint32_t finish_encrypt(std::span<std::uint8_t> tag);
    [[nodiscard]] std::uint32_t finish_decrypt(std::span<const std::uint8_t> tag);

private:
    enum class State : std::uint8_t { Idle, Encrypting, Decrypting };
    std::uint32_t begin(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad, bool encrypting);
    void full_tag(std::uint8_t out[16]) noexcept;
    void wipe_stream() noexcept;

    Aes aes_;
    Ghash ghash_;
    std::uint8_t ej0_[16] = {};      // E(K, J0)
    std::uint8_t ctr_[16] = {};      // next counter block
    std::uint8_t ks_[16] = {};       // key stream of the block in progress
    std::uint8_t partial_[16] = {};  // ciphertext of the block in progress
    std::size_t partial_len_ = 0;
    std::uint64_t aad_len_ = 0;
    std::uint64_t data_len_ = 0;
    std::uint8_t last_enc_j0_[16] = {};
    bool have_last_enc_j0_ = false;
    State state_ = State::Idle;
};

} // namespace vesk::crypto
