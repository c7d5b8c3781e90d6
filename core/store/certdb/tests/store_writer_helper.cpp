// A second writer of a certificate store, for the tests of several
// processes at once:
//   store_writer_helper [--as-nobody] add <folder> <prefix> <first> <count>
//     adds <folder>/<prefix><i>.der for i in [first, first + count);
//   store_writer_helper [--as-nobody] open
//     only opens the store (a stale index is regenerated there);
//   store_writer_helper [--as-nobody] del <prefix> <count>
//     lists the store and deletes entries whose subject is CN=<prefix>...
//     until <count> are gone (from the start again when the listing ends).
// Exit 0 on success; a code per failing step otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/cert/ext/cert_text.h"
#include "core/store/certdb/store.h"
#include "core/store/certdb/tests/openssl_ca.h"
#include "testing/command.h"

int main(int argc, char** argv) {
    using namespace vesk;
    int a = 1;
    if (a < argc && std::strcmp(argv[a], "--as-nobody") == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
        ++a;
    }
    if (argc - a < 1) return 2;
    certdb_test::register_classes();
    Ref<ICertCertificateStore> store;
    if (std::uint32_t rc = VeskOpenCertificateStore("CertificateCache", store.put())) {
        std::fprintf(stderr, "open: %u %s\n", rc, VeskGetErrorDesc());
        return 3;
    }
    const std::string mode = argv[a];
    if (mode == "open") return 0;
    if (mode == "add" && argc - a == 5) {
        const std::string folder = argv[a + 1], prefix = argv[a + 2];
        const int first = std::atoi(argv[a + 3]), count = std::atoi(argv[a + 4]);
        for (int i = first; i < first + count; ++i) {
            auto der = vesk::testing::read_file(folder + "/" + prefix + std::to_string(i) + ".der");
            Buffer b;
            if (der.empty() || b.assign(der.data(), der.size())) return 4;
            Ref<ICertCertificate> cert;
            if (VeskLoadCertificate(&b, cert.put())) return 5;
            if (std::uint32_t rc = store->add(cert.get(), {})) {
                std::fprintf(stderr, "add %d: %u %s\n", i, rc, VeskGetErrorDesc());
                return 6;
            }
        }
        return 0;
    }
    if (mode == "del" && argc - a == 3) {
        const std::string want = std::string("CN=") + argv[a + 1];
        int left = std::atoi(argv[a + 2]);
        for (int rounds = 0; left > 0 && rounds < 1000; ++rounds) {
            IBase* it = nullptr;
            IBase* obj = nullptr;
            std::uint32_t rc;
            while (left > 0 && (rc = store->list(&it, &obj)) == 0) {
                Ref<ICertCertificate> cert;
                Ref<ICertName> subject;
                if (obj && obj->query_interface(ICertCertificate::iid, cert.put_void()) == 0 &&
                    cert->get_subject(subject.put()) == 0 && vesk::to_string(subject.get()).rfind(want, 0) == 0) {
                    if (std::uint32_t d = store->del(it)) {
                        std::fprintf(stderr, "del: %u %s\n", d, VeskGetErrorDesc());
                        return 7;
                    }
                    --left;
                }
                obj->release();
                obj = nullptr;
            }
            if (it) it->release();
        }
        return left == 0 ? 0 : 8;
    }
    return 2;
}
