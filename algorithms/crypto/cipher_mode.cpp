/*
 * Runs ECB and CBC over a keyed block cipher, either in one call or as a stream. The one-shot
 * functions and BlockModeStream share check_start for the block size and IV, and run_blocks for
 * choosing the cipher call. CBC continuity rests on a chain buffer that the cipher updates in
 * place, so successive run_blocks calls join up as one message. The stream goes start, update any
 * number of times, then finish, with incomplete or held-back input waiting in pending_ between
 * calls.
 */
#include "algorithms/crypto/cipher_mode.h"

#include <cstring>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/padding.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

// iv is read and written in CBC: the cipher leaves the last ciphertext block in it, ready for the
// next call.
void run_blocks(const BlockCipher& c, CipherDirection dir, CipherMode mode, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks, std::uint8_t* iv) noexcept {
    // Empty input may come with null pointers, so the cipher is not called for it.
    if (!blocks) return;
    if (mode == CipherMode::Ecb) {
        if (dir == CipherDirection::Encrypt) c.encrypt_ecb(in, out, blocks);
        else c.decrypt_ecb(in, out, blocks);
    } else {
        if (dir == CipherDirection::Encrypt) c.encrypt_cbc(in, out, blocks, iv);
        else c.decrypt_cbc(in, out, blocks, iv);
    }
}

// The upper limit protects the fixed kMaxBlock buffers, and a zero block size would later be a
// divisor.
std::uint32_t check_start(const BlockCipher& c, CipherMode mode, std::span<const std::uint8_t> iv) {
    std::size_t b = c.block_size();
    if (b == 0 || b > BlockModeStream::kMaxBlock) return kCipherErrBadArgument;
    if (mode == CipherMode::Cbc && (iv.size() != b || !iv.data())) return kCipherErrBadIv;
    return kCipherOk;
}

} // namespace

// With padding and 8-byte blocks, 13 bytes give (1 + 1) * 8 = 16, and 16 bytes give 24, because a
// full block of padding is added. Without padding the length comes back unrounded; block_encrypt
// has rejected partial blocks before asking.
std::size_t block_encrypt_size(std::size_t block_size, BlockPadding padding, std::size_t in_len) noexcept {
    if (padding == BlockPadding::None) return in_len;
    return (in_len / block_size + 1) * block_size;
}

std::uint32_t block_encrypt(const BlockCipher& cipher, CipherMode mode, BlockPadding padding,
                            std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, std::uint8_t* out,
                            std::size_t out_cap, std::size_t* written) {
    *written = 0;
    std::uint32_t rc = check_start(cipher, mode, iv);
    if (rc != kCipherOk) return rc;
    const std::size_t b = cipher.block_size();
    if (padding == BlockPadding::None && in.size() % b) return kCipherErrNotBlockAligned;
    const std::size_t need = block_encrypt_size(b, padding, in.size());
    // A null out is accepted only when nothing is to be written, and a null in only when it is
    // empty.
    if (out_cap < need || (need && !out) || (!in.empty() && !in.data())) return kCipherErrBadArgument;
    std::uint8_t chain[BlockModeStream::kMaxBlock] = {};
    // The chain works on a copy, so the caller's IV stays unchanged.
    if (mode == CipherMode::Cbc) std::memcpy(chain, iv.data(), b);
    const std::size_t whole = in.size() / b;
    std::uint8_t last[BlockModeStream::kMaxBlock];
    const std::size_t tail = in.size() % b;
    if (padding == BlockPadding::Pkcs7) pkcs7_pad_block(in.data() + whole * b, tail, b, last);  // before in-place writes
    run_blocks(cipher, CipherDirection::Encrypt, mode, in.data(), out, whole, chain);
    // Continues from the chain value the whole blocks left behind, so this call must come second.
    if (padding == BlockPadding::Pkcs7) run_blocks(cipher, CipherDirection::Encrypt, mode, last, out + whole * b, 1, chain);
    secure_wipe(last, sizeof last);
    secure_wipe(chain, sizeof chain);
    *written = need;
    return kCipherOk;
}

std::uint32_t block_decrypt(const BlockCipher& cipher, CipherMode mode, BlockPadding padding,
                            std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, std::uint8_t* out,
                            std::size_t out_cap, std::size_t* written) {
    *written = 0;
    std::uint32_t rc = check_start(cipher, mode, iv);
    if (rc != kCipherOk) return rc;
    const std::size_t b = cipher.block_size();
    // Padded data has at least one block, so empty input is refused here; blocks - 1 below would
    // otherwise wrap around.
    if (in.size() % b || (padding == BlockPadding::Pkcs7 && in.empty())) return kCipherErrNotBlockAligned;
    if (out_cap < in.size() || (!in.empty() && (!out || !in.data()))) return kCipherErrBadArgument;
    std::uint8_t chain[BlockModeStream::kMaxBlock] = {};
    if (mode == CipherMode::Cbc) std::memcpy(chain, iv.data(), b);
    std::size_t blocks = in.size() / b;
    if (padding == BlockPadding::None) {
        run_blocks(cipher, CipherDirection::Decrypt, mode, in.data(), out, blocks, chain);
        *written = in.size();
        secure_wipe(chain, sizeof chain);
        return kCipherOk;
    }
    std::uint8_t last_in[BlockModeStream::kMaxBlock], last[BlockModeStream::kMaxBlock];
    std::memcpy(last_in, in.data() + (blocks - 1) * b, b);
    run_blocks(cipher, CipherDirection::Decrypt, mode, in.data(), out, blocks - 1, chain);
    // The last block is decrypted into a local buffer, so its padding is checked before any of it
    // reaches out.
    run_blocks(cipher, CipherDirection::Decrypt, mode, last_in, last, 1, chain);
    std::size_t pad = 0;
    rc = pkcs7_check(last, b, &pad);
    if (rc == kCipherOk) {
        // Only the data bytes are copied: with b = 8 and pad = 3, five bytes go out and the
        // padding never does.
        std::memcpy(out + (blocks - 1) * b, last, b - pad);
        *written = in.size() - pad;
    } else {
        secure_wipe(out, (blocks - 1) * b);  // nothing of a failed decryption stays behind
    }
    secure_wipe(last, sizeof last);
    secure_wipe(chain, sizeof chain);
    return rc;
}

BlockModeStream::~BlockModeStream() { wipe(); }

// Leaves active_ and started_ alone; start sets both afterwards.
void BlockModeStream::wipe() noexcept {
    secure_wipe(iv_, sizeof iv_);
    secure_wipe(pending_, sizeof pending_);
    pending_len_ = 0;
}

std::uint32_t BlockModeStream::start(const BlockCipher& cipher, CipherDirection dir, CipherMode mode, BlockPadding padding,
                                     std::span<const std::uint8_t> iv) {
    // A failed check returns before wipe, so a stream already running stays as it was.
    std::uint32_t rc = check_start(cipher, mode, iv);
    if (rc != kCipherOk) return rc;
    wipe();
    block_ = cipher.block_size();
    dir_ = dir;
    mode_ = mode;
    padding_ = padding;
    if (mode == CipherMode::Cbc) std::memcpy(iv_, iv.data(), block_);
    active_ = started_ = true;
    return kCipherOk;
}

// Tells how many of total bytes can go through the cipher now. For padded decryption with 8-byte
// blocks, 16 bytes give 15 / 8 * 8 = 8, holding one block back, while 17 give 16. Zero is handled
// apart because total - 1 would wrap.
std::size_t BlockModeStream::processable(std::size_t total) const noexcept {
    if (dir_ == CipherDirection::Decrypt && padding_ == BlockPadding::Pkcs7) return total ? (total - 1) / block_ * block_ : 0;
    return total / block_ * block_;
}

std::size_t BlockModeStream::update_size(std::size_t in_len) const noexcept {
    if (!active_) return 0;
    return processable(pending_len_ + in_len);
}

void BlockModeStream::run(const BlockCipher& cipher, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t blocks) noexcept {
    run_blocks(cipher, dir_, mode_, in, out, blocks, iv_);
}

std::uint32_t BlockModeStream::update(const BlockCipher& cipher, std::span<const std::uint8_t> in_span,
                                      std::uint8_t* out, std::size_t out_cap, std::size_t* written) {
    *written = 0;
    if (!active_) return kCipherErrCallOrder;
    // Only the block size can be compared here; passing the same keyed cipher is up to the caller.
    if (cipher.block_size() != block_) return kCipherErrBadArgument;
    const std::uint8_t* in = in_span.data();
    std::size_t len = in_span.size();
    if (len && !in) return kCipherErrBadArgument;
    std::size_t proc = processable(pending_len_ + len);
    if (out_cap < proc || (proc && !out)) return kCipherErrBadArgument;
    // Example for encryption with 8-byte blocks, 5 bytes pending and 12 new: proc is 16, take is
    // 3, the filled block goes out, one more block runs straight from in, and 1 byte is left
    // pending. In padded decryption pending_ may already be full, and then take is 0.
    if (proc && pending_len_) {
        std::size_t take = block_ - pending_len_;
        std::memcpy(pending_ + pending_len_, in, take);
        run(cipher, pending_, out, 1);
        in += take;
        len -= take;
        out += block_;
        proc -= block_;
        *written += block_;
        pending_len_ = 0;
    }
    if (proc) {
        run(cipher, in, out, proc / block_);
        in += proc;
        len -= proc;
        *written += proc;
    }
    // The rest fits: it is less than a block, or at most one full block in padded decryption.
    if (len) {
        std::memcpy(pending_ + pending_len_, in, len);
        pending_len_ += len;
    }
    return kCipherOk;
}

std::uint32_t BlockModeStream::finish(const BlockCipher& cipher, std::uint8_t* out, std::size_t out_cap,
                                      std::size_t* written) {
    *written = 0;
    if (!active_) return kCipherErrCallOrder;
    if (cipher.block_size() != block_) return kCipherErrBadArgument;
    // Checked before active_ is cleared, so after a too small buffer the call can be repeated with
    // a larger one.
    if (padding_ == BlockPadding::Pkcs7 && (out_cap < block_ || !out)) return kCipherErrBadArgument;
    active_ = false;
    std::uint32_t rc = kCipherOk;
    if (padding_ == BlockPadding::None) {
        if (pending_len_) rc = kCipherErrNotBlockAligned;
    } else if (dir_ == CipherDirection::Encrypt) {
        std::uint8_t last[kMaxBlock];
        pkcs7_pad_block(pending_, pending_len_, block_, last);
        run(cipher, last, out, 1);
        secure_wipe(last, sizeof last);
        *written = block_;
    } else if (pending_len_ != block_) {
        // Padded decryption needs exactly one held-back block; a partial block or a stream without
        // input ends here.
        rc = kCipherErrNotBlockAligned;
    } else {
        std::uint8_t last[kMaxBlock];
        run(cipher, pending_, last, 1);
        std::size_t pad = 0;
        rc = pkcs7_check(last, block_, &pad);
        if (rc == kCipherOk) {
            std::memcpy(out, last, block_ - pad);
            *written = block_ - pad;
        }
        secure_wipe(last, sizeof last);
    }
    // iv_ and started_ are kept, so current_iv still gives the chaining value after the stream has
    // ended.
    secure_wipe(pending_, sizeof pending_);
    pending_len_ = 0;
    return rc;
}

// The span views iv_ itself, so later updates change what it shows.
std::span<const std::uint8_t> BlockModeStream::current_iv() const noexcept {
    if (!started_ || mode_ != CipherMode::Cbc) return {};
    return {iv_, block_};
}

std::uint32_t BlockModeStream::set_current_iv(std::span<const std::uint8_t> iv) noexcept {
    if (!started_ || mode_ != CipherMode::Cbc) return kCipherErrCallOrder;
    if (iv.size() != block_ || !iv.data()) return kCipherErrBadIv;
    // Bytes still in pending_ have not been chained yet, so they will use the new value.
    std::memcpy(iv_, iv.data(), block_);
    return kCipherOk;
}

} // namespace vesk::crypto
