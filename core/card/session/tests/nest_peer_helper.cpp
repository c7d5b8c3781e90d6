// A process of the nested-call test:
//   nest_peer_helper <file> <name>
// starts the library with the security context, serves an INest acting for
// credentials of principal <name> around its onward call, and writes the
// object's reference text into <file>.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/card/session/tests/nest_iface.h"

using namespace vesk;
using namespace vesk::nest_test;

namespace {

class Nest final : public INest, public sComBase {
public:
    explicit Nest(Ref<ISecCredentials> own) : own_(std::move(own)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<INest>(this, id, out); }
    std::uint32_t nest(INest* next, char** seen) override {
        std::string report = acting_for() + "/";
        if (next) {
            if (std::uint32_t rc = VeskImpersonate(own_.get())) return rc;
            LibString inner;
            const std::uint32_t rc = next->nest(nullptr, inner.put());
            (void)VeskRevertToSelf();
            if (rc) return rc;
            report += std::string("[") + inner.c_str() + "]";
        }
        report += "/" + acting_for();
        *seen = VeskStringDup(report.c_str());
        return 0;
    }

private:
    ~Nest() override = default;
    Ref<ISecCredentials> own_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (VeskInitialize(kVeskInitSecurityContext)) return 3;
    register_nest_interface();
    Ref<ISecCredentials> own;
    if (VeskCreateCredentials(argv[2], kPrincipalPerson, kCredentialSoft, own.put())) return 4;
    Ref<INest> nest;
    nest.attach(new Nest(own));
    LibString text;
    if (sComObjectToString(nest.get(), &INest::iid, text.put())) return 5;
    const std::string file = argv[1], tmp = file + ".tmp";
    std::ofstream(tmp) << text.c_str() << "\n";
    std::rename(tmp.c_str(), file.c_str());
    for (;;) ::pause();
}
