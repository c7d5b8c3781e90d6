// The serving process of the credentials tests over sCom:
//   cred_peer_helper <file> <certificate DER file> <PKCS#1 key file>
// starts the library, makes a credentials object "served principal" holding
// the certificate as "auth" and the key (no external authentication) as
// "plain", serves it and writes its reference text into <file>.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/asn1/oid.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

namespace {

Buffer read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Buffer b;
    (void)b.assign(v.data(), v.size());
    return b;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    if (!vesk::testing::load_alg_plugin().empty()) return 2;
    if (VeskInitialize(0)) return 3;
    if (VeskRegisterCertificateMarshal()) return 4;
    sComMember<ISecCredentials> cred;
    if (VeskCreateCredentials("served principal", kPrincipalPerson, kCredentialCard, cred.put())) return 5;
    Buffer der = read_all(argv[2]);
    sComMember<ICertCertificate> cert;
    if (VeskLoadCertificate(&der, cert.put())) return 6;
    sComMember<IAlgAsymmetric> rsa;
    if (alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa)) return 7;
    sComMember<IAlgPrivateKey> key;
    if (rsa->load_private_key(read_all(argv[3]), key.put())) return 8;
    if (cred->register_object("auth", kCredCertificate, cert.get())) return 9;
    if (cred->register_object("plain", kCredPrivateKey, key.get())) return 10;
    char* text = nullptr;
    if (sComObjectToString(cred.get(), &ISecCredentials::iid, &text)) return 11;
    const std::string file = argv[1], tmp = file + ".tmp";
    {
        std::ofstream o(tmp);
        o << text << "\n";
    }
    VeskStringFree(text);
    std::rename(tmp.c_str(), file.c_str());
    for (;;) pause();
}
