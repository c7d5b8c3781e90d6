// The enveloped content: encoding that encrypts and transports the key,
// decoding, recipient bookkeeping, and decryption without a padding oracle.
#include "core/messages/enveloped/enveloped_content.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/messages/content_registry.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/os/trace_quiet.h"
#include "core/runtime/os/wiped_buffer.h"

namespace vesk {
namespace {

using x509_detail::as_oid;
using x509_detail::no_memory;

// The one text of every failed decryption, whichever step failed.
constexpr const char* kDecryptFailed = "Content could not be decrypted with this key";

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool of_type(ISComAny* value, const IID& type) {
    std::uint32_t is = 0;
    return value && value->is_type(type, &is) == 0 && is;
}

// All ones when x is 0, else 0; without a branch.
std::uint32_t ct_is_zero(std::uint64_t x) noexcept {
    return static_cast<std::uint32_t>(0) - static_cast<std::uint32_t>(((x | (0 - x)) >> 63) ^ 1);
}
std::uint32_t ct_eq(std::uint64_t a, std::uint64_t b) noexcept { return ct_is_zero(a ^ b); }
// All ones when a < b (both below 2^63).
std::uint32_t ct_lt(std::uint64_t a, std::uint64_t b) noexcept {
    return static_cast<std::uint32_t>(0) - static_cast<std::uint32_t>((a - b) >> 63);
}

// The contents of a TLV: the identifier (one octet, or the high-tag-number
// form up to the first octet with bit 8 clear), the length (short or long
// form), and for the indefinite form the two end-of-contents octets left
// out. What does not parse is taken whole.
std::span<const std::uint8_t> contents_of(std::span<const std::uint8_t> e) {
    std::size_t at = 0;
    if (e.empty()) return e;
    if ((e[at++] & 0x1F) == 0x1F)
        while (at < e.size() && (e[at++] & 0x80)) {
        }
    if (at >= e.size()) return e;
    const std::uint8_t first = e[at++];
    if (first == 0x80) {
        if (e.size() < at + 2) return e;
        return e.subspan(at, e.size() - at - 2);
    }
    if (first & 0x80) at += first & 0x7F;
    if (at > e.size()) return e;
    return e.subspan(at);
}

// The tag, the DER length and the octets.
void wrap_tlv(std::uint8_t tag, std::span<const std::uint8_t> octets, SecureBuffer& out) {
    std::uint8_t header[10];
    std::size_t n = 0;
    header[n++] = tag;
    const std::uint64_t length = octets.size();
    if (length < 0x80) {
        header[n++] = static_cast<std::uint8_t>(length);
    } else {
        std::size_t bytes = 0;
        for (std::uint64_t l = length; l; l >>= 8) ++bytes;
        header[n++] = static_cast<std::uint8_t>(0x80 + bytes);
        for (std::size_t i = bytes; i-- > 0;) header[n++] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    out.clear();
    out.reserve(n + octets.size());
    out.append(header, n);
    out.append(octets.data(), octets.size());
}

// The position of a recipient listing: the next element, and whether the
// listing ran past the end.
struct RecipientCursor {
    std::size_t next = 0;
    bool ended = false;
};
using CursorWrap = IteratorWrap<RecipientCursor>;

std::uint32_t unsupported_identifier() {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Unsupported Pkcs7RecipientIdentifier encoding");
}

} // namespace

CPkcs7EnvelopedContent::CPkcs7EnvelopedContent() { m_recipientInfos.set_present(); }

std::uint32_t CPkcs7EnvelopedContent::get_type(Buffer& oid) {
    return oid.assign(oidPkcs7EnvelopedContent.data, oidPkcs7EnvelopedContent.size) ? no_memory() : 0;
}

std::uint32_t CPkcs7EnvelopedContent::set(ISComAny* value) {
    cache_valid_ = false;
    if (of_type(value, IEnvelopeContent::iid)) {
        Ref<IEnvelopeContent> content;
        if (value->read_object(content.put_void(), IEnvelopeContent::iid) == 0 && content) {
            inner_ = content;
            return 0;
        }
    }
    return VeskReportError(E_DATA_ERROR, "%s", "Invalid data supplied to EnvelopedContent::set");
}

std::uint32_t CPkcs7EnvelopedContent::get(ISComAny** value) {
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
    if (!inner_) return VeskReportError(E_DATA_ERROR, "%s", "EnvelopedContent: content not set");
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(IEnvelopeContent::iid, &a)) return rc;
    if (std::uint32_t rc = a->write_object(inner_.get(), IEnvelopeContent::iid)) return rc;
    return any_hand_out(a, value);
}

std::uint32_t CPkcs7EnvelopedContent::get_info(const char* name, ISComAny** value) {
    if (!name || std::strcmp(name, "content_blob") != 0)
        return VeskReportError(E_NOT_SUPPORTED, "%s", name ? name : "");
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyBytes, &a)) return rc;
    const CPkcs7DataContent* data = as_data_content(decrypted_data_.get());
    if (std::uint32_t rc = any_write_buffer(a.get(), data ? data->bytes() : decrypted_.span())) return rc;
    return any_hand_out(a, value);
}

std::uint32_t CPkcs7EnvelopedContent::set_info(const char* name, ISComAny*) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", name ? name : "");
}

// --- encoding ----------------------------------------------------------------

std::uint32_t CPkcs7EnvelopedContent::encrypt_content(SecureBuffer& key) {
    if (!cipher_) {
        VESK_TRACE(TRC_VERBOSE, "%s",
                   "Pkcs7EnvelopedContent: Content encryption algorithm not set, defaulting to rsadsi-des-EDE3-CBC\n");
        Ref<IAlgCipher> des3;
        if (std::uint32_t rc = alg_from_oid(oidDES_CBC3_RSA, AlgType::symmetric, Buffer{}, des3)) return rc;
        cipher_ = des3;
    }
    Ref<IAlgRandom> random;
    if (std::uint32_t rc = alg_from_name("random", AlgType::random, random)) return rc;
    Ref<IAlgCipherKey> cek;
    Buffer unused;
    if (std::uint32_t rc = cipher_->generate_key("cek", random.get(), nullptr, unused, cek.put())) return rc;
    std::uint32_t iv_size = 0;
    if (std::uint32_t rc = cipher_->get_iv_size(iv_size)) return rc;
    if (iv_size)
        if (std::uint32_t rc = random->get_bytes(iv_size, iv_)) return rc;
    // The contents of the inner encoding: a data content's bytes as held,
    // any other content encoded for the purpose.
    Buffer inner;
    std::span<const std::uint8_t> contents;
    Ref<IAsn1Type> part = inner_.query<IAsn1Type>();
    if (const CPkcs7DataContent* data = as_data_content(part.get())) {
        contents = data->bytes();
    } else {
        if (std::uint32_t rc = inner_->encode(inner)) return rc;
        contents = contents_of(inner.span());
    }
    Buffer no_iv;
    if (std::uint32_t rc = encrypt_into_value(*cek, iv_size ? iv_ : no_iv, contents)) return rc;
    Buffer bytes;
    if (std::uint32_t rc = cek->get_data(bytes)) return rc;
    take_secret(bytes, key);
    return 0;
}

// The ciphertext goes in pieces straight into the value block of the
// encrypted content: a large content passes through no buffer of its own.
// Its size is the padded one (PKCS#7 padding of block ciphers, which the
// key does by default).
std::uint32_t CPkcs7EnvelopedContent::encrypt_into_value(IAlgCipherKey& cek, const Buffer& iv,
                                                         std::span<const std::uint8_t> plain) {
    std::uint32_t block_size = 0;
    if (std::uint32_t rc = cipher_->get_block_size(block_size)) return rc;
    const std::uint64_t total = block_size > 1 ? plain.size() + block_size - plain.size() % block_size : plain.size();
    std::uint8_t* block = asn1_make_block(nullptr, total);
    if (!block) return no_memory();
    struct Hold {
        std::uint8_t* block;
        ~Hold() { asn1_heap().release(block); }
    } hold{block};
    std::uint8_t* to = const_cast<std::uint8_t*>(asn1_block_contents(block));
    std::uint64_t written = 0;
    auto put = [&](const Buffer& piece) -> std::uint32_t {
        if (piece.size > total - written)
            return VeskReportError(E_ENCRYPT_ERROR, "%s", "The cipher gave more than the padded content");
        if (piece.size) std::memcpy(to + written, piece.data, static_cast<std::size_t>(piece.size));
        written += piece.size;
        return 0;
    };
    // Pieces that stay in the cache between the cipher and the block.
    constexpr std::size_t kPiece = 16 * 1024;
    Buffer piece;
    if (std::uint32_t rc = cek.encrypt_init(iv)) return rc;
    for (std::size_t at = 0; at < plain.size(); at += kPiece) {
        BufferView in(plain.subspan(at, std::min(kPiece, plain.size() - at)));
        if (std::uint32_t rc = cek.encrypt_update(in.get(), piece)) return rc;
        if (std::uint32_t rc = put(piece)) return rc;
    }
    if (std::uint32_t rc = cek.encrypt_final(piece)) return rc;
    if (std::uint32_t rc = put(piece)) return rc;
    if (written != total)
        return VeskReportError(E_ENCRYPT_ERROR, "%s", "The cipher gave less than the padded content");
    m_encryptedContentInfo.m_content.share_block(block);
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::transport_key(const SecureBuffer& key) {
    for (CRecipientInfo& r : m_recipientInfos) {
        ICertCertificate* cert = r.certificate();
        VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Encrypting using recipient certificate: %s\n",
                   to_string(cert).c_str());
        Ref<IAlgPublicKey> pub;
        if (std::uint32_t rc = cert->get_public_key(pub.put())) return rc;
        Buffer wrapped;
        BufferView value(key.span());
        if (std::uint32_t rc = pub->wrap(value.get(), wrapped)) return rc;
        if (std::uint32_t rc = r.m_encryptedKey.set_contents(wrapped.data, wrapped.size)) return rc;
        Ref<IAlgAlgorithm> alg;
        if (std::uint32_t rc = pub->get_alg(alg.put())) return rc;
        Buffer id;
        if (std::uint32_t rc = alg->get_id(id)) return rc;
        if (std::uint32_t rc = r.m_keyEncryptionAlgorithm.m_algorithm.set(as_oid(id))) return rc;
        r.m_keyEncryptionAlgorithm.m_parameters.set_absent();
    }
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::encode(Buffer& out) {
    VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Encode called\n");
    if (cache_valid_) return out.assign(cached_.data, cached_.size) ? no_memory() : 0;
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = encode_fresh(s, &n)) return rc;
    return s.take_buffer(&out);
}

std::uint32_t CPkcs7EnvelopedContent::encode_fresh(Asn1Stream& s, std::uint64_t* length) {
    if (!inner_) return VeskReportError(E_NO_CONTENT, "%s", "");
    if (m_recipientInfos.size() == 0) return VeskReportError(E_NO_RECIPIENTS, "%s", "");
    // A recipient read from a message has no certificate to wrap a new key for.
    for (CRecipientInfo& r : m_recipientInfos)
        if (!r.certificate()) return VeskReportError(E_ENCRYPT_ERROR, "%s", "Recipient without certificate");
    m_version.set_ulong(0);
    SecureBuffer key;
    if (std::uint32_t rc = encrypt_content(key)) return rc;
    if (std::uint32_t rc = transport_key(key)) return rc;

    Pkcs7EncryptedContentInfo& info = m_encryptedContentInfo;
    has_encrypted_ = true;
    Buffer id, parameters, type;
    if (std::uint32_t rc = cipher_->get_id(id)) return rc;
    if (std::uint32_t rc = info.m_contentEncryptionAlgorithm.m_algorithm.set(as_oid(id))) return rc;
    if (std::uint32_t rc = cipher_->get_parameters(parameters)) return rc;
    if (parameters.size) {
        if (std::uint32_t rc = info.m_contentEncryptionAlgorithm.m_parameters.set_buffer(parameters)) return rc;
    } else {
        info.m_contentEncryptionAlgorithm.m_parameters.set_absent();
    }
    if (std::uint32_t rc = inner_->get_type(type)) return rc;
    if (std::uint32_t rc = info.m_contentType.set(as_oid(type))) return rc;
    if (content_type_.assign(type.data, type.size)) return no_memory();

    if (std::uint32_t rc = static_cast<Pkcs7EnvelopedData&>(*this).encode(s, length, 0)) return rc;
    cache_valid_ = false;
    if (*length < kCacheLimit) {
        const auto der = s.view();
        if (cached_.assign(der.data(), der.size())) return no_memory();
        cache_valid_ = true;
    } else {
        cached_.clear();
    }
    VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Encode finished\n");
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::decode(const Buffer& in) {
    VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Decode called\n");
    cache_valid_ = false;
    // Nothing of an earlier message is left to decrypt if this one fails.
    has_encrypted_ = false;
    if (cached_.assign(in.data, in.size)) return no_memory();
    Asn1DerStream s(in);
    if (std::uint32_t rc = Pkcs7EnvelopedData::decode(s)) return rc;
    if (s.remaining()) return VeskReportError(kAsn1ErrMalformed, "%s", "Data after the EnvelopedData");
    Pkcs7EncryptedContentInfo& info = m_encryptedContentInfo;
    // The encrypted content is read from the decoded value where it is.
    has_encrypted_ = true;
    if (std::uint32_t rc = info.m_contentType.get_buffer(&content_type_)) return rc;
    VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Enveloped content is of type: %s\n",
               to_string(content_type_).c_str());
    Buffer id, parameters;
    if (std::uint32_t rc = info.m_contentEncryptionAlgorithm.m_algorithm.get_buffer(&id)) return rc;
    const auto raw = info.m_contentEncryptionAlgorithm.m_parameters.bytes();
    if (parameters.assign(raw.data(), raw.size())) return no_memory();
    VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Content encryption algorithm: %s\n", to_string(id).c_str());
    Ref<IAlgCipher> cipher;
    if (std::uint32_t rc = alg_from_id(id, AlgType::symmetric, parameters, cipher)) return rc;
    cipher_ = cipher;
    cache_valid_ = true;
    VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Decode finished\n");
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::encode_content_info(Buffer& out) {
    VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Encode called\n");
    if (cache_valid_) return content_detail::wrap_content_info(oidPkcs7EnvelopedContent, cached_, out);
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = encode_fresh(s, &n)) return rc;
    return content_detail::finish_content_info(oidPkcs7EnvelopedContent, s, n, out);
}

std::uint32_t CPkcs7EnvelopedContent::decode_content_info(const Buffer& in) {
    Buffer inner;
    if (std::uint32_t rc = content_detail::unwrap_content_info(in, oidPkcs7EnvelopedContent, inner)) return rc;
    return decode(inner);
}

// --- algorithm and recipients --------------------------------------------------

std::uint32_t CPkcs7EnvelopedContent::get_algorithm(IAlgCipher** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm");
    if (!cipher_) return VeskReportError(102, "%s", "No content encryption algorithm yet");
    return cipher_->query_interface(IAlgCipher::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CPkcs7EnvelopedContent::set_algorithm(IAlgCipher* cipher) {
    if (!cipher) return VeskReportError(E_INVALID_PARAMETER, "%s", "No algorithm");
    Buffer id;
    if (std::uint32_t rc = cipher->get_id(id)) return rc;
    VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Assigning content encryption algorithm: %s\n",
               to_string(id).c_str());
    cache_valid_ = false;
    cipher_ = Ref<IAlgCipher>(cipher);
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::add_recipient_certificate(ICertCertificate* cert) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "%s", "No certificate");
    VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Adding recipient. %s\n", to_string(cert).c_str());
    cache_valid_ = false;
    CRecipientInfo* r = asn1_new<CRecipientInfo>();
    if (!r) return no_memory();
    Ref<IAsn1Type> hold;
    hold.attach(r);
    r->hold(cert);
    Ref<ICertName> issuer;
    if (std::uint32_t rc = cert->get_issuer(issuer.put())) return rc;
    Buffer issuer_der, serial;
    if (std::uint32_t rc = issuer->encode(issuer_der)) return rc;
    if (std::uint32_t rc = cert->get_serial(serial)) return rc;
    Pkcs7IssuerAndSerialNumber& id = r->m_rid.choose(&Pkcs7RecipientIdentifier::m_issuerAndSerialNumber);
    if (std::uint32_t rc = id.m_issuer.set_buffer(issuer_der)) return rc;
    if (std::uint32_t rc = id.m_serialNumber.set_contents(serial.data, serial.size)) return rc;
    return m_recipientInfos.push_back(r);
}

CRecipientInfo* CPkcs7EnvelopedContent::match(ICertCertificate* cert) {
    if (!cert) return nullptr;
    Ref<ICertName> issuer;
    Buffer issuer_der, serial;
    if (cert->get_issuer(issuer.put()) || issuer->encode(issuer_der) || cert->get_serial(serial)) return nullptr;
    for (CRecipientInfo& r : m_recipientInfos) {
        if (r.m_rid.selection() != static_cast<std::int32_t>(Pkcs7IssuerAndSerialNumber::asn1_tag)) {
            (void)unsupported_identifier();
            continue;
        }
        const Pkcs7IssuerAndSerialNumber& id = r.m_rid.m_issuerAndSerialNumber;
        if (same_bytes(id.m_serialNumber.contents(), serial.span()) && same_bytes(id.m_issuer.bytes(), issuer_der.span()))
            return &r;
    }
    return nullptr;
}

std::uint32_t CPkcs7EnvelopedContent::remove_recipient(IBase** it) {
    if (!it || !*it) return 102;
    RecipientCursor& c = CursorWrap::from(*it)->position;
    if (c.ended || c.next == 0 || c.next > m_recipientInfos.size()) return 102;
    m_recipientInfos.erase(--c.next);
    cache_valid_ = false;
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::list_recipients(IBase** it, RecipientIssuerSerial& out) {
    if (!it) return VeskReportError(E_INVALID_PARAMETER, "%s", "No iterator");
    if (!*it) {
        auto* w = new (std::nothrow) CursorWrap(RecipientCursor{});
        if (!w) return no_memory();
        *it = w;
    }
    RecipientCursor& c = CursorWrap::from(*it)->position;
    if (c.ended || c.next >= m_recipientInfos.size()) {
        c.ended = true;
        return kIteratorEnd;
    }
    CRecipientInfo& r = m_recipientInfos[c.next++];
    if (r.m_rid.selection() != static_cast<std::int32_t>(Pkcs7IssuerAndSerialNumber::asn1_tag))
        return unsupported_identifier();
    const Pkcs7IssuerAndSerialNumber& id = r.m_rid.m_issuerAndSerialNumber;
    Buffer der, serial;
    if (der.assign(id.m_issuer.bytes().data(), id.m_issuer.bytes().size())) return no_memory();
    Ref<ICertName> name;
    if (std::uint32_t rc = VeskLoadCertificateName(&der, name.put())) return rc;
    const auto s = id.m_serialNumber.contents();
    if (serial.assign(s.data(), s.size())) return no_memory();
    out.issuer = name;
    out.serial = std::move(serial);
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::is_recipient(ICertCertificate* cert, int* out) {
    if (out) *out = match(cert) ? 1 : 0;
    return 0;
}

// --- decryption --------------------------------------------------------------

// Every failure between the unwrap and the decoded inner content ends in
// the same code and text, after the same steps (RFC 3218 2.3): a key that
// does not unwrap, or unwraps to the wrong length, is replaced by random
// bytes and the decryption goes on with them; the CBC padding is checked
// here without branches; nothing inside traces. Only facts an observer of
// the message has anyway (no content, an unknown content type, lengths)
// are reported apart.
std::uint32_t CPkcs7EnvelopedContent::decrypt_for(CRecipientInfo& r, IAlgPrivateKey& key) {
    const std::span<const std::uint8_t> encrypted = m_encryptedContentInfo.m_content.contents();
    if (!has_encrypted_ || encrypted.empty() || !cipher_)
        return VeskReportError(E_DECRYPT_ERROR, "%s", "No content to decrypt");
    Ref<IEnvelopeContent> made;
    if (std::uint32_t rc = VeskContentFromType(content_type_, made.put())) return rc;
    // The key transport is read before the key is used: only PKCS#1 v1.5
    // unwraps here, and the identifier is no secret, so refusing any other
    // tells nothing about the key or the content.
    const ObjectIdentifierConst transport = r.m_keyEncryptionAlgorithm.m_algorithm.value();
    if (!(transport == oidRsaPkcs))
        return VeskReportError(E_UNSUPPORTED_ALG, "of the key transport %s", to_string(transport).c_str());
    std::uint32_t key_size = 0, block_size = 0;
    if (std::uint32_t rc = cipher_->get_key_size(key_size)) return rc;
    if (std::uint32_t rc = cipher_->get_block_size(block_size)) return rc;
    Ref<IAlgRandom> random;
    if (std::uint32_t rc = alg_from_name("random", AlgType::random, random)) return rc;
    SecureBuffer filler;
    {
        Buffer drawn;
        if (std::uint32_t rc = random->get_bytes(key_size, drawn)) return rc;
        take_secret(drawn, filler);
        if (filler.size() != key_size) return VeskReportError(E_INTERNAL, "%s", "The random source gave a short key");
    }

    std::uint32_t good = 0;
    SecureBuffer blob, encoding;
    Ref<IAsn1Type> blob_from;
    std::size_t plain_size = 0;
    {
        vyx::DbgQuietScope quiet;
        Buffer wrapped, out;
        std::uint32_t rc = r.m_encryptedKey.get_buffer(&wrapped);
        if (rc == 0) rc = key.unwrap(wrapped, out);
        SecureBuffer unwrapped;
        take_secret(out, unwrapped);
        good = ct_is_zero(rc) & ct_eq(unwrapped.size(), key_size);
        SecureBuffer cek(key_size);
        if (!unwrapped.empty())
            std::memcpy(cek.data(), unwrapped.data(), std::min<std::size_t>(unwrapped.size(), key_size));
        const std::uint8_t mask = static_cast<std::uint8_t>(good);
        for (std::size_t i = 0; i < key_size; ++i)
            cek[i] = static_cast<std::uint8_t>((cek[i] & mask) | (filler[i] & ~mask));

        Ref<IAlgCipherKey> ck;
        BufferView cek_view(cek.span());
        if (cipher_->create_key("encryption key", cek_view.get(), ck.put())) {
            // Only a key the cipher refuses (a weak one) gets here.
            good = 0;
            BufferView fill_view(filler.span());
            if (cipher_->create_key("encryption key", fill_view.get(), ck.put()))
                return VeskReportError(E_DECRYPT_ERROR, "%s", kDecryptFailed);
        }
        // The padding is checked below, in constant time. The plaintext
        // stays in the block the cipher filled (wiped when it goes): a
        // large content is copied once, into the content object.
        (void)ck->set_mode(0);
        Buffer no_iv;
        WipedBuffer decrypted;
        BufferView ciphertext(encrypted);
        good &= ct_is_zero(ck->decrypt(no_iv, ciphertext.get(), decrypted.b));
        const std::span<const std::uint8_t> plain = decrypted.b.span();

        // PKCS#7 padding of block ciphers: the last octet p, 1 <= p <= the
        // block size, and p octets of value p.
        plain_size = plain.size();
        if (block_size > 1) {
            const std::size_t n = plain.size();
            std::uint32_t pad_ok = ct_is_zero(0) & ~ct_lt(n, block_size);
            const std::uint8_t p = n ? plain[n - 1] : 0;
            pad_ok &= ~ct_is_zero(p) & ~ct_lt(block_size, p);
            for (std::size_t i = 0; i < block_size && i < n; ++i) {
                const std::uint32_t in_pad = ct_lt(i, p);
                pad_ok &= ~(in_pad & ~ct_is_zero(static_cast<std::uint8_t>(plain[n - 1 - i] ^ p)));
            }
            good &= pad_ok;
            plain_size = n - (p & pad_ok & 0xFF);
        }
        const std::span<const std::uint8_t> content = plain.first(plain_size);
        const bool data = as_oid(content_type_) == oidPkcs7DataContent;
        Ref<IAsn1Type> part = made.query<IAsn1Type>();
        if (CPkcs7DataContent* bytes = data ? as_data_content(part.get()) : nullptr) {
            // What decoding the octet string would give, without building
            // it first; the content blob is then read from this object.
            good &= ct_is_zero(bytes->set_bytes(content));
            blob_from = part;
        } else {
            blob.assign(content.data(), content.size());
            wrap_tlv(data ? 0x04 : 0x30, content, encoding);
            Buffer inner;
            if (inner.assign(encoding.data(), encoding.size())) return no_memory();
            good &= ct_is_zero(made->decode(inner));
            secure_wipe(inner.data, static_cast<std::size_t>(inner.size));
        }
    }
    if (!good) return VeskReportError(E_DECRYPT_ERROR, "%s", kDecryptFailed);
    decrypted_ = std::move(blob);
    decrypted_data_ = std::move(blob_from);
    inner_ = made;
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::decrypt_with_key(IAlgPrivateKey* key, ICertCertificate* cert) {
    VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Decrypt content with private key\n");
    if (!key) return VeskReportError(E_INVALID_PARAMETER, "%s", "No private key");
    CRecipientInfo* r = match(cert);
    if (!r) return VeskReportError(102, "%s", "No matching recipient info found");
    if (std::uint32_t rc = decrypt_for(*r, *key)) return rc;
    VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Content decrypted\n");
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::decrypt(ISecCredentials* credential) {
    if (!credential) return VeskReportError(E_INVALID_PARAMETER, "%s", "No credential");
    struct Walk {
        IBase* it = nullptr;
        ~Walk() {
            if (it) it->release();
        }
    } walk;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        if (credential->list_objects(&walk.it, name.put(), type, flags)) {
            VESK_TRACE(TRC_MINOR_ERROR, "%s",
                       "Pkcs7EnvelopedContent: No private key found that matches recipient infos\n");
            return VeskReportError(102, "%s", "No private key that matches recipient info was found in credential");
        }
        if (type != kCredCertificate) continue;
        Ref<IBase> object;
        if (credential->lookup(name.c_str(), kCredCertificate, object.put())) continue;
        Ref<ICertCertificate> cert = object.query<ICertCertificate>();
        if (!cert) continue;
        CRecipientInfo* r = match(cert.get());
        if (!r) continue;
        Ref<IBase> found;
        if (credential->lookup(name.c_str(), kCredPrivateKey, found.put())) {
            VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: No private key found under credential name '%s'\n",
                       name.c_str());
            continue;
        }
        // An object of another kind under the key's name is passed over.
        Ref<IAlgPrivateKey> key = found.query<IAlgPrivateKey>();
        if (!key) continue;
        if (std::uint32_t rc = decrypt_for(*r, *key)) return rc;
        VESK_TRACE(TRC_VERBOSE, "%s", "Pkcs7EnvelopedContent: Content decrypted\n");
        return 0;
    }
}

void register_enveloped_contents() {
    static const bool done = [] {
        static VeskBuiltinContent<CPkcs7EnvelopedContent> enveloped;
        (void)content_register(oidPkcs7EnvelopedContent, "pkcs7-enveloped", &enveloped);
        return true;
    }();
    (void)done;
}

} // namespace vesk
