// Reading certificates from the card's file areas (through the registry
// cache or the certificate cache) and preparing the CA certificate that the
// profile writes.
#include <algorithm>

#include "cardserver/pkcs15/asn1/values.h"
#include "cardserver/pkcs15/certificate_cache.h"
#include "cardserver/pkcs15/pkcs15_cache.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// The first read of an area without a stated length: most certificates'
// header and a good part of them; the rest follows in one more read.
constexpr std::uint32_t kFirstRead = 240;
constexpr std::uint32_t kHeadRead = 10;
// Also the smallest certificate length for which the certificate cache is asked, since the tail
// starts this many bytes before the end.
constexpr std::uint32_t kTailRead = 16;

std::uint32_t no_certificate() { return VeskReportError(E_DATA_ERROR, "No certificate found"); }

// Only ever shortens. When n is larger than the buffer nothing changes, so a caller that needs all
// n bytes compares n with the size afterwards.
std::uint32_t cut(Buffer* b, std::uint64_t n) {
    if (b->size > n && b->resize(n)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

} // namespace

// Tries the sources from cheapest to dearest: the registry copy, then the card with the result
// stored in the registry, or, when the registry cache is not enabled, a short probe of the card
// against the certificate cache before a full read. The key is built from the path and the stated
// range, and both caches share it.
std::uint32_t Pkcs15Card::read_certificate(const Buffer& path, bool has_index_length, std::uint16_t index,
                                           std::uint16_t length, Buffer* out) {
    out->clear();
    Buffer key;
    if (std::uint32_t rc = path_key(path, has_index_length, index, length, &key)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to calculate PKCS#15 path.");
        return rc;
    }
    // An entry in which certificate_length finds no certificate (n == 0) is passed over and the
    // card is read instead; an error from certificate_length ends the call.
    if (m_cache && m_cache->IsValid() && m_cache->GetValue(key, out) == 0) {
        std::uint32_t n = 0;
        if (std::uint32_t rc = certificate_length(out->span(), &n)) return rc;
        if (n != 0) return cut(out, n);
    }
    const std::uint32_t start = has_index_length ? index : 0;
    if (m_cache && m_cache->IsEnabled()) {
        if (has_index_length) {
            if (std::uint32_t rc = read_file_range(path, start, length, out, kAppPkcs15)) return rc;
        } else {
            if (std::uint32_t rc = read_file_range(path, start, kFirstRead, out, kAppPkcs15)) return rc;
            std::uint32_t n = 0;
            if (std::uint32_t rc = certificate_length(out->span(), &n)) return rc;
            if (n == 0) return no_certificate();
            if (std::uint32_t rc = cut(out, n)) return rc;
            // cut has dropped anything behind the certificate, so this is true only when the first
            // read was too short. With n = 900 the first read gives 240 bytes and the second asks
            // for 660 from offset start + 240; with n = 200 the buffer is already cut to 200 and
            // no second read follows.
            if (n > out->size) {
                const std::uint64_t have = out->size;
                Buffer rest;
                if (std::uint32_t rc = read_file_range(path, start + static_cast<std::uint32_t>(have),
                                                       n - static_cast<std::uint32_t>(have), &rest, kAppPkcs15))
                    return rc;
                // have was taken before this resize changes out->size, and it is also the place
                // where the second part is copied in.
                if (out->resize(have + rest.size)) return VeskReportError(E_NO_MEMORY, "Out of memory");
                std::copy(rest.begin(), rest.end(), out->data + have);
            }
        }
        // The store's result is the result of the whole read, so a failure to store is reported
        // even though the certificate was read.
        return m_cache->SetValue(key, *out);
    }
    // No registry copies: a known certificate is recognised by its length,
    // its first bytes and its last 16 bytes.
    Buffer head;
    if (std::uint32_t rc = read_file_range(path, start, kHeadRead, &head, kAppPkcs15)) return rc;
    std::uint32_t g = 0;
    if (std::uint32_t rc = certificate_length(head.span(), &g)) return rc;
    if (g == 0) return no_certificate();
    // The length test keeps start + g - kTailRead from falling before the start of the
    // certificate. For start = 0 and g = 900 the tail is read from offset 884.
    if (m_certificateCache && m_certificateCache->IsOpen() && g >= kTailRead) {
        Buffer tail;
        if (std::uint32_t rc = read_file_range(path, start + g - kTailRead, kTailRead, &tail, kAppPkcs15)) return rc;
        // A hit has cost two short reads, 10 and 16 bytes, in place of the whole certificate; out
        // is then the cached copy.
        if (m_certificateCache->CacheLookup(key, g, head.span(), tail.span(), out)) return 0;
    }
    if (has_index_length) {
        // A stated range is taken as it is; load_certificate checks afterwards that all of it
        // arrived.
        if (std::uint32_t rc = read_file_range(path, start, length, out, kAppPkcs15)) return rc;
    } else {
        if (std::uint32_t rc = read_file(path, out, kAppPkcs15)) return rc;
        std::uint32_t f = 0;
        if (std::uint32_t rc = certificate_length(out->span(), &f)) return rc;
        if (f == 0) return no_certificate();
        // What follows the certificate in its file is no part of it.
        if (std::uint32_t rc = cut(out, f)) return rc;
    }
    if (m_certificateCache) {
        if (std::uint32_t rc = m_certificateCache->CacheStore(key, *out)) return rc;
    }
    return 0;
}

// Follows a directory entry to its certificate file and loads what is there. With preloading
// switched off it returns 0 and leaves *out null, so success alone does not mean that there is a
// certificate.
std::uint32_t Pkcs15Card::load_certificate(const PKCS15CertificateType& entry, ICertCertificate** out) {
    *out = nullptr;
    if (!m_certificatePreload) return 0;
    // The entry is a choice of certificate kinds; m_x509Certificate may be read only when its own
    // tag is the one selected.
    if (entry.selection() != static_cast<std::int32_t>(decltype(entry.m_x509Certificate)::asn1_tag)) {
        VESK_TRACE(TRC_ERROR, "VESK: PKCS#15 Not X509Certificate!\n");
        return VeskReportError(E_CARD_ERROR, "We only support X.509 certificates");
    }
    const auto& value = entry.m_x509Certificate.m_typeAttributes.m_value;
    if (value.selection() != 16 && value.selection() != 19) {
        VESK_TRACE(TRC_ERROR, "VESK: PKCS#15 not value indirect chosen!\n");
        return VeskReportError(E_CARD_ERROR, "We only support direct certificates");
    }
    if (value.m_indirect.selection() != 16)
        return VeskReportError(E_CARD_ERROR, "We only support path to certificates");
    const auto& p = value.m_indirect.m_path;
    // Index and length count only as a pair. If either is missing, both are ignored and the length
    // is taken from the certificate's own header.
    const bool has_index_length = p.m_index.present() && p.m_length.present();
    const std::uint16_t index = has_index_length ? static_cast<std::uint16_t>(pkcs15::integer_ulong(p.m_index)) : 0;
    const std::uint16_t length = has_index_length ? static_cast<std::uint16_t>(pkcs15::integer_ulong(p.m_length)) : 0;
    Buffer path;
    if (std::uint32_t rc = pkcs15::path_bytes(p, &path)) return rc;
    if (path.empty()) {
        VESK_TRACE(TRC_ERROR, "VESK: The PKCS#15 certificate has an empty path!.\n");
        return VeskReportError(E_CARD_ERROR, "The certificate has an empty path");
    }
    // The file is selected by the reads that go to the card; a certificate
    // the registry cache holds is handed out without touching the card.
    Buffer der;
    if (std::uint32_t rc = read_certificate(path, has_index_length, index, length, &der)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to read PKCS#15 certificate form file. Error : %d.\n", int(rc));
        return rc;
    }
    // Only a stated range can be checked this way: a length of 1200 with 1000 bytes delivered is
    // refused here. Without a range, read_certificate has already sized the buffer by the
    // certificate.
    if (has_index_length && der.size < length) {
        VESK_TRACE(TRC_ERROR, "VESK: The length given for it is larger than the available area.\n");
        return VeskReportError(E_CARD_ERROR, "The length given for it is larger than the available area");
    }
    // A DER certificate begins with the SEQUENCE tag 30, so a leading zero means that nothing has
    // been written there. A read by stated range can bring such an area this far.
    if (der.empty() || der.data[0] == 0) {
        VESK_TRACE(TRC_WARNING, "VESK: PKCS#15 certificate file is empty.\n");
        return VeskReportError(E_CARD_ERROR, "Certificate file is empty");
    }
    if (std::uint32_t rc = VeskLoadCertificate(&der, out)) return rc;
    // A certificate that loads proves personalisation only where the state was still 0; any other
    // state is kept.
    if (m_lifeCycle == 0) {
        m_lifeCycle = 3;
        VESK_TRACE(TRC_LOGIC, "VESK: Found a certificate on the card, card is personalised\n");
    }
    return 0;
}

// Places the encoded "ca" credential in a certificate directory and hands back the card object
// that carries it. Having no such credential is no error: the call returns 0 with *out null. No
// reference is added for the caller here.
std::uint32_t Pkcs15Card::prepare_ca_certificate(CCardObject** out) {
    *out = nullptr;
    auto ca = std::find_if(m_credentials.begin(), m_credentials.end(),
                           [](const Pkcs15CredentialObject& c) { return c.type == kCredCertificate && c.name == "ca"; });
    if (ca == m_credentials.end() || !ca->object) {
        VESK_TRACE(TRC_INFO, "VESK: Failed to find the ca certificate from the list of credentials objects.");
        return 0;
    }
    sComMember<ICertCertificate> cert;
    if (std::uint32_t rc = ca->object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put())))
        return VeskReportError(rc, "The ca credential is no certificate");
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    // The first kind of directory that the card has takes the certificate, in the order trusted,
    // useful, ordinary. Only a card with none of the three fails.
    CPKCS15Objects* dir = find_last_directory(kDirTrustedCertificates);
    if (!dir) dir = find_last_directory(kDirUsefulCertificates);
    if (!dir) dir = find_last_directory(kDirCertificates);
    if (!dir) return VeskReportError(102, "Failed to found any certificates in ODF");
    CPKCS15Object* entry = nullptr;
    const std::uint8_t id = 0x44;
    Buffer iD;
    if (iD.assign(&id, 1)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (std::uint32_t rc = dir->Create(kRoleCaCertificate, iD, &entry)) return rc;
    // Create returning 0 is not taken as proof that there is an entry with a card object, and both
    // are used below.
    if (!entry || !entry->m_cardObject) return VeskReportError(102, "Failed to find the ca's card object");
    // The data is set before *out is, so on failure the caller still sees null.
    if (std::uint32_t rc = entry->m_cardObject->SetData(der)) return rc;
    *out = entry->m_cardObject;
    return 0;
}

} // namespace vesk
