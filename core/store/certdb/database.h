#pragma once
// The registry certificate database: one store is the machine key
// Software\Qorvel\Vesk\<name> holding
//   IndexVersion  REG_DWORD  322 when the index has the current layout
//   IndexCount    REG_DWORD  the last entry id handed out (ids start at 1)
//   Data\<id>     one key per entry: Type ("cert", "crl"; "certpair" is
//                 listed, never written), Blob (DER below 16384 bytes) or
//                 Blob0, Blob1, ... (16384-byte pieces), AddTime (UTC,
//                 "%d-%02d-%02d %02d:%02d:%02d")
//   Index         the search index (index.h)
// "CertificateCache" lives in a file every local user writes (its first
// opener creates it); every other store, "TrustedCertificates" among them,
// must have been made by the installation, the broker or a test.
//
// Each change (an added entry with its index keys, a deleted entry with its
// index keys, a regeneration of the index) is one registry transaction:
// nothing is ever half written. CStore takes no lock: the certificate store
// serialises writers of a store across processes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cert/x509obj/crl.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/index.h"

namespace vesk {

inline constexpr std::uint32_t kIndexVersion = 322;
inline constexpr std::uint64_t kBlobPiece = 16384;

class CStore {
public:
    CStore() = default;
    virtual ~CStore();
    CStore(const CStore&) = delete;
    CStore& operator=(const CStore&) = delete;

    // Runs around a regeneration of the index when one is needed: it is
    // given the regeneration, which checks the version again, and returns
    // its result (the certificate store takes its lock here). Null: run it.
    using Guard = std::function<std::uint32_t(const std::function<std::uint32_t()>&)>;
    [[nodiscard]] std::uint32_t Open(const char* name, const Guard& guard = nullptr);
    [[nodiscard]] std::uint32_t AllocEntry(std::uint32_t* id);
    [[nodiscard]] std::uint32_t AddEntry(const Buffer& der, const char* type, const IndexKeyList& keys,
                                         std::uint32_t* added = nullptr);
    [[nodiscard]] std::uint32_t GetEntryType(std::uint32_t id, std::string* type);
    [[nodiscard]] std::uint32_t GetEntryData(std::uint32_t id, Buffer& out);
    // The entry's CRL through the parsed-CRL cache, whose copy serves
    // without a read while the store's file is unchanged.
    [[nodiscard]] std::uint32_t GetEntryCrl(std::uint32_t id, ICertCRL** out);
    [[nodiscard]] std::uint32_t GetEntryTime(std::uint32_t id, TTime* out);
    // The entry at `*position` of the enumeration of Data (ordered by name as
    // text); 2 after the last, not reported.
    [[nodiscard]] std::uint32_t ListEntry(std::uint32_t* position, std::uint32_t* id, Buffer& data,
                                          std::string* type);
    // The name of the entry at `position` of that enumeration; 2 after the last.
    [[nodiscard]] std::uint32_t EntryName(std::uint32_t position, std::string* name);
    [[nodiscard]] std::uint32_t DeleteEntry(std::uint32_t id);
    [[nodiscard]] std::uint32_t FindEntries(const IndexKeyList& keys, CIdList& result, bool exact_only);
    // The ids of all entries (entry names only).
    [[nodiscard]] std::uint32_t ListIds(CIdList& result);
    [[nodiscard]] std::uint32_t CompareEntryData(std::uint32_t id, const Buffer& der, bool* equal);
    // What a search for a stored copy of der found while the file was as it
    // is now (*id 0: none): true with it, else false with the state that
    // RememberCopy files the search's answer under (read before the search,
    // so that a write after it shows as a new state).
    bool KnownCopy(const Buffer& der, std::uint64_t* state, std::uint32_t* id);
    void RememberCopy(std::uint64_t state, const Buffer& der, std::uint32_t id);
    [[nodiscard]] std::uint32_t AddIndexIfMissing(std::uint32_t id, const IndexKeyList& keys);
    [[nodiscard]] std::uint32_t GetIndexVersion(std::uint32_t* out);
    // A missing value gives the Cfg status (7), not reported.
    [[nodiscard]] std::uint32_t GetIndexCount(std::uint32_t* out);

    const std::string& name() const { return name_; }
    CIndex* index() { return index_.get(); }

private:
    [[nodiscard]] std::uint32_t Regenerate();
    [[nodiscard]] std::uint32_t SearchIndex(const IndexKeyList& keys, CIdList& result, bool exact_only);
    // The state of the store's file (CfgKeyState); 0 when none can be told.
    std::uint64_t State();
    [[nodiscard]] std::uint32_t EntryKeys(std::uint32_t id, IndexKeyList& keys);
    [[nodiscard]] std::uint32_t EntryNames(std::shared_ptr<const std::vector<std::string>>* out);
    std::string name_;
    std::unique_ptr<CIndex> index_;
};

// The filing keys of a certificate and of a CRL, and a CRL's scope text.
[[nodiscard]] std::uint32_t IndexCertificate(ICertCertificate* cert, IndexKeyList& keys);
[[nodiscard]] std::uint32_t IndexCrl(ICertCRL* crl, IndexKeyList& keys);
[[nodiscard]] std::uint32_t CrlScopeText(ICertCRL* crl, std::string* out);

// A scope for one store's changes: the writes of this thread to the store's
// registry file land together at commit (scopes nest).
class StoreTransaction {
public:
    [[nodiscard]] std::uint32_t begin(const std::string& store);
    [[nodiscard]] std::uint32_t commit();

private:
    vyx::CfgTransaction txn_;
    std::string store_;
};

// Test seams: when set, AddEntry fails right after writing the blob, and
// DeleteEntry right after removing the index values.
void certdb_fail_after_blob(bool on);
void certdb_fail_delete(bool on);

} // namespace vesk
