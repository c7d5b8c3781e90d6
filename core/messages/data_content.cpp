#include "core/messages/data_content.h"

#include <cstring>
#include <new>

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/messages/content_registry.h"
#include "core/messages/pkcs7_records.h"
#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "%s", "- content"); }

[[nodiscard]] std::uint32_t der_of(IAsn1Type& value, Buffer& out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = value.encode(s, &n, 0)) return rc;
    Buffer b;
    if (n)
        if (std::uint32_t rc = s.take_buffer(&b)) return rc;
    out = std::move(b);
    return 0;
}

// One element exactly: what follows it is refused.
[[nodiscard]] std::uint32_t from_der(IAsn1Type& value, const Buffer& in) {
    Asn1DerStream s(in);
    if (std::uint32_t rc = value.decode(s)) return rc;
    if (s.remaining()) return VeskReportError(kAsn1ErrMalformed, "%s", "Data after the content");
    return 0;
}

// The object held by an object value of type iid (null for a null object).
[[nodiscard]] std::uint32_t read_object_value(ISComAny* value, const IID& iid, bool* is, IBase** out) {
    *out = nullptr;
    std::uint32_t yes = 0;
    *is = value && value->is_type(iid, &yes) == 0 && yes;
    if (!*is) return 0;
    return value->read_object(reinterpret_cast<void**>(out), iid);
}

} // namespace

std::uint32_t Pkcs7EncryptedContent::encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) {
    *length = 0;
    if (!present()) return 0;
    // Named first: a value never decoded lacks every member, the version
    // is the first of them.
    if (!m_version.present()) return asn1_detail::missing_component("m_version");
    return Asn1Sequence<Pkcs7EncryptedContent>::encode(s, length, omit);
}

namespace content_detail {

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::query_interface(const IID& id, void** out) {
    return query_interfaces<IEnvelopeContent, IAsn1Type>(this, id, out);
}

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::get_type(Buffer& oid) {
    const ObjectIdentifierConst& t = X::content_type();
    if (oid.assign(t.data, t.size)) return no_memory();
    return 0;
}

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::get_info(const char*, ISComAny**) {
    return VeskReportError(E_DATA_ERROR, "%s", "");
}

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::set_info(const char*, ISComAny*) {
    return VeskReportError(E_DATA_ERROR, "%s", "");
}

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::encode(Buffer& out) {
    return der_of(static_cast<Part&>(*this), out);
}

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::decode(const Buffer& in) {
    return from_der(static_cast<Part&>(*this), in);
}

std::uint32_t finish_content_info(const ObjectIdentifierConst& type, Asn1Stream& s, std::uint64_t n, Buffer& out) {
    if (n == 0) {
        // No inner element: the record's own encoder says what that gives.
        Pkcs7ContentInfoBlob info;
        if (std::uint32_t rc = info.m_contentType.set(type)) return rc;
        return der_of(info, out);
    }
    // SEQUENCE { OBJECT IDENTIFIER type, [0] constructed { inner } }, written
    // backwards in front of the inner bytes.
    std::uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    if (std::uint32_t rc = s.write_length(n, &a)) return rc;
    if (std::uint32_t rc = s.write_tag(0x80, true, &b)) return rc;
    if (std::uint32_t rc = s.write_bytes(type.data, type.size)) return rc;
    if (std::uint32_t rc = s.write_length(type.size, &c)) return rc;
    if (std::uint32_t rc = s.write_tag(0x06, false, &d)) return rc;
    if (std::uint32_t rc = s.write_length(n + a + b + type.size + c + d, &e)) return rc;
    if (std::uint32_t rc = s.write_tag(0x10, true, &f)) return rc;
    return s.take_buffer(&out);
}

std::uint32_t wrap_content_info(const ObjectIdentifierConst& type, const Buffer& inner, Buffer& out) {
    Asn1DerStream s;
    if (std::uint32_t rc = s.write_bytes(inner.data, inner.size)) return rc;
    return finish_content_info(type, s, inner.size, out);
}

std::uint32_t unwrap_content_info(const Buffer& in, const ObjectIdentifierConst& type, Buffer& inner) {
    Pkcs7ContentInfoBlob info;
    Asn1DerStream s(in);
    if (std::uint32_t rc = info.decode(s)) return rc;
    if (!(info.m_contentType.value() == type)) return VeskReportError(E_DATA_ERROR, "%s", "Wrong content type");
    return info.m_content.get_buffer(&inner);
}

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::encode_content_info(Buffer& out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = static_cast<Part&>(*this).encode(s, &n, 0)) return rc;
    return finish_content_info(X::content_type(), s, n, out);
}

template <class X, class Part>
std::uint32_t ContentBase<X, Part>::decode_content_info(const Buffer& in) {
    Buffer inner;
    if (std::uint32_t rc = unwrap_content_info(in, X::content_type(), inner)) return rc;
    return static_cast<X*>(this)->decode(inner);
}

template class ContentBase<CPkcs7DataContent, Asn1OctetString<>>;
template class ContentBase<CPkcs7EncryptedContent, Pkcs7EncryptedContent>;

} // namespace content_detail

// --- data ------------------------------------------------------------------

const ObjectIdentifierConst& CPkcs7DataContent::content_type() { return oidPkcs7DataContent; }

std::uint32_t CPkcs7DataContent::set(ISComAny* value) {
    std::uint32_t is = 0;
    if (value && value->is_type(kAnyUlong, &is) == 0 && is) {
        std::uint32_t ignored = 0;
        if (std::uint32_t rc = value->read_u32(&ignored)) return rc;
        set_absent();
        return 0;
    }
    if (value && value->is_type(kAnyBytes, &is) == 0 && is) {
        // Read straight into the new value block: a large content is not
        // copied twice on its way in. The old value stays until the read
        // has succeeded.
        std::uint32_t n = 0;
        if (std::uint32_t rc = value->read_u32(&n)) return rc;
        std::uint8_t* block = asn1_make_block(nullptr, n);
        if (!block) return no_memory();
        if (n)
            if (std::uint32_t rc = value->read_bytes(const_cast<std::uint8_t*>(asn1_block_contents(block)), n)) {
                asn1_heap().release(block);
                return rc;
            }
        share_block(block);
        asn1_heap().release(block);
        return 0;
    }
    bool object = false;
    Ref<IBase> held;
    if (std::uint32_t rc = read_object_value(value, IEnvelopeContent::iid, &object, held.put())) return rc;
    if (object && held) {
        Ref<IEnvelopeContent> content = held.query<IEnvelopeContent>();
        if (!content) return VeskReportError(E_DATA_ERROR, "%s", "");
        Buffer der;
        if (std::uint32_t rc = content->encode(der)) return rc;
        return set_bytes(der.span());
    }
    return VeskReportError(E_DATA_ERROR, "%s", "");
}

std::uint32_t CPkcs7DataContent::get(ISComAny** value) {
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyBytes, &a)) return rc;
    if (std::uint32_t rc = any_write_buffer(a.get(), contents())) return rc;
    return any_hand_out(a, value);
}

std::uint32_t CPkcs7DataContent::decode(const Buffer& in) {
    if (in.size == 0) {
        set_absent();
        return 0;
    }
    return ContentBase::decode(in);
}

std::uint32_t CPkcs7DataContent::set_bytes(std::span<const std::uint8_t> bytes) {
    if (set_contents(bytes.data(), bytes.size())) return no_memory();
    return 0;
}

std::uint32_t CPkcs7DataContent::split_encoding(Encoding& out) const {
    out.head_size = 0;
    out.body = {};
    if (!present()) return 0;
    // The header as the encoder writes it, from the same stream code.
    Asn1DerStream s;
    std::uint64_t a = 0, b = 0;
    if (std::uint32_t rc = s.write_length(contents().size(), &a)) return rc;
    if (std::uint32_t rc = s.write_tag(asn1_tag, false, &b)) return rc;
    const auto v = s.view();
    std::memcpy(out.head, v.data(), v.size());
    out.head_size = v.size();
    out.body = contents();
    return 0;
}

// --- encrypted data --------------------------------------------------------

const ObjectIdentifierConst& CPkcs7EncryptedContent::content_type() { return oidPkcs7EncryptedContent; }

CPkcs7EncryptedContent::~CPkcs7EncryptedContent() {
    if (inner_) inner_->release();
}

std::uint32_t CPkcs7EncryptedContent::set(ISComAny* value) {
    bool object = false;
    Ref<IBase> held;
    if (std::uint32_t rc = read_object_value(value, IEnvelopeContent::iid, &object, held.put())) return rc;
    Ref<IEnvelopeContent> content;
    if (object && held) content = held.query<IEnvelopeContent>();
    if (!content) {
        // Whatever else it is, a new data content judges it.
        if (std::uint32_t rc = VeskNewContent("pkcs7-data", value, content.put())) return rc;
    }
    if (inner_) inner_->release();
    inner_ = content.detach();
    return 0;
}

std::uint32_t CPkcs7EncryptedContent::get(ISComAny** value) {
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(IEnvelopeContent::iid, &a)) return rc;
    if (std::uint32_t rc = a->write_object(inner_, IEnvelopeContent::iid)) return rc;
    return any_hand_out(a, value);
}

// --- lookups ---------------------------------------------------------------

namespace {
template <class X>
X* as_content(IAsn1Type* part) {
    if (!part) return nullptr;
    Ref<IEnvelopeContent> c;
    if (part->query_interface(IEnvelopeContent::iid, c.put_void())) return nullptr;
    Buffer type;
    if (c->get_type(type)) return nullptr;
    const ObjectIdentifierConst& want = X::content_type();
    if (!(ObjectIdentifierConst{type.size, type.data} == want)) return nullptr;
    // Only X is registered under its type, and the content info keeps the
    // object alive after this reference goes.
    return static_cast<X*>(c.get());
}
} // namespace

CPkcs7DataContent* as_data_content(IAsn1Type* part) { return as_content<CPkcs7DataContent>(part); }
CPkcs7EncryptedContent* as_encrypted_content(IAsn1Type* part) { return as_content<CPkcs7EncryptedContent>(part); }

CPkcs7DataContent* new_data_content() { return new (std::nothrow) CPkcs7DataContent; }
CPkcs7EncryptedContent* new_encrypted_content() { return new (std::nothrow) CPkcs7EncryptedContent; }

void register_data_contents() {
    static const bool done = [] {
        static VeskBuiltinContent<CPkcs7DataContent> data;
        static VeskBuiltinContent<CPkcs7EncryptedContent> encrypted;
        (void)content_register(oidPkcs7DataContent, "pkcs7-data", &data);
        (void)content_register(oidPkcs7EncryptedContent, "pkcs7-encrypted", &encrypted);
        return true;
    }();
    (void)done;
}

} // namespace vesk
