#pragma once
// ECB and CBC over any BlockCipher (AES, DES, triple DES, RC2), with or
// without PKCS#5/PKCS#7 padding, in one call or as a stream.
//
// Rules, the same for every cipher:
// - CBC takes an IV of exactly one block (kCipherErrBadIv otherwise); ECB
//   ignores the IV.
// - Without padding the data must come to whole blocks
//   (kCipherErrNotBlockAligned); nothing is cut off or filled silently.
// - Padded encryption always adds 1 to block-size bytes.
// - Padded decryption checks the whole padding in constant time; any bad
//   padding gives kCipherErrDecrypt and no output for the last block.
// - A decrypting stream with padding holds the last block back until finish,
//   so that finish can strip the padding.
// - current_iv is the running chaining value of CBC: the last ciphertext block
//   that went through the cipher (for a decrypting stream with padding the
//   held-back block has not).
// Outputs are written to caller memory of the capacity given; a call that
// would need more writes nothing and returns kCipherErrBadArgument.
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/crypto/block_cipher.h"

namespace vesk::crypto {

enum class CipherMode : std::uint8_t { Ecb, Cbc };
enum class BlockPadding : std::uint8_t { None, Pkcs7 };
enum class CipherDirection : std::uint8_t { Encrypt, Decrypt };

// Output size of a one-shot encryption of in_len bytes (padding adds 1 to B bytes).
std::size_t block_encrypt_size(std::size_t block_size, BlockPadding padding, std::size_t in_len) noexcept;

// One-shot. out may be in.data() (the same memory, not a partial overlap).
// Encryption needs block_encrypt_size bytes of room, decryption in.size().
[[nodiscard]] std::uint32_t block_encrypt(const BlockCipher& cipher, CipherMode mode, BlockPadding padding,
                                          std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                          std::uint8_t* out, std::size_t out_cap, std::size_t* written);
[[nodiscard]] std::uint32_t block_decrypt(const BlockCipher& cipher, CipherMode mode, BlockPadding padding,
                                          std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                          std::uint8_t* out, std::size_t out_cap, std::size_t* written);

// A stream. It holds no reference to the cipher: each call takes the keyed
// cipher it runs on, which must be the one given to start (a copy of a key
// object copies its stream and passes its own cipher). Pending bytes and the
// chaining value are wiped with the object. out must not overlap in.
class BlockModeStream {
public:
    static constexpr std::size_t kMaxBlock = 16;

    BlockModeStream() = default;
    BlockModeStream(const BlockModeStream&) = default;
    BlockModeStream& operator=(const BlockModeStream&) = default;
    ~BlockModeStream();

    [[nodiscard]] std::uint32_t start(const BlockCipher& cipher, CipherDirection dir, CipherMode mode, BlockPadding padding,
                                      std::span<const std::uint8_t> iv);
    // Exact number of bytes the next update over in_len bytes writes.
    std::size_t update_size(std::size_t in_len) const noexcept;
    [[nodiscard]] std::uint32_t update(const BlockCipher& cipher, std::span<const std::uint8_t> in,
                                       std::uint8_t* out, std::size_t out_cap, std::size_t* written);
    // Writes at most one block; needs out_cap >= block size when padding is on.
    // Ends the stream, also on failure.
    [[nodiscard]] std::uint32_t finish(const BlockCipher& cipher, std::uint8_t* out, std::size_t out_cap,
                                       std::size_t* written);

    bool active() const noexcept { return active_; }
    std::size_t pending() const noexcept { return pending_len_; }
    CipherDirection direction() const noexcept { return dir_; }
    // The chaining value (CBC; empty for ECB or before any start).
    std::span<const std::uint8_t> current_iv() const noexcept;
    // Replaces the chaining value of a started CBC stream: kCipherErrBadIv for
    // a wrong length, kCipherErrCallOrder when no CBC stream was started.
    [[nodiscard]] std::uint32_t set_current_iv(std::span<const std::uint8_t> iv) noexcept;

private:
    void run(const BlockCipher& cipher, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept;
    std::size_t processable(std::size_t total) const noexcept;
    void wipe() noexcept;

    std::uint8_t iv_[kMaxBlock] = {};
    std::uint8_t pending_[kMaxBlock] = {};
    std::size_t pending_len_ = 0;
    std::size_t block_ = 0;
    CipherDirection dir_ = CipherDirection::Encrypt;
    CipherMode mode_ = CipherMode::Ecb;
    BlockPadding padding_ = BlockPadding::None;
    bool active_ = false;
    bool started_ = false;
};

} // namespace vesk::crypto
