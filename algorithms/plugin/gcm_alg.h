#pragma once
// The keys of "aes-128-gcm" and "aes-256-gcm": cipher keys (cipher_alg.h)
// with a second face, IAlgAeadCipherKey, for authenticated encryption with
// 12-byte IVs and 16-byte tags (12 to 16 bytes accepted when decrypting).
//
// - Every encryption names its IV. An empty IV is refused (1002) rather than
//   standing for the nonce of the algorithm's parameters, which would repeat
//   the nonce under the same key; so is the IV of the encryption just before
//   under this key.
// - One-shot decryption checks the tag (in constant time) before it
//   decrypts; on a mismatch the output holds zeros only.
// - A decrypting stream hands out plaintext from each update before the tag
//   is known: the caller keeps it back until decrypt_final succeeds and
//   drops it when the tag is refused (504).
// - Streams take any split of the data; the key's encrypt_update and
//   decrypt_update both carry the data in the direction of the last start.
// - At most 2^36 - 32 bytes of data per IV.
#include <cstdint>

#include "algorithms/plugin/cipher_alg.h"
#include "core/runtime/alg/alg_interfaces.h"

namespace vesk {

class CCipherKeyAeadInternal final : public CCipherKeyInternal, public IAlgAeadCipherKey {
public:
    using CCipherKeyInternal::CCipherKeyInternal;

    // One count and one identity for both faces.
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAeadCipherKey
    std::uint32_t encrypt(const Buffer& nonce, const Buffer& aad, const Buffer& plaintext, Buffer& ciphertext,
                          Buffer& tag) override;
    std::uint32_t encrypt_init(const Buffer& nonce, const Buffer& aad) override;
    std::uint32_t encrypt_final(const Buffer& unused, Buffer& tag) override;
    std::uint32_t decrypt(const Buffer& nonce, const Buffer& aad, const Buffer& ciphertext, const Buffer& tag,
                          Buffer& plaintext) override;
    std::uint32_t decrypt_init(const Buffer& nonce, const Buffer& aad) override;
    std::uint32_t decrypt_final(const Buffer& tag, Buffer& unused) override;

    // The cipher-key face keeps its own operations of the same names.
    using CCipherKeyInternal::decrypt;
    using CCipherKeyInternal::decrypt_final;
    using CCipherKeyInternal::decrypt_init;
    using CCipherKeyInternal::encrypt;
    using CCipherKeyInternal::encrypt_final;
    using CCipherKeyInternal::encrypt_init;

    static constexpr std::size_t kIvSize = 12;

private:
    CCipherKeyAeadInternal(const CCipherKeyAeadInternal&) = default;
    ~CCipherKeyAeadInternal() override = default;
    CCipherKeyInternal* copy() const override;
};

} // namespace vesk
