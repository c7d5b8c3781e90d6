#pragma once
// The objects behind the CSP's handles: contexts, keys and hashes.
//
// A handle is the object's address, and its first field after the virtual
// table is the kind's tag ("CONX", "CKTY", "HATH"). A handle is never read
// through, though: it is first looked up in the table of live objects of
// its kind, so that a stale or forged handle is refused without touching
// the memory it names. The tables hold shared ownership, so an object that
// one thread destroys stays alive until another thread's call on it ends;
// each object carries its own lock for the calls that use it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/os/secure_buffer.h"
#include "csp/globals.h"

namespace vesk::csp {

inline constexpr std::uint32_t kContextTag = 0x584E4F43; // "CONX"
inline constexpr std::uint32_t kKeyTag = 0x59544B43;     // "CKTY"
inline constexpr std::uint32_t kHashTag = 0x48544148;    // "HATH"

// The process's CGlobals (null outside the loaded module's life).
CGlobals* globals();
void set_globals(CGlobals* g);

// Live objects of one kind, by handle.
template <class T>
class LiveTable {
public:
    explicit LiveTable(std::recursive_mutex& lock) : lock_(lock) {}
    std::uintptr_t add(std::shared_ptr<T> object) {
        std::lock_guard g(lock_);
        auto h = reinterpret_cast<std::uintptr_t>(object.get());
        map_[h] = std::move(object);
        return h;
    }
    std::shared_ptr<T> find(std::uintptr_t handle) const {
        std::lock_guard g(lock_);
        auto it = map_.find(handle);
        return it == map_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> take(std::uintptr_t handle) {
        std::lock_guard g(lock_);
        auto it = map_.find(handle);
        if (it == map_.end()) return nullptr;
        auto object = std::move(it->second);
        map_.erase(it);
        return object;
    }
    // The first object, oldest handle order is not kept: any one.
    std::shared_ptr<T> first() const {
        std::lock_guard g(lock_);
        return map_.empty() ? nullptr : map_.begin()->second;
    }
    std::vector<std::shared_ptr<T>> all() const {
        std::lock_guard g(lock_);
        std::vector<std::shared_ptr<T>> v;
        for (auto& [h, o] : map_) v.push_back(o);
        return v;
    }
    std::size_t size() const {
        std::lock_guard g(lock_);
        return map_.size();
    }

private:
    std::recursive_mutex& lock_;
    std::map<std::uintptr_t, std::shared_ptr<T>> map_;
};

class CContext;
class CKey;
class CHash;

// The set of open contexts lives under the process mutex.
LiveTable<CContext>& live_contexts();
LiveTable<CKey>& live_keys();
LiveTable<CHash>& live_hashes();

class CKey {
public:
    explicit CKey(std::shared_ptr<CContext> context);
    virtual ~CKey();
    CKey(const CKey&) = delete;
    CKey& operator=(const CKey&) = delete;

    // The first operation after the destructor: whether the tag holds.
    virtual bool IsValid() const { return tag_ == kKeyTag; }
    [[nodiscard]] virtual DWORD Create(ALG_ID alg, DWORD flags) = 0;
    [[nodiscard]] virtual DWORD Generate(DWORD flags) = 0;
    [[nodiscard]] virtual DWORD Derive(CHash& base, DWORD flags) = 0;
    [[nodiscard]] virtual DWORD Import(const BYTE* data, DWORD length, CKey* pub, DWORD flags) = 0;
    [[nodiscard]] virtual DWORD Export(CKey* pub, DWORD blob_type, DWORD flags, BYTE* data, DWORD* length) = 0;
    [[nodiscard]] virtual DWORD Encrypt(BYTE* data, DWORD* length, DWORD buffer, BOOL final, CHash* hash,
                                        DWORD flags) = 0;
    [[nodiscard]] virtual DWORD Decrypt(BYTE* data, DWORD* length, BOOL final, CHash* hash, DWORD flags) = 0;
    [[nodiscard]] virtual DWORD GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) = 0;
    [[nodiscard]] virtual DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) = 0;
    [[nodiscard]] virtual DWORD Duplicate(DWORD flags, std::shared_ptr<CKey>& out) = 0;
    // A signature over a hash value with the hash's OID (empty: the value
    // itself is signed), most significant byte first, and its check.
    [[nodiscard]] virtual DWORD Sign(const std::vector<BYTE>& hash, const std::vector<BYTE>& oid, SecureBuffer& out) = 0;
    [[nodiscard]] virtual DWORD Verify(const std::vector<BYTE>& hash, const std::vector<BYTE>& signature,
                                       const std::vector<BYTE>& oid) = 0;
    // The software provider's key this one stands for (0: none).
    virtual HCRYPTKEY SoftKey() const = 0;
    // The modulus length in bits (a card key), else 0.
    virtual DWORD KeySize() const = 0;
    virtual bool IsCardKey() const = 0;

    std::shared_ptr<CContext> Context() const { return context_.lock(); }
    std::mutex& Lock() { return lock_; }

protected:
    std::uint32_t tag_ = kKeyTag;
    std::weak_ptr<CContext> context_;
    std::mutex lock_;
};

// Every key other than the card's two: a key of the software provider.
class CSoftKey final : public CKey {
public:
    using CKey::CKey;
    ~CSoftKey() override;
    DWORD Create(ALG_ID alg, DWORD flags) override;
    DWORD Generate(DWORD flags) override;
    DWORD Derive(CHash& base, DWORD flags) override;
    DWORD Import(const BYTE* data, DWORD length, CKey* pub, DWORD flags) override;
    DWORD Export(CKey* pub, DWORD blob_type, DWORD flags, BYTE* data, DWORD* length) override;
    DWORD Encrypt(BYTE* data, DWORD* length, DWORD buffer, BOOL final, CHash* hash, DWORD flags) override;
    DWORD Decrypt(BYTE* data, DWORD* length, BOOL final, CHash* hash, DWORD flags) override;
    DWORD GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) override;
    DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) override;
    DWORD Duplicate(DWORD flags, std::shared_ptr<CKey>& out) override;
    DWORD Sign(const std::vector<BYTE>&, const std::vector<BYTE>&, SecureBuffer&) override { return NTE_BAD_ALGID; }
    DWORD Verify(const std::vector<BYTE>&, const std::vector<BYTE>&, const std::vector<BYTE>&) override {
        return NTE_BAD_ALGID;
    }
    HCRYPTKEY SoftKey() const override { return key_; }
    DWORD KeySize() const override { return 0; }
    bool IsCardKey() const override { return false; }

private:
    // A session key wrapped for a card key as a SIMPLEBLOB, and back.
    DWORD ExportForCard(CKey& card, BYTE* data, DWORD* length);
    DWORD ImportFromCard(const BYTE* data, DWORD length, CKey* card, DWORD flags);

    ALG_ID alg_ = 0;
    HCRYPTKEY key_ = 0;
};

// One of the card's two RSA keys: its public half, held from Create on;
// every private-key operation asks the context for the card's key (and
// with it for the PIN). CryptoAPI's numbers are least significant byte
// first, the core library's most significant byte first.
class CCardKey final : public CKey {
public:
    using CKey::CKey;
    DWORD Create(ALG_ID alg, DWORD flags) override;
    DWORD Generate(DWORD flags) override;
    DWORD Derive(CHash& base, DWORD flags) override;
    DWORD Import(const BYTE* data, DWORD length, CKey* pub, DWORD flags) override;
    DWORD Export(CKey* pub, DWORD blob_type, DWORD flags, BYTE* data, DWORD* length) override;
    DWORD Encrypt(BYTE* data, DWORD* length, DWORD buffer, BOOL final, CHash* hash, DWORD flags) override;
    DWORD Decrypt(BYTE* data, DWORD* length, BOOL final, CHash* hash, DWORD flags) override;
    DWORD GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) override;
    DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) override;
    DWORD Duplicate(DWORD flags, std::shared_ptr<CKey>& out) override;
    DWORD Sign(const std::vector<BYTE>& hash, const std::vector<BYTE>& oid, SecureBuffer& out) override;
    DWORD Verify(const std::vector<BYTE>& hash, const std::vector<BYTE>& signature,
                 const std::vector<BYTE>& oid) override;
    HCRYPTKEY SoftKey() const override { return 0; }
    DWORD KeySize() const override { return bits_; }
    bool IsCardKey() const override { return true; }
    ALG_ID Alg() const { return alg_; }
    DWORD KeySpec() const { return alg_ == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE; }

private:
    ALG_ID alg_ = 0;
    DWORD bits_ = 0;
    Ref<IAlgPublicKey> public_;
};

// The content octets of a hash algorithm's OID as PKCS#1 names it (empty
// for CALG_SSL3_SHAMD5, which is signed without a DigestInfo); false for a
// hash the CSP does not take (MD2, MD4, keyed hashes, unknown ones).
bool HashOid(ALG_ID alg, std::vector<BYTE>& oid);
// The k-byte PKCS#1 v1.5 block type 1 over the DER DigestInfo of the hash
// value (or over the value itself when the OID is empty); NTE_BAD_LEN when
// k leaves fewer than eight 0xFF bytes.
[[nodiscard]] DWORD SignatureBlock(const std::vector<BYTE>& hash, const std::vector<BYTE>& oid, std::size_t k,
                                   SecureBuffer& block);
// A number of the core library, which drops leading zero octets, as the k
// bytes CryptoAPI expects (false: longer than k).
bool ToModulusLength(const Buffer& number, std::size_t k, SecureBuffer& out);

// A hash of the software provider.
class CHash {
public:
    explicit CHash(std::shared_ptr<CContext> context);
    ~CHash();
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    bool IsValid() const { return tag_ == kHashTag; }
    [[nodiscard]] DWORD Create(ALG_ID alg, CKey* key, DWORD flags);
    [[nodiscard]] DWORD HashData(const BYTE* data, DWORD length, DWORD flags);
    [[nodiscard]] DWORD HashSessionKey(CKey& key, DWORD flags);
    [[nodiscard]] DWORD GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags);
    [[nodiscard]] DWORD SetParam(DWORD param, const BYTE* data, DWORD flags);
    [[nodiscard]] DWORD Duplicate(DWORD flags, std::shared_ptr<CHash>& out);
    // Signs with a card key: with a null buffer only the length; the
    // signature least significant byte first.
    [[nodiscard]] DWORD Sign(CKey& key, DWORD flags, BYTE* signature, DWORD* length);
    [[nodiscard]] DWORD Verify(const BYTE* signature, DWORD length, CKey& key, LPCWSTR description, DWORD flags);
    HCRYPTHASH SoftHash() const { return hash_; }
    ALG_ID Alg() const { return alg_; }
    std::shared_ptr<CContext> Context() const { return context_.lock(); }
    std::mutex& Lock() { return lock_; }

private:
    std::uint32_t tag_ = kHashTag;
    std::weak_ptr<CContext> context_;
    std::mutex lock_;
    HCRYPTHASH hash_ = 0;
    ALG_ID alg_ = 0;
    std::vector<BYTE> oid_;

    [[nodiscard]] DWORD Value(std::vector<BYTE>& out);
};

// Registers a new key or hash as live and with its context; the handle.
std::uintptr_t adopt_key(const std::shared_ptr<CContext>& context, std::shared_ptr<CKey> key);
std::uintptr_t adopt_hash(const std::shared_ptr<CContext>& context, std::shared_ptr<CHash> hash);
// Takes a key or hash out of the live table and its context; true when it
// was live.
bool drop_key(std::uintptr_t handle);
bool drop_hash(std::uintptr_t handle);

} // namespace vesk::csp
