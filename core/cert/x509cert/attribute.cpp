#include "core/cert/x509cert/attribute.h"

#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"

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

// A new value object of the type, as both of its faces.
[[nodiscard]] std::uint32_t make_value(const ObjectIdentifierConst& type, Ref<ICertAttributeValue>* value,
                                       Ref<IAsn1Type>* part) {
    Buffer oid;
    if (oid.assign(type.data, type.size)) return x509_detail::no_memory();
    if (std::uint32_t rc = VeskCertAttributeFromOid(&oid, value->put())) return rc;
    *part = value->query<IAsn1Type>();
    if (!*part) return VeskReportError(E_INTERNAL, "%s", "Attribute value without ASN.1 type");
    return 0;
}

constexpr std::uint32_t kNameNotInList = 102;

} // namespace

// --- CCertAttribute ---------------------------------------------------------

std::uint32_t CCertAttribute::get_oid(Buffer& out) { return x509_detail::out_buffer(m_type.contents(), out); }

std::uint32_t CCertAttribute::get_name(char** out) {
    Buffer oid;
    if (std::uint32_t rc = get_oid(oid)) return rc;
    Ref<ICertAttributeValue> v;
    if (std::uint32_t rc = VeskCertAttributeFromOid(&oid, v.put())) return rc;
    return v->get_name(out);
}

std::uint32_t CCertAttribute::to_string(char** out) {
    LibString name;
    if (std::uint32_t rc = get_name(name.put())) return rc;
    std::string text = name.c_str();
    text += '=';
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        Ref<ICertAttributeValue> v;
        IAsn1Type* part = m_values[i].get();
        if (!part || part->query_interface(ICertAttributeValue::iid, v.put_void()))
            return VeskReportError(E_CERT_VALUE_MISSING, "%s", "Attribute");
        LibString t;
        if (std::uint32_t rc = v->to_string(t.put())) return rc;
        if (i) text += ',';
        text += t.c_str();
    }
    return x509_detail::out_string(text, out);
}

std::uint32_t CCertAttribute::parse(const char* text) {
    std::string rest = text ? text : "";
    std::string abbrev;
    (void)next_token(rest, "=", &abbrev);
    Ref<ICertAttributeValue> probe;
    if (std::uint32_t rc = VeskCertAttributeFromAbbrev(abbrev.c_str(), probe.put())) return rc;
    Buffer oid;
    if (std::uint32_t rc = probe->get_oid(oid)) return rc;
    if (std::uint32_t rc = m_type.set(x509_detail::as_oid(oid))) return rc;
    std::string token;
    while (next_token(rest, ",", &token)) {
        Ref<ICertAttributeValue> v;
        Ref<IAsn1Type> part;
        if (std::uint32_t rc = make_value(m_type.value(), &v, &part)) return rc;
        if (std::uint32_t rc = v->parse(token.c_str())) return rc;
        auto* slot = m_values.append();
        if (!slot) return x509_detail::no_memory();
        slot->set(part.get());
    }
    return 0;
}

std::uint32_t CCertAttribute::add_value(ICertAttributeValue** out) {
    Ref<ICertAttributeValue> v;
    Ref<IAsn1Type> part;
    if (std::uint32_t rc = make_value(m_type.value(), &v, &part)) return rc;
    auto* slot = m_values.append();
    if (!slot) return x509_detail::no_memory();
    slot->set(part.get());
    *out = v.detach();
    return 0;
}

std::uint32_t CCertAttribute::next_value(IBase** it, ICertAttributeValue** out) {
    if (std::uint32_t rc = new_iterator(it)) return rc;
    Position* w = Position::from(*it);
    while (w->position < m_values.size()) {
        IAsn1Type* part = m_values[w->position++].get();
        if (part && part->query_interface(ICertAttributeValue::iid, reinterpret_cast<void**>(out)) == 0) return 0;
    }
    std::exchange(*it, nullptr)->release();
    return kIteratorEnd;
}

std::uint32_t CCertAttribute::delete_value(IBase** it) {
    if (!*it) return VeskReportError(E_DATA_ERROR, "%s", "");
    m_values.erase(Position::from(*it)->position);
    return 0;
}

// --- the lists ----------------------------------------------------------------

namespace x509_detail {

template <class L>
std::uint32_t AttributeListBase<L>::get_attribute(const Buffer& type, ICertAttribute** out) {
    for (std::size_t i = 0; i < this->size(); ++i) {
        CCertAttribute& a = (*this)[i];
        Buffer oid;
        if (std::uint32_t rc = a.get_oid(oid)) return rc;
        if (oid == type) {
            a.add_ref();
            *out = &a;
            return 0;
        }
    }
    return E_NOT_FOUND;
}

template <class L>
std::uint32_t AttributeListBase<L>::get_attribute_by_name(const char* name, ICertAttribute** out) {
    const std::string_view want = name ? name : "";
    for (std::size_t i = 0; i < this->size(); ++i) {
        CCertAttribute& a = (*this)[i];
        LibString n;
        if (std::uint32_t rc = a.get_name(n.put())) return rc;
        if (want == n.c_str()) {
            a.add_ref();
            *out = &a;
            return 0;
        }
    }
    return kNameNotInList;
}

template <class L>
std::uint32_t AttributeListBase<L>::next_attribute(IBase** it, ICertAttribute** out) {
    if (std::uint32_t rc = new_iterator(it)) return rc;
    Position* w = Position::from(*it);
    if (w->position >= this->size()) return kIteratorEnd;
    CCertAttribute& a = (*this)[w->position++];
    a.add_ref();
    *out = &a;
    return 0;
}

template <class L>
std::uint32_t AttributeListBase<L>::add_attribute(const Buffer& type, ICertAttribute** out) {
    {
        Ref<ICertAttributeValue> probe;
        if (std::uint32_t rc = VeskCertAttributeFromOid(&type, probe.put())) return rc;
    }
    CCertAttribute* a = this->append();
    if (!a) return no_memory();
    if (std::uint32_t rc = a->set_type(as_oid(type))) {
        this->erase(this->size() - 1);
        return rc;
    }
    a->add_ref();
    *out = a;
    return 0;
}

template <class L>
std::uint32_t AttributeListBase<L>::delete_attribute(IBase** it) {
    if (!*it) return VeskReportError(E_DATA_ERROR, "%s", "");
    this->erase(Position::from(*it)->position);
    return 0;
}

template class AttributeListBase<Asn1SetOf<CCertAttribute, 0x80>>;
template class AttributeListBase<Asn1SetOf<CCertAttribute, 0x81>>;
template class AttributeListBase<Asn1SequenceOf<CCertAttribute, 16>>;

} // namespace x509_detail

} // namespace vesk
