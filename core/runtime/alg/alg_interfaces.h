#pragma once
// The algorithm and key objects of the suite. Users (certificates, messages,
// card keys, PKCS#11, the CSP) reach every algorithm only through these
// interfaces; the algorithm plug-in implements them, card keys implement the
// key interfaces too.
//
// Conventions of every operation:
// - 0 for success, else an error code recorded with VeskReportError; outputs
//   are valid only on success.
// - An output vesk::Buffer is assigned (old data freed, new data from the
//   library heap); an output string is a new VeskStringDup copy; an output
//   interface pointer carries one reference for the caller.
// - Input buffers, strings and interfaces are borrowed; an object that keeps
//   an input interface takes its own reference.
// - Algorithm identifiers are the DER contents octets of an OID (no tag, no
//   length); parameters are the complete DER encoding of an
//   AlgorithmIdentifier's parameters field, or empty.
//
// IAlgAlgorithm, IAlgSign, IAlgKey, IAlgPrivateKey and IAlgPublicKey are also
// called across processes through sCom, so their slot order is a wire
// contract: never reorder, insert or remove an operation.
#include <cstdint>
#include <span>

#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

// Lends bytes (a key or IV in a SecureBuffer, say) to an interface call that
// takes a Buffer, without copying them.
class BufferView {
public:
    explicit BufferView(std::span<const std::uint8_t> bytes) noexcept {
        b_.size = bytes.size();
        b_.data = bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { (void)b_.release(); }
    const Buffer& get() const noexcept { return b_; }

private:
    Buffer b_;
};

// The kind half of every registry key. The registry treats it as an opaque
// number; these are the kinds the suite registers and asks for.
enum class AlgType : std::uint32_t {
    symmetric = 0,     // IAlgCipher
    asymmetric = 1,    // IAlgAsymmetric
    hash = 2,          // IAlgHash
    signature = 3,     // IAlgSign
    random = 5,        // IAlgRandom
    mac = 6,           // IAlgMac
    pbe = 8,           // IAlgPBE (password-based encryption)
    key_agreement = 9, // IAlgKeyAgreement
};

class IAlgMacKey;
class IAlgCipherKey;
class IAlgPublicKey;
class IAlgPrivateKey;
class IAlgPBEKey;
class IAlgRandom;
class IAlgSign;

// What every algorithm object answers.
class IAlgAlgorithm : public IBase {
public:
    static constexpr IID iid = make_guid("4A5C681D-A765-48CD-82F0-E018F9F97DC8");

    // Called once by the factory right after construction.
    virtual std::uint32_t create(const Buffer& parameters) = 0;
    virtual std::uint32_t get_id(Buffer& id) = 0;
    virtual std::uint32_t get_parameters(Buffer& parameters) = 0;
    virtual std::uint32_t get_name(char** name) = 0;
    // The AlgType code.
    virtual std::uint32_t get_type(std::uint32_t& kind) = 0;

protected:
    ~IAlgAlgorithm() = default;
};

// init, update..., final; init again for the next digest.
class IAlgHash : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("216B2A51-8422-4558-B2E0-8909914626D9");

    virtual std::uint32_t get_size(std::uint32_t& bytes) = 0;
    virtual std::uint32_t init() = 0;
    virtual std::uint32_t update(const Buffer& data) = 0;
    // The object must be given init before it digests again.
    virtual std::uint32_t final(Buffer& digest) = 0;
    // The running context in the algorithm's exported state layout.
    virtual std::uint32_t get_state(Buffer& state) = 0;
    virtual std::uint32_t set_state(const Buffer& state) = 0;

protected:
    ~IAlgHash() = default;
};

class IAlgMac : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("253E3C31-E587-439C-8486-A848433D2443");

    virtual std::uint32_t get_size(std::uint32_t& bytes) = 0;
    virtual std::uint32_t create_key(const Buffer& key, IAlgMacKey** out) = 0;

protected:
    ~IAlgMac() = default;
};

class IAlgRandom : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("701A00A4-9524-4486-BF4A-CE69130B32DB");

    virtual std::uint32_t seed(const Buffer& data) = 0;
    // Exactly count bytes.
    virtual std::uint32_t get_bytes(std::uint32_t count, Buffer& out) = 0;

protected:
    ~IAlgRandom() = default;
};

// The object a cipher hands a fresh or received content key to for wrapping
// (for instance under a recipient's public key).
class IAlgKeyWrapper : public IBase {
public:
    static constexpr IID iid = make_guid("2964E4B2-C704-4452-B8A5-9CE3C1D838D5");

    virtual std::uint32_t wrap(const char* name, const Buffer& key_value, Buffer& wrapped) = 0;
    virtual std::uint32_t unwrap(const Buffer& wrapped, char** name, Buffer& key_value) = 0;

protected:
    ~IAlgKeyWrapper() = default;
};

class IAlgCipher : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("4C5CD908-B79A-4AFB-B03E-38BF09026CAC");

    virtual std::uint32_t get_block_size(std::uint32_t& bytes) = 0;
    // 0 for modes without an IV.
    virtual std::uint32_t get_iv_size(std::uint32_t& bytes) = 0;
    virtual std::uint32_t get_key_size(std::uint32_t& bytes) = 0;
    // wrapper may be null (wrapped is then left alone).
    virtual std::uint32_t generate_key(const char* name, IAlgRandom* random, IAlgKeyWrapper* wrapper,
                                       Buffer& wrapped, IAlgCipherKey** out) = 0;
    virtual std::uint32_t unwrap_key(IAlgKeyWrapper* wrapper, const Buffer& wrapped, IAlgCipherKey** out) = 0;
    virtual std::uint32_t create_key(const char* name, const Buffer& key_value, IAlgCipherKey** out) = 0;

protected:
    ~IAlgCipher() = default;
};

class IAlgAsymmetric : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("163E1D9F-64A4-46B3-BE9A-BAEBBD6FE85D");

    virtual std::uint32_t get_keysize(std::uint32_t& bits) = 0;
    virtual std::uint32_t set_keysize(std::uint32_t bits) = 0;
    virtual std::uint32_t generate_key_pair(IAlgRandom* random, IAlgPublicKey** public_key,
                                            IAlgPrivateKey** private_key) = 0;
    virtual std::uint32_t load_public_key(const Buffer& encoded, IAlgPublicKey** out) = 0;
    virtual std::uint32_t load_private_key(const Buffer& encoded, IAlgPrivateKey** out) = 0;

protected:
    ~IAlgAsymmetric() = default;
};

// One run per init_sign / init_verify; the object can be used again.
class IAlgSign : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("987F5EB3-F11A-4A9B-9BB7-E5BD46522175");

    virtual std::uint32_t init_sign(IAlgPrivateKey* key) = 0;
    virtual std::uint32_t init_verify(IAlgPublicKey* key) = 0;
    // 1004 before init_sign / init_verify.
    virtual std::uint32_t update(const Buffer& data) = 0;
    // `unused` is not read by the suite's signature algorithms (pass empty).
    virtual std::uint32_t final_sign(const Buffer& unused, Buffer& signature) = 0;
    // 0 when the signature is valid for the data fed; `unused` is not written.
    virtual std::uint32_t final_verify(const Buffer& signature, Buffer& unused) = 0;

protected:
    ~IAlgSign() = default;
};

class IAlgPBE : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("DF967515-9145-4898-94ED-DFD820AC6234");

    virtual std::uint32_t create_key(const char* password, IAlgPBEKey** out) = 0;

protected:
    ~IAlgPBE() = default;
};

class IAlgKeyAgreement : public IAlgAlgorithm {
public:
    static constexpr IID iid = make_guid("9DE5F69F-BF7E-4CD4-B876-5051098B7D5F");

    // The call-order state.
    virtual std::uint32_t get_state(std::uint32_t& state) = 0;
    virtual std::uint32_t get_public_value(Buffer& value) = 0;
    virtual std::uint32_t set_peer_value(const Buffer& value) = 0;
    virtual std::uint32_t get_shared_secret(Buffer& secret) = 0;

protected:
    ~IAlgKeyAgreement() = default;
};

class IAlgKey : public IBase {
public:
    static constexpr IID iid = make_guid("E3016111-D77B-42BA-9FF7-393A043E6134");

    // The algorithm object that made the key.
    virtual std::uint32_t get_alg(IAlgAlgorithm** out) = 0;
    // A new, independent key (count 1) with the same material and algorithm.
    virtual std::uint32_t clone(IAlgKey** out) = 0;

protected:
    ~IAlgKey() = default;
};

// Also implemented by card and soft-token keys, which offer the raw
// private-key operation (encrypt) and leave block formatting to the
// signature objects they hand out.
class IAlgPrivateKey : public IAlgKey {
public:
    static constexpr IID iid = make_guid("0B73DEB1-E192-4349-AD93-0F7C892875B8");

    virtual std::uint32_t get_keysize(std::uint32_t& bits) = 0;
    virtual std::uint32_t get_data(Buffer& encoded) = 0;
    virtual std::uint32_t get_public_key(IAlgPublicKey** out) = 0;
    // A signature object of the identified algorithm, already given init_sign
    // with this key.
    virtual std::uint32_t sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) = 0;
    virtual std::uint32_t unwrap(const Buffer& wrapped, Buffer& value) = 0;
    // The raw private-key operation on a prepared block.
    virtual std::uint32_t encrypt(const Buffer& block, Buffer& result) = 0;
    virtual std::uint32_t get_info(const char* name, Buffer& value) = 0;
    virtual std::uint32_t set_info(const char* name, const Buffer& value) = 0;

protected:
    ~IAlgPrivateKey() = default;
};

class IAlgPublicKey : public IAlgKey {
public:
    static constexpr IID iid = make_guid("9990728E-BB41-4F8B-A043-582A463AE577");

    virtual std::uint32_t get_keysize(std::uint32_t& bits) = 0;
    virtual std::uint32_t get_data(Buffer& encoded) = 0;
    // A signature object already given init_verify with this key.
    virtual std::uint32_t verify(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) = 0;
    virtual std::uint32_t wrap(const Buffer& value, Buffer& wrapped) = 0;
    // The raw public-key operation.
    virtual std::uint32_t decrypt(const Buffer& block, Buffer& result) = 0;
    virtual std::uint32_t get_info(const char* name, Buffer& value) = 0;
    virtual std::uint32_t set_info(const char* name, const Buffer& value) = 0;

protected:
    ~IAlgPublicKey() = default;
};

// init restarts from the keyed state, so one key serves any number of messages.
class IAlgMacKey : public IAlgKey {
public:
    static constexpr IID iid = make_guid("C09D78C9-0BC7-4C9C-8FCF-682E47A3A576");

    virtual std::uint32_t init() = 0;
    virtual std::uint32_t update(const Buffer& data) = 0;
    virtual std::uint32_t final(Buffer& mac) = 0;
    // Not supported by the suite's MAC keys (503).
    virtual std::uint32_t verify(const Buffer& data, const Buffer& mac) = 0;

protected:
    ~IAlgMacKey() = default;
};

class IAlgCipherKey : public IAlgKey {
public:
    static constexpr IID iid = make_guid("8802DC6D-B642-4020-9217-CE6F647446AF");

    virtual std::uint32_t get_name(char** name) = 0;
    // 1 (block padding on) after creation, 0 for off.
    virtual std::uint32_t get_mode(std::uint32_t& mode) = 0;
    virtual std::uint32_t set_mode(std::uint32_t mode) = 0;
    virtual std::uint32_t get_data(Buffer& key_value) = 0;
    // An empty iv means the algorithm's current IV.
    virtual std::uint32_t encrypt(const Buffer& iv, const Buffer& data, Buffer& out) = 0;
    virtual std::uint32_t encrypt_init(const Buffer& iv) = 0;
    virtual std::uint32_t encrypt_update(const Buffer& data, Buffer& out) = 0;
    virtual std::uint32_t encrypt_final(Buffer& out) = 0;
    virtual std::uint32_t decrypt(const Buffer& iv, const Buffer& data, Buffer& out) = 0;
    virtual std::uint32_t decrypt_init(const Buffer& iv) = 0;
    virtual std::uint32_t decrypt_update(const Buffer& data, Buffer& out) = 0;
    virtual std::uint32_t decrypt_final(Buffer& out) = 0;
    // For instance "current_iv".
    virtual std::uint32_t get_param(const char* name, Buffer& value) = 0;
    virtual std::uint32_t set_param(const char* name, const Buffer& value) = 0;

protected:
    ~IAlgCipherKey() = default;
};

// The second interface of an AES-GCM key.
class IAlgAeadCipherKey : public IBase {
public:
    static constexpr IID iid = make_guid("DEB35B68-3812-4B80-8CAF-10304834E379");

    virtual std::uint32_t encrypt(const Buffer& nonce, const Buffer& aad, const Buffer& plaintext,
                                  Buffer& ciphertext, Buffer& tag) = 0;
    virtual std::uint32_t encrypt_init(const Buffer& nonce, const Buffer& aad) = 0;
    virtual std::uint32_t encrypt_final(const Buffer& unused, Buffer& tag) = 0;
    // A tag that does not match gives 504.
    virtual std::uint32_t decrypt(const Buffer& nonce, const Buffer& aad, const Buffer& ciphertext,
                                  const Buffer& tag, Buffer& plaintext) = 0;
    virtual std::uint32_t decrypt_init(const Buffer& nonce, const Buffer& aad) = 0;
    virtual std::uint32_t decrypt_final(const Buffer& tag, Buffer& unused) = 0;

protected:
    ~IAlgAeadCipherKey() = default;
};

class IAlgPBEKey : public IAlgKey {
public:
    static constexpr IID iid = make_guid("35BA9E53-76A2-4186-B4AE-4D7DC605ECF4");

    virtual std::uint32_t encrypt(const Buffer& data, Buffer& ciphertext) = 0;
    virtual std::uint32_t decrypt(const Buffer& ciphertext, Buffer& data) = 0;

protected:
    ~IAlgPBEKey() = default;
};

// One registration of the algorithm registry. The registry keeps a plain
// pointer and takes no reference: a factory lives as long as the process.
class IAlgFactory : public IBase {
public:
    static constexpr IID iid = make_guid("758B4DE2-E58B-447D-8D4D-B3D3C9C298F4");

    // A new algorithm object, already given create(parameters); on failure
    // *out is null.
    virtual std::uint32_t create(const Buffer& parameters, IAlgAlgorithm** out) = 0;
    // The registration: kind, a VeskStringDup copy of the name, the OID
    // contents.
    virtual std::uint32_t get_info(AlgType& kind, char** name, Buffer& oid) = 0;

protected:
    ~IAlgFactory() = default;
};

} // namespace vesk
