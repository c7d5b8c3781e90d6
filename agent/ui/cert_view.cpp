/*
 * Decodes a DER certificate with OpenSSL into display strings and lays them out as a small
 * read-only dialog. ReadCertViewFields does all the parsing, and CCertView only formats the
 * resulting struct, so the dialog needs neither the encoding nor an OpenSSL object once it is
 * built. The helpers turn a missing or unprintable value into an empty string, so one bad field
 * does not fail the whole read.
 */
#include "agent/ui/cert_view.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "agent/certchoice/cert_store.h"
#include "core/runtime/os/text.h"
#include "platform/capi/sysstore/system_store.h"

namespace vesk::agent::dialogs {

namespace {

std::string time_text(const ASN1_TIME* t) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !t || ASN1_TIME_print(bio.get(), t) != 1) return {};
    char* data = nullptr;
    // The memory BIO owns this buffer and does not terminate it, so the string is built from the
    // length, before the BIO is freed on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(n));
}

std::string name_text(X509_NAME* name) {
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free after
    // copying.
    const int n = i2d_X509_NAME(name, &der);
    if (n <= 0) return {};
    std::vector<std::uint8_t> bytes(der, der + n);
    OPENSSL_free(der);
    // The reverse flag starts at the last RDN: a name encoded as C, O, CN reads CN first.
    return vyx::WideToUtf8(certchoice::NameToStr(bytes, certchoice::CERT_X500_NAME_STR | certchoice::CERT_NAME_STR_REVERSE_FLAG))
        .value_or("");
}

} // namespace

bool ReadCertViewFields(const std::vector<std::uint8_t>& der, CertViewFields& out) {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(der.empty() ? nullptr : d2i_X509(nullptr, &p, long(der.size())),
                                                  X509_free);
    // Leaves out untouched on failure; it is reset only after a successful decode.
    if (!x) return false;
    out = {};
    out.subject = name_text(X509_get_subject_name(x.get()));
    out.issuer = name_text(X509_get_issuer_name(x.get()));
    // The conversion allocates a new BIGNUM, while the serial itself still belongs to the
    // certificate.
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr)) {
        if (char* hex = BN_bn2hex(bn)) {
            out.serial = hex;
            OPENSSL_free(hex);
        }
        BN_free(bn);
    }
    out.not_before = time_text(X509_get0_notBefore(x.get()));
    out.not_after = time_text(X509_get0_notAfter(x.get()));
    out.thumbprint = sysstore::thumbprint(der);
    // The index is the bit number in the keyUsage extension, so the order must not change. Bits 0
    // and 1 set give "Digital Signature, Non Repudiation".
    static constexpr const char* kUsageNames[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                                  "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                                  "CRL Sign",          "Encipher Only",   "Decipher Only"};
    if (auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, nullptr, nullptr))) {
        for (int i = 0; i < 9; ++i)
            if (ASN1_BIT_STRING_get_bit(bits, i)) {
                if (!out.key_usage.empty()) out.key_usage += ", ";
                out.key_usage += kUsageNames[i];
            }
        ASN1_BIT_STRING_free(bits);
    }
    return true;
}

CCertView::CCertView(const CertViewFields& f) {
    caption = "Certificate";
    using vesk::ui::Control;
    using vesk::ui::ControlKind;
    add(ControlKind::Static, kIdcViewSubject, "Issued to: " + f.subject);
    add(ControlKind::Static, kIdcViewIssuer, "Issued by: " + f.issuer);
    add(ControlKind::Static, kIdcViewSerial, "Serial number: " + f.serial);
    add(ControlKind::Static, kIdcViewValidity, "Valid from " + f.not_before + " to " + f.not_after);
    add(ControlKind::Static, kIdcViewThumbprint, "SHA-1 thumbprint: " + f.thumbprint);
    add(ControlKind::Static, kIdcViewKeyUsage, "Key usage: " + (f.key_usage.empty() ? std::string("(any)") : f.key_usage));
    Control& ok = add(ControlKind::Button, vesk::ui::kIdOk, "OK");
    ok.is_default = true;
}

} // namespace vesk::agent::dialogs
