// The card challenge in a process of its own root:
//   logon_card_helper <VESK_ROOT> <reader>
// The root was prepared by vesk-testroot; the card in the reader of the
// session's card server (which the session manager of this root starts) is
// opened with PIN 1 "1234", the simulated PKCS#15 card's, and the provider
// challenges its "auth" key against its "auth" certificate. Exit 0 when the
// challenge holds; the code of the failed step otherwise.
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logon/logon2.h"
#include "testing/card_proxies.h"

using namespace vesk;

namespace {

int fail(int code, const char* what) {
    std::fprintf(stderr, "logon_card_helper: %s: %s\n", what, VeskGetErrorDesc());
    return code;
}

int run(const char* reader_name) {
    Ref<ICardReader> reader;
    Ref<ICardCard> card;
    Ref<ISecCredentials> creds;
    if (VeskOpenReader(reader_name, reader.put()) || reader->open_card(card.put()) ||
        card->verify_pin("1234", kPinAuth) || card->identify(creds.put()))
        return fail(5, "opening the card");
    Ref<IBase> key_object, cert_object;
    if (creds->lookup("auth", kCredPrivateKey, key_object.put()) ||
        creds->lookup("auth", kCredCertificate, cert_object.put()))
        return fail(6, "the card's auth objects");
    Ref<IAlgPrivateKey> key = key_object.query<IAlgPrivateKey>();
    Ref<ICertCertificate> cert = cert_object.query<ICertCertificate>();
    Ref<IAlgPublicKey> pub;
    if (!key || !cert || cert->get_public_key(pub.put())) return fail(7, "the auth keys");
    Ref<CLogon2> provider;
    if (CLogon2::create(make_system_logon_clock(), provider.put())) return fail(8, "the provider");
    provider->set_auth_keys(pub.get(), key.get());
    const std::uint32_t rc = provider->AuthenticateCard();
    (void)provider->detach(1);
    if (rc) return fail(9, "the challenge");
    std::printf("challenge ok\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::setenv("VESK_ROOT", argv[1], 1);
    if (VeskInitialize(0)) return fail(4, "VeskInitialize");
    // The card's objects come as proxies from the card server.
    vesk::testing::bind_card_and_key_proxy_types();
    const int rc = run(argv[2]);
    VeskShutdown();
    return rc;
}
