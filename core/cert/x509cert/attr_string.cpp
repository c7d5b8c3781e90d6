#include "core/cert/x509cert/attr_string.h"

#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

bool any_get_string(ISComAny* any, char** text) {
    std::string t;
    if (!x509_detail::any_get_string(any, &t)) return false;
    char* copy = VeskStringDup(t.c_str());
    if (!copy) return false;
    VeskStringFree(*text);
    *text = copy;
    return true;
}

} // namespace vesk

namespace vesk::x509_detail {

std::uint32_t check_length(std::uint64_t size, std::uint16_t subtype, std::uint32_t bound) {
    const std::uint64_t max = subtype == kSubtypeUniversal ? std::uint64_t{bound} * 4 : bound;
    if (size > max) return VeskReportError(E_ATTR_DATA_ERROR, "Length to long, max is %d", static_cast<int>(bound));
    return 0;
}

bool any_get_string(ISComAny* any, std::string* text) {
    if (!any) return false;
    std::uint32_t is = 0;
    if (any->is_type(kAnyStringType, &is) || !is) return false;
    char* s = nullptr;
    if (any->read_string(&s)) return false;
    *text = s ? s : "";
    VeskStringFree(s);
    return true;
}

std::uint32_t any_make_string(std::string_view text, ISComAny** out) {
    Ref<ISComAny> any;
    if (std::uint32_t rc = sComCreateAny(any.put())) return rc;
    const std::string t(text);
    if (std::uint32_t rc = any->set_type(kAnyStringType)) return rc;
    if (std::uint32_t rc = any->write_string(t.c_str())) return rc;
    *out = any.detach();
    return 0;
}

std::string swap_units(std::span<const std::uint8_t> c) {
    std::string s(reinterpret_cast<const char*>(c.data()), c.size());
    if constexpr (std::endian::native == std::endian::little)
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    return s;
}

std::uint32_t not_implemented() { return VeskReportError(E_NOT_IMPLEMENTED, "%s", ""); }
std::uint32_t wrong_value_type() { return VeskReportError(E_ATTR_DATA_ERROR, "%s", "Wrong type of value"); }
std::uint32_t bad_subtype() { return VeskReportError(E_ATTR_DATA_ERROR, "%s", "Can't set attribute with this subtype"); }
std::uint32_t data_error() { return VeskReportError(E_DATA_ERROR, "%s", ""); }
std::uint32_t no_value() { return VeskReportError(E_NOT_IMPLEMENTED, "%s", ""); }

Asn1BlockValue<Asn1Member>* DirectoryString::member_for_subtype(std::uint16_t subtype) noexcept {
    switch (subtype) {
    case kSubtypePrintable: return &m_printable;
    case kSubtypeTeletex: return &m_teletex;
    case kSubtypeUniversal: return &m_universal;
    case kSubtypeUtf8: return &m_utf8;
    case kSubtypeBmp: return &m_bmp;
    case kSubtypeIa5: return &m_ia5;
    default: return nullptr;
    }
}

std::uint16_t DirectoryString::subtype_of_tag(std::int32_t tag) noexcept {
    switch (tag) {
    case 19: return kSubtypePrintable;
    case 20: return kSubtypeTeletex;
    case 28: return kSubtypeUniversal;
    case 12: return kSubtypeUtf8;
    case 30: return kSubtypeBmp;
    case 22: return kSubtypeIa5;
    default: return kSubtypeNone;
    }
}

Asn1BlockValue<Asn1Member>* DirectoryString::member_for_tag(std::int32_t tag) noexcept {
    return member_for_subtype(subtype_of_tag(tag));
}

namespace {
constexpr std::int32_t kTagOfSubtype[] = {-1, 19, 20, 28, 12, 30, 22};
}

std::uint32_t DirectoryString::text(std::string* out) {
    Asn1BlockValue<Asn1Member>* m = member_for_tag(selection());
    if (!m) return not_implemented();
    auto c = m->contents();
    switch (subtype_of_tag(selection())) {
    case kSubtypeUniversal: *out = ucs4_to_utf8(c); break;
    case kSubtypeUtf8: *out = bytes_to_text(c); break;
    case kSubtypeBmp: *out = ucs2_to_utf8(c); break;
    default: *out = latin1_to_utf8(c); break;
    }
    return 0;
}

std::uint32_t DirectoryString::get(Buffer& out, std::uint16_t* subtype) {
    const std::uint16_t st = subtype_of_tag(selection());
    Asn1BlockValue<Asn1Member>* m = member_for_subtype(st);
    if (!m) return not_implemented();
    auto c = m->contents();
    if (st == kSubtypeBmp) {
        const std::string host = swap_units(c);
        if (std::uint32_t rc = out_buffer({reinterpret_cast<const std::uint8_t*>(host.data()), host.size()}, out))
            return rc;
    } else if (std::uint32_t rc = out_buffer(c, out)) {
        return rc;
    }
    *subtype = st;
    return 0;
}

std::uint32_t DirectoryString::store(const Buffer& contents, std::uint16_t subtype, std::uint32_t bound) {
    if (std::uint32_t rc = check_length(contents.size, subtype, bound)) return rc;
    Asn1BlockValue<Asn1Member>* m = member_for_subtype(subtype);
    if (!m) return not_implemented();
    std::uint32_t rc = 0;
    if (subtype == kSubtypeBmp) {
        const std::string be = swap_units(contents.span());
        rc = m->set_contents(reinterpret_cast<const std::uint8_t*>(be.data()), be.size());
    } else {
        rc = m->set_contents(contents.data, contents.size);
    }
    (void)select(kTagOfSubtype[subtype]);
    return rc;
}

// The string type of a text: PrintableString while every character is one
// of its set, TeletexString (ISO 8859-1 bytes) while all are at most U+00FF,
// UniversalString otherwise (or IA5String for ASCII text when asked).
std::uint32_t DirectoryString::parse(const char* text, std::uint32_t bound, bool ia5) {
    std::vector<std::uint32_t> cps;
    std::uint16_t subtype = kSubtypePrintable;
    const std::string_view t = text ? text : "";
    for (std::size_t at = 0; at < t.size();) {
        std::size_t n = 0;
        std::uint32_t cp = vyx::Utf8Decode(t.substr(at), &n);
        if (cp == vyx::kUtf8Truncated || n == 0) {
            cp = vyx::kUtf8Invalid;
            n = t.size() - at;
        }
        at += n;
        cps.push_back(cp);
        const bool printable = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                               (cp < 0x80 && std::string_view(" '()+,-./:=?").find(static_cast<char>(cp)) !=
                                                 std::string_view::npos);
        if (cp > 0xFF) subtype = kSubtypeUniversal;
        else if (!printable && subtype < kSubtypeTeletex) subtype = kSubtypeTeletex;
    }
    bool ascii = true;
    for (std::uint32_t cp : cps) ascii = ascii && cp < 0x80;
    if (ia5 && ascii) subtype = kSubtypeIa5;
    std::string c;
    for (std::uint32_t cp : cps) {
        if (subtype == kSubtypeUniversal)
            for (int k = 3; k >= 0; --k) c.push_back(static_cast<char>(cp >> (8 * k)));
        else
            c.push_back(static_cast<char>(cp & 0xFF));
    }
    Buffer b;
    if (b.assign(c.data(), c.size())) return no_memory();
    return store(b, subtype, bound);
}

std::uint32_t DirectoryString::decode_keeping(const Buffer& der) {
    DirectoryString fresh;
    if (std::uint32_t rc = decode_der(fresh, der)) return rc;
    Asn1BlockValue<Asn1Member>* from = fresh.member_for_tag(fresh.selection());
    Asn1BlockValue<Asn1Member>* to = member_for_tag(fresh.selection());
    if (!from || !to) return not_implemented();
    to->share_block(from->value_block());
    (void)select(fresh.selection());
    return 0;
}

} // namespace vesk::x509_detail
