// The certificate store ("CertificateCache" in a private VESK_ROOT) beside
// NSS's certificate database (a sql: database in a temporary folder), on the
// same 10,000 certificates and the same CRLs, all made here with libcrypto:
//   - store add: adding new certificates (PK11_ImportCert);
//   - store add duplicate: adding certificates already stored (the same);
//   - store lookup_from_name: one subject lookup (CERT_FindCertByName);
//   - store list: listing every certificate (PK11_ListCerts);
//   - store crl add: adding the next CRL of an issuer, which displaces the
//     previous one (PK11_ImportCRL, which replaces it too).
// The two sides take turns a chunk (or a short repetition) at a time. Where
// the work differs: NSS finds by the DER subject and answers from the
// certificates it holds in memory (made here as temporary certificates),
// ours by the name's text from the store's file; NSS imports CRLs with
// CRL_IMPORT_BYPASS_CHECKS, and neither side checks a signature on add.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/cert/x509obj/crl.h"
#include "core/store/certdb/store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Prepares its inputs before timing, so that the certificate figures show store work rather than
// parsing: DER bytes, our loaded objects and NSS temporary certificates. The phases of main build
// on each other: duplicate adds, lookups and listing need the certificates stored by the first
// phase. per_item drives the phases that move on through the items in chunks, while lookups and
// listings are repeated with seconds_per_call_paired. check ends the process on a wrong result,
// inside the timed calls too.
constexpr int kCerts = 10000;
// Ten chunks of 20 in the CRL phase.
constexpr int kCrls = 200;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "store: %s failed\n", what);
        std::exit(1);
    }
}

// Called twice: one key signs as the issuer, the other is the subject key shared by all
// certificates, which saves making thousands of keys.
EVP_PKEY* make_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k, "key");
    return k;
}

// Builds a name with a single CN; the caller frees it. The first -1 lets OpenSSL measure the text,
// the second appends the entry, and 0 puts it in a new RDN.
X509_NAME* cn(const std::string& text) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0);
    return n;
}

// Makes certificate i with the subject "CN=bench i" and serial i + 1. The numbers must differ,
// since all share one issuer and a certificate is identified by issuer and serial.
Bytes cert_der(EVP_PKEY* key, EVP_PKEY* ca, int i) {
    X509* x = X509_new();
    // X.509 stores the version less one, so 2 means v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
    X509_NAME* issuer = cn("Bench CA");
    X509_NAME* subject = cn("bench " + std::to_string(i));
    // The setters copy the names, so both are freed below.
    X509_set_issuer_name(x, issuer);
    X509_set_subject_name(x, subject);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_set_pubkey(x, key);
    check(X509_sign(x, ca, EVP_sha256()) > 0, "sign");
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    X509_NAME_free(issuer);
    X509_NAME_free(subject);
    X509_free(x);
    return out;
}

// Makes the CRL with the given number. The number also shifts both dates by as many seconds, so
// CRLs made in rising order are each newer than the one before, even within one second of the
// clock.
Bytes crl_der(EVP_PKEY* ca, int number) {
    X509_CRL* c = X509_CRL_new();
    // The value 1 means v2, the version that allows the CRL number extension.
    X509_CRL_set_version(c, 1);
    X509_NAME* issuer = cn("Bench CA");
    X509_CRL_set_issuer_name(c, issuer);
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, number);
    X509_CRL_set1_lastUpdate(c, t);
    // Thirty days after the present plus the same seconds: number 5 gives an issue time 5 s from
    // now and a next update 30 days and 5 s from now.
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), 30, number);
    X509_CRL_set1_nextUpdate(c, next);
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ASN1_INTEGER_set(n, number);
    // Encodes n into the CRL as a non-critical extension, so n stays ours to free.
    X509_CRL_add1_ext_i2d(c, NID_crl_number, n, 0, 0);
    check(X509_CRL_sign(c, ca, EVP_sha256()) > 0, "CRL sign");
    unsigned char* p = nullptr;
    int len = i2d_X509_CRL(c, &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    ASN1_INTEGER_free(n);
    ASN1_TIME_free(t);
    ASN1_TIME_free(next);
    X509_NAME_free(issuer);
    X509_CRL_free(c);
    return out;
}

vesk::Buffer buffer(const Bytes& b) {
    vesk::Buffer out;
    check(out.assign(b.data(), b.size()) == 0, "buffer");
    return out;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The medians of seconds per item of ours and NSS over `chunks` runs each of
// fn(first, count), the two sides taking turns chunk by chunk.
template <class F, class G>
std::pair<double, double> per_item(int total, int chunks, F ours, G nss) {
    // Integer division: total should be a multiple of chunks, or the last items are left out. The
    // three uses give 10000 / 20 = 500, 1000 / 10 = 100 and 200 / 10 = 20.
    const int size = total / chunks;
    // Each side has its own chunk counter, so both go through the same items in the same order
    // whichever runs first.
    int a = 0, b = 0;
    auto run = [size](auto& fn, int& chunk) {
        double t0 = now();
        // With size 500, the third call covers items 1000 to 1499. Each call moves on to items not
        // used before, so a side must not be run more than `chunks` times.
        fn(chunk * size, size);
        ++chunk;
        return (now() - t0) / size;
    };
    return vesk::bench::paired_medians([&] { return run(ours, a); }, [&] { return run(nss, b); }, chunks);
}

} // namespace

int main() {
    namespace fs = std::filesystem;
    // The process id keeps runs at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("vesk-bench-store-" + std::to_string(getpid()));
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "nss");
    setenv("VESK_ROOT", (dir / "root").c_str(), 1);

    EVP_PKEY* ca = make_key();
    EVP_PKEY* key = make_key();
    std::vector<Bytes> certs;
    for (int i = 0; i < kCerts; ++i) certs.push_back(cert_der(key, ca, i));
    std::vector<Bytes> crls;
    // Numbers start at 1 and rise, so each CRL displaces the one before it when added in this
    // order.
    for (int i = 0; i < kCrls; ++i) crls.push_back(crl_der(ca, i + 1));

    // Ours.
    vesk::Ref<vesk::ICertCertificateStore> store;
    check(VeskOpenCertificateStore("CertificateCache", store.put()) == 0, "open store");
    std::vector<vesk::Ref<vesk::ICertCertificate>> objs;
    for (auto& d : certs) {
        vesk::Buffer b = buffer(d);
        vesk::Ref<vesk::ICertCertificate> c;
        check(VeskLoadCertificate(&b, c.put()) == 0, "load");
        objs.push_back(std::move(c));
    }
    // The empty attribute list passed with each add.
    const vesk::InfoAttrList none;
    vesk::Ref<vesk::ICertCertificateStore> crl_store;
    // A second handle on the same named store, used for the CRLs only.
    check(VeskOpenCertificateStore("CertificateCache", crl_store.put()) == 0, "open store");
    std::vector<vesk::Ref<vesk::ICertCRL>> crl_objs;
    for (auto& d : crls) {
        vesk::Buffer b = buffer(d);
        vesk::Ref<vesk::ICertCRL> c;
        check(VeskLoadCrl(&b, c.put()) == 0, "load CRL");
        crl_objs.push_back(std::move(c));
    }

    // NSS.
    check(NSS_Initialize(("sql:" + (dir / "nss").string()).c_str(), "", "", "", NSS_INIT_NOROOTINIT) == SECSuccess,
          "NSS_Initialize");
    PK11SlotInfo* slot = PK11_GetInternalKeySlot();
    CERTCertDBHandle* handle = CERT_GetDefaultCertDB();
    std::vector<CERTCertificate*> nss_certs;
    for (auto& d : certs) {
        // Only points at the bytes in certs; the final PR_TRUE below makes NSS take its own copy.
        SECItem item{siBuffer, d.data(), unsigned(d.size())};
        CERTCertificate* c = CERT_NewTempCertificate(handle, &item, nullptr, PR_FALSE, PR_TRUE);
        check(c, "CERT_NewTempCertificate");
        nss_certs.push_back(c);
    }

    // Both sides in turn, a chunk or a short repetition at a time.
    auto [ours_add, nss_add] = per_item(
        kCerts, 20,
        [&](int first, int n) {
            for (int i = first; i < first + n; ++i) check(store->add(objs[i].get(), none) == 0, "add");
        },
        [&](int first, int n) {
            for (int i = first; i < first + n; ++i) {
                const std::string nick = "bench " + std::to_string(i);
                // CK_INVALID_HANDLE says that no private key goes with the certificate, and
                // PR_FALSE leaves out trust settings.
                check(PK11_ImportCert(slot, nss_certs[i], CK_INVALID_HANDLE, nick.c_str(), PR_FALSE) == SECSuccess,
                      "PK11_ImportCert");
            }
        });
    auto [ours_dup, nss_dup] = per_item(
        1000, 10,
        [&](int first, int n) {
            // i stays below 1000, so i * 7 ends at 6993 and picks 1000 different certificates
            // spread over the store, all added in the phase before.
            for (int i = first; i < first + n; ++i) check(store->add(objs[i * 7 % kCerts].get(), none) == 0, "add again");
        },
        [&](int first, int n) {
            for (int i = first; i < first + n; ++i) {
                const int j = i * 7 % kCerts;
                const std::string nick = "bench " + std::to_string(j);
                check(PK11_ImportCert(slot, nss_certs[j], CK_INVALID_HANDLE, nick.c_str(), PR_FALSE) == SECSuccess,
                      "PK11_ImportCert again");
            }
        });
    auto [ours_lookup, nss_lookup] = vesk::bench::seconds_per_call_paired(
        [&, i = 0]() mutable {
            vesk::ObjectRefList found;
            // 7919 has no common factor with 10000, so the steps reach each certificate once
            // before any repeats: 0, 7919, 5838 and so on. The other lambda counts with its own i
            // by the same rule, so both sides look up the same sequence.
            const std::string name = "CN=bench " + std::to_string((i++ * 7919) % kCerts);
            check(store->lookup_from_name(name.c_str(), found) == 0 && found.size() == 1, "lookup");
        },
        [&, i = 0]() mutable {
            // The result carries a reference of its own, which CERT_DestroyCertificate drops; the
            // entry in nss_certs stays valid.
            CERTCertificate* c = CERT_FindCertByName(handle, &nss_certs[(i++ * 7919) % kCerts]->derSubject);
            check(c, "CERT_FindCertByName");
            CERT_DestroyCertificate(c);
        },
        20, 101);
    auto [ours_list, nss_list] = vesk::bench::seconds_per_call_paired(
        [&] {
            // A null iterator starts the walk; list moves it on until it returns non-zero.
            IBase* it = nullptr;
            IBase* obj = nullptr;
            int n = 0;
            while (store->list(&it, &obj) == 0) ++n;
            if (obj) obj->release();
            // The exact count also shows that the duplicate adds made no second entries.
            check(n == kCerts, "list");
        },
        [&] {
            CERTCertList* l = PK11_ListCerts(PK11CertListAll, nullptr);
            int n = 0;
            for (CERTCertListNode* node = CERT_LIST_HEAD(l); !CERT_LIST_END(node, l); node = CERT_LIST_NEXT(node))
                ++n;
            // Only a lower bound, as NSS may list certificates other than ours.
            check(n >= kCerts, "PK11_ListCerts");
            CERT_DestroyCertList(l);
        },
        1, 3);
    auto [ours_crl, nss_crl] = per_item(
        kCrls, 10,
        [&](int first, int n) {
            for (int i = first; i < first + n; ++i) check(crl_store->add(crl_objs[i].get(), none) == 0, "CRL add");
        },
        [&](int first, int n) {
            for (int i = first; i < first + n; ++i) {
                SECItem item{siBuffer, crls[i].data(), unsigned(crls[i].size())};
                // The URL parameter is a plain char*, hence the cast of the literal.
                CERTSignedCrl* c = PK11_ImportCRL(slot, &item, const_cast<char*>("http://bench/ca.crl"), SEC_CRL_TYPE,
                                                  nullptr, CRL_IMPORT_BYPASS_CHECKS, nullptr, CRL_DECODE_DEFAULT_OPTIONS);
                check(c, "PK11_ImportCRL");
                SEC_DestroyCrl(c);
            }
        });

    vesk::bench::report("store add", ours_add * 1e6, "us/op", "nss", nss_add * 1e6, true);
    vesk::bench::report("store add duplicate", ours_dup * 1e6, "us/op", "nss", nss_dup * 1e6, true);
    vesk::bench::report("store lookup_from_name", ours_lookup * 1e6, "us/op", "nss", nss_lookup * 1e6, true);
    // One listing covers the whole store, so this is the time for all kCerts entries; the unit
    // text names 10000 and has to follow that constant.
    vesk::bench::report("store list", ours_list * 1e3, "ms/10000", "nss", nss_list * 1e3, true);
    vesk::bench::report("store crl add", ours_crl * 1e6, "us/op", "nss", nss_crl * 1e6, true);

    // NSS_Shutdown reports an error while certificates or slots are still referenced, so these go
    // first.
    for (auto* c : nss_certs) CERT_DestroyCertificate(c);
    PK11_FreeSlot(slot);
    (void)NSS_Shutdown();
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca);
    // The stores and their objects are let go before the folder with their files is removed.
    store.reset();
    crl_store.reset();
    objs.clear();
    crl_objs.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
