// The eToken's keys and the token's private-key operation: key 1 decrypts on
// the token through CardRSADecrypt, key 2 signs through the smart-card
// provider with the hash the block's digest part names.
#include "cardserver/minidriver/etoken_keys.h"

#include <atomic>
#include <cstring>

#include "cardserver/drivers/common/driver_util.h"
#include "cardserver/minidriver/etoken_card.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// Gives the token's private and public keys as two reference-counted types that share one route to
// the card. Calls that need the card read its pointer from the link at that moment and return the
// card-removed error when it is null, so a key can outlive its card. sign builds a signer around
// the private key; encrypt checks the block against the key's length, runs the card's transform
// and checks the answer; unwrap runs the same transform and strips the padding. Both types learn
// their size through KeyBits, which starts from this constant.
constexpr std::uint32_t kKeyBits = 1024;

std::uint32_t card_gone() { return VeskReportError(E_CARD_NO_CARD, "The card has been removed"); }

// The first text goes to the trace, the second to the error report. Both pass through "%s", so a
// percent sign in them is not taken as a format.
std::uint32_t traced_503(const char* trace, const char* text) {
    VESK_TRACE(TRC_ERROR, "%s", trace);
    return VeskReportError(E_NOT_SUPPORTED, "%s", text);
}

// Shared by both key types. The lookup's own error code is replaced with E_NOT_SUPPORTED, so
// callers see one code whatever went wrong.
std::uint32_t rsa_alg(IAlgAlgorithm** out) {
    if (alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, out)) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:eTokenPrivateKey:get_alg: Could not get alg from OID\n");
        return VeskReportError(E_NOT_SUPPORTED, "get_alg failed");
    }
    return 0;
}

// The size of the key in a container of the token: the modulus of its
// public key, read once; the family's size until then.
class KeyBits {
public:
    // After one successful read, later calls return at once without touching the card, even when
    // it is gone. A failed read stores nothing, so the next call tries again.
    std::uint32_t read(eTokenLink* link, std::uint32_t key) {
        if (read_.load()) return 0;
        eTokenCard* card = link->card;
        if (!card) return card_gone();
        Buffer der;
        if (std::uint32_t rc = card->container_public_key(key, der)) return rc;
        const std::uint32_t found = drv::rsa_modulus_bits(std::span<const std::uint8_t>(der.data, std::size_t(der.size)));
        // A result of 0 counts as an unreadable key, so bits_ never becomes 0 and the byte lengths
        // computed from it stay usable.
        if (!found) return VeskReportError(E_LOAD_PUBLIC_KEY, "The token's public key of container %u cannot be read", key);
        // The size is stored before the flag: a thread that sees read_ as true then finds the real
        // size and not the default. Two threads may both do the read, which costs a second card
        // access.
        bits_.store(found);
        read_.store(true);
        return 0;
    }
    std::uint32_t bits() const { return bits_.load(); }

private:
    std::atomic<std::uint32_t> bits_{kKeyBits};
    std::atomic<bool> read_{false};
};

// The destructor is private, so an instance lives on the heap and ends through its reference
// count. key_ is the number passed to the card for both the container's public key and the
// transform.
class eTokenPrivateKey final : public IAlgPrivateKey, public sComBase {
public:
    eTokenPrivateKey(eTokenLink* link, std::uint32_t key) : link_(link), key_(key) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgPrivateKey, IAlgKey>(this, id, out);
    }
    std::uint32_t get_alg(IAlgAlgorithm** out) override { return rsa_alg(out); }
    std::uint32_t clone(IAlgKey** out) override {
        if (out) *out = nullptr;
        return VeskReportError(E_NOT_SUPPORTED, "PrivateKey does not support cloning");
    }
    // bits is written on failure too. It then holds the 1024-bit default, so the return code is
    // what tells a read size from an assumed one.
    std::uint32_t get_keysize(std::uint32_t& bits) override {
        const std::uint32_t rc = bits_.read(link_.get(), key_);
        bits = bits_.bits();
        return rc;
    }
    std::uint32_t get_data(Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "%s",
                               "The function get_data on private key is not supported by DOTNET carddriver!\n");
    }
    std::uint32_t get_public_key(IAlgPublicKey** out) override {
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "get_public_key");
        *out = nullptr;
        // Key 1 alone gets past this test, because the public key is taken from the certificate
        // stored under "auth", type 3, and not from the container. *out is already null here, so a
        // failed lookup leaves it null.
        if (key_ != 1)
            return VeskReportError(E_NOT_SUPPORTED, "%s%s", "ETOKEN:eTokenPrivateKey:get_public_key : ",
                                   "Invalid type key. key id : ");
        eTokenCard* card = link_->card;
        if (!card) return card_gone();
        sComMember<IBase> object;
        if (std::uint32_t rc = card->lookup("auth", 3, object.put())) return rc;
        sComMember<ICertCertificate> cert;
        if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put())))
            return rc;
        return cert->get_public_key(out);
    }
    // *out stays null until init_sign succeeds; on an earlier return the Ref drops the signer. The
    // signer is given this key object itself.
    std::uint32_t sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) override {
        *out = nullptr;
        Ref<IAlgSign> signer;
        if (std::uint32_t rc = alg_from_id(algorithm, AlgType::signature, parameters, signer)) return rc;
        if (std::uint32_t rc = signer->init_sign(this)) return rc;
        *out = signer.detach();
        return 0;
    }
    std::uint32_t unwrap(const Buffer& wrapped, Buffer& value) override {
        eTokenCard* card = link_->card;
        if (!card) return card_gone();
        Buffer block;
        if (std::uint32_t rc = card->transform(key_, wrapped, block)) return rc;
        // The block must start with its type byte 0x02, without the leading zero of a full PKCS#1
        // block. The size is tested first so that an empty answer is not read; it is reported as
        // type 00.
        if (block.size == 0 || block.data[0] != 0x02) {
            const unsigned first = block.size ? block.data[0] : 0;
            VESK_TRACE(TRC_ERROR, "ETOKEN:eTokenPrivateKey:unwrap: Bad block type in unwrap data: %02x\n", first);
            return VeskReportError(E_UNWRAP_ERROR, "Bad block type in unwraped data: %02x", first);
        }
        // The search starts behind the type byte. In a one-byte block it covers nothing and so
        // finds no zero.
        const std::uint8_t* zero = static_cast<const std::uint8_t*>(std::memchr(block.data + 1, 0, block.size - 1));
        if (!zero) {
            VESK_TRACE(TRC_ERROR, "ETOKEN:eTokenPrivateKey:unwrap: No zero in unwrapped data\n");
            return VeskReportError(E_UNWRAP_ERROR, "No zero in unwrapped data");
        }
        // Offset just past the zero. For 02 A1 B2 00 4B 45 the zero is at 3, at is 4 and the value
        // is 4B 45. A zero in the last place gives an empty value.
        const std::size_t at = static_cast<std::size_t>(zero - block.data) + 1;
        if (value.assign(block.data + at, block.size - at)) return VeskReportError(E_NO_MEMORY, "unwrap");
        return 0;
    }
    std::uint32_t encrypt(const Buffer& block, Buffer& result) override {
        eTokenCard* card = link_->card;
        if (!card) return card_gone();
        // A block of another length than the key's gives no signature.
        if (std::uint32_t rc = bits_.read(link_.get(), key_)) return rc;
        // Bits are rounded up to bytes: 1024 gives 128, and 1023 would give 128 too. Testing
        // before the transform keeps a block of the wrong length from reaching the token.
        if (std::uint64_t(block.size) != (bits_.bits() + 7) / 8)
            return VeskReportError(E_INVALID_PARAMETER, "The block has %llu bytes; the key of %u bits takes %u",
                                   static_cast<unsigned long long>(block.size), bits_.bits(), (bits_.bits() + 7) / 8);
        if (std::uint32_t rc = card->transform(key_, block, result)) return rc;
        // A longer answer is no signature of this key (a minidriver that
        // misreads, or a key replaced since its size was read).
        const std::uint32_t most = (bits_.bits() + 7) / 8;
        if (result.size > most) {
            // The size is kept for the message, because clear empties the result so that a caller
            // is not left holding the oversized answer.
            const auto got = static_cast<unsigned long long>(result.size);
            result.clear();
            return VeskReportError(E_CARD_ERROR, "The token answered %llu bytes; the key of %u bits takes at most %u", got,
                                   bits_.bits(), most);
        }
        return 0;
    }
    std::uint32_t get_info(const char*, Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "%s", "ETOKEN:eTokenPrivateKey:get_info: Not supported!.\n");
    }
    std::uint32_t set_info(const char*, const Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "%s", "ETOKEN:eTokenPrivateKey:set_info: Not supported!.\n");
    }

private:
    ~eTokenPrivateKey() override = default;
    sComMember<eTokenLink> link_;
    std::uint32_t key_;
    KeyBits bits_;
};

// Answers for algorithm, size and encoding; the operations with the key are refused with
// E_NOT_SUPPORTED.
class eTokenPublicKey final : public IAlgPublicKey, public sComBase {
public:
    eTokenPublicKey(eTokenLink* link, std::uint32_t key) : link_(link), key_(key) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgPublicKey, IAlgKey>(this, id, out);
    }
    std::uint32_t get_alg(IAlgAlgorithm** out) override { return rsa_alg(out); }
    // Hands back this same object under IAlgKey and makes no copy. The key has no working setter,
    // so neither holder can change it for the other.
    std::uint32_t clone(IAlgKey** out) override { return query_interface(IAlgKey::iid, reinterpret_cast<void**>(out)); }
    std::uint32_t get_keysize(std::uint32_t& bits) override {
        const std::uint32_t rc = bits_.read(link_.get(), key_);
        bits = bits_.bits();
        return rc;
    }
    // Goes to the card on each call. KeyBits keeps the size but not the encoding, so this fails
    // once the card is gone even where get_keysize still succeeds.
    std::uint32_t get_data(Buffer& encoded) override {
        eTokenCard* card = link_->card;
        return card ? card->container_public_key(key_, encoded) : card_gone();
    }
    std::uint32_t verify(const Buffer&, const Buffer&, IAlgSign** out) override {
        if (out) *out = nullptr;
        return traced_503("ETOKEN:eTokenPublicKey:encrypt: Not supported!.\n", "eTokenPublicKey:encrypt: Not supported!.\n");
    }
    std::uint32_t wrap(const Buffer&, Buffer&) override {
        return traced_503("ETOKEN:eTokenPublicKey:decrypt: Not supported!.\n",
                          "ETOKEN:eTokenPublicKey:decrypt: Not supported!.\n");
    }
    std::uint32_t decrypt(const Buffer&, Buffer&) override {
        return traced_503("ETOKEN:eTokenPublicKey:encrypt_value: Not supported!.\n",
                          "ETOKEN:eTokenPublicKey:encrypt_value: Not supported!.\n");
    }
    std::uint32_t get_info(const char*, Buffer&) override {
        return traced_503("ETOKEN:eTokenPublicKey:decrypt_value: Not supported!.\n",
                          "ETOKEN:eTokenPublicKey:decrypt_value: Not supported!.\n");
    }
    std::uint32_t set_info(const char*, const Buffer&) override {
        return traced_503("ETOKEN:eTokenPublicKey:decrypt_value: Not supported!.\n",
                          "ETOKEN:eTokenPublicKey:decrypt_value: Not supported!.\n");
    }

private:
    ~eTokenPublicKey() override = default;
    sComMember<eTokenLink> link_;
    std::uint32_t key_;
    KeyBits bits_;
};


} // namespace

// link must not be null, since the key's calls read its card without testing the link itself. *out
// is written only on success, and the key number is not checked here.
std::uint32_t eTokenPrivateKeyCreate(eTokenLink* link, std::uint32_t key, IBase** out) {
    // The nothrow form returns null when memory runs out, which the next line turns into an error
    // code; plain new would throw instead.
    auto* k = new (std::nothrow) eTokenPrivateKey(link, key);
    if (!k) return VeskReportError(E_NO_MEMORY, "eTokenPrivateKey");
    *out = static_cast<IAlgPrivateKey*>(k);
    return 0;
}

// Follows the same contract as eTokenPrivateKeyCreate.
std::uint32_t eTokenPublicKeyCreate(eTokenLink* link, std::uint32_t key, IBase** out) {
    auto* k = new (std::nothrow) eTokenPublicKey(link, key);
    if (!k) return VeskReportError(E_NO_MEMORY, "eTokenPublicKey");
    *out = static_cast<IAlgPublicKey*>(k);
    return 0;
}

} // namespace vesk
