// The certificate object: received bytes kept and handed back, signatures
// checked over exactly those bytes, building, signing and by-value transfer.
#include "core/cert/x509obj/certificate_impl.h"

#include <cstring>
#include <span>

#include "core/asn1/oid.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/signature_memo.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/exact_cast.h"

namespace vesk {

using x509_detail::encode_der;
using x509_detail::out_string;
using x509obj_detail::hand_out;
using x509obj_detail::has_sign_alg;
using x509obj_detail::minimal_integer;
using x509obj_detail::same_bytes;
using x509obj_detail::set_alg;
using x509obj_detail::view;

CCertCertificate::~CCertCertificate() = default;

// Tells whether the kept bytes still stand for the object. The setters record their work in mark_,
// but names and times handed out by the getters can be changed by their holder without a call to
// this object, so they are asked directly.
bool CCertCertificate::modified() const noexcept {
    // What reads from a shared decoding has changed nothing yet.
    if (shared_) return false;
    if (mark_) return true;
    const auto& t = m_tobesigned;
    if (t.m_issuer && t.m_issuer->modified()) return true;
    if (t.m_subject && t.m_subject->modified()) return true;
    if (t.m_validity.m_notbefore && t.m_validity.m_notbefore->changed()) return true;
    if (t.m_validity.m_notafter && t.m_validity.m_notafter->changed()) return true;
    return false;
}

std::uint32_t CCertCertificate::get_annotation(char** out) { return out_string(annotation_, out); }

// The annotation is not part of the encoding: it needs no changeable() call, leaves mark_ alone
// and is not marshalled. Null is stored as empty text.
std::uint32_t CCertCertificate::set_annotation(const char* text) {
    annotation_ = text ? text : "";
    return 0;
}

// Turns a reader of a shared decoding into an object with its own members, by decoding the shared
// bytes again. It does nothing for an object that already has its own.
std::uint32_t CCertCertificate::own() {
    if (!shared_) return 0;
    // from keeps the shared object, and with it the bytes being decoded, alive while shared_ is
    // empty. The identity is set aside because decode clears it, although the bytes stay the same.
    const Ref<CCertCertificate> from = std::move(shared_);
    Buffer identity = std::move(identity_);
    if (std::uint32_t rc = decode(from->kept_)) {
        // With shared_ put back, reads go to the shared decoding again, whatever the failed decode
        // left in the members here.
        shared_ = from;
        identity_ = std::move(identity);
        return rc;
    }
    // The bytes are the same, so a key already loaded from them still fits. This must follow
    // decode, which resets key_.
    key_ = from->key_.get();
    identity_ = std::move(identity);
    return 0;
}

// Each setter that alters the encoding calls this before it writes. It refuses a frozen object and
// gives a reader its own members. It must also come before mark_ is set, because the decode inside
// own() puts mark_ back to 0.
std::uint32_t CCertCertificate::changeable() {
    if (frozen_) return VeskReportError(E_NOT_SUPPORTED, "The certificate is shared and cannot be changed");
    return own();
}

std::uint32_t CCertCertificate::make_shared(const Buffer& der) {
    if (std::uint32_t rc = decode(der)) return rc;
    // Every member a reader may ask for is made now: nothing is made later
    // while other threads read.
    auto& t = m_tobesigned;
    if (!t.m_issuer.make() || !t.m_subject.make() || !t.m_validity.m_notbefore.make() ||
        !t.m_validity.m_notafter.make() || !t.m_extensions.make())
        return x509_detail::no_memory();
    // A name keeps its text once asked for it.
    for (CCertName* name : {t.m_issuer.get(), t.m_subject.get()}) {
        LibString text;
        if (std::uint32_t rc = name->to_string(text.put())) return rc;
    }
    // A key that does not load is tried, and reported, by each who asks.
    Ref<IAlgPublicKey> key;
    (void)get_public_key(key.put());
    // This is set last: decode refuses a frozen object, and get_public_key hands key_ itself to
    // the loader only while the flag is clear.
    frozen_ = true;
    return 0;
}

// Expects a frozen object that holds its own decoding, which certificate_from_shared makes sure
// of. Nothing is decoded here; own() does that once a member must be handed out or changed.
void CCertCertificate::read_from(CCertCertificate* shared) noexcept {
    shared_ = shared;
    mark_ = 0;
}

std::uint32_t CCertCertificate::get_version(std::uint16_t* version) {
    if (shared_) return shared_->get_version(version);
    // The field holds the version less one, and an absent field means version 1. A stored 2 is
    // therefore returned as 3.
    std::uint32_t v = 0;
    if (m_tobesigned.m_version.present()) {
        if (std::uint32_t rc = m_tobesigned.m_version.get_ulong(&v)) return rc;
    }
    *version = static_cast<std::uint16_t>(v + 1);
    return 0;
}

std::uint32_t CCertCertificate::set_version(std::uint16_t version) {
    if (version < 1 || version > 3) return VeskReportError(E_INVALID_PARAMETER, "Unsupported cert version");
    if (std::uint32_t rc = changeable()) return rc;
    // The inverse of get_version: version 3 is stored as 2.
    m_tobesigned.m_version.set_ulong(version - 1u);
    mark_ = 1;
    return 0;
}

std::uint32_t CCertCertificate::get_serial(Buffer& out) { return reader()->m_tobesigned.m_serial.get_buffer(&out); }

std::uint32_t CCertCertificate::set_serial(const Buffer& serial) {
    if (std::uint32_t rc = changeable()) return rc;
    // Set before the store, so even a failed one counts as a change. An empty serial leaves the
    // field without a value.
    mark_ = 1;
    return asn1_octets_set_value(m_tobesigned.m_serial, serial.size, serial.data);
}

std::uint32_t CCertCertificate::get_sign_alg(Buffer& out) { return reader()->m_algorithm.m_algorithm.get_buffer(&out); }

std::uint32_t CCertCertificate::set_sign_alg(const Buffer& oid) {
    if (std::uint32_t rc = changeable()) return rc;
    mark_ = 1;
    // The lookup gets no parameters and the algorithm object supplies those to store. If either
    // step fails, neither field has been written, though mark_ is already set.
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = VeskAlgFromId(oid, AlgType::signature, Buffer{}, alg.put())) return rc;
    Buffer params;
    if (std::uint32_t rc = alg->get_parameters(params)) return rc;
    // X.509 carries the algorithm twice, inside the signed part and beside the signature, and the
    // two must agree, so both are written from the same values.
    if (std::uint32_t rc = set_alg(m_tobesigned.m_sign_alg, oid, view(params))) return rc;
    return set_alg(m_algorithm, oid, view(params));
}

// A getter that still needs own(): the caller can change the name it receives, and that must not
// reach other readers of a shared decoding. On the frozen object itself own() does nothing, so its
// own name is handed out; same_issuer_serial relies on this to compare names without decoding
// again.
std::uint32_t CCertCertificate::get_issuer(ICertName** out) {
    if (std::uint32_t rc = own()) return rc;
    return hand_out(m_tobesigned.m_issuer, reinterpret_cast<void**>(out), ICertName::iid);
}

std::uint32_t CCertCertificate::get_subject(ICertName** out) {
    if (std::uint32_t rc = own()) return rc;
    return hand_out(m_tobesigned.m_subject, reinterpret_cast<void**>(out), ICertName::iid);
}

// A holder's edit to the returned time shows up through changed(), which modified() asks, so no
// setter call is needed for it to count.
std::uint32_t CCertCertificate::get_not_before(ICertUTCTime** out) {
    if (std::uint32_t rc = own()) return rc;
    return hand_out(m_tobesigned.m_validity.m_notbefore, reinterpret_cast<void**>(out), ICertUTCTime::iid);
}

std::uint32_t CCertCertificate::get_not_after(ICertUTCTime** out) {
    if (std::uint32_t rc = own()) return rc;
    return hand_out(m_tobesigned.m_validity.m_notafter, reinterpret_cast<void**>(out), ICertUTCTime::iid);
}

// As with the names, a reader first gets its own members, so that work on the list stays within
// this object.
std::uint32_t CCertCertificate::get_extensions(ICertExtensionList** out) {
    if (std::uint32_t rc = own()) return rc;
    return hand_out(m_tobesigned.m_extensions, reinterpret_cast<void**>(out), ICertExtensionList::iid);
}

std::uint32_t CCertCertificate::get_public_key(IAlgPublicKey** out) {
    CCertCertificate* r = reader();
    if (!r->frozen_) return x509obj_detail::public_key_of(r->m_tobesigned.m_subjectPublicKeyInfo, r->key_, out);
    // A shared decoding's key was made with it; one that did not load then
    // is loaded for this caller alone.
    sComMember<IAlgPublicKey> fresh;
    // public_key_of works on the local member, so key_ of an object that other threads may be
    // reading is not written.
    if (r->key_) fresh = r->key_.get();
    return x509obj_detail::public_key_of(r->m_tobesigned.m_subjectPublicKeyInfo, fresh, out);
}

std::uint32_t CCertCertificate::set_public_key(IAlgPublicKey* key) {
    if (!key) return VeskReportError(E_INVALID_PARAMETER, "No public key");
    if (std::uint32_t rc = changeable()) return rc;
    if (std::uint32_t rc = x509obj_detail::store_public_key(key, m_tobesigned.m_subjectPublicKeyInfo)) return rc;
    mark_ = 1;
    // The old key object belongs to the replaced key info; dropping it makes the next
    // get_public_key start from the new one.
    key_ = nullptr;
    return 0;
}

std::uint32_t CCertCertificate::sign(IAlgPrivateKey* key) {
    if (std::uint32_t rc = changeable()) return rc;
    mark_ = 1;
    // The algorithm must be there first, from set_sign_alg or a decode, because it lies inside the
    // signed part as well as choosing how to sign.
    if (!has_sign_alg(m_algorithm)) return VeskReportError(E_CERT_VALUE_MISSING, "Sign alg not set");
    // Signs the fields as they stand now. A setter called afterwards leaves this signature in
    // place over changed contents, so sign comes after all other changes.
    return x509obj_detail::sign_over(key, m_tobesigned, m_algorithm, m_encrypted);
}

std::uint32_t CCertCertificate::verify_with_key(IAlgPublicKey* key) {
    // While shared_ is set, the members here hold no decoding, so the call goes to the object that
    // has it.
    if (shared_) return shared_->verify_with_key(key);
    if (!has_sign_alg(m_algorithm)) return VeskReportError(E_CERT_VALUE_MISSING, "No sign alg set");
    if (!key) return VeskReportError(E_INVALID_PARAMETER, "No public key");
    return x509obj_detail::verify_over(key, m_algorithm, &m_tobesigned.m_sign_alg, m_encrypted, [this](Buffer& tbs) {
        // An unchanged certificate is checked over the bytes that came in, since encoding the
        // fields again could give different bytes and break a good signature. After a change those
        // bytes are stale and the fields are encoded instead.
        return modified() ? encode_der(m_tobesigned, tbs) : x509obj_detail::received_tbs(kept_, tbs);
    });
}

std::uint32_t CCertCertificate::verify_with_issuer(ICertCertificate* issuer) {
    if (shared_) return shared_->verify_with_issuer(issuer);
    Ref<IAlgPublicKey> key;
    // Fetched before the memo is consulted, so a missing issuer or one without a usable key fails
    // even for a signature already found good.
    if (std::uint32_t rc = x509obj_detail::issuer_key(issuer, "No issuer certificate", key)) return rc;
    // Found good before in this verification: the same bytes under the same
    // issuer (one of ours as it was read is compared where it keeps them).
    Buffer issuer_der;
    MemoBytes issuer_bytes;
    // A modified certificate takes no part in the memo, because kept_ is then not what would be
    // verified.
    bool memo = signature_memo_active() && !modified();
    if (memo) {
        auto* own = exact_cast<CCertCertificate>(issuer);
        if (own) own = own->reader();
        // Our own unchanged issuer is represented by its received bytes without encoding it. Any
        // other issuer is encoded, and if that fails only the memo is given up: the signature is
        // still verified below.
        if (own && !own->modified()) issuer_bytes = own->kept_.span();
        else if ((memo = issuer->encode(issuer_der) == 0)) issuer_bytes = issuer_der.span();
    }
    if (memo && signature_known_good(kept_.span(), {}, issuer_bytes)) return 0;
    const std::uint32_t rc = verify_with_key(key.get());
    // Only success is remembered; a failed check is run again in full next time.
    if (rc == 0 && memo) remember_good_signature(kept_.span(), {}, issuer_bytes);
    return rc;
}

std::uint32_t CCertCertificate::check_validity(const TTime* t) { return x509obj_detail::check_validity_of(*reader(), t); }

std::uint32_t CCertCertificate::same_issuer_serial(ICertCertificate* other, int* same) {
    *same = 0;
    if (!other) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    if (shared_) return shared_->same_issuer_serial(other, same);
    // The other's names are only compared.
    other = certificate_reader(other);
    // Without this step a reader passed as other would decode a whole copy in get_issuer just for
    // the comparison.
    Buffer a, b;
    if (std::uint32_t rc = get_serial(a)) return rc;
    if (std::uint32_t rc = other->get_serial(b)) return rc;
    // Serial numbers are integers: redundant sign octets do not make them differ.
    if (!same_bytes(minimal_integer(view(a)), minimal_integer(view(b)))) return 0;
    Ref<ICertName> mine, theirs;
    if (std::uint32_t rc = get_issuer(mine.put())) return rc;
    if (std::uint32_t rc = other->get_issuer(theirs.put())) return rc;
    return mine->is_equal(theirs.get(), same);
}

std::uint32_t CCertCertificate::encode(Buffer& out) {
    if (shared_) return shared_->encode(out);
    // The cast selects the ASN.1 base that holds the fields. The modified flag tells encode_kept
    // whether the received bytes still stand or the fields must be encoded.
    return x509obj_detail::encode_kept(static_cast<Certificate&>(*this), modified(), kept_, mark_, out);
}

std::uint32_t CCertCertificate::decode(const Buffer& der) {
    if (frozen_) return VeskReportError(E_NOT_SUPPORTED, "The certificate is shared and cannot be changed");
    Asn1DerStream s(der);
    if (std::uint32_t rc = Certificate::decode(s)) return rc;
    Buffer kept;
    // Bytes after the certificate are not kept: of 900 bytes with 20 remaining, 880 are stored.
    // The copy is complete before kept_ is replaced.
    if (kept.assign(der.data, der.size - s.remaining())) return x509_detail::no_memory();
    kept_ = std::move(kept);
    // What was derived from the earlier contents goes with them: the change mark, the loaded key,
    // the identity and the link to a shared decoding.
    mark_ = 0;
    key_ = nullptr;
    identity_.clear();
    shared_ = nullptr;
    return 0;
}

std::uint32_t CCertCertificate::digest(IAlgHash* hash, Buffer& out) {
    if (!hash) return VeskReportError(E_INVALID_PARAMETER, "No hash");
    Buffer der;
    // The hash covers the whole certificate, signature included, and not just the signed part.
    if (std::uint32_t rc = encode(der)) return rc;
    return x509obj_detail::hash_bytes(hash, der, out);
}

std::uint32_t CCertCertificate::get_info(const char* key, Buffer& out) {
    // Null becomes empty text, so it reaches the "not supported" report instead of strcmp.
    const char* k = key ? key : "";
    const bool key_hash = std::strcmp(k, "keySHA1Hash") == 0;
    const bool md5 = std::strcmp(k, "MD5Fingerprint") == 0;
    if (!key_hash && !md5 && std::strcmp(k, "SHA1Fingerprint") != 0)
        return VeskReportError(E_NOT_SUPPORTED, "get_info %s not supported", k);
    Ref<IAlgHash> hash;
    // The key hash and the SHA-1 fingerprint share this choice; only the MD5 fingerprint differs.
    if (std::uint32_t rc = alg_from_oid(md5 ? oidMd5 : oidSha1, AlgType::hash, hash)) return rc;
    Buffer data;
    if (key_hash) {
        // Hashes the key bits alone, without tag, length or unused-bit count, which is how the
        // usual SHA-1 key identifier is formed. The fingerprints hash the whole encoding.
        if (std::uint32_t rc =
                asn1_bitstring_get_value(reader()->m_tobesigned.m_subjectPublicKeyInfo.m_subjectPublicKey, &data))
            return rc;
    } else if (std::uint32_t rc = encode(data)) {
        return rc;
    }
    return x509obj_detail::hash_bytes(hash.get(), data, out);
}

// Names the class under which VeskRegisterCertificateMarshal registers the factory, so the
// receiving side can create an object to unmarshal into.
std::uint32_t CCertCertificate::get_type(IID* type, std::uint32_t) {
    *type = kSComCertificateClass;
    return 0;
}

std::uint32_t CCertCertificate::marshal(ISComMarshalStream* stream, std::uint32_t) {
    Buffer der;
    if (std::uint32_t rc = encode(der)) return rc;
    // The length travels as 32 bits ahead of the DER, so a longer encoding is refused rather than
    // cut short.
    if (der.size > 0xFFFFFFFFu) return VeskReportError(E_INVALID_PARAMETER, "Certificate too long to marshal");
    if (std::uint32_t rc = stream->write_u32(static_cast<std::uint32_t>(der.size))) return rc;
    return stream->write_bytes(der.data, der.size);
}

std::uint32_t CCertCertificate::unmarshal(ISComMarshalStream* stream, std::uint32_t) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = stream->read_u32(&n)) return rc;
    // The length comes from the peer: read_bytes checks it against the
    // message before anything is copied, so allocate only in bounded steps.
    Buffer der;
    constexpr std::uint32_t kStep = 64 * 1024;
    std::uint64_t got = 0;
    while (got < n) {
        // Example: n = 150000 is read as 65536, 65536 and 18928 bytes. A false length therefore
        // makes the buffer at most one step larger than the data really received.
        const std::uint32_t part = std::min<std::uint32_t>(kStep, static_cast<std::uint32_t>(n - got));
        if (der.resize(got + part)) return x509_detail::no_memory();
        if (std::uint32_t rc = stream->read_bytes(der.data + got, part)) return rc;
        got += part;
    }
    // Goes through decode, so old contents are replaced and a frozen object refuses.
    return decode(der);
}

// The pointer leads into the certificate and is good only while that lives. Callers must expect
// null, for other implementations and for shared decodings.
Buffer* certificate_identity_slot(ICertCertificate* cert) noexcept {
    auto* c = exact_cast<CCertCertificate>(cert);
    // A shared decoding is written by nobody once shared.
    if (!c || c->frozen()) return nullptr;
    // A value stored before the change describes the earlier contents, so it is emptied before the
    // slot is handed out.
    if (c->modified()) c->identity_.clear();
    return &c->identity_;
}

std::uint32_t certificate_load_shared(const Buffer& der, ICertCertificate** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    auto* c = new (std::nothrow) CCertCertificate();
    if (!c) return x509_detail::no_memory();
    // held takes over the new object's first reference: a failing make_shared releases it, and
    // detach passes it to the caller. The object is handed out only once it is frozen.
    Ref<CCertCertificate> held = Ref<CCertCertificate>::adopt(c);
    if (std::uint32_t rc = c->make_shared(der)) return rc;
    *out = held.detach();
    return 0;
}

std::uint32_t certificate_from_shared(ICertCertificate* shared, ICertCertificate** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    auto* from = exact_cast<CCertCertificate>(shared);
    // If the argument is itself a reader, the new object is tied to the decoding behind it, so
    // readers do not form chains.
    if (from) from = from->reader();
    // An object that is not frozen could change under its readers, so it is refused.
    if (!from || !from->frozen()) return VeskReportError(E_INVALID_PARAMETER, "No shared certificate");
    auto* c = new (std::nothrow) CCertCertificate();
    if (!c) return x509_detail::no_memory();
    c->read_from(from);
    *out = c;
    return 0;
}

// The result is borrowed: no reference is added, so cert must stay alive while it is used. A
// certificate of another implementation comes back as it is.
ICertCertificate* certificate_reader(ICertCertificate* cert) noexcept {
    auto* c = exact_cast<CCertCertificate>(cert);
    return c ? c->reader() : cert;
}

// Makes an empty certificate, which unmarshal then fills.
std::uint32_t certificate_marshal_factory(IBase** out) {
    auto* c = new (std::nothrow) CCertCertificate();
    if (!c) return x509_detail::no_memory();
    *out = static_cast<ICertCertificate*>(c);
    return 0;
}

} // namespace vesk

extern "C" std::uint32_t VeskLoadCertificate(const vesk::Buffer* der, vesk::ICertCertificate** out) {
    // The lambda returns null when memory runs out, so that case reaches load_object as a value
    // and not as an exception.
    return vesk::x509obj_detail::load_object(der, out, [] { return new (std::nothrow) vesk::CCertCertificate(); });
}

extern "C" std::uint32_t VeskRegisterCertificateMarshal() {
    // The table is static and so outlives the call. No count is passed; the row of nulls marks its
    // end.
    static const vesk::sComMarshalClass rows[] = {
        {&vesk::kSComCertificateClass, nullptr, &vesk::certificate_marshal_factory},
        {nullptr, nullptr, nullptr},
    };
    return vesk::sComRegisterMarshalClasses(rows);
}
