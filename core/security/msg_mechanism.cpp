// The message mechanisms' protecting side: sign and envelope, and what
// decoding shares with them (the ContentInfo test, layer encodings, typed
// values).
#include <string>

#include "core/asn1/asn1.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attr_other.h"
#include "core/cert/x509cert/attribute.h"
#include "core/messages/content_registry.h"
#include "core/messages/data_content.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/os/text.h"
#include "core/security/mechanisms.h"
#include "core/store/stream_time.h"

namespace vesk {
namespace msg_detail {
namespace {

// ContentInfo with the [0] content kept raw and optional: enough to read
// the type without building the content.
struct ContentInfoHead : Asn1Sequence<ContentInfoHead> {
    Asn1ObjectIdentifier<> m_contentType;
    Asn1ExplicitTag<0x80, Asn1Blob<>, 1> m_content;
    ASN1_SEQUENCE("ContentInfoHead", ASN1_COMPONENT(m_contentType), ASN1_OPTIONAL(m_content))
};

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "%s", "- message mechanism"); }

} // namespace

std::uint32_t content_info_type(const Buffer& message, Buffer& type) {
    ContentInfoHead head;
    Asn1DerStream s(message);
    if (std::uint32_t rc = head.decode(s)) return rc;
    const ObjectIdentifierConst oid = head.m_contentType.value();
    return type.assign(oid.data, oid.size) ? no_memory() : 0;
}

bool is_content_info(const Buffer& message) {
    if (message.size < 2 || message.data[0] != 0x30 || !(message.data[1] & 0x80)) return false;
    Buffer type;
    return content_info_type(message, type) == 0;
}

std::uint32_t layer_encoding(IEnvelopeContent& content, Buffer& out) {
    Ref<IAsn1Type> part;
    if (content.query_interface(IAsn1Type::iid, part.put_void()) != 0 || !part)
        return content.encode_content_info(out);
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = part->encode(s, &n, 0)) return rc;
    Buffer inner, type;
    if (std::uint32_t rc = s.to_buffer(&inner)) return rc;
    if (std::uint32_t rc = content.get_type(type)) return rc;
    return content_detail::wrap_content_info(ObjectIdentifierConst{type.size, type.data}, inner, out);
}

std::uint32_t object_value(IBase* object, const IID& iid, Ref<ISComAny>& out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(iid, &a)) return rc;
    if (std::uint32_t rc = a->write_object(object, iid)) return rc;
    out = std::move(a);
    return 0;
}

} // namespace msg_detail

namespace {

using msg_detail::object_value;

// The content a new signed or enveloped content wraps: an existing
// ContentInfo as it is, anything else as data.
std::uint32_t inner_content(const Buffer& message, Ref<IEnvelopeContent>& out) {
    if (msg_detail::is_content_info(message)) return VeskLoadContent(message, out.put());
    Ref<ISComAny> bytes;
    if (std::uint32_t rc = any_new(kAnyBytes, &bytes)) return rc;
    if (std::uint32_t rc = any_write_buffer(bytes.get(), message.span())) return rc;
    return VeskNewContent("pkcs7-data", bytes.get(), out.put());
}

// A new content of the named type around the inner one, queried for T.
template <class T>
std::uint32_t wrap(const char* name, IEnvelopeContent* inner, Ref<T>& out) {
    Ref<ISComAny> value;
    if (std::uint32_t rc = object_value(inner, IEnvelopeContent::iid, value)) return rc;
    Ref<IEnvelopeContent> content;
    if (std::uint32_t rc = VeskNewContent(name, value.get(), content.put())) return rc;
    if (content->query_interface(T::iid, out.put_void()) != 0 || !out)
        return VeskReportError(E_INTERNAL, "The %s content lacks its interface", name);
    return 0;
}

std::uint32_t add_signing_time(IEnvelopeSigner& signer) {
    Ref<ICertAttributeList> list;
    if (std::uint32_t rc = signer.get_authenticated_attributes(list.put())) return rc;
    Buffer oid;
    if (oid.assign(oidPkcs9SigningTime.data, oidPkcs9SigningTime.size))
        return VeskReportError(E_NO_MEMORY, "%s", "- signing time");
    Ref<ICertAttribute> attribute;
    if (std::uint32_t rc = list->add_attribute(oid, attribute.put())) return rc;
    Ref<ICertAttributeValue> value;
    if (std::uint32_t rc = attribute->add_value(value.put())) return rc;
    TTime now{};
    if (std::uint32_t rc = VeskGetCurrentTime(now)) return rc;
    Ref<ISComAny> time;
    if (std::uint32_t rc = any_new(kAnySigningTime, &time)) return rc;
    stream_write_time(*time, now);
    return value->set_value(time.get());
}

// The credentials' "sign" certificate in the message, so that a receiver
// can verify without a directory; 7018 with the lookup's error chained.
std::uint32_t add_sign_certificate(IEnvelopeSignedContent& content, ISecCredentials* credentials) {
    Ref<IBase> object;
    std::uint32_t rc = credentials ? credentials->lookup("sign", kCredCertificate, object.put())
                                   : VeskReportError(E_INVALID_PARAMETER, "%s", "No credentials set");
    Ref<ICertCertificate> cert;
    if (rc == 0 && (object->query_interface(ICertCertificate::iid, cert.put_void()) != 0 || !cert))
        rc = VeskReportError(E_DATA_ERROR, "%s", "The credentials' \"sign\" object is no certificate");
    if (rc) return VeskChainError(E_SIGN_ERROR, "%s", "");
    Buffer der;
    if (std::uint32_t r = cert->encode(der)) return r;
    return content.add_certificate(der);
}

} // namespace

std::uint32_t CPkcs7MsgMechanism::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecMessageMechanism>(this, id, out);
}
std::uint32_t CPkcs7MsgMechanism::get_id(Buffer& id) {
    return mechanism_detail::copy_id(smime_ ? oidSmimeMech : oidPkcs7Mech, id);
}
std::uint32_t CPkcs7MsgMechanism::get_name(char** name) {
    return mechanism_detail::copy_name(smime_ ? "smime" : "pkcs7", name);
}

std::uint32_t CPkcs7MsgMechanism::finish(Buffer& message, Buffer& der, bool binary) const {
    if (!smime_ || binary) {
        message = std::move(der);
        return 0;
    }
    const std::string text = vyx::Base64Encode(der.span(), false);
    Buffer out;
    if (out.assign(text.data(), text.size())) return VeskReportError(E_NO_MEMORY, "%s", "- Base64 text");
    message = std::move(out);
    return 0;
}

std::uint32_t CPkcs7MsgMechanism::sign(Buffer& message, const char*, ISecCredentials* credentials, bool external,
                                       bool binary) {
    Ref<IEnvelopeContent> inner;
    if (std::uint32_t rc = inner_content(message, inner)) return rc;
    Ref<IEnvelopeSignedContent> content;
    if (std::uint32_t rc = wrap("pkcs7-signed", inner.get(), content)) return rc;
    Ref<IEnvelopeSigner> signer;
    if (std::uint32_t rc = content->add_signer(credentials, signer.put())) return rc;
    if (std::uint32_t rc = add_signing_time(*signer)) return rc;
    if (std::uint32_t rc = add_sign_certificate(*content, credentials)) return rc;
    // The signed content reads the option as text, "1" for on.
    Ref<ISComAny> option;
    if (std::uint32_t rc = any_new(kAnyText, &option)) return rc;
    if (std::uint32_t rc = option->write_string(external ? "1" : "0")) return rc;
    if (std::uint32_t rc = content->set_info("external", option.get())) return rc;
    Buffer der;
    if (std::uint32_t rc = content->encode_content_info(der)) return rc;
    return finish(message, der, binary);
}

std::uint32_t CPkcs7MsgMechanism::envelope(Buffer& message, const char*, const std::vector<EntityName>& recipients,
                                           bool binary, std::vector<EntityName>& rejected) {
    Ref<IEnvelopeContent> inner;
    if (std::uint32_t rc = inner_content(message, inner)) return rc;
    Ref<IEnvelopeEnvelopedContent> content;
    if (std::uint32_t rc = wrap("pkcs7-enveloped", inner.get(), content)) return rc;
    rejected.clear();
    bool accepted = false;
    for (const EntityName& name : recipients) {
        // Every certificate found for the name, each verified first.
        if (content->add_recipient(name, 1, 1) == 0)
            accepted = true;
        else
            rejected.push_back(name);
    }
    if (!accepted) return VeskChainError(E_ENCRYPT_ERROR, "%s", "No valid recipient certificate found");
    Buffer der;
    if (std::uint32_t rc = content->encode_content_info(der)) return rc;
    return finish(message, der, binary);
}

} // namespace vesk
