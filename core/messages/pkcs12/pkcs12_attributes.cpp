// The attribute classes of safe bags: friendly name (BMPString), local key
// identifier (OCTET STRING), certUsage (BIT STRING as a flag word) and any
// other attribute kept as its raw element.
#include <cstring>
#include <new>
#include <string>

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/messages/pkcs12/pkcs12_types.h"
#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

// What every attribute class shares: the count, the interface answers (the
// ASN.1 value for IAsn1Type), the type code and the OID.
template <class X, class Value>
class AttributeBase : public sComBase, public Pkcs12_AttributeImpl, public Value {
public:
    static constexpr bool asn1_counted = true;
    using Value::decode;
    using Value::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        // One object answers both interfaces. append_from relies on this to get from a decoded
        // value to its attribute, and store_into to get back from the attribute to the value it
        // writes.
        return query_interfaces<IPkcs12Attribute, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_type(std::uint32_t* type) override { return put_type(type, X::kType); }
    std::uint32_t get_oid(Buffer& oid) override {
        // The derived class supplies oid() and kType, so a new attribute class must define both.
        // The result is only a view, which is why the bytes are copied into the caller's buffer.
        const ObjectIdentifierConst id = static_cast<X*>(this)->oid();
        return oid.assign(id.data, id.size) ? pkcs12_no_memory() : 0;
    }

protected:
    ~AttributeBase() override = default;

    static std::uint32_t refuse(const char* cls) {
        return VeskReportError(E_INVALID_DATA, "Invalid data supplied to %s::set", cls);
    }
    // A new value of the type, written by fill, for the caller.
    template <class Fill>
    static std::uint32_t hand_out(const IID& kind, ISComAny** out, Fill fill) {
        // The missing place is refused before anything is created. *out is reached only through
        // any_hand_out at the end, so a fill that fails releases the new value and hands nothing
        // over.
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
        Ref<ISComAny> a;
        if (std::uint32_t rc = any_new(kind, &a)) return rc;
        if (std::uint32_t rc = fill(a.get())) return rc;
        return any_hand_out(a, out);
    }
    // A null value, a failed type query and a value of another type all count as no, so each set
    // needs only this one test before it reads.
    static bool is(ISComAny* value, const IID& kind) {
        std::uint32_t yes = 0;
        return value && value->is_type(kind, &yes) == 0 && yes;
    }
};

// One UTF-16 unit as UTF-8; a lone surrogate is written as its own
// three-byte sequence, so that the name's units come back as they were.
void append_utf8(std::string& out, std::uint32_t cp) {
    // Code points above U+FFFF also arrive here, once get has joined a pair. The lead byte carries
    // the top bits and every later byte six more: U+20AC gives E2 82 AC, U+1F600 gives F0 9F 98
    // 80.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class FriendlyName final : public AttributeBase<FriendlyName, Asn1BmpString<>> {
public:
    static constexpr std::uint32_t kType = kPkcs12AttributeFriendlyName;
    ObjectIdentifierConst oid() const { return pkcs12_oid::friendly_name; }

    // UTF-8 text to big-endian UTF-16 (pairs above U+FFFF).
    std::uint32_t set(ISComAny* value) override {
        if (!is(value, kAnyText)) return refuse("Pkcs12_FriendlyNameAttribute");
        std::string text;
        if (std::uint32_t rc = any_read_text(value, &text)) return rc;
        std::string units;
        // BMPString contents have the high byte first, whatever the byte order of the machine: "A"
        // is stored as 00 41, and U+1F600 as D8 3D DE 00.
        for_each_utf16_unit(text, [&](std::uint16_t u) {
            units += static_cast<char>(u >> 8);
            units += static_cast<char>(u & 0xFF);
        });
        if (set_contents(reinterpret_cast<const std::uint8_t*>(units.data()), units.size())) return pkcs12_no_memory();
        return 0;
    }
    // Big-endian UTF-16 to UTF-8; a surrogate pair is one code point.
    std::uint32_t get(ISComAny** out) override {
        auto c = contents();
        std::string text;
        // The bound i + 1 keeps both bytes of a unit in range. A single byte left over at the end
        // is ignored, and empty contents give an empty text.
        for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
            std::uint32_t u = (std::uint32_t{c[i]} << 8) | c[i + 1];
            // A high surrogate is joined only if a whole further unit follows and that unit is a
            // low surrogate. Otherwise it goes out alone and the next unit is read on its own.
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < c.size()) {
                const std::uint32_t low = (std::uint32_t{c[i + 2]} << 8) | c[i + 3];
                if (low >= 0xDC00 && low < 0xE000) {
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    // Skips the low half; the loop's own step then passes the high half.
                    i += 2;
                }
            }
            append_utf8(text, u);
        }
        return hand_out(kAnyText, out, [&](ISComAny* a) { return a->write_string(text.c_str()); });
    }
};

class LocalKeyId final : public AttributeBase<LocalKeyId, Asn1OctetString<>> {
public:
    static constexpr std::uint32_t kType = kPkcs12AttributeLocalKeyId;
    ObjectIdentifierConst oid() const { return pkcs12_oid::local_key_id; }

    std::uint32_t set(ISComAny* value) override {
        if (!is(value, kAnyBytes)) return refuse("Pkcs12_LocalKeyIdAttribute");
        Buffer b;
        // The bytes are read into a local buffer first, so an attribute whose value cannot be read
        // keeps its old contents.
        if (std::uint32_t rc = any_read_buffer_copy(value, &b)) return rc;
        return set_buffer(b) ? pkcs12_no_memory() : 0;
    }
    std::uint32_t get(ISComAny** out) override {
        return hand_out(kAnyBytes, out, [&](ISComAny* a) { return any_write_buffer(a, contents()); });
    }
};

class CertUsage final : public AttributeBase<CertUsage, Asn1BitString<>> {
public:
    static constexpr std::uint32_t kType = kPkcs12AttributeCertUsage;
    // The comparison in create uses this same constant. The two must stay equal, or a written
    // certUsage would come back as an unknown attribute.
    ObjectIdentifierConst oid() const { return oidCeKeyUsage; }

    std::uint32_t set(ISComAny* value) override {
        if (!is(value, kAnyUlong)) return refuse("Pkcs12_CertUsageAttribute");
        std::uint32_t flags = 0;
        if (std::uint32_t rc = value->read_u32(&flags)) return rc;
        return set_ulong(flags);
    }
    std::uint32_t get(ISComAny** out) override {
        std::uint32_t flags = 0;
        // The flags are read before a value is made, so a bit string that get_ulong refuses ends
        // in its error and no value is handed out.
        if (std::uint32_t rc = get_ulong(&flags)) return rc;
        return hand_out(kAnyUlong, out, [&](ISComAny* a) { return a->write_u32(flags); });
    }
};

class UnknownAttribute final : public AttributeBase<UnknownAttribute, Asn1Blob<>> {
public:
    static constexpr std::uint32_t kType = kPkcs12AttributeUnknown;
    // A view into oid_, valid only while this object lives and oid_ is unchanged. The OID is
    // stored here because the class, unlike its siblings, does not imply one.
    ObjectIdentifierConst oid() const { return {oid_.size, oid_.data}; }

    // Null when memory runs out.
    static UnknownAttribute* make(const ObjectIdentifierConst& oid) {
        auto* a = new (std::nothrow) UnknownAttribute;
        // assign returns non-zero on failure. The release then gives up the creator's reference,
        // so an attribute without its OID never leaves this function.
        if (a && a->oid_.assign(oid.data, oid.size)) {
            a->release();
            return nullptr;
        }
        return a;
    }
    std::uint32_t set(ISComAny*) override {
        return VeskReportError(E_INVALID_DATA, "%s", "UnknownAttribute::set - not implemented");
    }
    std::uint32_t get(ISComAny** out) override {
        return hand_out(kAnyBytes, out, [&](ISComAny* a) { return any_write_buffer(a, bytes()); });
    }

private:
    Buffer oid_;
};

template <class T>
IAsn1Type* make_part() {
    // The result carries the reference the object was created with, and the caller must release
    // it. Null means that memory ran out.
    T* t = new (std::nothrow) T;
    return t ? static_cast<IAsn1Type*>(t) : nullptr;
}

} // namespace

// Chooses the class that will decode an attribute's values. An OID outside the three known ones is
// not an error: it gets an UnknownAttribute that keeps the raw element, so null here means only
// that memory ran out.
IAsn1Type* Pkcs12_AttributeImpl::create(const ObjectIdentifierConst& oid) {
    if (oid == pkcs12_oid::friendly_name) return make_part<FriendlyName>();
    if (oid == pkcs12_oid::local_key_id) return make_part<LocalKeyId>();
    if (oid == oidCeKeyUsage) return make_part<CertUsage>();
    UnknownAttribute* u = UnknownAttribute::make(oid);
    return u ? static_cast<IAsn1Type*>(u) : nullptr;
}

// --- the list every bag keeps ----------------------------------------------

namespace {

// Two attributes are the same when their OIDs and value encodings are.
bool same_attribute(IPkcs12Attribute* a, IPkcs12Attribute* b) {
    // Any failure to read an OID or an encoding counts as different. append_from then keeps both
    // attributes, so a doubtful comparison never drops one.
    Buffer oa, ob;
    if (a->get_oid(oa) || b->get_oid(ob) || !(oa == ob)) return false;
    auto der = [](IPkcs12Attribute* x, Buffer& out) {
        Ref<IAsn1Type> part;
        if (x->query_interface(IAsn1Type::iid, part.put_void())) return false;
        Asn1BerStream s;
        std::uint64_t n = 0;
        // An encoding of length zero is not fetched from the stream. The buffer stays empty, and
        // two such attributes with equal OIDs are the same.
        return part->encode(s, &n, 0) == 0 && (n == 0 || s.to_buffer(&out) == 0);
    };
    Buffer da, db;
    return der(a, da) && der(b, db) && da == db;
}

// Adds one list entry per value, so an attribute with two values becomes two entries. With
// unmatched given, a value equal to a still unmatched entry is not added again. Each entry can
// absorb one repeat: with one inner "a" and two outer "a", the first is matched and the second
// appended, which leaves two entries.
template <std::uint32_t Tag>
std::uint32_t append_from(const Pkcs12Attributes<Tag>& set, std::vector<Ref<IPkcs12Attribute>>& list,
                          std::vector<bool>* unmatched) {
    try {
        for (const auto& attribute : set) {
            for (const auto& value : attribute.m_attrValues) {
                Ref<IPkcs12Attribute> a;
                // An absent value, or one that is not an attribute, is passed over without an
                // error. The reference obtained here is to the decoded object itself, so a later
                // set through the list changes that same object.
                if (!value.get() || value.get()->query_interface(IPkcs12Attribute::iid, a.put_void())) continue;
                bool repeat = false;
                if (unmatched) {
                    // The flags cover the front of the list, where the inner attributes stand. New
                    // entries go to the back, so index i means the same entry in both vectors
                    // while the list grows.
                    for (std::size_t i = 0; i < unmatched->size() && !repeat; ++i) {
                        if ((*unmatched)[i] && same_attribute(list[i].get(), a.get())) {
                            (*unmatched)[i] = false;
                            repeat = true;
                        }
                    }
                }
                if (!repeat) list.push_back(a);
            }
        }
    } catch (const std::bad_alloc&) {
        // Entries added before memory ran out stay in the list; the caller learns of the failure
        // only from the code.
        return pkcs12_no_memory();
    }
    return 0;
}

} // namespace

// Starts the list afresh when a bag is opened, and must run before load_attributes, which only
// appends. A key bag passes the set from inside its decrypted key; a certificate bag has none and
// passes null.
std::uint32_t Pkcs12_SafeBagImpl::reset_attributes(Pkcs12Attributes<0x80>* inner) {
    attributes_.clear();
    inner_unmatched_.clear();
    if (!inner) return 0;
    if (std::uint32_t rc = append_from(*inner, attributes_, nullptr)) return rc;
    try {
        // One flag per inner attribute, all still waiting for their counterpart in the bag's outer
        // set.
        inner_unmatched_.assign(attributes_.size(), true);
    } catch (const std::bad_alloc&) {
        return pkcs12_no_memory();
    }
    return 0;
}

// Merges the outer set into what reset_attributes left. The flags serve for this one call and are
// dropped even on failure; without them every outer attribute is appended.
std::uint32_t Pkcs12_SafeBagImpl::load_attributes(Pkcs12BagAttributes& set) {
    std::uint32_t rc = append_from(set, attributes_, &inner_unmatched_);
    inner_unmatched_.clear();
    return rc;
}

// Writes each list entry as an attribute with exactly one value, so one that was read with two
// values is written as two attributes of the same OID. Clearing the set first does not lose the
// objects, because attributes_ holds its own references.
template <std::uint32_t Tag>
std::uint32_t Pkcs12_SafeBagImpl::store_into(Pkcs12Attributes<Tag>& set) {
    set.clear();
    for (const Ref<IPkcs12Attribute>& a : attributes_) {
        Ref<IAsn1Type> part;
        if (std::uint32_t rc = a->query_interface(IAsn1Type::iid, part.put_void())) return rc;
        auto* element = set.append();
        if (!element) return pkcs12_no_memory();
        Buffer oid;
        if (std::uint32_t rc = a->get_oid(oid)) return rc;
        if (std::uint32_t rc = element->m_attrId.set(ObjectIdentifierConst{oid.size, oid.data})) return rc;
        auto* value = element->m_attrValues.append();
        if (!value) return pkcs12_no_memory();
        value->set(part.get());
    }
    return 0;
}
// The key bag in pkcs12_bags.cpp calls store_into with the 0x80 set, but the template's body is
// only here, so both forms are instantiated explicitly.
template std::uint32_t Pkcs12_SafeBagImpl::store_into(Pkcs12Attributes<17>&);
template std::uint32_t Pkcs12_SafeBagImpl::store_into(Pkcs12Attributes<0x80>&);

std::uint32_t Pkcs12_SafeBagImpl::store_attributes(Pkcs12BagAttributes& set) { return store_into(set); }

// The list and the caller share the new object, so what the caller sets later is what the next
// seal or store_attributes writes. Type 0 is refused, since an unknown attribute would have no
// OID.
std::uint32_t Pkcs12_SafeBagImpl::add_attribute(std::uint32_t type, IPkcs12Attribute** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the attribute");
    IAsn1Type* part = nullptr;
    switch (type) {
    case kPkcs12AttributeFriendlyName: part = make_part<FriendlyName>(); break;
    case kPkcs12AttributeLocalKeyId: part = make_part<LocalKeyId>(); break;
    case kPkcs12AttributeCertUsage: part = make_part<CertUsage>(); break;
    default: return VeskReportError(E_INVALID_ATTR_TYPE, "%s", "Invalid attribute type");
    }
    if (!part) return pkcs12_no_memory();
    Ref<IPkcs12Attribute> a;
    std::uint32_t rc = part->query_interface(IPkcs12Attribute::iid, a.put_void());
    // Drops the creation reference whether or not the query worked. On success a keeps the object
    // alive; on failure it goes away here.
    part->release();
    if (rc) return rc;
    // The list grows before *out is written, so when memory runs out the caller gets nothing and
    // the list is as it was.
    try {
        attributes_.push_back(a);
    } catch (const std::bad_alloc&) {
        return pkcs12_no_memory();
    }
    *out = a.detach();
    return 0;
}

std::uint32_t Pkcs12_SafeBagImpl::list_attributes(IBase** iterator, std::uint32_t* type, IPkcs12Attribute** out) {
    if (!type || !out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the attribute");
    // The position is an index into attributes_, and the lambda is run for the element list_next
    // selects. *out is written last, so an element that fails leaves the caller's reference alone.
    return list_next(iterator, attributes_.size(), [&](std::size_t i) -> std::uint32_t {
        Ref<IPkcs12Attribute> a;
        if (std::uint32_t rc = attributes_[i]->query_interface(IPkcs12Attribute::iid, a.put_void())) return rc;
        if (std::uint32_t rc = a->get_type(type)) return rc;
        *out = a.detach();
        return 0;
    });
}

} // namespace vesk
