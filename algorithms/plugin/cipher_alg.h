#pragma once
// The symmetric cipher objects: RC2-CBC, RC4, DES and triple DES in ECB and
// CBC, AES-128/256-CBC and AES-128/256-GCM (variants 0 to 6 and 9 to 12),
// over the primitives' vesk::crypto::CipherKey.
//
// What this layer adds to the primitives: the variant table, DER parameters
// (RC2CBCParameter, bare IV, GCMParameters) in and out through the core's
// ASN.1 runtime, the algorithm's IV that keys start from and that explicit
// IVs replace, the padding mode word, current_iv, and the suite's codes.
//
// Decisions that differ from the looser behaviour older callers may expect:
// - Decryption with padding checks the whole pad in constant time; a bad pad,
//   a truncated or an empty padded ciphertext fails (504 or 1013) and leaves
//   no plaintext behind. Nothing is cut off silently either: without padding
//   every block cipher wants whole blocks (1013).
// - generate_key gives up after a bounded number of refused draws, so a
//   broken random source cannot hang the caller.
// - Keys wipe their key bytes, schedules and pending data when released.
//
// An algorithm object and its keys share the algorithm's IV: use them from
// one thread at a time.
#include <cstdint>
#include <span>
#include <string>

#include "algorithms/crypto/cipher.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

namespace alg {

// How a variant's AlgorithmIdentifier parameters look.
enum class CipherParams : std::uint8_t { none, rc2, iv, gcm };

struct CipherVariant {
    const char* name;
    const ObjectIdentifierConst* oid;
    crypto::CipherKind kind;
    CipherParams params;
    // The text of a current_iv of the wrong length; null: no current_iv.
    const char* iv_param;
    // DES and triple DES pad only for mode 1; RC2 and AES for any mode but 0.
    bool pad_only_mode_1;
};

// The suite's report for a code of the cipher primitives.
[[nodiscard]] std::uint32_t report_cipher(std::uint32_t rc);

using vesk::BufferView;

} // namespace alg

class CCipherKeyInternal;
class CCipherKeyAeadInternal;

class CCipherAlgInternal final : public IAlgCipher, public sComBase {
public:
    explicit CCipherAlgInternal(std::uint32_t variant) noexcept;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgCipher
    std::uint32_t get_block_size(std::uint32_t& bytes) override;
    std::uint32_t get_iv_size(std::uint32_t& bytes) override;
    std::uint32_t get_key_size(std::uint32_t& bytes) override;
    std::uint32_t generate_key(const char* name, IAlgRandom* random, IAlgKeyWrapper* wrapper, Buffer& wrapped,
                               IAlgCipherKey** out) override;
    std::uint32_t unwrap_key(IAlgKeyWrapper* wrapper, const Buffer& wrapped, IAlgCipherKey** out) override;
    std::uint32_t create_key(const char* name, const Buffer& key_value, IAlgCipherKey** out) override;

    // What a generated RC4 key gets before any RC4 key was made.
    static constexpr std::uint32_t kDefaultRc4KeySize = 16;
    // Draws of generate_key before it gives up on the random source.
    static constexpr int kMaxKeyDraws = 64;

private:
    friend class CCipherKeyInternal;
    friend class CCipherKeyAeadInternal;
    ~CCipherAlgInternal() override = default;

    // The variant, or null after reporting 507.
    const alg::CipherVariant* variant();
    [[nodiscard]] std::uint32_t make_key(const char* name, std::span<const std::uint8_t> key, IAlgCipherKey** out);

    const alg::CipherVariant* variant_;
    // RC4: the length of the last key made (0: none yet). RC2: the
    // effective bits named by decoded parameters (0: none), which only
    // travel back out through get_parameters.
    std::uint32_t key_size_word_ = 0;
    // The IV that keys start from: decoded parameters, then every explicit
    // IV a key of this object was given.
    Buffer iv_;
};

// A key of a block or stream cipher variant (AES-GCM keys add their AEAD
// face, gcm_alg.h).
class CCipherKeyInternal : public IAlgCipherKey, public sComBase {
public:
    CCipherKeyInternal(CCipherAlgInternal* alg, const alg::CipherVariant* variant) noexcept;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgKey
    std::uint32_t get_alg(IAlgAlgorithm** out) override;
    std::uint32_t clone(IAlgKey** out) override;

    // IAlgCipherKey
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_mode(std::uint32_t& mode) override;
    std::uint32_t set_mode(std::uint32_t mode) override;
    std::uint32_t get_data(Buffer& key_value) override;
    std::uint32_t encrypt(const Buffer& iv, const Buffer& data, Buffer& out) override;
    std::uint32_t encrypt_init(const Buffer& iv) override;
    std::uint32_t encrypt_update(const Buffer& data, Buffer& out) override;
    std::uint32_t encrypt_final(Buffer& out) override;
    std::uint32_t decrypt(const Buffer& iv, const Buffer& data, Buffer& out) override;
    std::uint32_t decrypt_init(const Buffer& iv) override;
    std::uint32_t decrypt_update(const Buffer& data, Buffer& out) override;
    std::uint32_t decrypt_final(Buffer& out) override;
    std::uint32_t get_param(const char* name, Buffer& value) override;
    std::uint32_t set_param(const char* name, const Buffer& value) override;

    // Keys the object (may throw std::bad_alloc; the caller catches).
    [[nodiscard]] std::uint32_t set_key(const char* name, std::span<const std::uint8_t> key);

protected:
    CCipherKeyInternal(const CCipherKeyInternal& other);
    ~CCipherKeyInternal() override = default;

    bool aead() const noexcept { return variant_->params == alg::CipherParams::gcm; }
    // A new key of the same class with the same state (may throw).
    virtual CCipherKeyInternal* copy() const;

    Ref<CCipherAlgInternal> alg_;
    const alg::CipherVariant* variant_;
    crypto::CipherKey key_;
    // The IV the key last started with; after a one-shot CBC call, the last
    // ciphertext block.
    Buffer iv_;

private:
    bool cbc() const noexcept;
    void apply_padding() noexcept;
    // Picks the IV of a CBC operation: an explicit one replaces the
    // algorithm's, then the key starts from the algorithm's.
    [[nodiscard]] std::uint32_t select_iv(const Buffer& iv);
    [[nodiscard]] std::uint32_t one_shot(bool encrypting, const Buffer& iv, const Buffer& data, Buffer& out);
    [[nodiscard]] std::uint32_t start(bool encrypting, const Buffer& iv);
    [[nodiscard]] std::uint32_t update(const Buffer& data, Buffer& out);
    [[nodiscard]] std::uint32_t finish(bool encrypting, Buffer& out);

    std::string name_;
    std::uint32_t mode_ = 1;
    // A stream was started after the last one-shot call: current_iv is the
    // stream's chaining value.
    bool stream_live_ = false;
    // The direction of the last start: an update or final of the other one
    // is refused.
    bool stream_started_ = false;
    bool stream_encrypting_ = false;
};

} // namespace vesk
