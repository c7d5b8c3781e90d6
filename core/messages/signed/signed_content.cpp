// The signed content: the encoding pass that signs, decoding with the
// binding of each signer to its certificate, and verification.
#include "core/messages/signed/signed_content.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/messages/content_registry.h"
#include "core/messages/data_content.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using x509_detail::as_oid;
using x509_detail::no_memory;

// A DER NULL: tag 5, length 0. It is written as the parameters of each digest algorithm the
// encoding pass adds.
constexpr std::uint8_t kNull[] = {0x05, 0x00};

// Ignores case; a null name matches nothing.
bool is_name(const char* name, const char* want) { return name && strcasecmp(name, want) == 0; }

// Two empty spans are equal, and they are settled before memcmp, which must not be given null
// pointers.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A null value and a failing type query both count as "not this type", so callers need no null
// check of their own.
bool of_type(ISComAny* value, const IID& type) {
    std::uint32_t is = 0;
    return value && value->is_type(type, &is) == 0 && is;
}

std::uint32_t not_set() { return VeskReportError(E_DATA_ERROR, "%s", "SignedContent: content not set"); }

// The inner content's encoding as one or two pieces: a data content's
// header and its bytes as they are held, any other content encoded whole.
struct InnerEncoding {
    // whole.size decides which form is in use: when it is zero, first() is the header in data and
    // rest() the body, otherwise first() is everything and rest() is empty. Readers go through
    // these two and need not know which case they have.
    CPkcs7DataContent::Encoding data;
    Buffer whole;
    std::span<const std::uint8_t> first() const noexcept {
        return whole.size ? whole.span() : std::span<const std::uint8_t>(data.head, data.head_size);
    }
    std::span<const std::uint8_t> rest() const noexcept { return whole.size ? std::span<const std::uint8_t>() : data.body; }
    std::size_t size() const noexcept { return first().size() + rest().size(); }
};

// The inner content's encoding: a new one made by the content itself (it
// may sign or encrypt), or, with as_read, what its ASN.1 part holds. A
// content read from a message is verified as read: nested in a message it
// has no key to sign again with, nor the cache of a message decoded alone.
std::uint32_t inner_encoding(IAsn1Type* part, IEnvelopeContent& inner, InnerEncoding& out, bool as_read = false) {
    // A data content takes this way whatever as_read says, since splitting it yields header and
    // body without a new encoding of the whole. Without a part as_read has nothing to read from,
    // and the content encodes itself.
    if (const CPkcs7DataContent* data = as_data_content(part)) return data->split_encoding(out.data);
    if (!as_read || !part) return inner.encode(out.whole);
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = part->encode(s, &n, 0)) return rc;
    return s.to_buffer(&out.whole);
}

// Where the digest input starts in a TLV: after the length octets, or with
// old set one octet earlier in the long form (at the last length octet).
// The whole size for bytes that are no TLV header.
std::size_t digest_offset(const InnerEncoding& e, bool old, bool* long_form) {
    *long_form = false;
    // For 30 82 01 05 the length octet 82 announces two more, so n is 2 + 2 = 4 and the digest
    // starts after the header; with old it starts at 3 and takes in the octet 05. A short form
    // such as 04 03 gives 2 in both cases.
    const auto head = e.first();
    const std::size_t size = e.size();
    if (head.size() < 2) return size;
    const std::uint8_t l = head[1];
    if (l < 0x80) return 2;
    *long_form = true;
    const std::size_t n = 2 + (l & 0x7F);
    // A header claiming more length octets than there are bytes must not yield an offset past the
    // end; with the whole size nothing is left to hash.
    if (n > size) return size;
    return old ? n - 1 : n;
}

// Hashes the encoding from offset at onwards with the signer's own digest algorithm, so signers of
// one message may use different ones.
std::uint32_t hash_of(CPkcs7Signer& signer, const InnerEncoding& e, std::size_t at, Buffer& digest) {
    Buffer oid, none;
    if (std::uint32_t rc = signer.m_digestAlgorithm.m_algorithm.get_buffer(&oid)) return rc;
    Ref<IAlgHash> hash;
    if (std::uint32_t rc = alg_from_id(oid, AlgType::hash, none, hash)) return rc;
    if (std::uint32_t rc = hash->init()) return rc;
    for (std::span<const std::uint8_t> piece : {e.first(), e.rest()}) {
        // The offset counts across both pieces. With a 4-byte header and at = 4 the header is
        // skipped entirely, at drops to 0 and the body is hashed in full; with at = 3 the header's
        // last byte is hashed first.
        const std::size_t skip = std::min(at, piece.size());
        at -= skip;
        if (piece.size() == skip) continue;
        BufferView view(piece.subspan(skip));
        if (std::uint32_t rc = hash->update(view.get())) return rc;
    }
    return hash->final(digest);
}

// Appends the element before filling it, so a failed fill has to take the last element off again;
// otherwise an empty entry would stay in the list and be encoded with it.
template <class List>
std::uint32_t add_raw(List& list, const Buffer& der) {
    auto* e = list.append();
    if (!e) return no_memory();
    if (std::uint32_t rc = e->set_buffer(der)) {
        list.erase(list.size() - 1);
        return rc;
    }
    return 0;
}

// Matches on the exact bytes and erases the first match only. add_raw does not look for
// duplicates, so an entry added twice must be removed twice. Without a match the answer is 102
// with the caller's text.
template <class List>
std::uint32_t remove_raw(List& list, const Buffer& der, const char* text) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (same_bytes(list[i].bytes(), der.span())) {
            list.erase(i);
            return 0;
        }
    return VeskReportError(102, "%s", text);
}

// One step of a list walk: the position of the next element, the iterator
// made at the first call; 2 at the end (the iterator stays with the caller).
std::uint32_t next_index(IBase** it, std::size_t size, std::size_t* index) {
    if (!it) return VeskReportError(E_INVALID_PARAMETER, "%s", "No iterator");
    using Wrap = IteratorWrap<std::size_t>;
    if (!*it) {
        Wrap* w = new (std::nothrow) Wrap(0);
        if (!w) return no_memory();
        *it = w;
    }
    // The position is a plain index and the size is passed anew at each call: a list of two yields
    // 0, then 1, then the end. Erasing an element already passed shifts the others down, so a walk
    // in progress would skip one.
    Wrap* w = Wrap::from(*it);
    if (w->position >= size) return kIteratorEnd;
    *index = w->position++;
    return 0;
}

template <class List>
std::uint32_t list_raw(List& list, IBase** it, Buffer& out) {
    std::size_t i = 0;
    if (std::uint32_t rc = next_index(it, list.size(), &i)) return rc;
    auto b = list[i].bytes();
    return out.assign(b.data(), b.size()) ? no_memory() : 0;
}

} // namespace

// Both sets are marked present from the start, so they count as present even while they hold no
// element.
CPkcs7SignedContent::CPkcs7SignedContent() {
    m_version.set_ulong(1);
    m_digestAlgorithms.set_present();
    m_signerInfos.set_present();
}

std::uint32_t CPkcs7SignedContent::get_type(Buffer& oid) {
    return oid.assign(oidPkcs7SignedContent.data, oidPkcs7SignedContent.size) ? no_memory() : 0;
}

std::uint32_t CPkcs7SignedContent::set(ISComAny* value) {
    // A number stands for "no content yet": it is read only to make sure the value can be read,
    // its magnitude is ignored, and content set earlier is dropped.
    if (of_type(value, kAnyUlong)) {
        std::uint32_t ignored = 0;
        if (std::uint32_t rc = value->read_u32(&ignored)) return rc;
        m_contentInfo.m_content.set_absent();
        return 0;
    }
    if (of_type(value, IEnvelopeContent::iid)) {
        Ref<IEnvelopeContent> content;
        if (std::uint32_t rc = value->read_object(content.put_void(), IEnvelopeContent::iid)) return rc;
        // The content is stored through its ASN.1 part, so an object without that interface cannot
        // be placed here and ends in the same error as a value of the wrong type.
        Ref<IAsn1Type> part = content.query<IAsn1Type>();
        if (part) {
            m_contentInfo.m_content.set(part.get());
            return 0;
        }
    }
    return VeskReportError(E_DATA_ERROR, "%s", "Invalid data supplied to SignedContent::set");
}

std::uint32_t CPkcs7SignedContent::get(ISComAny** value) {
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
    IAsn1Type* part = m_contentInfo.m_content.get();
    Ref<IEnvelopeContent> content;
    // An absent content and a part that is not an envelope content get the same answer.
    if (!part || part->query_interface(IEnvelopeContent::iid, content.put_void())) return not_set();
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(IEnvelopeContent::iid, &a)) return rc;
    if (std::uint32_t rc = a->write_object(content.get(), IEnvelopeContent::iid)) return rc;
    return any_hand_out(a, value);
}

// Serves "encoding" only, as the result of an encoding pass with signing off. It is no pure read:
// the pass may add digest algorithms and sets the content type again, just as encode does.
std::uint32_t CPkcs7SignedContent::get_info(const char* name, ISComAny** value) {
    if (!is_name(name, "encoding")) return VeskReportError(E_NOT_SUPPORTED, "%s", "");
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
    Buffer der;
    if (std::uint32_t rc = encoding_pass(false, der)) return rc;
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyBytes, &a)) return rc;
    if (std::uint32_t rc = any_write_buffer(a.get(), der.span())) return rc;
    return any_hand_out(a, value);
}

std::uint32_t CPkcs7SignedContent::set_info(const char* name, ISComAny* value) {
    if (is_name(name, "external")) {
        if (of_type(value, kAnyBytes)) {
            Buffer b;
            if (std::uint32_t rc = any_read_buffer_copy(value, &b)) return rc;
            // Only the first character counts: "1" and "10" switch the flag on, "0" and an empty
            // value switch it off.
            external_ = b.size && b.data[0] == '1';
        } else if (of_type(value, kAnyText)) {
            std::string t;
            if (std::uint32_t rc = any_read_text(value, &t)) return rc;
            external_ = !t.empty() && t[0] == '1';
        }
        return 0;
    }
    // Shared by the boolean settings. The target is written only after type check and read have
    // both succeeded, so a refused value keeps the earlier setting.
    auto read_bool = [&](bool* out, const char* what) -> std::uint32_t {
        std::uint8_t b = 0;
        if (!of_type(value, kAnyBoolean) || value->read_u8(&b)) {
            VESK_TRACE(TRC_ERROR, "pkcs7: Invalid type for '%s' attribute - expected CORBA_Boolean\n", what);
            return VeskReportError(E_DATA_ERROR, "Invalid type for '%s' attribute - expected CORBA_Boolean", what);
        }
        *out = b != 0;
        return 0;
    };
    if (is_name(name, "use_old")) return read_bool(&use_old_, "use_old");
    if (is_name(name, "external_certver")) return read_bool(&external_certver_, "external_certver");
    if (is_name(name, "contentdigest")) {
        Buffer b;
        if (!of_type(value, kAnyBytes) || any_read_buffer_copy(value, &b))
            return VeskReportError(E_DATA_ERROR, "%s", "Bad value for set_info(\"contentdigest\"). Should be Buffer");
        // A digest kept here makes verify compare against it instead of hashing the content.
        // Setting an empty Buffer returns verify to hashing, as it tests the size.
        content_digest_ = std::move(b);
        return 0;
    }
    return VeskReportError(E_DATA_ERROR, "%s", "Invalid name");
}

std::uint32_t CPkcs7SignedContent::encoding_pass(bool signing, Asn1Stream& out, std::uint64_t* length) {
    // This reference keeps the inner content alive through the whole pass. In external mode
    // m_content is emptied further down, yet the digests are still taken over the content's
    // encoding.
    Ref<IEnvelopeContent> inner;
    IAsn1Type* part = m_contentInfo.m_content.get();
    if (part) (void)part->query_interface(IEnvelopeContent::iid, inner.put_void());
    InnerEncoding e;
    if (inner)
        if (std::uint32_t rc = inner_encoding(part, *inner, e)) return rc;
    // Lists each signer's digest algorithm once: two signers with the same one add a single entry.
    // The set only grows here, so entries already present, for instance from a decoded message,
    // stay.
    for (CPkcs7Signer& s : m_signerInfos) {
        const ObjectIdentifierConst oid = s.m_digestAlgorithm.m_algorithm.value();
        bool known = false;
        for (AlgorithmIdentifier& a : m_digestAlgorithms) known = known || a.m_algorithm.value() == oid;
        if (known) continue;
        AlgorithmIdentifier* a = m_digestAlgorithms.append();
        if (!a) return no_memory();
        if (std::uint32_t rc = a->m_algorithm.set(oid)) return rc;
        if (std::uint32_t rc = a->m_parameters.assign(kNull, sizeof kNull)) return rc;
    }
    // With external set, or with no content at all, the message names the data type and carries no
    // content; otherwise the type comes from the content itself.
    if (external_ || !inner) {
        if (std::uint32_t rc = m_contentInfo.m_contentType.set(oidPkcs7DataContent)) return rc;
        m_contentInfo.m_content.set_absent();
    } else {
        Buffer type;
        if (std::uint32_t rc = inner->get_type(type)) return rc;
        if (std::uint32_t rc = m_contentInfo.m_contentType.set(as_oid(type))) return rc;
    }
    // A signer needs something to hash, so signers without content are an error, while a message
    // without signers may go on with no content, for example to carry certificates alone.
    if (m_signerInfos.size() && !inner) return not_set();
    bool long_form = false;
    // The encoding and the offset are the same for all signers and are worked out once; only the
    // hash differs from signer to signer.
    const std::size_t at = digest_offset(e, use_old_, &long_form);
    const ObjectIdentifierConst type = m_contentInfo.m_contentType.value();
    for (CPkcs7Signer& s : m_signerInfos) {
        if (use_old_ && long_form)
            VESK_TRACE(TRC_WARNING, "%s",
                       "pkcs7:CPkcs7Signer: Message digest calculation used \"old\" format (will not be PKCS#7 "
                       "compatible)\n");
        Buffer digest;
        if (std::uint32_t rc = hash_of(s, e, at, digest)) return rc;
        // Each signer takes the content type and its digest before the structure is written below,
        // because the signer infos are part of that structure. The signing flag is passed through,
        // so both kinds of pass share all other steps.
        if (std::uint32_t rc = s.sign(type, digest, signing)) return rc;
    }
    // The cast reaches the encoder of the ASN.1 base, which this class's own encode hides; that
    // one would start another signing pass.
    if (std::uint32_t rc = static_cast<Pkcs7SignedContent&>(*this).encode(out, length, 0)) return rc;
    VESK_TRACE(TRC_VERBOSE, "%s", "pkcs7:CPkcs7Signer: Encode finished\n");
    return 0;
}

std::uint32_t CPkcs7SignedContent::encoding_pass(bool signing, Buffer& out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = encoding_pass(signing, s, &n)) return rc;
    return s.take_buffer(&out);
}

std::uint32_t CPkcs7SignedContent::encode(Buffer& out) { return encoding_pass(true, out); }

std::uint32_t CPkcs7SignedContent::decode(const Buffer& in) {
    Asn1DerStream s(in);
    if (std::uint32_t rc = Pkcs7SignedContent::decode(s)) return rc;
    // The input must be exactly one SignedData; trailing bytes are refused and not ignored.
    if (s.remaining()) return VeskReportError(kAsn1ErrMalformed, "%s", "Data after the SignedData");
    for (CPkcs7Signer& signer : m_signerInfos) {
        Ref<ICertCertificate> cert;
        // Each signer must find its certificate among those in the message, or the whole decode
        // fails. Verification later relies on this binding.
        std::uint32_t rc = find_certificate(signer.m_issuerAndSerialNumber.m_issuer.bytes(),
                                            signer.m_issuerAndSerialNumber.m_serialNumber.contents(), cert.put());
        if (rc) {
            // find_certificate returns 102 without reporting anything, so the reason is reported
            // here first and the general error is then chained onto it. Other codes come from
            // calls that failed for reasons of their own.
            if (rc == 102) (void)VeskReportError(102, "%s", "No certificate with the signer's issuer and serial number");
            return VeskChainError(E_VERIFICATION_ERROR, "%s", "Signer certificate not found");
        }
        signer.bind(cert.get());
    }
    // A message without content gets a new data content, so that later calls find a part to work
    // with. Setting external_ makes a later encode leave the content out again, as it was in the
    // message read. To verify such a message against its real content, its digest goes in through
    // set_info("contentdigest").
    if (!m_contentInfo.m_content.get()) {
        Ref<ISComAny> zero;
        if (std::uint32_t rc = any_new(kAnyUlong, &zero)) return rc;
        if (std::uint32_t rc = zero->write_u32(0)) return rc;
        Ref<IEnvelopeContent> data;
        if (std::uint32_t rc = VeskNewContent("pkcs7-data", zero.get(), data.put())) return rc;
        Ref<IAsn1Type> part = data.query<IAsn1Type>();
        if (!part) return VeskReportError(E_INTERNAL, "%s", "A data content without its ASN.1 part");
        m_contentInfo.m_content.set(part.get());
        external_ = true;
    }
    VESK_TRACE(TRC_VERBOSE, "%s", "pkcs7:CPkcs7Signer: Decode finished\n");
    return 0;
}

std::uint32_t CPkcs7SignedContent::find_certificate(std::span<const std::uint8_t> issuer,
                                                    std::span<const std::uint8_t> serial, ICertCertificate** out) {
    *out = nullptr;
    // Certificates are loaded one after another, so one that does not load ends the search with
    // its error even if a match would follow it.
    for (Asn1Blob<>& raw : m_certs) {
        Buffer der;
        if (der.assign(raw.bytes().data(), raw.bytes().size())) return no_memory();
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
        Buffer s;
        if (std::uint32_t rc = cert->get_serial(s)) return rc;
        // The serial number is compared first; the issuer name is fetched and encoded only when it
        // agrees. The name is then compared as encoded bytes, so the same name encoded in another
        // way does not match.
        if (!same_bytes(s.span(), serial)) continue;
        // The serial number alone names no certificate: every issuer has its own.
        Ref<ICertName> name;
        Buffer name_der;
        if (std::uint32_t rc = cert->get_issuer(name.put())) return rc;
        if (std::uint32_t rc = name->encode(name_der)) return rc;
        if (!same_bytes(name_der.span(), issuer)) continue;
        *out = cert.detach();
        return 0;
    }
    // Not finding one is returned without an error report; the caller supplies the text.
    return 102;
}

// Signs anew, like encode, but keeps the result in the stream together with its length n, which
// the outer ContentInfo is then built from.
std::uint32_t CPkcs7SignedContent::encode_content_info(Buffer& out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = encoding_pass(true, s, &n)) return rc;
    return content_detail::finish_content_info(oidPkcs7SignedContent, s, n, out);
}

std::uint32_t CPkcs7SignedContent::decode_content_info(const Buffer& in) {
    Buffer inner;
    if (std::uint32_t rc = content_detail::unwrap_content_info(in, oidPkcs7SignedContent, inner)) return rc;
    return decode(inner);
}

std::uint32_t CPkcs7SignedContent::add_new_signer(CPkcs7Signer* signer, IEnvelopeSigner** out) {
    // Takes over the reference the signer was created with, so any failure below releases it. On
    // success that reference goes to the caller through detach, or is dropped at return when no
    // out is given.
    Ref<CPkcs7Signer> held = Ref<CPkcs7Signer>::adopt(signer);
    // SHA-1 is set before the signer joins the list, so each signer added this way has a digest
    // algorithm by the time an encoding pass reads it.
    if (std::uint32_t rc = held->set_digest_algorithm(oidSha1)) return rc;
    if (std::uint32_t rc = m_signerInfos.push_back(held.get())) return rc;
    if (out) *out = static_cast<IEnvelopeSigner*>(held.detach());
    return 0;
}

std::uint32_t CPkcs7SignedContent::add_signer(ISecCredentials* credential, IEnvelopeSigner** out) {
    // Cleared first, so that after any failure the caller holds null and not an old pointer.
    if (out) *out = nullptr;
    auto* s = new (std::nothrow) CPkcs7Signer;
    if (!s) return no_memory();
    s->hold(credential, nullptr, nullptr);
    return add_new_signer(s, out);
}

std::uint32_t CPkcs7SignedContent::add_signer_key(IAlgPrivateKey* key, ICertCertificate* cert, IEnvelopeSigner** out) {
    if (out) *out = nullptr;
    auto* s = new (std::nothrow) CPkcs7Signer;
    if (!s) return no_memory();
    // Here the key and certificate are given directly and the credential slot stays null, the
    // reverse of add_signer.
    s->hold(nullptr, key, cert);
    return add_new_signer(s, out);
}

std::uint32_t CPkcs7SignedContent::remove_signer(const char* name) {
    // Compares names without regard to case and removes the first match only. A signer whose name
    // cannot be had ends the search with that error, even if a later one would match.
    for (std::size_t i = 0; i < m_signerInfos.size(); ++i) {
        LibString text;
        if (std::uint32_t rc = m_signerInfos[i].get_name(text.put())) return rc;
        if (name && strcasecmp(text.c_str(), name) == 0) {
            m_signerInfos.erase(i);
            return 0;
        }
    }
    return VeskReportError(102, "%s", "remove_signer: signer not found");
}

std::uint32_t CPkcs7SignedContent::list_signers(IBase** it, IEnvelopeSigner** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the signer");
    std::size_t i = 0;
    if (std::uint32_t rc = next_index(it, m_signerInfos.size(), &i)) return rc;
    CPkcs7Signer& s = m_signerInfos[i];
    // The signer from the previous step is released here, so one reference can serve a whole loop,
    // but *out must be null or a live reference at the first call. At the end of the list the
    // function has already returned, and the last signer stays with the caller.
    if (*out) (*out)->release();
    s.add_ref();
    *out = &s;
    return 0;
}

std::uint32_t CPkcs7SignedContent::verify() {
    // Nothing signed is nothing verified: success here would vouch for
    // content no one signed.
    if (m_signerInfos.size() == 0) return VeskReportError(E_VERIFICATION_ERROR, "%s", "No signers to verify");
    const bool check = external_certver_;
    InnerEncoding e;
    bool long_form = false;
    std::size_t at = 0;
    // Only without a digest set from outside is the content needed; with one, a missing content is
    // no error and e stays empty.
    if (!content_digest_.size) {
        Ref<IEnvelopeContent> inner;
        IAsn1Type* part = m_contentInfo.m_content.get();
        if (part) (void)part->query_interface(IEnvelopeContent::iid, inner.put_void());
        if (!inner) return not_set();
        if (std::uint32_t rc = inner_encoding(part, *inner, e, true)) return rc;
        // The offset is the standard one whatever use_old_ says, since that flag governs encoding;
        // the old form is tried below as an alternative.
        at = digest_offset(e, false, &long_form);
    }
    // Every signer is verified and keeps its own verdict, so one whose
    // algorithm the suite does not offer leaves the others their say. The
    // message's answer is the first failure that is not such a refusal, or
    // else the first refusal.
    std::uint32_t failed = 0, refused = 0;
    std::string failed_text, refused_text;
    for (CPkcs7Signer& s : m_signerInfos) {
        std::uint32_t rc = s.check_algorithms();
        if (rc == 0 && content_digest_.size) {
            // With a digest from outside there are no content bytes to hash another way, so no
            // alternative is offered.
            rc = s.verify(content_digest_, nullptr, check);
        } else if (rc == 0) {
            Buffer digest;
            rc = hash_of(s, e, at, digest);
            // The old form digests from the last length octet on.
            CPkcs7Signer::AlternativeDigest old;
            // For the header 30 82 01 05 at is 4, and the alternative starts at 3. In the short
            // form both variants start at the same place, so none is made. It is computed only if
            // the signer asks for it, and within this iteration, as it refers to locals.
            if (long_form) old = [&](Buffer& out) { return hash_of(s, e, at - 1, out); };
            if (rc == 0) rc = s.verify(digest, old, check);
        }
        s.set_verdict(rc);
        if (rc == E_UNSUPPORTED_ALG && !refused) {
            refused = rc;
            // The error text is copied at once, because checking the next signer may replace the
            // thread's last error.
            refused_text = VeskGetErrorDesc();
        } else if (rc && rc != E_UNSUPPORTED_ALG && !failed) {
            failed = rc;
            failed_text = VeskGetErrorDesc();
        }
    }
    if (failed) {
        // Puts back the text belonging to the returned code. With one signer refused, the next
        // failing and a third passing, the answer is the failure; without the failing one it is
        // the refusal, and zero needs every signer to pass.
        set_thread_error(failed, failed_text.c_str());
        return failed;
    }
    if (refused) set_thread_error(refused, refused_text.c_str());
    return refused;
}

// The bytes are stored without being parsed or compared with entries already there; a malformed
// certificate shows only when something loads it, as find_certificate does.
std::uint32_t CPkcs7SignedContent::add_certificate(const Buffer& der) { return add_raw(m_certs, der); }
std::uint32_t CPkcs7SignedContent::remove_certificate(const Buffer& der) {
    return remove_raw(m_certs, der, "pkcs7::remove_certificate: cert not found");
}
std::uint32_t CPkcs7SignedContent::list_certificates(IBase** it, Buffer& out) { return list_raw(m_certs, it, out); }
std::uint32_t CPkcs7SignedContent::add_crl(const Buffer& der) { return add_raw(m_crls, der); }
std::uint32_t CPkcs7SignedContent::remove_crl(const Buffer& der) {
    return remove_raw(m_crls, der, "pkcs7::remove_crl: crl not found");
}
std::uint32_t CPkcs7SignedContent::list_crls(IBase** it, Buffer& out) { return list_raw(m_crls, it, out); }

void register_signed_contents() {
    // The initializer of a local static runs once, also with several threads, so repeated calls
    // register the content a single time. signed_data is static as well, because the registry is
    // given its address.
    static const bool done = [] {
        static VeskBuiltinContent<CPkcs7SignedContent> signed_data;
        (void)content_register(oidPkcs7SignedContent, "pkcs7-signed", &signed_data);
        return true;
    }();
    (void)done;
}

} // namespace vesk
