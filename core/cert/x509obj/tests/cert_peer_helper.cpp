// The serving process of the by-value tests:
//   cert_peer_helper <file>
// starts the library, enters the certificate's by-value class (twice, as the
// library's own start may have done it already), serves an ICertEcho and
// writes its reference text into <file>.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/cert/x509obj/tests/cert_echo_iface.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;
using namespace vesk::x509obj_test;

namespace {

// Two upper-case digits for each byte, without separators: 0x0A gives "0A". The test compares this
// text with openssl's fingerprint once its colons are removed, so case and padding matter.
std::string hex(const Buffer& b) {
    std::string s;
    char two[3];
    for (std::uint64_t i = 0; i < b.size; ++i) {
        std::snprintf(two, sizeof two, "%02X", b.data[i]);
        s += two;
    }
    return s;
}

class Echo final : public ICertEcho, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertEcho>(this, id, out);
    }
    std::uint32_t describe(ICertCertificate* cert, char** text) override {
        if (!cert) {
            *text = VeskStringDup("null");
            return 0;
        }
        Ref<ICertName> subject;
        if (std::uint32_t rc = cert->get_subject(subject.put())) return rc;
        LibString name;
        if (std::uint32_t rc = subject->to_string(name.put())) return rc;
        Buffer sha1;
        if (std::uint32_t rc = cert->get_info("SHA1Fingerprint", sha1)) return rc;
        Ref<IAlgPublicKey> key;
        if (std::uint32_t rc = cert->get_public_key(key.put())) return rc;
        // The result goes into the text instead of being returned, so the test sees a failed
        // verification as a code in the description and not as a failed call.
        const std::uint32_t verified = cert->verify_with_key(key.get());
        Ref<ISComMarshal> by_value;
        // A certificate that arrived by value is an object of this process and answers for
        // ISComMarshal; this is the "1" at the end of the text.
        const bool local = cert->query_interface(ISComMarshal::iid, by_value.put_void()) == 0;
        const std::string out = std::string(name.c_str()) + "|" + hex(sha1) + "|" + std::to_string(verified) + "|" +
                                (local ? "1" : "0");
        *text = VeskStringDup(out.c_str());
        return 0;
    }
    std::uint32_t bounce(ICertCertificate* in, ICertCertificate** out) override {
        // The caller keeps its reference to the input, so the one handed out needs its own.
        if (in) in->add_ref();
        *out = in;
        return 0;
    }

private:
    ~Echo() override = default;
};

} // namespace

int main(int argc, char** argv) {
    // Each start step has its own exit code, which tells which one failed.
    if (argc < 2) return 64;
    if (!vesk::testing::load_alg_plugin().empty()) return 2;
    if (VeskInitialize(0)) return 3;
    if (VeskRegisterCertificateMarshal() || VeskRegisterCertificateMarshal()) return 4;
    register_echo_interface();
    sComMember<ICertEcho> echo;
    echo.attach(new Echo);
    char* text = nullptr;
    if (sComObjectToString(echo.get(), &ICertEcho::iid, &text)) return 5;
    // The test polls for the file while this process writes it. Writing under another name and
    // renaming at the end means the reader finds either no file or the whole line.
    const std::string file = argv[1], tmp = file + ".tmp";
    {
        std::ofstream o(tmp);
        o << text << "\n";
    }
    VeskStringFree(text);
    std::rename(tmp.c_str(), file.c_str());
    // pause() returns after a handled signal, hence the loop. main never returns, so echo stays
    // alive until the process is ended from outside.
    for (;;) ::pause();
}
