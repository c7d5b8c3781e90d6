#pragma once
// The symmetric ciphers of the suite behind one keyed object, so that the
// cipher algorithm objects can stay a thin layer: the variant table, key
// acceptance, one-shot and streamed operation, padding, the running IV.
//
// - Key acceptance: RC2 1 to 16 bytes (effective bits 8 x length), RC4 1 to
//   256, DES 8 and not weak, triple DES 16 or 24 with K1 not weak, AES and
//   AES-GCM 16 or 32 (128 and 256-bit variants).
// - Block kinds follow cipher_mode.h (whole blocks without padding, constant
//   time padding check, hold-back in decrypting streams). ECB kinds take no
//   IV, CBC kinds exactly one block; nothing falls back to a stored IV.
// - RC4: every start and every one-shot call restarts the key stream.
// - AES-GCM keys answer kCipherErrNotSupported to the block-mode calls; their
//   operations are those of aead() (gcm.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "algorithms/crypto/aes.h"
#include "algorithms/crypto/cipher_mode.h"
#include "algorithms/crypto/des.h"
#include "algorithms/crypto/gcm.h"
#include "algorithms/crypto/rc2.h"
#include "algorithms/crypto/rc4.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

enum class CipherKind : std::uint8_t {
    Rc2Cbc, Rc4, DesEcb, DesCbc, Des3Ecb, Des3Cbc, Aes128Cbc, Aes256Cbc, Aes128Gcm, Aes256Gcm
};

struct CipherInfo {
    std::size_t block_size;        // 1 for RC4
    std::size_t iv_size;           // 0 for RC4 and ECB; 12 for GCM
    std::size_t default_key_size;  // 0 for RC4: the caller picks the length
    std::size_t min_key_size;
    std::size_t max_key_size;
    bool aead;
};

const CipherInfo& cipher_info(CipherKind kind) noexcept;

// The key acceptance rule of the kind (lengths, DES weak keys).
[[nodiscard]] bool cipher_key_acceptable(CipherKind kind, std::span<const std::uint8_t> key) noexcept;

class CipherKey {
public:
    CipherKey() = default;
    CipherKey(const CipherKey&) = default;  // a copy continues a stream independently
    CipherKey& operator=(const CipherKey&) = default;
    ~CipherKey() = default;

    // kCipherErrInvalidKey when cipher_key_acceptable refuses the bytes.
    [[nodiscard]] std::uint32_t set_key(CipherKind kind, std::span<const std::uint8_t> key);
    bool has_key() const noexcept { return !std::holds_alternative<std::monostate>(prim_); }
    CipherKind kind() const noexcept { return kind_; }
    const CipherInfo& info() const noexcept { return cipher_info(kind_); }
    // The raw key bytes.
    std::span<const std::uint8_t> key_bytes() const noexcept { return key_.span(); }

    // PKCS#7 padding for the block kinds (on by default); RC4 ignores it.
    void set_padding(bool on) noexcept { padding_ = on; }
    bool padding() const noexcept { return padding_; }

    // One-shot. Output room: encrypt_size(in.size()) to encrypt, in.size() to decrypt.
    std::size_t encrypt_size(std::size_t in_len) const noexcept;
    [[nodiscard]] std::uint32_t encrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                        std::uint8_t* out, std::size_t out_cap, std::size_t* written);
    [[nodiscard]] std::uint32_t decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                        std::uint8_t* out, std::size_t out_cap, std::size_t* written);

    // Streams; finish needs room for one block.
    [[nodiscard]] std::uint32_t start(CipherDirection dir, std::span<const std::uint8_t> iv);
    std::size_t update_size(std::size_t in_len) const noexcept;
    [[nodiscard]] std::uint32_t update(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t out_cap,
                                       std::size_t* written);
    [[nodiscard]] std::uint32_t finish(std::uint8_t* out, std::size_t out_cap, std::size_t* written);

    // Running chaining value of the CBC kinds (kCipherErrNotSupported for the others).
    [[nodiscard]] std::uint32_t current_iv(std::span<const std::uint8_t>* iv) const noexcept;
    [[nodiscard]] std::uint32_t set_current_iv(std::span<const std::uint8_t> iv) noexcept;

    // The GCM cipher of the AES-GCM kinds, else null.
    AesGcm* aead() noexcept { return std::get_if<AesGcm>(&prim_); }

private:
    const BlockCipher* block() const noexcept;
    CipherMode mode() const noexcept;

    std::variant<std::monostate, Rc2, Rc4, Des, TripleDes, Aes, AesGcm> prim_;
    SecureBuffer key_;
    BlockModeStream stream_;
    CipherKind kind_ = CipherKind::Aes128Cbc;
    bool padding_ = true;
    bool rc4_started_ = false;
};

} // namespace vesk::crypto
