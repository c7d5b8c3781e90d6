// Sign on 1, 10 and 16 MiB documents as a local program calls it (one
// certificate of "MY", its key in a container of the software provider,
// SHA-256, attached): the control's signed message through the CryptoAPI
// host, beside `openssl cms -sign -binary -md sha256 -nodetach` with the
// key's PEM file (one process per run, reading the document from a file).
// Where the work differs: ours lists the store, decodes the document text
// and keeps the base64 text of the signature; openssl reads and writes files.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "platform/capi/host/crypt.h"
#include "platform/capi/sysstore/system_store.h"
#include "webcontrol/signer_ctl.h"

using namespace vesk;
using namespace vesk::webcontrol;

namespace {

// Compares the control's Sign with an openssl process signing the same bytes. main first prepares
// a temporary root: the algorithm module, the registered defaults, then a new key and certificate
// in the forms each side reads. The key goes into the container "bench" and the certificate into
// "MY" with properties that name that container, which links the two for Sign. Each document size
// then gets its own control and input file, and the paired medians are reported.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Reads the whole file; one that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

int main() {
    // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // real path.
    char tmpl[] = "/tmp/bench-signer-sign-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir(tmpl);
    ::setenv("VESK_ROOT", tmpl, 1);
    const std::string d = dir.string();
    // Starts as failure, so a set-up step that fails skips the measurements, still reaches the
    // clean-up and returns 1.
    int status = 1;
    // The order matters: c.der is converted from c.pem and k.blob from k.pem, and && stops at the
    // first step that fails.
    if (bench::load_alg_module(VESK_ALG_MODULE_PATH) &&
        run(std::string(VESK_CAPI_TOOL) + " register-defaults " + VESK_CAPI_SOFT + " > /dev/null") &&
        run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench-signer -days 2 -keyout " + d + "/k.pem -out " + d +
            "/c.pem 2> /dev/null") &&
        run("openssl x509 -in " + d + "/c.pem -outform DER -out " + d + "/c.der") &&
        run("openssl rsa -in " + d + "/k.pem -outform MSBLOB -out " + d + "/k.blob 2> /dev/null")) {
        // MSBLOB is the key blob layout that CryptImportKey takes; the PEM file stays for the
        // openssl command.
        const auto blob = read(dir / "k.blob");
        capi::HCRYPTPROV prov = 0;
        capi::HCRYPTKEY key = 0;
        sysstore::SystemStore my;
        sysstore::Properties props;
        // The container name and provider type must match the CryptAcquireContextA call below, or
        // the certificate would point to a key that is not there.
        props.key_provider = sysstore::KeyProviderInfo{u"bench", u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                                       capi::PROV_RSA_AES, 0, capi::AT_KEYEXCHANGE};
        if (CryptAcquireContextA(&prov, "bench", capi::kEnhancedAesProvider, capi::PROV_RSA_AES, capi::CRYPT_NEWKEYSET) &&
            CryptImportKey(prov, blob.data(), capi::DWORD(blob.size()), 0, 0, &key) && my.open("MY") == 0 &&
            my.add(read(dir / "c.der"), props) == 0) {
            // Closing the handles does not delete the container, so the key remains available
            // through the certificate's properties.
            CryptDestroyKey(key);
            CryptReleaseContext(prov, 0);
            status = 0;
            for (std::size_t mib : {1u, 10u, 16u}) {
                std::u16string text(mib * 1024 * 1024, u'a');
                std::uint32_t x = 7;
                for (auto& c : text) {
                    x = x * 1103515245u + 12345u;
                    // Maps the generator to printable ASCII, 32 to 126. From the seed 7 the first
                    // x is 3429651764; shifted by 16 it is 52332, modulo 95 that leaves 82, and 32
                    // + 82 = 114 is 'r'. The fixed seed gives the same text on each run.
                    c = char16_t(32 + (x >> 16) % 95);
                }
                auto ctl = Ref<CSignerCtl>::adopt(new CSignerCtl());
                if (ctl->put_ShowDialog(ax::Bstr(u"false")) || ctl->put_DataToBeSigned(text)) return 1;
                const auto file = dir / "doc.bin";
                // Must come before data() is read, so that the file holds the encoded bytes of
                // this text.
                ctl->EncodeToBeSigned();
                // The stream is a temporary, closed at the end of the statement, so the file is
                // complete before openssl opens it.
                std::ofstream(file, std::ios::binary)
                    .write(reinterpret_cast<const char*>(ctl->data().data()), std::streamsize(ctl->data().size()));
                const std::string anchor_cmd = "openssl cms -sign -binary -md sha256 -nodetach -outform DER -in " +
                                               file.string() + " -signer " + d + "/c.pem -inkey " + d +
                                               "/k.pem -out " + d + "/anchor.der";
                // The timing lambdas return seconds, so they report a failure through this flag
                // instead.
                bool failed = false;
                auto ours = [&] {
                    const auto t0 = std::chrono::steady_clock::now();
                    // Starts at -1 so that a call which leaves it untouched counts as failed.
                    std::int32_t result = -1;
                    if (ctl->Sign(&result) != ax::S_OK || result != 0) failed = true;
                    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                };
                auto anchor = [&] {
                    const auto t0 = std::chrono::steady_clock::now();
                    if (!run(anchor_cmd)) failed = true;
                    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                };
                // One run of each with its time thrown away, so that first-use costs stay out of
                // the medians.
                ours();
                anchor();
                const auto [a, b] = bench::paired_medians(ours, anchor, 5);
                if (failed) {
                    std::fprintf(stderr, "signing %zu MiB failed\n", mib);
                    status = 1;
                    // Leaves the loop, not the program, so the temporary folder is still removed;
                    // sizes already reported stand.
                    break;
                }
                bench::report("signer sign " + std::to_string(mib) + " MiB", a * 1e3, "ms", "openssl-cms-sign", b * 1e3,
                              true);
            }
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}
