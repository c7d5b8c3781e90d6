// Recipients by entity name: a certificate given as it is, or one found by
// distinguished name or e-mail address in the certificate cache and then in
// the configured directories, each fit for key encipherment and optionally
// verified.
#include <strings.h>

#include <vector>

#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_usage.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/engine/verify_certificate.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/store/retrieval/fetch.h"
#include "core/verify/identity.h"

namespace vesk {
namespace {

std::uint32_t no_valid_certificate() {
    return VeskReportError(102, "%s", "No valid encryption certificate found");
}

// The DER of an extension's value, or false when the certificate has none.
bool extension_der(ICertExtensionList& list, const ObjectIdentifierConst& oid, Buffer& der) {
    Buffer id;
    if (id.assign(oid.data, oid.size)) return false;
    Ref<ICertExtension> e;
    if (list.find_extension(id, e.put()) || !e) return false;
    return e->get_der(der) == 0;
}

// What one search has seen and where it stands.
struct Search {
    std::vector<Ref<ICertCertificate>> candidates, tried;
    bool cache_searched = false;
    bool directories_exhausted = false;
    IBase* directory = nullptr;
    int count = 0;

    Search() = default;
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
        if (directory) directory->release();
    }

    bool seen(ICertCertificate* cert) const {
        for (const auto* list : {&candidates, &tried})
            for (const Ref<ICertCertificate>& c : *list) {
                int same = 0;
                if (cert_same_identity(c.get(), cert, &same) == 0 && same) return true;
            }
        return false;
    }
    void offer(ICertCertificate* cert) {
        if (cert && !seen(cert)) candidates.emplace_back(cert);
    }

    // A failing store or lookup counts as an empty result.
    void cache_step(const EntityName& name) {
        cache_searched = true;
        Ref<ICertCertificateStore> cache;
        if (VeskOpenCertificateStore("CertificateCache", cache.put())) return;
        ObjectRefList found;
        if (cache->lookup_from_name_ex(InfoAttr{name.type, name.value}, found)) return;
        for (const Ref<IBase>& o : found) {
            Ref<ICertCertificate> c = o.query<ICertCertificate>();
            offer(c.get());
        }
    }

    // One certificate from the providers of the directories; any error,
    // the end included, ends the source (and releases the handle).
    void directory_step(const EntityName& name) {
        Ref<ICertCertificate> c;
        if (VeskCertFromName(name, 0, &directory, c.put())) {
            directories_exhausted = true;
            return;
        }
        offer(c.get());
    }
};

} // namespace

bool fit_for_key_encipherment(ICertCertificate* cert) {
    Ref<ICertExtensionList> list;
    if (!cert || cert->get_extensions(list.put()) || !list) return true;
    Buffer der;
    if (!extension_der(*list, oidCeKeyUsage, der)) return true;
    KeyUsage usage;
    if (x509_detail::decode_der(usage, der)) return true;
    // A key usage binds whatever the extended key usage lists: a key
    // allowed only to sign must not receive a transported key.
    return (flags_of(usage) & 0x20) != 0;
}

std::uint32_t verify_recipient_certificate(ICertCertificate* cert) {
    Ref<ICertVerificationStatus> status;
    if (std::uint32_t rc = VeskVerifyCertificate(cert, InfoAttrList{}, status.put())) return rc;
    VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Certificate (%s) verified OK\n", to_string(cert).c_str());
    return 0;
}

std::uint32_t CPkcs7EnvelopedContent::add_recipient(const EntityName& name, int all, int verify) {
    if (strcasecmp(name.type.c_str(), "cert") == 0) {
        std::uint32_t is = 0;
        Ref<ICertCertificate> cert;
        if (!name.value || name.value->is_type(ICertCertificate::iid, &is) || !is ||
            name.value->read_object(cert.put_void(), ICertCertificate::iid) || !cert)
            return VeskReportError(E_DATA_ERROR, "%s", "Bad EntityName sent to add_recipient");
        if (verify)
            if (std::uint32_t rc = verify_recipient_certificate(cert.get())) return rc;
        if (!fit_for_key_encipherment(cert.get())) {
            VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Certificate not valid for key encipherment (%s)\n",
                       to_string(cert.get()).c_str());
            return no_valid_certificate();
        }
        return add_recipient_certificate(cert.get());
    }

    Search s;
    for (;;) {
        while (s.candidates.empty()) {
            if (!s.cache_searched) s.cache_step(name);
            else if (s.directories_exhausted) break;
            else s.directory_step(name);
        }
        if (s.candidates.empty()) break;
        Ref<ICertCertificate> cert = std::move(s.candidates.front());
        s.candidates.erase(s.candidates.begin());
        s.tried.push_back(cert);
        if (!fit_for_key_encipherment(cert.get())) {
            VESK_TRACE(TRC_VERBOSE, "Pkcs7EnvelopedContent: Certificate not valid for key encipherment (%s)\n",
                       to_string(cert.get()).c_str());
            continue;
        }
        if (verify && verify_recipient_certificate(cert.get())) continue;
        if (add_recipient_certificate(cert.get())) continue;
        ++s.count;
        if (!all) return 0;
    }
    if (s.count > 0) return 0;
    VESK_TRACE(TRC_MINOR_ERROR, "%s", "Pkcs7EnvelopedContent: No certificate found for recipient\n");
    return no_valid_certificate();
}

} // namespace vesk
