/*
 * Holds one keyed cipher of a kind chosen at run time and routes one-shot and streamed calls to
 * it. set_key has to succeed first: it puts the primitive into a variant, and the operations pick
 * their path by what that variant holds. RC4 is driven directly here, while the block ciphers go
 * through the block-mode helpers with the mode and padding of this object. One-shot block calls
 * leave stream_ alone, but a one-shot RC4 call replaces the running key stream.
 */
#include "algorithms/crypto/cipher.h"

#include "algorithms/crypto/cipher_codes.h"

namespace vesk::crypto {
namespace {

// Indexed by the numeric value of CipherKind, so the rows must stay in the order of the enum.
// Des3Cbc has value 5 and reads the sixth row: 8-byte blocks and IV, keys of 16 to 24 bytes.
constexpr CipherInfo kInfo[] = {
    /* Rc2Cbc    */ {8, 8, 16, 1, 16, false},
    /* Rc4       */ {1, 0, 0, 1, 256, false},
    /* DesEcb    */ {8, 0, 8, 8, 8, false},
    /* DesCbc    */ {8, 8, 8, 8, 8, false},
    /* Des3Ecb   */ {8, 0, 24, 16, 24, false},
    /* Des3Cbc   */ {8, 8, 24, 16, 24, false},
    /* Aes128Cbc */ {16, 16, 16, 16, 16, false},
    /* Aes256Cbc */ {16, 16, 32, 32, 32, false},
    /* Aes128Gcm */ {16, 12, 16, 16, 16, true},
    /* Aes256Gcm */ {16, 12, 32, 32, 32, true},
};

} // namespace

const CipherInfo& cipher_info(CipherKind kind) noexcept {
    // A kind beyond the table gets a block size of 0, which cipher_key_acceptable takes as its
    // sign to refuse.
    static constexpr CipherInfo kNone = {0, 0, 0, 0, 0, false};
    const auto i = static_cast<std::size_t>(kind);
    return i < sizeof kInfo / sizeof kInfo[0] ? kInfo[i] : kNone;
}

bool cipher_key_acceptable(CipherKind kind, std::span<const std::uint8_t> key) noexcept {
    const CipherInfo& i = cipher_info(kind);
    if (i.block_size == 0 || key.size() < i.min_key_size || key.size() > i.max_key_size || !key.data()) return false;
    switch (kind) {
    case CipherKind::DesEcb:
    case CipherKind::DesCbc: return !des_is_weak_key(key.data());
    case CipherKind::Des3Ecb:
    // The table range alone would let 17 to 23 bytes through, so the two valid lengths are tested
    // by name.
    case CipherKind::Des3Cbc: return (key.size() == 16 || key.size() == 24) && !des_is_weak_key(key.data());
    default: return true;
    }
}

// The old key and stream are dropped before the new key is checked, so after a refusal has_key()
// is false. The key must not be the span from key_bytes() of the same object, because key_ is
// cleared before key is read.
std::uint32_t CipherKey::set_key(CipherKind kind, std::span<const std::uint8_t> key) {
    prim_ = std::monostate{};
    key_.clear();
    stream_ = BlockModeStream{};
    rc4_started_ = false;
    if (!cipher_key_acceptable(kind, key)) return kCipherErrInvalidKey;
    std::uint32_t rc = kCipherErrInvalidKey;
    // The primitive is keyed as a local and moved in only on success; a failure leaves prim_ at
    // monostate.
    auto keyed = [&](auto prim) {
        rc = prim.set_key(key);
        if (rc == kCipherOk) prim_ = std::move(prim);
    };
    switch (kind) {
    case CipherKind::Rc2Cbc: keyed(Rc2{}); break;
    case CipherKind::Rc4: keyed(Rc4{}); break;
    case CipherKind::DesEcb:
    case CipherKind::DesCbc: keyed(Des{}); break;
    case CipherKind::Des3Ecb:
    case CipherKind::Des3Cbc: keyed(TripleDes{}); break;
    case CipherKind::Aes128Cbc:
    case CipherKind::Aes256Cbc: keyed(Aes{}); break;
    case CipherKind::Aes128Gcm:
    case CipherKind::Aes256Gcm: keyed(AesGcm{}); break;
    }
    if (rc != kCipherOk) return rc;
    kind_ = kind;
    // RC4 changes its state as it runs, so each restart keys it again from these bytes.
    key_.assign(key.data(), key.size());
    return kCipherOk;
}

// Null for RC4, AES-GCM and no key at all; callers tell these apart with has_key(). The pointer
// refers into prim_ and does not outlive the next set_key.
const BlockCipher* CipherKey::block() const noexcept {
    if (auto* p = std::get_if<Rc2>(&prim_)) return p;
    if (auto* p = std::get_if<Des>(&prim_)) return p;
    if (auto* p = std::get_if<TripleDes>(&prim_)) return p;
    if (auto* p = std::get_if<Aes>(&prim_)) return p;
    return nullptr;
}

// Answers Cbc for everything but the ECB kinds, even RC4 and GCM, so it means something only when
// block() is not null.
CipherMode CipherKey::mode() const noexcept {
    return kind_ == CipherKind::DesEcb || kind_ == CipherKind::Des3Ecb ? CipherMode::Ecb : CipherMode::Cbc;
}

std::size_t CipherKey::encrypt_size(std::size_t in_len) const noexcept {
    const BlockCipher* b = block();
    if (!b) return in_len;
    return block_encrypt_size(b->block_size(), padding_ ? BlockPadding::Pkcs7 : BlockPadding::None, in_len);
}

std::uint32_t CipherKey::encrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                 std::uint8_t* out, std::size_t out_cap, std::size_t* written) {
    *written = 0;
    if (!has_key()) return kCipherErrCallOrder;
    if (auto* rc4 = std::get_if<Rc4>(&prim_)) {
        if (out_cap < in.size() || (!in.empty() && (!out || !in.data()))) return kCipherErrBadArgument;
        Rc4 fresh;
        // Keying a fresh object starts at the first key stream byte, wherever a running stream
        // stood. After a 10-byte call, update goes on with the eleventh.
        if (fresh.set_key(key_.span()) != kCipherOk) return kCipherErrInvalidKey;
        fresh.process(in.data(), out, in.size());
        *rc4 = fresh;  // a one-shot call leaves the key stream where it ended
        rc4_started_ = true;
        *written = in.size();
        return kCipherOk;
    }
    const BlockCipher* b = block();
    if (!b) return kCipherErrNotSupported;
    return block_encrypt(*b, mode(), padding_ ? BlockPadding::Pkcs7 : BlockPadding::None, iv, in, out, out_cap, written);
}

std::uint32_t CipherKey::decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                 std::uint8_t* out, std::size_t out_cap, std::size_t* written) {
    // RC4 XORs data with its key stream, so the same operation decrypts.
    if (std::holds_alternative<Rc4>(prim_)) return encrypt(iv, in, out, out_cap, written);
    *written = 0;
    if (!has_key()) return kCipherErrCallOrder;
    const BlockCipher* b = block();
    if (!b) return kCipherErrNotSupported;
    return block_decrypt(*b, mode(), padding_ ? BlockPadding::Pkcs7 : BlockPadding::None, iv, in, out, out_cap, written);
}

std::uint32_t CipherKey::start(CipherDirection dir, std::span<const std::uint8_t> iv) {
    if (!has_key()) return kCipherErrCallOrder;
    if (auto* rc4 = std::get_if<Rc4>(&prim_)) {
        rc4_started_ = true;
        return rc4->set_key(key_.span());
    }
    const BlockCipher* b = block();
    if (!b) return kCipherErrNotSupported;
    // update and finish pass no padding on, so set_padding in mid-stream does not reach them
    // through this class; it takes effect at the next start.
    return stream_.start(*b, dir, mode(), padding_ ? BlockPadding::Pkcs7 : BlockPadding::None, iv);
}

std::size_t CipherKey::update_size(std::size_t in_len) const noexcept {
    if (std::holds_alternative<Rc4>(prim_)) return in_len;
    return stream_.update_size(in_len);
}

std::uint32_t CipherKey::update(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t out_cap,
                                std::size_t* written) {
    *written = 0;
    if (auto* rc4 = std::get_if<Rc4>(&prim_)) {
        if (!rc4_started_) return kCipherErrCallOrder;
        if (out_cap < in.size() || (!in.empty() && (!out || !in.data()))) return kCipherErrBadArgument;
        rc4->process(in.data(), out, in.size());
        *written = in.size();
        return kCipherOk;
    }
    const BlockCipher* b = block();
    if (!b) return has_key() ? kCipherErrNotSupported : kCipherErrCallOrder;
    return stream_.update(*b, in, out, out_cap, written);
}

std::uint32_t CipherKey::finish(std::uint8_t* out, std::size_t out_cap, std::size_t* written) {
    *written = 0;
    // RC4 holds nothing back, so there is no output. The started flag stays set, and update may
    // still continue the key stream.
    if (std::holds_alternative<Rc4>(prim_)) return rc4_started_ ? kCipherOk : kCipherErrCallOrder;
    const BlockCipher* b = block();
    if (!b) return has_key() ? kCipherErrNotSupported : kCipherErrCallOrder;
    return stream_.finish(*b, out, out_cap, written);
}

std::uint32_t CipherKey::current_iv(std::span<const std::uint8_t>* iv) const noexcept {
    *iv = {};
    if (!block() || mode() != CipherMode::Cbc) return kCipherErrNotSupported;
    *iv = stream_.current_iv();
    return kCipherOk;
}

std::uint32_t CipherKey::set_current_iv(std::span<const std::uint8_t> iv) noexcept {
    if (!block() || mode() != CipherMode::Cbc) return kCipherErrNotSupported;
    return stream_.set_current_iv(iv);
}

} // namespace vesk::crypto
