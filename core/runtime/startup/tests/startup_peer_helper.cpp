// The serving process of the call-context tests:
//   startup_peer_helper <file> <flags>
// starts the library with the flags, serves a probe and writes its reference
// text into <file>.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/runtime/startup/tests/startup_test_iface.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

class Probe final : public IProbe, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IProbe>(this, id, out);
    }
    std::uint32_t fail(std::uint32_t code) override { return VeskReportError(code, "remote detail %u", code); }
    std::uint32_t ok() override { return 0; }
    std::uint32_t whoami(char** id) override {
        sComMember<ITestCred> cred;
        std::uint32_t rc = VeskGetCurrentImpersonate(&ITestCred::iid, cred.put_void());
        if (rc == E_NOT_FOUND) {
            *id = VeskStringDup("");
            return 0;
        }
        if (rc) return rc;
        return cred->get_id(id);
    }
    std::uint32_t make_cred(ITestCred** out) override {
        *out = new TestCred("callee");
        return 0;
    }
    std::uint32_t relay(IProbe* back) override { return back ? back->ok() : 500; }

private:
    ~Probe() override = default;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (VeskInitialize(std::atoi(argv[2]))) return 3;
    register_probe_interfaces();
    sComMember<IProbe> probe;
    probe.attach(new Probe);
    char* text = nullptr;
    if (sComObjectToString(probe.get(), &IProbe::iid, &text)) return 4;
    std::string file = argv[1], tmp = file + ".tmp";
    {
        std::ofstream o(tmp);
        o << text << "\n";
    }
    VeskStringFree(text);
    std::rename(tmp.c_str(), file.c_str());
    for (;;) ::pause();
}
