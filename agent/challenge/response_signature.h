#pragma once
// The signed answer to a challenge, as the sign and authenticate dialogs
// make it on one press of OK:
//   1. a PKCS#7 SignedData of the challenge data, signed with the card key
//      of the chosen "MY" certificate (the key container of its key provider
//      property is the certificate's thumbprint), SHA-1, a signing time;
//   2. the response document "oobresponse" carrying it in Base64 with the
//      challenge's random value, request identifier and date;
//   3. an enveloped XML signature over that document, made with the card's
//      credential object "sign" (signer) or "auth" (authenticate);
//   4. its verification with the certificate it carries, which must be the
//      PKCS#7's signer certificate.
// The PIN is presented to the card once per press (again only when the
// card locks the key after a signature and asks for it); it stays in the
// caller's zeroising buffer and is never traced.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/certchoice/cert_store.h"
#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::agent::challenge {

// The CSP parameters that carry the PIN of each role.
inline constexpr std::uint32_t PP_KEYEXCHANGE_PIN = 32;
inline constexpr std::uint32_t PP_SIGNATURE_PIN = 33;

// What differs between the sign and the authenticate dialog.
struct DialogRole {
    const char* class_name;         // in trace texts
    std::uint8_t pin_reference;     // the card PIN
    std::uint32_t csp_pin_parameter;
    const char* credential_name;    // the card credential object
};
inline constexpr DialogRole kSignerRole{"CSignerDialog", kPinSign, PP_SIGNATURE_PIN, "sign"};
inline constexpr DialogRole kAutherRole{"CAutherDialog", kPinAuth, PP_KEYEXCHANGE_PIN, "auth"};

// CryptSignMessage's own results.
inline constexpr std::uint32_t kXmlSignatureNotMade = 10100;
inline constexpr std::uint32_t kXmlSignatureNotVerified = 20200;
// The XML signature's certificate is not the PKCS#7 signer's.
inline constexpr const char* kNotSelectedCertificateText =
    "The XML signature was not made with the selected certificate";
// The longest random value taken as the document's ID.
inline constexpr std::size_t kMaxRandomLength = 256;

// The response document's text for these values: the declaration, CR LF
// line ends, the PKCS#7 in Base64 with line breaks. The random value must
// be an NCName of at most kMaxRandomLength characters; the request
// identifier and the date are written as character data (markup
// characters and CR escaped). 7013 with its text for a value that cannot
// stand in the document (not UTF-8, a character XML does not allow).
[[nodiscard]] std::uint32_t BuildResponseDocument(std::string_view random, std::string_view authn_request_id,
                                                  std::string_view date, const Buffer& pkcs7, std::string& out);

// A new SignedData over the bytes, without signers yet.
[[nodiscard]] std::uint32_t NewSignedData(const void* bytes, std::size_t size, Ref<IEnvelopeSignedContent>& out);
// The signer's PKCS#9 signing time: `kept` (a signing-time value of another
// signer) when given, else now.
[[nodiscard]] std::uint32_t AddSigningTime(IEnvelopeSigner& signer, ISComAny* kept = nullptr);

// The response signature of one dialog: the members are the dialog's.
class ResponseSignature {
public:
    // Starts the XML signature engine for the object's life (a process that
    // started it already only counts one more user).
    explicit ResponseSignature(const DialogRole& role);
    ~ResponseSignature();
    ResponseSignature(const ResponseSignature&) = delete;
    ResponseSignature& operator=(const ResponseSignature&) = delete;

    // The PKCS#7, the document, its XML signature and the check: 0 with the
    // document in m_signature; 10100 when the XML signature could not be
    // made, 20200 when it did not verify (m_signature unchanged); 7013 for a
    // random, request identifier or date that cannot go into the document
    // (before the card is used); otherwise the card's code of the failed
    // PIN or key operation, or 0x80090016 (NTE_BAD_KEYSET) when the
    // selected certificate has no key on m_card.
    [[nodiscard]] std::uint32_t CryptSignMessage(certchoice::CCertStore& store, const SecureBuffer& pin);
    // The document with the enveloped XML signature of the role's card
    // credential (replacing a Signature it holds): 0, 7013 (does not
    // parse), 7018, 1009 (no key), or GetCred's code.
    [[nodiscard]] std::uint32_t xml_sign(std::string_view document, std::string& signed_document,
                                         const SecureBuffer& pin);
    // The card's credentials (the PIN verified once), the subject of the
    // role's certificate object as text, and that certificate's DER.
    // 0xFFFFFFFF without a card or without such a certificate.
    [[nodiscard]] std::uint32_t GetCred(Ref<ISecCredentials>& credentials, std::string& key_name, Buffer& cert,
                                        const SecureBuffer& pin);
    // 0 when the document's XML signature verifies with the certificate in
    // its KeyInfo and that certificate is the signer certificate of the
    // PKCS#7 in its data element; else 7013, 1008, 7023 or the certificate
    // loader's code, reported with its text.
    [[nodiscard]] std::uint32_t xml_verify(std::string_view signed_document);

    std::int32_t m_detached = 0;     // 1: the PKCS#7 leaves the content out
    std::string m_random;
    std::string m_authnRequestId;
    std::string m_date;
    Ref<ICardCard> m_card;
    std::string m_data;              // the challenge data to sign
    std::string m_signature;         // the signed document after a success
    bool m_includeChain = false;     // the PKCS#7 carries the signer's chain

private:
    [[nodiscard]] std::uint32_t open_card(const SecureBuffer& pin, Ref<ISecCredentials>& credentials);
    [[nodiscard]] std::uint32_t make_pkcs7(certchoice::CCertStore& store, ISecCredentials& credentials,
                                           Buffer& out);
    // The card asks for the PIN again when it locks a key after each
    // signature; the PIN was accepted for this press, so it is presented
    // once more then.
    [[nodiscard]] std::uint32_t unlock_again(const SecureBuffer& pin);

    const DialogRole& role_;
    bool engine_started_ = false;
    // The credentials of the card while one press holds it, so that the
    // PIN is verified and the card identified once.
    Ref<ISecCredentials> held_;
};

} // namespace vesk::agent::challenge
