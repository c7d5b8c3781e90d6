// idup_card_helper <VESK_ROOT> <reader> <target DER> <out dir> <signed DER> <enveloped DER>
// IDUP over the simulated PKCS#15 card in <reader> of the root's card
// server (PIN 1 "1234", PIN 2 "123456"), reached through the session manager
// of the root: every protect type of one input to the target certificate,
// signed with the card's signature key, written to <out dir>/type<N>.1 and
// .2; then the signed message unprotected (content signed.out, signer text
// signer.txt) and the enveloped one opened with the card's key
// (enveloped.out). <out dir>/result.txt has one line per call: its name,
// the major and the minor status.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "core/security/idup/idup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"
#include "testing/card_proxies.h"
#include "testing/command.h"

using namespace vesk;

namespace {

using Bytes = std::vector<std::uint8_t>;

const char kInput[] = "one buffer to protect on the card\r\n\x01\x02";

int fail(int code, const char* what) {
    std::fprintf(stderr, "idup_card_helper: %s: %s\n", what, VeskGetErrorDesc());
    return code;
}

void write(const std::string& file, const gss_buffer_desc& b) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(b.value), static_cast<std::streamsize>(b.length));
}

int run(const char* reader_name, const char* target_file, const std::string& dir, const char* signed_file,
        const char* enveloped_file) {
    Ref<ICardReader> reader;
    Ref<ICardCard> card;
    Ref<ISecCredentials> creds;
    if (VeskOpenReader(reader_name, reader.put()) || reader->open_card(card.put()))
        return fail(3, "opening the card");
    // The card's decryption key needs PIN 1.
    if (card->verify_pin("1234", kPinAuth)) return fail(7, "PIN 1");
    if (card->identify(creds.put())) return fail(3, "the card's credentials");
    auto backend = std::make_shared<ui::ScriptedBackend>();
    logon_helper_set_backend(backend);
    std::ofstream result(dir + "/result.txt");
    std::uint32_t minor = 0;
    idup_env_t env = nullptr;
    const std::uint32_t major =
        idup_establish_env(creds.get(), nullptr, nullptr, nullptr, &minor, &env, nullptr, nullptr, nullptr);
    result << "establish " << major << " " << minor << "\n";
    if (major || !env) return fail(4, "idup_establish_env");

    // The target certificate as a "cert" name of veskgss, looked up in
    // veskgss itself (the process may hold another GSS-API library with the
    // same names).
    using ImportFn = std::uint32_t (*)(std::uint32_t*, const gss_buffer_desc*, const gss_OID_desc*, gss_name_t*);
    ImportFn import_name = nullptr;
    if (void* h = ::dlopen(VESK_GSS_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
        import_name = reinterpret_cast<ImportFn>(::dlsym(h, "gss_import_name"));
        ::dlclose(h); // the NOLOAD reference only
    }
    if (!import_name) return fail(5, "veskgss's gss_import_name");
    const Bytes target = testing::read_file(target_file);
    gss_buffer_desc name_buffer{target.size(), const_cast<std::uint8_t*>(target.data())};
    gss_OID_desc cert_type{sizeof gss::kNameTypeCert, const_cast<std::uint8_t*>(gss::kNameTypeCert)};
    gss_name_t name = nullptr;
    idup_target_info_desc* targets = idup_alloc_target_info(&minor);
    std::uint32_t index = 0;
    if (!targets || import_name(&minor, &name_buffer, &cert_type, &name) ||
        idup_add_name_set_member(targets->names, name, &minor, &index))
        return fail(6, "the target");
    idup_protect_options_desc* options = idup_se_alloc_protect_options();
    for (std::uint32_t type = 0; type <= 6; ++type) {
        // Every type but plain enveloping signs, and every signature asks
        // for the signature PIN.
        if (type != 1) backend->push_pin("123456");
        options->service_type = type;
        gss_buffer_desc in{sizeof kInput - 1, const_cast<char*>(kInput)}, out1{}, out2{};
        const std::uint32_t m = idup_se_singlebuffer_protect(env, options, targets, &in, 1, &minor, &out1, &out2);
        result << "protect" << type << " " << m << " " << minor << "\n";
        write(dir + "/type" + std::to_string(type) + ".1", out1);
        write(dir + "/type" + std::to_string(type) + ".2", out2);
        (void)idup_release_buffer_content(&minor, &out1);
        (void)idup_release_buffer_content(&minor, &out2);
    }
    result << "prompts-left " << backend->pending() << "\n";
    (void)idup_se_release_protect_options(&minor, &options);
    (void)idup_release_target_info(&minor, &targets);

    const Bytes signed_message = testing::read_file(signed_file);
    gss_buffer_desc in{signed_message.size(), const_cast<std::uint8_t*>(signed_message.data())}, none{}, out{};
    idup_pidu_information_desc* pidu = idup_se_alloc_pidu_information();
    std::uint32_t m = idup_se_singlebuffer_unprotect(env, &in, &none, &minor, &out, pidu);
    result << "unprotect-signed " << m << " " << minor << "\n";
    write(dir + "/signed.out", out);
    if (pidu && pidu->signer) write(dir + "/signer.txt", *pidu->signer);
    (void)idup_release_buffer_content(&minor, &out);
    (void)idup_se_release_pidu_information(&minor, &pidu);

    const Bytes enveloped = testing::read_file(enveloped_file);
    gss_buffer_desc in2{enveloped.size(), const_cast<std::uint8_t*>(enveloped.data())};
    m = idup_se_singlebuffer_unprotect(env, &in2, &none, &minor, &out, nullptr);
    result << "unprotect-enveloped " << m << " " << minor << "\n";
    write(dir + "/enveloped.out", out);
    (void)idup_release_buffer_content(&minor, &out);
    (void)idup_abolish_env(env);
    logon_helper_set_backend(nullptr);
    return result ? 0 : 8;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    ::setenv("VESK_ROOT", argv[1], 1);
    if (VeskInitialize(0)) return fail(9, "VeskInitialize");
    // The card's objects come as proxies from the card server.
    vesk::testing::bind_card_and_key_proxy_types();
    const int rc = run(argv[2], argv[3], argv[4], argv[5], argv[6]);
    VeskShutdown();
    return rc;
}
