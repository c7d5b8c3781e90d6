// The object token's search: C_FindObjects by CKA_CLASS over 1,000 trusted
// certificates (3,000 objects: certificate, NSS trust and public key each)
// beside SoftHSM2 holding the same 1,000 certificates as session objects of
// a token in a private SOFTHSM2_CONF, in alternating repetitions; and how
// many certificate attribute reads the searches caused (none: the class is
// a plain attribute of every object).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "bench/bench_openssl.h"
#include "bench/bench_root.h"
#include "bench/bench_store.h"
#include "bench/bench_p11.h"
#include "bench/bench_util.h"
#include "core/cert/x509obj/certificate.h"
#include "core/pkcs11/module/objects.h"
#include "testing/command.h"

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// Also the yardstick for the checks in run: 1,000 hits by class in each token and 3 x 1,000 =
// 3,000 objects in ours.
constexpr int kCertificates = 1000;
const std::string kPin = "B3nch#P1";

using Bytes = std::vector<std::uint8_t>;

// One self-signed RSA certificate per name, all with one key.
std::vector<Bytes> make_certificates() {
    // A failure returns what has been made so far, possibly nothing; run notices by comparing the
    // size with kCertificates.
    std::vector<Bytes> out;
    // Generated once and shared, since a new RSA key for each of the 1,000 certificates would
    // dominate the setup time.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) return out;
    for (int i = 0; i < kCertificates; ++i) {
        const std::string cn = "Bench Root " + std::to_string(i);
        X509* x = vesk::bench::make_chain_certificate(cn.c_str(), key, nullptr, key, true, i + 1);
        if (!x) break;
        out.push_back(vesk::bench::der_of(x, i2d_X509));
        X509_free(x);
    }
    EVP_PKEY_free(key);
    return out;
}

// Stops at the first failure and leaves the earlier certificates in the store; run then gives up.
// Note the mixed conventions: assign and VeskLoadCertificate return nonzero on failure,
// add_to_store returns true on success.
bool trust_all(const std::vector<Bytes>& ders) {
    for (const Bytes& der : ders) {
        vesk::Buffer b;
        vesk::Ref<vesk::ICertCertificate> cert;
        if (b.assign(der.data(), der.size()) || VeskLoadCertificate(&b, cert.put()) ||
            !vesk::bench::add_to_store("TrustedCertificates", cert.get()))
            return false;
    }
    return true;
}

// SoftHSM2's session objects: each certificate with its value, subject,
// issuer and serial as an application imports it.
bool import_into(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::vector<Bytes>& ders) {
    for (const Bytes& der : ders) {
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, long(der.size()));
        if (!x) return false;
        // The three getters return pointers into x, so their encodings have to be made before
        // X509_free.
        const Bytes subject = vesk::bench::der_of(X509_get_subject_name(x), i2d_X509_NAME);
        const Bytes issuer = vesk::bench::der_of(X509_get_issuer_name(x), i2d_X509_NAME);
        const Bytes serial = vesk::bench::der_of(X509_get_serialNumber(x), i2d_ASN1_INTEGER);
        X509_free(x);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL no = CK_FALSE;
        // The entries point at the locals and vectors of this iteration, which must live until
        // C_CreateObject returns. The const_casts are there because pValue is not const; the call
        // reads the template. CKA_TOKEN false makes session objects, which vanish with their
        // session, so s2 has to stay open through the searches.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_VALUE, const_cast<std::uint8_t*>(der.data()), der.size()},
                            {CKA_SUBJECT, const_cast<std::uint8_t*>(subject.data()), subject.size()},
                            {CKA_ISSUER, const_cast<std::uint8_t*>(issuer.data()), issuer.size()},
                            {CKA_SERIAL_NUMBER, const_cast<std::uint8_t*>(serial.data()), serial.size()}};
        CK_OBJECT_HANDLE h = 0;
        if (f->C_CreateObject(s, t, sizeof t / sizeof t[0], &h) != CKR_OK) return false;
    }
    return true;
}

// The certificates a search by class finds; 0 on failure.
CK_ULONG find_certificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    if (f->C_FindObjectsInit(s, &t, 1) != CKR_OK) return 0;
    CK_ULONG total = 0;
    // Fetches in batches until one comes back empty. With full batches, 1,000 hits arrive as 256 +
    // 256 + 256 + 232, and a fifth call returns 0 and ends the loop.
    for (;;) {
        CK_OBJECT_HANDLE h[256];
        CK_ULONG n = 0;
        // An error in the middle ends the search with the count so far, not with 0. The comparison
        // with kCertificates in run catches such a short count before the timing.
        if (f->C_FindObjects(s, h, 256, &n) != CKR_OK) break;
        if (n == 0) break;
        total += n;
    }
    (void)f->C_FindObjectsFinal(s);
    return total;
}

int run(const fs::path& root) {
    const fs::path work = root / "work";
    fs::create_directories(work);
    fs::create_directories(root / "softhsm");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // softhsm2-util reads it. The variable set next reaches both that command and the module
    // loaded later in this process.
    std::ofstream(work / "softhsm2.conf") << "directories.tokendir = " << (root / "softhsm").string() << "\n";
    ::setenv("SOFTHSM2_CONF", (work / "softhsm2.conf").c_str(), 1);
    int rc = 0;
    const std::string out = run_command("softhsm2-util --init-token --free --label bench --pin " + shell_quote(kPin) +
                                            " --so-pin 87654321 2>&1",
                                        &rc);
    if (rc != 0) {
        std::fprintf(stderr, "bench_pkcs11_objects: %s\n", out.c_str());
        return 1;
    }
    const std::vector<Bytes> ders = make_certificates();
    // The store is filled before the session manager starts and before our module is initialised.
    if (ders.size() != kCertificates || !trust_all(ders)) {
        std::fprintf(stderr, "bench_pkcs11_objects: the trusted certificates are not in the store\n");
        return 1;
    }
    vesk::bench::SessionManager sessman(VESK_BIN_DIR);
    int status = 1;
    CK_FUNCTION_LIST* ours = nullptr;
    CK_FUNCTION_LIST* theirs = vesk::bench::other_module(kSoftHsm);
    CK_SESSION_HANDLE s1 = 0, s2 = 0;
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    // The order matters, as each step needs the ones before it: function list, C_Initialize, slot,
    // session, login, import. The first failure skips the rest and leaves ready false. SoftHSM2's
    // slot id is taken from its list, with n going in as the capacity of ids.
    bool ready = C_GetFunctionList(&ours) == CKR_OK && theirs &&
                 theirs->C_Initialize(nullptr) == CKR_OK && ours->C_Initialize(nullptr) == CKR_OK &&
                 ours->C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &s1) == CKR_OK &&
                 theirs->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0 &&
                 theirs->C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2) == CKR_OK &&
                 theirs->C_Login(s2, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())),
                                 kPin.size()) == CKR_OK &&
                 import_into(theirs, s2, ders);
    CK_ULONG all = 0;
    if (ready) {
        CK_ULONG count = 0;
        // An empty template matches every object, so this counts the whole token: the certificates
        // together with their trust and public key objects.
        ready = ours->C_FindObjectsInit(s1, nullptr, 0) == CKR_OK;
        for (CK_OBJECT_HANDLE h[256]; ready && ours->C_FindObjects(s1, h, 256, &count) == CKR_OK && count;) all += count;
        (void)ours->C_FindObjectsFinal(s1);
    }
    // Full counts are required first, so that neither side is timed on a smaller or empty token.
    // These searches also run each module once before the measurement.
    if (ready && all == 3 * kCertificates && find_certificates(ours, s1) == kCertificates &&
        find_certificates(theirs, s2) == kCertificates) {
        // Read after the checks above, so that attribute reads during setup do not count against
        // the timed searches.
        const std::uint64_t before = vesk::p11::certificate_attribute_reads();
        const auto [a, b] = vesk::bench::seconds_per_call_paired([&] { (void)find_certificates(ours, s1); },
                                                                 [&] { (void)find_certificates(theirs, s2); }, 5, 41);
        const std::uint64_t reads = vesk::p11::certificate_attribute_reads() - before;
        // Seconds per search turned into searches per second: 0.004 s would be 250.
        vesk::bench::report("C_FindObjects by CKA_CLASS, 1,000 trusted certificates (3,000 objects)", 1 / a,
                            "searches/s", "softhsm2", 1 / b, false);
        std::printf("certificate attribute reads caused by the searches: %llu\n", (unsigned long long)reads);
        // A single attribute read makes the program exit with 1, even though the figures have been
        // printed.
        status = reads == 0 ? 0 : 1;
    } else {
        std::fprintf(stderr, "bench_pkcs11_objects: the tokens do not hold the certificates (ours: %lu objects)\n",
                     all);
    }
    // Either pointer may still be null here if its module could not be loaded.
    if (ours) (void)ours->C_Finalize(nullptr);
    if (theirs) (void)theirs->C_Finalize(nullptr);
    return status;
}

} // namespace

int main() { return vesk::bench::in_prepared_root("vesk-bench-pkcs11-objects", VESK_TESTROOT, run); }
