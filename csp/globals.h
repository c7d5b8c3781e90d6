#pragma once
// The process-wide state of the CSP: the one CGlobals object (the software
// provider context all software work goes to, the core library's start,
// the card-event registration, the PIN cache, the decrypt cache and the
// random source), the process mutex and the name-based UUIDs of cards.
//
// Two locks. The CGlobals mutex guards the provider, the random algorithm,
// the logon helper and their creation (Init, GetRand). The process mutex
// (recursive, process_mutex()) guards the PIN cache, the decrypt cache and
// the set of open contexts; where both are needed it is taken first.
//
// What differs from the Windows CSP, on purpose:
// - A failed Init leaves nothing half started: every caller gets the
//   failure, and the next Init tries the failed steps again (the provider,
//   once acquired, is kept). Only a complete start makes Init answer at once.
// - PINs are held in zeroising buffers, wiped on ClearPins, when a slot is
//   taken over for another reader, and when the object goes. They are
//   cached per context and reader, not per reader alone (see SetPin).
// - The decrypt cache is keyed by (card, key spec, ciphertext), so one
//   card's decryption is never served for another card; a card's entries
//   go on its card_out; both copies of an entry are zeroed when it is freed.
// - There is no exponent-one key: the software provider exports and imports
//   plain session keys as PLAINTEXTKEYBLOB (ExportPlainKey, ImportPlainKey).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/capi/host/crypt.h"

namespace vesk::csp {

using namespace vesk::capi;

// What CGlobals calls outside itself; tests replace them.
struct Services {
    BOOL (*acquire_context)(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);
    BOOL (*release_context)(HCRYPTPROV, DWORD);
    std::uint32_t (*initialize)(std::int32_t);
    std::uint32_t (*get_logon_helper)(IUiLogonHelper**);
    std::uint32_t (*register_callback)(const char*, ICardCallback*);
    std::uint32_t (*unregister_callback)(const char*);
    std::uint32_t (*alg_from_name)(const char*, AlgType, const Buffer&, IAlgAlgorithm**);
};
// The real ones: the CryptoAPI host and the core library.
Services default_services();

// The recursive process mutex.
std::recursive_mutex& process_mutex();

// Which card a cached decryption belongs to: the reader it was in (for
// card_out) and the card's own identity (its number or GUID text).
struct CardIdentity {
    std::string reader;
    std::string card;
};

// One decrypt-cache entry; shared_ptr holders stand for its references.
struct DecryptEntry {
    CardIdentity card;
    DWORD key_spec = 0;
    SecureBuffer ciphertext;
    SecureBuffer plaintext;
    bool has_plaintext = false;
};

inline constexpr std::size_t kPinSlots = 10;
inline constexpr std::size_t kDecryptCacheSize = 10;
inline constexpr std::uint32_t kPinCached = 1;
inline constexpr std::uint32_t kPinVerified = 2;

class CGlobals {
public:
    explicit CGlobals(Services services = default_services());
    virtual ~CGlobals();
    CGlobals(const CGlobals&) = delete;
    CGlobals& operator=(const CGlobals&) = delete;

    // First-use start-up; 0 or the failing step's code.
    [[nodiscard]] DWORD Init();
    // The software provider (0 before a successful Init).
    HCRYPTPROV Provider() const;

    // Seeds the generator with the buffer's bytes when `seed`, then fills it.
    [[nodiscard]] DWORD GenRandom(BYTE* buffer, DWORD length, bool seed);
    [[nodiscard]] DWORD GetRand(Ref<IAlgRandom>& out);

    // The key session keys are wrapped with for plain export: none, as the
    // provider takes PLAINTEXTKEYBLOB; *key is 0 and *blob_type that blob.
    [[nodiscard]] bool GetExportKey(HCRYPTKEY* key, DWORD* blob_type);
    // A session key's bytes (through PLAINTEXTKEYBLOB), and back.
    [[nodiscard]] DWORD ExportPlainKey(HCRYPTKEY key, SecureBuffer& bytes);
    [[nodiscard]] DWORD ImportPlainKey(ALG_ID alg, const SecureBuffer& bytes, DWORD flags, HCRYPTKEY* key);

    // The PIN cache. PIN number 1 authentication, 2 signature. A slot
    // belongs to a reader and an owner: the context that cached the PINs
    // (its Serial(); 0 for none), so that one context's PIN never serves
    // another. ClearPins forgets a reader's PINs of every owner,
    // ClearOwner every PIN of one owner (the context's release).
    void SetPin(int pin, const SecureBuffer* value, const char* reader, std::uint64_t owner = 0);
    [[nodiscard]] DWORD GetPin(int pin, const char* reader, SecureBuffer& value, bool* verified,
                               std::uint64_t owner = 0);
    void MarkVerified(int pin, const char* reader, std::uint64_t owner = 0);
    void ClearPins(const char* reader);
    void ClearOwner(std::uint64_t owner);
    std::size_t FindPinSlot(const char* reader, std::uint64_t owner = 0);

    // The decrypt cache, oldest first.
    std::shared_ptr<DecryptEntry> LookupDecryptCache(const CardIdentity& card, DWORD key_spec, const BYTE* ciphertext,
                                                     DWORD length);
    void AddDecryptCache(std::shared_ptr<DecryptEntry> entry, const BYTE* plaintext, DWORD length);
    void ClearDecryptCache();
    // Drops the entries of the card in that reader (its card_out).
    void DropCardDecryptCache(const char* reader);

    // A core-library string the caller frees; "ERROR" when none.
    [[nodiscard]] char* GetText(std::uint32_t number);
    [[nodiscard]] DWORD SelectReader(const char* text, std::uint32_t window, char** reader);
    [[nodiscard]] DWORD DisplayError(std::uint32_t code, std::uint32_t window);

    // The name the card-event callback is registered under.
    std::string CallbackName() const;

private:
    struct PinSlot {
        std::string reader;
        std::uint64_t owner = 0;
        SecureBuffer pin[2];
        std::uint32_t state[2] = {0, 0};
        void clear() {
            for (int i = 0; i < 2; ++i) {
                pin[i].clear();
                state[i] = 0;
            }
        }
        bool holds(const char* r, std::uint64_t o) const;
    };

    Services svc_;
    // Guards provider_, started_, random_, helper_ (and their creation).
    mutable std::mutex mutex_;
    HCRYPTPROV provider_ = 0;
    bool started_ = false;
    bool callback_registered_ = false;
    Ref<IAlgRandom> random_;
    Ref<IUiLogonHelper> helper_;

    // Under process_mutex().
    PinSlot pins_[kPinSlots];
    std::vector<std::shared_ptr<DecryptEntry>> decrypt_;
};

// A card's GUID: the UUID of version 3 (RFC 4122) of a name in a namespace;
// the nil UUID when the hash fails.
Guid CreateNameUuid(const Guid& name_space, const std::string& name,
                    std::uint32_t (*alg_from_name)(const char*, AlgType, const Buffer&, IAlgAlgorithm**) = nullptr);

// The card-event sink of the CSP.
Ref<ICardCallback> make_csp_callback(CGlobals* globals);

} // namespace vesk::csp
