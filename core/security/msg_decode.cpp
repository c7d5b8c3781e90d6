// The message mechanisms' opening side: decode, layer by layer down to the
// data, and is_enveloped.
#include <optional>
#include <string_view>
#include <vector>

#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attr_other.h"
#include "core/cert/x509cert/attribute.h"
#include "core/messages/content_registry.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/os/text.h"
#include "core/security/mechanisms.h"
#include "core/store/stream_time.h"

namespace vesk {
namespace {

bool same(const Buffer& oid, const ObjectIdentifierConst& other) {
    return ObjectIdentifierConst{oid.size, oid.data} == other;
}

std::uint32_t mechanism_error(const char* text) { return VeskReportError(E_MECHANISM_ERROR, "%s", text); }
std::uint32_t too_deep() { return mechanism_error("Too many nested layers"); }

// Releases a list iterator the walk leaves behind.
struct Walk {
    IBase* it = nullptr;
    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        if (it) it->release();
    }
};

// The content a content object holds, as the interface it must be; null
// when it holds something else.
Ref<IEnvelopeContent> inner_of(IEnvelopeContent& content) {
    Ref<ISComAny> value;
    Ref<IEnvelopeContent> inner;
    std::uint32_t is = 0;
    if (content.get(value.put()) || !value || value->is_type(IEnvelopeContent::iid, &is) || !is ||
        value->read_object(inner.put_void(), IEnvelopeContent::iid))
        return {};
    return inner;
}

// The signing time of a signer in seconds, or 0 when it has none that reads.
std::int64_t signing_time(IEnvelopeSigner& signer) {
    Ref<ICertAttributeList> list;
    Buffer oid;
    Ref<ICertAttribute> attribute;
    if (signer.get_authenticated_attributes(list.put()) || !list ||
        oid.assign(oidPkcs9SigningTime.data, oidPkcs9SigningTime.size) || list->get_attribute(oid, attribute.put()) ||
        !attribute)
        return 0;
    Walk walk;
    Ref<ICertAttributeValue> value;
    Ref<ISComAny> time;
    std::uint32_t is = 0;
    if (attribute->next_value(&walk.it, value.put()) || !value || value->get_value(time.put()) || !time ||
        time->is_type(kAnySigningTime, &is) || !is)
        return 0;
    TTime t{};
    stream_read_time(*time, t);
    std::int64_t seconds = 0;
    if (t.year == 0 || to_time_t(t, &seconds)) return 0;
    return seconds;
}

// The signers of a verified layer, in order. A name that cannot be read
// ends the walk with its error; the entries before it stay.
std::uint32_t list_signers(IEnvelopeSignedContent& content, std::vector<SignerEntry>& signers) {
    signers.clear();
    Walk walk;
    for (;;) {
        Ref<IEnvelopeSigner> signer;
        const std::uint32_t rc = content.list_signers(&walk.it, signer.put());
        if (rc == 2) return 0;
        if (rc) return rc;
        LibString name;
        if (std::uint32_t r = signer->get_name(name.put())) return r;
        signers.push_back(SignerEntry{name.c_str(), signing_time(*signer)});
    }
}

// Signatures are checked, the signer certificates' paths are not: the
// list says who signed, the caller decides whom to trust.
std::uint32_t signatures_only(IEnvelopeSignedContent& content) {
    Ref<ISComAny> off;
    if (std::uint32_t rc = any_new(kAnyBoolean, &off)) return rc;
    if (std::uint32_t rc = off->write_u8(0)) return rc;
    return content.set_info("external_certver", off.get());
}

// A signed layer: verified, then the message becomes its content.
std::uint32_t open_signed(IEnvelopeSignedContent& content, Buffer& message, std::vector<SignerEntry>& signers) {
    if (std::uint32_t rc = signatures_only(content)) return rc;
    if (std::uint32_t rc = content.verify()) return rc;
    Ref<IEnvelopeContent> inner = inner_of(content);
    if (!inner) return mechanism_error("Failed to decode PKCS#7 Content");
    Buffer next;
    if (std::uint32_t rc = msg_detail::layer_encoding(*inner, next)) return rc;
    message = std::move(next);
    return list_signers(content, signers);
}

// A detached signature over the message bytes; the message stays.
std::uint32_t verify_detached(const Buffer& signature, const Buffer& message, std::vector<SignerEntry>& signers) {
    Ref<IEnvelopeContent> loaded;
    if (std::uint32_t rc = VeskLoadContent(signature, loaded.put())) return rc;
    Ref<IEnvelopeSignedContent> content;
    if (loaded->query_interface(IEnvelopeSignedContent::iid, content.put_void()) || !content)
        return VeskReportError(E_INVALID_EXT_SIG, "%s", "");
    Ref<IEnvelopeContent> inner = inner_of(*content);
    if (!inner) return mechanism_error("Failed to decode external signature");
    Ref<ISComAny> bytes;
    if (std::uint32_t rc = any_new(kAnyBytes, &bytes)) return rc;
    if (std::uint32_t rc = any_write_buffer(bytes.get(), message.span())) return rc;
    if (std::uint32_t rc = inner->set(bytes.get())) return rc;
    if (std::uint32_t rc = signatures_only(*content)) return rc;
    if (std::uint32_t rc = content->verify()) return rc;
    return list_signers(*content, signers);
}

// An enveloped layer: decrypted, then the message becomes its content.
std::uint32_t open_enveloped(IEnvelopeEnvelopedContent& content, ISecCredentials* credentials, Buffer& message) {
    if (!credentials) return VeskReportError(E_DECRYPT_ERROR, "%s", "No credentials set");
    if (std::uint32_t rc = content.decrypt(credentials)) return rc;
    Ref<IEnvelopeContent> inner = inner_of(content);
    if (!inner) return VeskReportError(E_DECRYPT_ERROR, "%s", "Unknown format");
    Buffer next;
    if (std::uint32_t rc = msg_detail::layer_encoding(*inner, next)) return rc;
    message = std::move(next);
    return 0;
}

// The bytes of Base64 text (characters outside the alphabet skipped), or
// nothing when no bytes decode.
std::optional<std::vector<std::uint8_t>> from_base64(const Buffer& text) {
    auto bytes = vyx::Base64Decode(std::string_view(reinterpret_cast<const char*>(text.data), text.size));
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

} // namespace

std::uint32_t CPkcs7MsgMechanism::decode_layers(Buffer& message, const Buffer& detached, ISecCredentials* credentials,
                                                std::vector<SignerEntry>& signers) {
    const Buffer* signature = detached.empty() ? nullptr : &detached;
    unsigned layers = 0; // signed and enveloped layers opened
    for (;;) {
        if (message.empty() && !signature) return 0;
        if (signature) {
            if (++layers > kMaxMessageLayers) return too_deep();
            if (std::uint32_t rc = verify_detached(*signature, message, signers)) return rc;
            if (!msg_detail::is_content_info(message)) return 0;
            signature = nullptr;
            continue;
        }
        Ref<IEnvelopeContent> content;
        if (std::uint32_t rc = VeskLoadContent(message, content.put())) return rc;
        Buffer type;
        if (std::uint32_t rc = content->get_type(type)) return rc;
        if (same(type, oidPkcs7DataContent)) {
            Ref<ISComAny> value;
            Buffer data;
            if (content->get(value.put()) || any_expect(value.get(), kAnyBytes) ||
                any_read_buffer_copy(value.get(), &data))
                return mechanism_error("Failed to extract data bytes from PKCS#7");
            message = std::move(data);
            return 0;
        }
        if (++layers > kMaxMessageLayers) return too_deep();
        Ref<IEnvelopeSignedContent> signed_content;
        Ref<IEnvelopeEnvelopedContent> enveloped;
        if (content->query_interface(IEnvelopeSignedContent::iid, signed_content.put_void()) == 0 && signed_content) {
            if (std::uint32_t rc = open_signed(*signed_content, message, signers)) return rc;
        } else if (content->query_interface(IEnvelopeEnvelopedContent::iid, enveloped.put_void()) == 0 && enveloped) {
            if (std::uint32_t rc = open_enveloped(*enveloped, credentials, message)) return rc;
        } else {
            return mechanism_error("Unsupported content type");
        }
    }
}

std::uint32_t CPkcs7MsgMechanism::decode(Buffer& message, const Buffer& detached, const char*,
                                         ISecCredentials* credentials, std::vector<SignerEntry>& signers) {
    if (!smime_) return decode_layers(message, detached, credentials, signers);
    // S/MIME: both buffers as Base64, opened in copies; the caller's message
    // changes only on success.
    Buffer text, signature;
    auto bytes = from_base64(message);
    if (bytes ? text.assign(bytes->data(), bytes->size()) : text.assign(message.data, message.size))
        return VeskReportError(E_NO_MEMORY, "%s", "- message");
    if (auto ext = from_base64(detached))
        if (signature.assign(ext->data(), ext->size())) return VeskReportError(E_NO_MEMORY, "%s", "- signature");
    if (std::uint32_t rc = decode_layers(text, signature, credentials, signers)) return rc;
    message = std::move(text);
    return 0;
}

std::uint32_t CPkcs7MsgMechanism::is_enveloped(const Buffer& message, std::uint32_t& flag) {
    if (message.empty()) {
        flag = 0;
        return 0;
    }
    Buffer held;
    const Buffer* current = &message;
    if (smime_) {
        auto bytes = from_base64(message);
        if (!bytes) {
            flag = 0;
            return 0;
        }
        if (held.assign(bytes->data(), bytes->size())) return VeskReportError(E_NO_MEMORY, "%s", "- message");
        current = &held;
    }
    for (unsigned layers = 0;; ++layers) {
        if (current->empty() || current->data[0] != 0x30) {
            flag = 0;
            return 0;
        }
        Buffer type;
        if (std::uint32_t rc = msg_detail::content_info_type(*current, type)) return rc;
        if (same(type, oidPkcs7EnvelopedContent)) {
            flag = 1;
            return 0;
        }
        if (!same(type, oidPkcs7SignedContent)) {
            flag = 0;
            return 0;
        }
        if (layers >= kMaxMessageLayers) return too_deep();
        // Signed: ask again about what it signed.
        Ref<IEnvelopeContent> content;
        if (std::uint32_t rc = VeskLoadContent(*current, content.put())) return rc;
        Ref<ISComAny> value;
        std::uint32_t is_bytes = 0, is_content = 0;
        if (content->get(value.put()) || !value) {
            flag = 0;
            return 0;
        }
        Buffer next;
        if (value->is_type(kAnyBytes, &is_bytes) == 0 && is_bytes) {
            if (std::uint32_t rc = any_read_buffer_copy(value.get(), &next)) return rc;
        } else if (value->is_type(IEnvelopeContent::iid, &is_content) == 0 && is_content) {
            Ref<IEnvelopeContent> inner;
            if (value->read_object(inner.put_void(), IEnvelopeContent::iid) || !inner) {
                flag = 0;
                return 0;
            }
            if (std::uint32_t rc = msg_detail::layer_encoding(*inner, next)) return rc;
        } else {
            flag = 0;
            return 0;
        }
        held = std::move(next);
        current = &held;
    }
}

} // namespace vesk
