// libFuzzer target: arbitrary input imported as a credential file. Besides
// "no crash, no out-of-bounds read, no endless loop" it checks what callers
// rely on:
//   - an import registers every object of the file or none, and a failed
//     one leaves the principal id and the listing as they were;
//   - a second import of a file that registered something fails and
//     changes nothing;
//   - a container that exports writes a file that imports into an empty
//     container and exports to the same bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

using Listing = std::vector<std::pair<std::string, std::uint32_t>>;

Listing listing(ISecCredentials* c) {
    Listing out;
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        if (c->list_objects(&it, name.put(), type, flags) != 0) break;
        out.emplace_back(name.c_str(), type);
    }
    if (it) broken("listing left its iterator");
    return out;
}

std::string id_of(ISecCredentials* c) {
    LibString id;
    if (c->get_id(id.put())) broken("get_id");
    return id.c_str();
}

Ref<ISecCredentials> fresh() {
    Ref<ISecCredentials> c;
    if (VeskCreateCredentials("fuzz", kPrincipalPerson, kCredentialSoft, c.put())) broken("create");
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Buffer input = vesk::fuzz::as_buffer(data, size);
    auto cred = fresh();
    if (cred->import_(input) != 0) {
        if (!listing(cred.get()).empty() || id_of(cred.get()) != "fuzz") broken("failed import changed something");
        return 0;
    }
    const Listing first = listing(cred.get());
    const std::string id = id_of(cred.get());
    if (!first.empty()) {
        if (cred->import_(input) == 0) broken("second import of the same objects succeeded");
        if (listing(cred.get()) != first || id_of(cred.get()) != id) broken("failed second import changed something");
    }
    Buffer out;
    if (cred->export_("", out) != 0) return 0;
    auto copy = fresh();
    if (copy->import_(out) != 0) broken("export does not import");
    Buffer again;
    if (copy->export_("", again) != 0) broken("imported export does not export");
    if (!(again == out)) broken("export changed across import");
    return 0;
}
