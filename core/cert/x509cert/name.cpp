#include "core/cert/x509cert/name.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/cert/x509cert/attr_classes.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/exact_cast.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

using Position = IteratorWrap<std::size_t>;

[[nodiscard]] std::uint32_t new_iterator(IBase** it) {
    if (*it) return 0;
    auto* w = new (std::nothrow) Position(0);
    if (!w) return x509_detail::no_memory();
    *it = w;
    return 0;
}

std::size_t position_of(IBase* it, std::size_t end) {
    return it ? std::min(Position::from(it)->position, end) : end;
}

bool equal_ignoring_ascii_case(const Buffer& a, const Buffer& b) {
    if (a.size != b.size) return false;
    for (std::uint64_t i = 0; i < a.size; ++i) {
        std::uint8_t x = a.data[i], y = b.data[i];
        if (x >= 'a' && x <= 'z') x = static_cast<std::uint8_t>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<std::uint8_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::uint32_t value_missing() { return VeskReportError(E_CERT_VALUE_MISSING, "%s", "AttributeTypeAndValue"); }

// Pieces of text between the separators (an empty text has one empty piece).
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(from));
            return pieces;
        }
        pieces.emplace_back(text.substr(from, at - from));
        from = at + 1;
    }
}

} // namespace

// --- CCertAVA ---------------------------------------------------------------

ICertAttributeValue* CCertAVA::value() const noexcept {
    IAsn1Type* v = m_value.get();
    if (!v) return nullptr;
    ICertAttributeValue* a = nullptr;
    if (v->query_interface(ICertAttributeValue::iid, reinterpret_cast<void**>(&a))) return nullptr;
    a->release(); // m_value keeps the object alive
    return a;
}

std::uint32_t CCertAVA::assign(ICertAttributeValue* value) {
    Buffer oid;
    if (std::uint32_t rc = value->get_oid(oid)) return rc;
    IAsn1Type* part = nullptr;
    if (value->query_interface(IAsn1Type::iid, reinterpret_cast<void**>(&part))) return value_missing();
    Ref<IAsn1Type> held = Ref<IAsn1Type>::adopt(part);
    if (std::uint32_t rc = m_type.set(x509_detail::as_oid(oid))) return rc;
    m_value.set(part);
    return 0;
}

std::uint32_t CCertAVA::get_type(Buffer& out) { return x509_detail::out_buffer(m_type.contents(), out); }

std::uint32_t CCertAVA::to_string(char** out) {
    ICertAttributeValue* v = value();
    if (!v) return value_missing();
    LibString text;
    if (std::uint32_t rc = v->to_string(text.put())) return rc;
    LibString abbrev;
    std::string s = v->get_abbreviation(abbrev.put()) == 0 ? abbrev.c_str() : m_type.to_string();
    s += '=';
    s += text.c_str();
    return x509_detail::out_string(s, out);
}

std::uint32_t CCertAVA::from_string(const char* text) {
    mark_ = 1;
    const std::string t = text ? text : "";
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) return VeskReportError(E_CERT_PARSE_ERROR, "%s", "Missing =");
    const std::string type = t.substr(0, eq);
    Ref<ICertAttributeValue> v;
    if (std::uint32_t rc = VeskCertAttributeFromAbbrev(type.c_str(), v.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Could not create X.509 attribute from abbreviation %s.\n", type.c_str());
        return rc;
    }
    if (std::uint32_t rc = v->parse(t.c_str() + eq + 1)) return rc;
    return assign(v.get());
}

std::uint32_t CCertAVA::get_value(Buffer& contents, std::uint16_t* subtype) {
    ICertAttributeValue* v = value();
    if (!v) return value_missing();
    return v->get(contents, subtype);
}

std::uint32_t CCertAVA::set_value(const Buffer& contents, std::uint16_t subtype) {
    mark_ = 1;
    ICertAttributeValue* v = value();
    if (!v) return value_missing();
    return v->set(contents, subtype);
}

std::uint32_t CCertAVA::encode(Buffer& out) {
    return x509_detail::encode_der(static_cast<Asn1Sequence<CCertAVA>&>(*this), out);
}

// AttributeTypeAndValue as above; on failure type and value stay as they were.
std::uint32_t CCertAVA::decode(const Buffer& der) {
    Ref<CCertAVA> fresh = Ref<CCertAVA>::adopt(new (std::nothrow) CCertAVA);
    if (!fresh) return x509_detail::no_memory();
    if (std::uint32_t rc = x509_detail::decode_der(static_cast<Asn1Sequence<CCertAVA>&>(*fresh), der)) return rc;
    m_type.share_block(fresh->m_type.value_block());
    m_value.set(fresh->m_value.get());
    return 0;
}

std::uint32_t CCertAVA::is_equal(ICertAVA* other, int* equal) {
    *equal = 0;
    if (!other) return 0;
    Buffer type;
    if (std::uint32_t rc = other->get_type(type)) return rc;
    if (!(x509_detail::as_oid(type) == m_type.value())) return 0;
    Buffer a, b;
    std::uint16_t sa = 0, sb = 0;
    if (std::uint32_t rc = get_value(a, &sa)) return rc;
    if (std::uint32_t rc = other->get_value(b, &sb)) return rc;
    if (sa != sb) return 0;
    if (a == b || (sa == kSubtypePrintable && equal_ignoring_ascii_case(a, b))) *equal = 1;
    return 0;
}

// --- CCertRDN ---------------------------------------------------------------

bool CCertRDN::modified() const noexcept {
    if (mark_) return true;
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i].marked()) return true;
    return false;
}

std::uint32_t CCertRDN::text(std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < size(); ++i) {
        LibString t;
        if (std::uint32_t rc = (*this)[i].to_string(t.put())) return rc;
        if (i) *out += '+';
        *out += t.c_str();
    }
    return 0;
}

std::uint32_t CCertRDN::to_string(char** out) {
    std::string t;
    if (std::uint32_t rc = text(&t)) return rc;
    return x509_detail::out_string(t, out);
}

std::uint32_t CCertRDN::from_string(const char* text) {
    mark_ = 1;
    const std::string_view t = text ? text : "";
    if (t.empty()) return 0;
    std::vector<std::string> pieces = split(t, '+');
    if (pieces.back().empty()) pieces.pop_back();
    for (const std::string& piece : pieces) {
        CCertAVA* ava = append();
        if (!ava) return x509_detail::no_memory();
        if (std::uint32_t rc = ava->from_string(piece.c_str())) {
            erase(size() - 1);
            return rc;
        }
    }
    return 0;
}

std::uint32_t CCertRDN::encode(Buffer& out) {
    return x509_detail::encode_der(static_cast<Asn1SetOf<CCertAVA>&>(*this), out);
}

// RelativeDistinguishedName as above; on failure the AVAs stay as they were.
std::uint32_t CCertRDN::decode(const Buffer& der) {
    Ref<CCertRDN> fresh = Ref<CCertRDN>::adopt(new (std::nothrow) CCertRDN);
    if (!fresh) return x509_detail::no_memory();
    if (std::uint32_t rc = x509_detail::decode_der(static_cast<Asn1SetOf<CCertAVA>&>(*fresh), der)) return rc;
    items_.swap(fresh->items_);
    present_ = 1;
    return 0;
}

std::uint32_t CCertRDN::next_ava(IBase** it, ICertAVA** out) {
    if (std::uint32_t rc = new_iterator(it)) return rc;
    Position* w = Position::from(*it);
    if (w->position >= size()) {
        std::exchange(*it, nullptr)->release();
        return kIteratorEnd;
    }
    CCertAVA& ava = (*this)[w->position++];
    ava.add_ref();
    *out = &ava;
    return 0;
}

std::uint32_t CCertRDN::add_ava(IBase** it, const Buffer& type, ICertAVA** out) {
    Ref<ICertAttributeValue> v;
    if (std::uint32_t rc = VeskCertAttributeFromOid(&type, v.put())) return rc;
    Ref<CCertAVA> ava = Ref<CCertAVA>::adopt(new (std::nothrow) CCertAVA);
    if (!ava) return x509_detail::no_memory();
    if (std::uint32_t rc = ava->assign(v.get())) return rc;
    const std::size_t at = position_of(*it, size());
    try {
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), Asn1Ref<CCertAVA>());
    } catch (...) {
        return x509_detail::no_memory();
    }
    items_[at].set(ava.get());
    present_ = 1;
    mark_ = 1;
    *out = ava.detach();
    return 0;
}

std::uint32_t CCertRDN::delete_ava(IBase** it) {
    if (!*it) return VeskReportError(E_ITERATOR_ERROR, "%s", "delete_ava");
    mark_ = 1;
    erase(Position::from(*it)->position);
    return 0;
}

std::uint32_t CCertRDN::is_equal(ICertRDN* other, int* equal) {
    *equal = 0;
    if (!other) return 0;
    Buffer a, b;
    if (std::uint32_t rc = encode(a)) return rc;
    if (std::uint32_t rc = other->encode(b)) return rc;
    *equal = a == b ? 1 : 0;
    return 0;
}

// --- CCertName --------------------------------------------------------------

bool CCertName::modified() const noexcept {
    if (mark_) return true;
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i].modified()) return true;
    return false;
}

std::uint32_t CCertName::decode(Asn1Stream& s) {
    // The whole TLV first, read without moving the stream.
    Asn1Stream probe(s);
    std::uint32_t tag = 0;
    bool constructed = false;
    std::uint64_t length = 0;
    if (std::uint32_t rc = probe.read_tag(&tag, &constructed)) return rc;
    if (std::uint32_t rc = probe.read_length(&length)) return rc;
    if (length == kAsn1Indefinite || length > probe.remaining())
        return VeskReportError(kAsn1ErrMalformed, "%s", "Bad length");
    const std::uint64_t total = (s.remaining() - probe.remaining()) + length;
    if (kept_.assign(s.data(), total)) return x509_detail::no_memory();
    mark_ = 0;
    kept_text_.clear();
    has_text_ = false;
    clear();
    if (Asn1SequenceOf<CCertRDN>::decode(s)) return VeskChainError(E_CERT_DECODE_ERROR, "%s", "DistinguishedName");
    return 0;
}

std::uint32_t CCertName::encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) {
    *length = 0;
    if (!modified() && !kept_.empty()) {
        if (std::uint32_t rc = s.write_bytes(kept_.data, kept_.size)) return rc;
        *length = kept_.size;
        return 0;
    }
    return Asn1SequenceOf<CCertRDN>::encode(s, length, omit);
}

std::uint32_t CCertName::to_string(char** out) {
    if (!modified() && has_text_) return x509_detail::out_string(kept_text_, out);
    std::string text;
    for (std::size_t i = size(); i-- > 0;) {
        std::string rdn;
        if (std::uint32_t rc = (*this)[i].text(&rdn)) return rc;
        text += rdn;
        if (i) text += ',';
    }
    kept_text_ = std::move(text);
    has_text_ = true;
    return x509_detail::out_string(kept_text_, out);
}

std::uint32_t CCertName::from_string(const char* text) {
    mark_ = 1;
    const std::string_view t = text ? text : "";
    if (t.empty()) {
        present_ = 1;
        return 0;
    }
    const std::vector<std::string> pieces = split(t, ',');
    for (std::size_t i = pieces.size(); i-- > 0;) {
        CCertRDN* rdn = append();
        if (!rdn) return x509_detail::no_memory();
        if (std::uint32_t rc = rdn->from_string(pieces[i].c_str())) {
            erase(size() - 1);
            return rc;
        }
    }
    return 0;
}

std::uint32_t CCertName::encode(Buffer& out) {
    if (!modified()) return x509_detail::out_buffer(kept_.span(), out);
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = Asn1SequenceOf<CCertRDN>::encode(s, &n, 0)) return rc;
    return s.to_buffer(&out);
}

// Name as above; on failure the name stays as it was.
std::uint32_t CCertName::decode(const Buffer& der) {
    Ref<CCertName> fresh = Ref<CCertName>::adopt(new (std::nothrow) CCertName);
    if (!fresh) return x509_detail::no_memory();
    Asn1DerStream s(der);
    if (std::uint32_t rc = fresh->decode(s)) return rc;
    items_.swap(fresh->items_);
    present_ = 1;
    kept_ = std::move(fresh->kept_);
    mark_ = 0;
    kept_text_.clear();
    has_text_ = false;
    return 0;
}

std::uint32_t CCertName::next_rdn(IBase** it, ICertRDN** out) {
    if (std::uint32_t rc = new_iterator(it)) return rc;
    Position* w = Position::from(*it);
    if (w->position >= size()) {
        std::exchange(*it, nullptr)->release();
        return kIteratorEnd;
    }
    CCertRDN& rdn = (*this)[w->position++];
    rdn.add_ref();
    *out = &rdn;
    return 0;
}

std::uint32_t CCertName::add_rdn(IBase** it, ICertRDN** out) {
    CCertRDN* rdn = insert(position_of(*it, size()));
    if (!rdn) return x509_detail::no_memory();
    mark_ = 1;
    rdn->add_ref();
    *out = rdn;
    return 0;
}

std::uint32_t CCertName::add_rdn_values(int where, const std::vector<ICertAttributeValue*>& values, ICertRDN** out) {
    Ref<CCertRDN> rdn = Ref<CCertRDN>::adopt(new (std::nothrow) CCertRDN);
    if (!rdn) return x509_detail::no_memory();
    for (ICertAttributeValue* v : values) {
        if (!v) return VeskReportError(E_INVALID_PARAMETER, "%s", "add_rdn_values");
        CCertAVA* ava = rdn->append();
        if (!ava) return x509_detail::no_memory();
        if (std::uint32_t rc = ava->assign(v)) return rc;
    }
    rdn->mark();
    mark_ = 1;
    if (where == 0 || where == 1) {
        const std::size_t at = where == 0 ? 0 : size();
        try {
            items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), Asn1Ref<CCertRDN>());
        } catch (...) {
            return x509_detail::no_memory();
        }
        items_[at].set(rdn.get());
        present_ = 1;
    }
    *out = rdn.detach();
    return 0;
}

std::uint32_t CCertName::delete_rdn(IBase** it) {
    if (!*it) return VeskReportError(E_ITERATOR_ERROR, "%s", "delete_rdn");
    mark_ = 1;
    erase(Position::from(*it)->position);
    return 0;
}

std::uint32_t CCertName::find_ava(const Buffer& type, ICertAVA** out) {
    const ObjectIdentifierConst want = x509_detail::as_oid(type);
    for (std::size_t i = 0; i < size(); ++i) {
        CCertRDN& rdn = (*this)[i];
        for (std::size_t j = 0; j < rdn.size(); ++j) {
            CCertAVA& ava = rdn[j];
            if (ava.m_type.value() == want) {
                ava.add_ref();
                *out = &ava;
                return 0;
            }
        }
        VESK_TRACE(TRC_VERBOSE, "VESK: Ava %s not found in RDN\n", x509_detail::oid_text(want).c_str());
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Ava %s not found in Name\n", x509_detail::oid_text(want).c_str());
    return E_NOT_FOUND;
}

std::uint32_t CCertName::is_equal(ICertName* other, int* equal) {
    *equal = 0;
    if (!other) return 0;
    Buffer a, b;
    if (std::uint32_t rc = encode(a)) return rc;
    if (std::uint32_t rc = other->encode(b)) return rc;
    *equal = a == b ? 1 : 0;
    return 0;
}

namespace {

bool prepared_kind(std::uint16_t subtype) {
    return subtype == kSubtypePrintable || subtype == kSubtypeUtf8 || subtype == kSubtypeIa5;
}

bool ascii_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Appends the bytes, with every byte outside printable ASCII and every
// separator of the key written as %xx.
void append_escaped(std::string& out, const std::uint8_t* p, std::size_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = p[i];
        if (c < 0x21 || c > 0x7E || c == '%' || c == '\\' || c == ',' || c == '+' || c == '=') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Insignificant spaces and letter case of a string value (RFC 4518, the
// ASCII part): the words of the value, lower case, one space between them.
std::string prepared(const Buffer& v) {
    std::string out;
    bool gap = false;
    for (std::uint64_t i = 0; i < v.size; ++i) {
        std::uint8_t c = v.data[i];
        if (ascii_space(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c + 32);
        out += static_cast<char>(c);
    }
    return out;
}

} // namespace

std::uint32_t rdn_match_key(ICertRDN* rdn, std::string* out) {
    out->clear();
    if (!rdn) return VeskReportError(E_INVALID_PARAMETER, "%s", "No RDN");
    std::vector<std::string> keys;
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertAVA> ava;
        const std::uint32_t rc = rdn->next_ava(&it, ava.put());
        if (rc == kIteratorEnd) break;
        Buffer type, value;
        std::uint16_t subtype = 0;
        std::uint32_t e = rc;
        if (!e) e = ava->get_type(type);
        // A value of a type without a class of its own (or one that cannot
        // be read as a string) counts by its encoding.
        bool raw = false;
        if (!e) {
            auto* impl = exact_cast<CCertAVA>(ava.get());
            raw = !impl || exact_cast<CCertAttrUnknown>(impl->value()) || ava->get_value(value, &subtype);
            if (raw) e = ava->encode(value);
        }
        if (e) {
            if (it) it->release();
            return e;
        }
        std::string key = x509_detail::oid_text(x509_detail::as_oid(type));
        key += '=';
        if (raw) {
            key += 'R';
            append_escaped(key, value.data, value.size);
        } else if (prepared_kind(subtype)) {
            key += 's';
            const std::string p = prepared(value);
            append_escaped(key, reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
        } else {
            key += static_cast<char>('A' + (subtype & 15));
            append_escaped(key, value.data, value.size);
        }
        keys.push_back(std::move(key));
    }
    // A SET: the order of its members does not count.
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) *out += '+';
        *out += keys[i];
    }
    return 0;
}

std::uint32_t name_match_key(ICertName* name, std::string* out) {
    out->clear();
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "%s", "No name");
    IBase* it = nullptr;
    for (bool first = true;; first = false) {
        Ref<ICertRDN> rdn;
        const std::uint32_t rc = name->next_rdn(&it, rdn.put());
        if (rc == kIteratorEnd) return 0;
        std::string key;
        const std::uint32_t e = rc ? rc : rdn_match_key(rdn.get(), &key);
        if (e) {
            if (it) it->release();
            return e;
        }
        if (!first) *out += ',';
        *out += key;
    }
}

namespace {

// What encode gives for one of our names read and not changed since, seen
// where it is kept; empty for any other.
std::span<const std::uint8_t> kept_bytes(ICertName* name) {
    const CCertName* c = exact_cast<CCertName>(name);
    return !c || c->modified() ? std::span<const std::uint8_t>{} : c->kept_encoding().span();
}

} // namespace

std::uint32_t names_match(ICertName* a, ICertName* b, int* equal) {
    *equal = 0;
    if (!a || !b) return 0;
    const auto ka = kept_bytes(a), kb = kept_bytes(b);
    if (!ka.empty() && !kb.empty()) {
        if (ka.size() == kb.size() && std::memcmp(ka.data(), kb.data(), ka.size()) == 0) {
            *equal = 1;
            return 0;
        }
    } else {
        Buffer x, y;
        if (std::uint32_t rc = a->encode(x)) return rc;
        if (std::uint32_t rc = b->encode(y)) return rc;
        if (x == y) {
            *equal = 1;
            return 0;
        }
    }
    // RDN by RDN, as the keys of the names would compare: the first pair
    // that differs settles it without the keys of the rest.
    IBase* ia = nullptr;
    IBase* ib = nullptr;
    auto done = [&](std::uint32_t rc) {
        if (ia) ia->release();
        if (ib) ib->release();
        return rc;
    };
    std::string kx, ky;
    for (;;) {
        Ref<ICertRDN> ra, rb;
        const std::uint32_t ea = a->next_rdn(&ia, ra.put());
        const std::uint32_t eb = b->next_rdn(&ib, rb.put());
        if (ea == kIteratorEnd || eb == kIteratorEnd) {
            *equal = ea == eb ? 1 : 0;
            return done(0);
        }
        if (ea || eb) return done(ea ? ea : eb);
        if (std::uint32_t rc = rdn_match_key(ra.get(), &kx)) return done(rc);
        if (std::uint32_t rc = rdn_match_key(rb.get(), &ky)) return done(rc);
        if (kx != ky) return done(0);
    }
}

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskLoadCertificateName(const Buffer* der, ICertName** out) {
    Ref<CCertName> name = Ref<CCertName>::adopt(new (std::nothrow) CCertName);
    if (!name) return x509_detail::no_memory();
    if (der && !der->empty())
        if (std::uint32_t rc = name->decode(*der)) return rc;
    *out = name.detach();
    return 0;
}
