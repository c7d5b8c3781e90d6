#pragma once
// The data content (a byte string, the leaf of PKCS#7 messages) and the
// encrypted-data content (a container of EncryptedData that neither
// encrypts nor decrypts: password-based callers fill its ASN.1 value
// themselves). Both are registered as "pkcs7-data" and "pkcs7-encrypted".
#include <cstdint>
#include <span>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/messages/envelope_content.h"

namespace vesk {

// EncryptedContentInfo ::= SEQUENCE {
//     contentType                 OBJECT IDENTIFIER,
//     contentEncryptionAlgorithm  AlgorithmIdentifier,
//     encryptedContent            [0] IMPLICIT OCTET STRING }
// The encrypted content is required (PKCS#7 lets it be absent). A BER
// stream also takes it constructed, in primitive pieces.
struct Pkcs7EncryptedContentInfo : Asn1Sequence<Pkcs7EncryptedContentInfo> {
    Asn1ObjectIdentifier<> m_contentType;
    AlgorithmIdentifier m_contentEncryptionAlgorithm;
    Asn1OctetString<0x80> m_content;
    ASN1_SEQUENCE("Pkcs7EncryptedContentInfo", ASN1_COMPONENT(m_contentType),
                  ASN1_COMPONENT(m_contentEncryptionAlgorithm), ASN1_COMPONENT(m_content))
};

// EncryptedData ::= SEQUENCE { version INTEGER, encryptedContentInfo EncryptedContentInfo }
// A value that was never decoded or filled has no version, and encoding it
// fails naming m_version.
struct Pkcs7EncryptedContent : Asn1Sequence<Pkcs7EncryptedContent> {
    Asn1Integer<> m_version;
    Pkcs7EncryptedContentInfo m_encryptedContentInfo;
    ASN1_SEQUENCE("Pkcs7EncryptedContent", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_encryptedContentInfo))

    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override;
};

namespace content_detail {

// ContentInfo {type, [0] EXPLICIT the inner encoding} in DER, and its
// reverse: 504 "Wrong content type" for a ContentInfo of another type.
[[nodiscard]] std::uint32_t wrap_content_info(const ObjectIdentifierConst& type, const Buffer& inner, Buffer& out);
// The same ContentInfo made in an encoding stream that already holds the n
// bytes of the inner encoding at its front, copied out once: large contents
// are not moved between buffers on their way out.
[[nodiscard]] std::uint32_t finish_content_info(const ObjectIdentifierConst& type, Asn1Stream& s, std::uint64_t n,
                                                Buffer& out);
[[nodiscard]] std::uint32_t unwrap_content_info(const Buffer& in, const ObjectIdentifierConst& type, Buffer& inner);

// What both content classes share: the count, the interface answers, the
// option refusals and the ContentInfo wrapping around the class's own
// encode and decode.
template <class X, class Part>
class ContentBase : public IEnvelopeContent, public Part, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Part::decode;
    using Part::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_type(Buffer& oid) override;
    std::uint32_t get_info(const char* name, ISComAny** value) override;
    std::uint32_t set_info(const char* name, ISComAny* value) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& in) override;
    std::uint32_t encode_content_info(Buffer& out) override;
    std::uint32_t decode_content_info(const Buffer& in) override;

    Part& value() noexcept { return *this; }

protected:
    ContentBase() = default;
    ~ContentBase() override = default;
};

} // namespace content_detail

class CPkcs7DataContent final : public content_detail::ContentBase<CPkcs7DataContent, Asn1OctetString<>> {
public:
    static const ObjectIdentifierConst& content_type();

    // An unsigned 32-bit value: absent; bytes: those bytes (none: empty);
    // a content object: its encoding. Anything else: 504.
    std::uint32_t set(ISComAny* value) override;
    // The bytes as a buffer value (none when absent).
    std::uint32_t get(ISComAny** value) override;
    // A stream of no bytes reads as the absent value, the reverse of what
    // encode writes for it.
    std::uint32_t decode(const Buffer& in) override;
    using ContentBase::decode;

    // The bytes, set directly by the code that builds containers.
    [[nodiscard]] std::uint32_t set_bytes(std::span<const std::uint8_t> bytes);
    std::span<const std::uint8_t> bytes() const noexcept { return contents(); }

    // What encode writes, as its identifier and length octets and the bytes
    // themselves (not copied), for the callers that digest or encrypt a
    // large content without encoding it. Absent: both empty.
    struct Encoding {
        std::uint8_t head[16] = {};
        std::size_t head_size = 0;
        std::span<const std::uint8_t> body;
    };
    [[nodiscard]] std::uint32_t split_encoding(Encoding& out) const;
};

class CPkcs7EncryptedContent final
    : public content_detail::ContentBase<CPkcs7EncryptedContent, Pkcs7EncryptedContent> {
public:
    static const ObjectIdentifierConst& content_type();

    // A content object becomes the inner content; any other value makes a
    // new data content from it. The EncryptedData value is not touched.
    std::uint32_t set(ISComAny* value) override;
    // The inner content as an object value (a null object when none).
    std::uint32_t get(ISComAny** value) override;

    ~CPkcs7EncryptedContent() override;

private:
    IEnvelopeContent* inner_ = nullptr;
};

// The content object behind a ContentInfo's held ASN.1 part, when it is of
// that class (borrowed: the content info keeps it); null otherwise.
CPkcs7DataContent* as_data_content(IAsn1Type* part);
CPkcs7EncryptedContent* as_encrypted_content(IAsn1Type* part);

// A new content object (one reference); null when memory runs out.
CPkcs7DataContent* new_data_content();
CPkcs7EncryptedContent* new_encrypted_content();

// Enters the two classes into the content registry; once.
void register_data_contents();

} // namespace vesk
