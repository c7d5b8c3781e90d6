#pragma once
// The search index of a certificate database: every entry is filed under a
// few index keys, under <store key>\Index\<kind name>.
//   keyed kinds:  one REG_SZ value per key text, holding the id list text
//                 ("2,5,9") of the entries filed under it;
//   valued kinds: one REG_SZ value per entry, named by the id in decimal,
//                 holding the entry's value text.
// Lookups read the id lists of the keyed conditions, intersect them, then
// filter the survivors by the stored values of the valued conditions.
//
// The store's registry file may be written by every local user, so every
// text read back from it (id lists, validity and number texts) is untrusted:
// it is parsed without limits on its length and without trusting its form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cert/ext/ext_base.h"
#include "core/cert/x509cert/attr_other.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// Typed-value identifiers of index values beside the shared ones of the
// extension values (kAnyText, kAnyBytes, kAnyUlong, kAnyDeltaCrl) and the
// time type (kAnySigningTime).
inline constexpr IID kAnyInteger = make_guid("30D6EB96-C084-4D01-8F1D-CD65BDB53E28");

// Index kinds.
enum : std::uint32_t {
    kIndexSearchType = 0,
    kIndexSubjectName = 1,
    kIndexIssuerName = 2,
    kIndexSerial = 3,
    kIndexEmail = 4,
    kIndexValidity = 5,
    kIndexKeyId = 6,
    kIndexKeyUsage = 7,
    kIndexKeyExtUsage = 8,
    kIndexCrlNumber = 9,
    kIndexDeltaCrlNumber = 10,
    kIndexAddress = 11,
    kIndexCrlNumberLess = 12,
    kIndexBaseLess = 13,
    kIndexCrlScope = 14,
    kIndexNotValid = 15,
    kIndexTag = 16,
};

// Entry types filed under kIndexSearchType.
enum : std::uint32_t { kSearchCert = 0, kSearchCrl = 2, kSearchDeltaCrl = 3 };

struct IndexKey {
    std::uint32_t kind = 0;
    Ref<ISComAny> value;
};
using IndexKeyList = std::vector<IndexKey>;

// Keys of the usual value types; a null value when memory runs out (which
// ValueToText then refuses).
IndexKey index_key_text(std::uint32_t kind, std::string_view text);
IndexKey index_key_ulong(std::uint32_t kind, std::uint32_t n);
IndexKey index_key_extnum(std::uint32_t kind, std::uint32_t n);
IndexKey index_key_bytes(std::uint32_t kind, const Buffer& bytes);

// An ascending list of entry ids without duplicates.
class CIdList {
public:
    virtual ~CIdList() = default;
    // 504 "duplicate" when present.
    [[nodiscard]] std::uint32_t add(std::uint32_t id);
    // 102 when absent.
    [[nodiscard]] std::uint32_t del(std::uint32_t id);
    // Intersection in place.
    void join(const CIdList& other);
    [[nodiscard]] std::uint32_t union_with(const CIdList& other);
    // "3,17,42"; ids of any length, lists of any length.
    [[nodiscard]] std::uint32_t to_string(char** out) const;
    std::string text() const;
    // Splits at ",", each piece by the C atoi rule (leading blanks and sign,
    // leading digits, taken modulo 2^32; anything else 0); "" is the id 0.
    // The first add failure is returned.
    [[nodiscard]] std::uint32_t from_string(std::string_view text);
    void clear() { ids_.clear(); }
    std::uint32_t count() const { return std::uint32_t(ids_.size()); }
    std::uint32_t get(std::uint32_t i) const { return ids_[i]; }
    bool contains(std::uint32_t id) const;
    const std::vector<std::uint32_t>& ids() const { return ids_; }

private:
    std::vector<std::uint32_t> ids_;
};

class CIndex {
public:
    explicit CIndex(std::string store_name) : store_(std::move(store_name)) {}
    virtual ~CIndex() = default;

    static bool IsKeyed(std::uint32_t kind);
    static const char* IndexName(std::uint32_t kind);
    // The index text of a typed value; 502 "Upsupported type".
    [[nodiscard]] static std::uint32_t ValueToText(ISComAny* value, std::string* out);
    [[nodiscard]] std::uint32_t ValueToText(ISComAny* value, char** out) const;

    [[nodiscard]] std::uint32_t AddIndex(std::uint32_t kind, ISComAny* value, std::uint32_t id);
    // With `filed` (the keys the entry's object gives), a keyed kind other
    // than address and tag is looked at only under those keys' texts;
    // without it every value of every kind is read.
    [[nodiscard]] std::uint32_t RemoveIndex(std::uint32_t id, const IndexKeyList* filed = nullptr);
    [[nodiscard]] std::uint32_t ReadIndex(std::uint32_t kind, ISComAny* value, CIdList& list, bool first);
    [[nodiscard]] std::uint32_t MatchIndex(std::uint32_t kind, ISComAny* value, CIdList& list);
    // *match is set on success; a query of the wrong type is 502 "Wrong
    // type". A stored text that does not read as its kind does not match.
    [[nodiscard]] std::uint32_t ValueMatch(std::uint32_t kind, ISComAny* value, std::string_view stored,
                                           bool* match) const;
    // -1, 0 or 1 over the century-completed forms of two time texts.
    int TimeComp(std::string_view a, std::string_view b) const;

    const std::string& store_name() const { return store_; }

private:
    [[nodiscard]] std::uint32_t RemoveIndexEntry(std::uint32_t kind, std::uint32_t id);
    [[nodiscard]] std::uint32_t RemoveIndexValue(std::uint32_t kind, const std::string& text, std::uint32_t id);
    std::string store_;
};

// The four-digit-year text of a time, YYYYMMDDhhmmss: what validity keys and
// time queries carry.
std::string index_time_text(const TTime& t);

} // namespace vesk
