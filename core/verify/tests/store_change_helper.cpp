// Another process's change to a certificate store, for the tests that the
// next verification sees it:
//   store_change_helper add <store> <file.der>   adds the certificate or CRL
//   store_change_helper del <store> <file.der>   deletes the entries whose
//                                                 DER is the file's
// Exit 0 on success; a code per failing step otherwise.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cert/x509obj/crl.h"
#include "core/store/certdb/store.h"

using namespace vesk;

namespace {

// The DER of a listed object; empty when it has none.
std::vector<std::uint8_t> der_of(IBase* object) {
    Buffer der;
    Ref<ICertCertificate> cert;
    Ref<ICertCRL> crl;
    if (object->query_interface(ICertCertificate::iid, cert.put_void()) == 0 && cert) {
        if (cert->encode(der)) return {};
    } else if (object->query_interface(ICertCRL::iid, crl.put_void()) == 0 && crl) {
        if (crl->encode(der)) return {};
    }
    return std::vector<std::uint8_t>(der.data, der.data + der.size);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    std::ifstream in(argv[3], std::ios::binary);
    const std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Buffer b;
    if (der.empty() || b.assign(der.data(), der.size())) return 3;
    Ref<ICertCertificateStore> store;
    if (VeskOpenCertificateStore(argv[2], store.put())) return 4;
    if (mode == "add") {
        Ref<ICertCertificate> cert;
        Ref<ICertCRL> crl;
        IBase* object = nullptr;
        if (VeskLoadCertificate(&b, cert.put()) == 0) object = cert.get();
        else if (VeskLoadCrl(&b, crl.put()) == 0) object = crl.get();
        else return 5;
        if (std::uint32_t rc = store->add(object, InfoAttrList{})) {
            std::fprintf(stderr, "add: %u %s\n", rc, VeskGetErrorDesc());
            return 6;
        }
        return 0;
    }
    if (mode == "del") {
        int deleted = 0;
        IBase* it = nullptr;
        IBase* obj = nullptr;
        while (store->list(&it, &obj) == 0) {
            if (der_of(obj) != der) continue;
            if (std::uint32_t rc = store->del(it)) {
                std::fprintf(stderr, "del: %u %s\n", rc, VeskGetErrorDesc());
                obj->release();
                it->release();
                return 7;
            }
            ++deleted;
        }
        if (obj) obj->release();
        return deleted ? 0 : 8;
    }
    return 2;
}
