// The text side of the index: id lists, index texts of typed values and the
// comparisons of stored values. Nothing here touches the registry.
#include "core/store/certdb/index.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/cert/x509cert/name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/stream_time.h"

namespace vesk {

using namespace vyx;

namespace {

// On any failure the key comes back with a null value, which the index_key_* builders pass
// through. Callers learn of an allocation or write failure only by testing value, as the fuzz
// target does.
IndexKey make_key(std::uint32_t kind, const IID& type) {
    IndexKey k;
    k.kind = kind;
    if (any_new(type, &k.value)) k.value.reset();
    return k;
}

// The C atoi rule over one piece, without its undefined overflow: leading
// blanks, a sign, then leading digits, modulo 2^32.
std::uint32_t atoi_piece(std::string_view s) {
    // A piece with no leading digits gives 0 and anything after the digits is dropped, so "7x"
    // reads as 7 and an empty piece as 0.
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    std::uint32_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10u + std::uint32_t(s[i] - '0');
    // Negation wraps as well: "-1" gives 4294967295, and "4294967296" has already wrapped to 0 in
    // the loop.
    return neg ? 0u - v : v;
}

// A whole text of hex digits that fits 32 bits (what the index writes with
// "%X"); false for anything else.
bool parse_hex(std::string_view s, std::uint32_t* out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        v = v * 16 + std::uint64_t(d);
        // Tested after every digit, so v is at most 0xFFFFFFFF before each multiplication and the
        // 64-bit value can't overflow, however long the text. Leading zeros are accepted:
        // "00000000A" is 10.
        if (v > 0xFFFFFFFFu) return false;
    }
    *out = std::uint32_t(v);
    return true;
}

// The query of a numeric kind: an unsigned 32-bit number.
std::uint32_t query_ulong(ISComAny* value, std::uint32_t* out) {
    // A null value, a failed type test, another type and a failed read all end in the same
    // reported error; *out is meaningful only on 0.
    std::uint32_t is = 0;
    if (!value || value->is_type(kAnyUlong, &is) || !is || value->read_u32(out))
        return VeskReportError(E_INTERNAL, "Wrong type");
    return 0;
}

// No leading zeros and no prefix: 10 gives "A", 0 gives "0". This is the form parse_hex reads back
// when stored values are matched.
std::string hex_upper(std::uint32_t n) {
    char t[16];
    std::snprintf(t, sizeof t, "%X", n);
    return t;
}

// Cuts at the first dash only. Both views point into the argument, so its text must outlive them.
// Without a dash the whole text is the first part and *has_second is false, which ValueMatch takes
// as a range with no end.
std::pair<std::string_view, std::string_view> split_range(std::string_view s, bool* has_second) {
    std::size_t dash = s.find('-');
    *has_second = dash != std::string_view::npos;
    if (!*has_second) return {s, {}};
    return {s.substr(0, dash), s.substr(dash + 1)};
}

} // namespace

// The copy supplies the terminating NUL that write_string needs, since a string_view need not have
// one. The stored text therefore stops at the first NUL inside the argument.
IndexKey index_key_text(std::uint32_t kind, std::string_view text) {
    IndexKey k = make_key(kind, kAnyText);
    if (k.value && k.value->write_string(std::string(text).c_str())) k.value.reset();
    return k;
}

IndexKey index_key_ulong(std::uint32_t kind, std::uint32_t n) {
    IndexKey k = make_key(kind, kAnyUlong);
    if (k.value && k.value->write_u32(n)) k.value.reset();
    return k;
}

IndexKey index_key_extnum(std::uint32_t kind, std::uint32_t n) {
    IndexKey k = make_key(kind, kAnyDeltaCrl);
    if (k.value && k.value->write_u32(n)) k.value.reset();
    return k;
}

IndexKey index_key_bytes(std::uint32_t kind, const Buffer& bytes) {
    IndexKey k = make_key(kind, kAnyBytes);
    if (k.value && any_write_buffer(k.value.get(), {bytes.data, std::size_t(bytes.size)})) k.value.reset();
    return k;
}

// The fixed width makes text order equal time order: 5 March 2024, 07:08:09 gives
// "20240305070809". At 14 characters it is also past the 12-character limit below which TimeComp
// would add a century.
std::string index_time_text(const TTime& t) {
    char s[64];
    std::snprintf(s, sizeof s, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return s;
}

// ---- CIdList ---------------------------------------------------------------

bool CIdList::contains(std::uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

// Keeps ids_ strictly ascending, which contains, del, join and union_with rely on for their binary
// searches and merges. An id already present is reported as an error and leaves the list as it
// was.
std::uint32_t CIdList::add(std::uint32_t id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (at != ids_.end() && *at == id) return VeskReportError(E_DATA_ERROR, "duplicate");
    try {
        ids_.insert(at, id);
    } catch (const std::bad_alloc&) {
        return VeskReportError(107, "realloc failed in CIdList::add");
    }
    return 0;
}

std::uint32_t CIdList::del(std::uint32_t id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (at == ids_.end() || *at != id) return VeskReportError(102, "Not found in CIdList::del");
    ids_.erase(at);
    return 0;
}

// Reduces this list to the ids both lists hold. The lookup path applies when the other list is
// more than 16 times as long: 10 ids against 161 are looked up, against 160 they are merged.
void CIdList::join(const CIdList& other) {
    // A short list against a long one (a subject's against every
    // certificate's): each id looked up, not the long list walked.
    if (ids_.size() * 16 < other.ids_.size()) {
        std::erase_if(ids_, [&](std::uint32_t id) { return !other.contains(id); });
        return;
    }
    std::vector<std::uint32_t> keep;
    keep.reserve(std::min(ids_.size(), other.ids_.size()));
    std::set_intersection(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(), std::back_inserter(keep));
    ids_.swap(keep);
}

std::uint32_t CIdList::union_with(const CIdList& other) {
    try {
        std::vector<std::uint32_t> all;
        all.reserve(ids_.size() + other.ids_.size());
        std::set_union(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(), std::back_inserter(all));
        // Swapped in only once the union is complete, so running out of memory leaves the list
        // unchanged.
        ids_.swap(all);
    } catch (const std::bad_alloc&) {
        return VeskReportError(107, "CIdList::union_with failed malloc");
    }
    return 0;
}

std::string CIdList::text() const {
    // Written in place: a busy key's list has thousands of ids, and every
    // add under that key writes it whole.
    std::string s(ids_.size() * 11, '\0');
    char* at = s.data();
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        // The separator goes before every id but the first, so 3, 7 and 12 give "3,7,12" and an
        // empty list gives an empty text.
        if (i) *at++ = ',';
        at = std::to_chars(at, s.data() + s.size(), ids_[i]).ptr;
    }
    s.resize(std::size_t(at - s.data()));
    return s;
}

std::uint32_t CIdList::to_string(char** out) const {
    *out = VeskStringDup(text().c_str());
    return *out ? 0 : VeskReportError(107, "to_string failed");
}

// Replaces the current ids. Out-of-order pieces are sorted in through add, so "5,2" gives 2 and 5,
// while a repeated id such as "5,5" fails and leaves the ids read so far in the list. An empty
// text counts as one empty piece and yields the single id 0, not an empty list.
std::uint32_t CIdList::from_string(std::string_view text) {
    ids_.clear();
    // The pieces of a well-formed text come in ascending order: append
    // then, so that long lists parse in linear time.
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        const std::uint32_t id = atoi_piece(piece);
        // An id above the last one keeps the order when appended; the first id has nothing to
        // compare with. Everything else takes the binary search in add, which also catches
        // duplicates.
        if (ids_.empty() || id > ids_.back()) {
            try {
                ids_.push_back(id);
            } catch (const std::bad_alloc&) {
                return VeskReportError(107, "realloc failed in CIdList::add");
            }
        } else if (std::uint32_t rc = add(id)) {
            return rc;
        }
        if (comma == std::string_view::npos) return 0;
        start = comma + 1;
    }
}

// ---- CIndex ----------------------------------------------------------------

bool CIndex::IsKeyed(std::uint32_t kind) {
    switch (kind) {
    case 0: case 1: case 2: case 3: case 4: case 6: case 11: case 14: case 16: return true;
    default: return false;
    }
}

// The array position is the kind number, so the order must not change. Kinds 5 and 15 share a
// name, as do 9 and 12, and 10 and 13: a name doesn't identify one kind. Kinds from 17 up give
// "Error".
const char* CIndex::IndexName(std::uint32_t kind) {
    static const char* const kNames[] = {
        "SearchType", "SubjectName", "IssuerName", "Serial",         "Email",     "Validity",
        "KeyId",      "KeyUsage",    "KeyExtUsage", "CRLNumber",     "DeltaCRLNumber", "Address",
        "CRLNumber",  "DeltaCRLNumber", "CRLScope", "Validity",      "Tag",
    };
    return kind < std::size(kNames) ? kNames[kind] : "Error";
}

// The value's type alone picks the text form, so the same number reads differently by type:
// 4294967295 becomes "-1" as kAnyInteger but "FFFFFFFF" as kAnyUlong or kAnyDeltaCrl. A null value
// or an unlisted type is a reported error.
std::uint32_t CIndex::ValueToText(ISComAny* value, std::string* out) {
    std::uint32_t is = 0;
    // A failed type test counts as "not this type", so the search moves on and ends in the error
    // at the bottom if nothing fits.
    auto of = [&](const IID& type) { return value && value->is_type(type, &is) == 0 && is; };
    if (of(kAnyText)) {
        if (any_read_text(value, out)) return VeskReportError(E_INTERNAL, "Upsupported type");
        return 0;
    }
    if (of(ICertName::iid)) {
        Ref<ICertName> name;
        if (value->read_object(name.put_void(), ICertName::iid) || !name)
            return VeskReportError(E_INTERNAL, "Upsupported type");
        char* t = nullptr;
        if (std::uint32_t rc = name->to_string(&t)) return rc;
        *out = take_string(t);
        return 0;
    }
    if (of(kAnyBytes)) {
        Buffer b;
        if (any_read_buffer_copy(value, &b)) return VeskReportError(E_INTERNAL, "Upsupported type");
        static const char* d = "0123456789ABCDEF";
        out->clear();
        out->reserve(std::size_t(b.size) * 2);
        // Two digits per byte, high half first, so a byte 10 gives "0A". Unlike the numeric form,
        // leading zeros stay and the text length is exactly twice the size.
        for (std::uint64_t i = 0; i < b.size; ++i) {
            *out += d[b.data[i] >> 4];
            *out += d[b.data[i] & 15];
        }
        return 0;
    }
    std::uint32_t n = 0;
    if (of(kAnyInteger)) {
        if (value->read_u32(&n)) return VeskReportError(E_INTERNAL, "Upsupported type");
        *out = std::to_string(std::int32_t(n));
        return 0;
    }
    if (of(kAnyUlong) || of(kAnyDeltaCrl)) {
        if (value->read_u32(&n)) return VeskReportError(E_INTERNAL, "Upsupported type");
        *out = hex_upper(n);
        return 0;
    }
    if (of(kAnySigningTime)) {
        TTime t{};
        stream_read_time(*value, t);
        *out = index_time_text(t);
        return 0;
    }
    return VeskReportError(E_INTERNAL, "Upsupported type");
}

std::uint32_t CIndex::ValueToText(ISComAny* value, char** out) const {
    std::string t;
    if (std::uint32_t rc = ValueToText(value, &t)) return rc;
    *out = VeskStringDup(t.c_str());
    return *out ? 0 : VeskReportError(107, "ValueToText failed");
}

// A return of 0 means only that the query was usable; the answer is in *match, which is false on
// every error path. The stored text is never a cause of failure, whereas a query value of the
// wrong type is for the kinds handled here.
std::uint32_t CIndex::ValueMatch(std::uint32_t kind, ISComAny* value, std::string_view stored, bool* match) const {
    *match = false;
    switch (kind) {
    case kIndexValidity:
    case kIndexNotValid: {
        // Both kinds run the same range test; the final comparison with inside flips the answer
        // for kIndexNotValid, so on one query and stored text exactly one of the two matches.
        const bool inside = kind == kIndexValidity;
        std::string query;
        std::uint32_t is = 0;
        if (value && value->is_type(kAnyText, &is) == 0 && is) {
            if (any_read_text(value, &query)) return VeskReportError(E_INTERNAL, "Wrong type");
        } else if (value && value->is_type(kAnySigningTime, &is) == 0 && is) {
            TTime t{};
            stream_read_time(*value, t);
            query = index_time_text(t);
        } else {
            VESK_TRACE(TRC_ERROR, "VESK: ValueMatch VALIDITY Invalid type in %s\n", store_.c_str());
            return VeskReportError(E_INTERNAL, "Wrong type");
        }
        // Identical texts count as inside without the range test, even where that test would say
        // otherwise: "240601-240101" against itself would fail, since its start lies after its
        // end.
        if (query == stored) {
            *match = inside;
            return 0;
        }
        bool has_to = false, has_end = false;
        auto [from, to] = split_range(query, &has_to);
        auto [start, end] = split_range(stored, &has_end);
        // The query must lie wholly within the stored range, bounds included. Against
        // "20240101000000-20241231235959", the time "20240601000000" is inside, but
        // "20240601000000-20250601000000" is not, as its end is later. A stored text without a
        // dash has no upper limit.
        bool in = true;
        if (TimeComp(from, start) < 0) in = false;
        else if (has_end && TimeComp(from, end) > 0) in = false;
        else if (has_to && has_end && TimeComp(to, end) > 0) in = false;
        *match = in == inside;
        return 0;
    }
    case kIndexKeyUsage:
    case kIndexCrlNumber:
    case kIndexDeltaCrlNumber:
    case kIndexCrlNumberLess:
    case kIndexBaseLess: {
        std::uint32_t q = 0;
        if (std::uint32_t rc = query_ulong(value, &q)) {
            if (kind == kIndexKeyUsage)
                VESK_TRACE(TRC_VERBOSE, "VESK: ValueMatch KEY_USAGE in %s invalid type\n", store_.c_str());
            return rc;
        }
        std::uint32_t s = 0;
        if (!parse_hex(stored, &s)) return 0; // a damaged value matches nothing
        // Key usage needs every queried bit: stored "86" matches 6 (0x86 & 0x06 is 0x06) but not
        // 0x46, and a query of 0 matches any readable value. The two "less" kinds are strict:
        // stored "A" matches 11, not 10.
        if (kind == kIndexKeyUsage) *match = (s & q) == q;
        else if (kind == kIndexCrlNumber || kind == kIndexDeltaCrlNumber) *match = s == q;
        else *match = s < q;
        return 0;
    }
    // Kinds without a comparison, such as the 99 the fuzz target passes, match nothing and don't
    // look at the query value.
    default:
        return 0;
    }
}

// Orders two times as text after bringing short forms to 14 characters, so "240101" and
// "20240101000000" compare equal.
int CIndex::TimeComp(std::string_view a, std::string_view b) const {
    auto form = [](std::string_view t) {
        // Longer texts are taken to carry their century and are compared untouched, without
        // padding.
        if (t.size() > 12) return std::string(t);
        // The first character picks the century: "991231" becomes "19991231000000" and "490101"
        // becomes "20490101000000". An empty text becomes "20" and twelve zeros.
        std::string f = (!t.empty() && static_cast<unsigned char>(t[0]) >= '5') ? "19" : "20";
        f += t;
        if (f.size() < 14) f.append(14 - f.size(), '0');
        return f;
    };
    const std::string fa = form(a), fb = form(b);
    const int c = fa.compare(fb); // std::string compares as unsigned char
    // Reduced to -1, 0 or 1 because compare promises only a sign; swapping the arguments then
    // exactly negates the result, as the fuzz target checks.
    const int r = c < 0 ? -1 : c > 0 ? 1 : 0;
    VESK_TRACE(TRC_VERBOSE, "VESK: TimeComp %s %s = %s -> %d\n", store_.c_str(), fa.c_str(), fb.c_str(), r);
    return r;
}

} // namespace vesk
