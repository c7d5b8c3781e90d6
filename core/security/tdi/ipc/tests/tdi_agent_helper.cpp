// tdi_agent_helper OUT-FILE
// Stands in for the client agent: registers this process's logon helper,
// whose prompts go to the scripted backend, with the UI service published
// as "TdiHelper", writes "registered <code>" to OUT-FILE, and then one line
// "message <kind> <caption>|<text>" per message it shows (line breaks as
// "\n"), until it is killed. Exit code: 1 when the registration was refused
// with 501, 2 for another failure.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/runtime/startup/startup.h"
#include "core/runtime/scom/rpc.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/security/tdi/ui_service_interface.h"
#include "platform/ui/backend.h"

using namespace vesk;

namespace {
std::string escaped(std::string s) {
    for (std::size_t p; (p = s.find('\n')) != std::string::npos;) s.replace(p, 1, "\\n");
    return s;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 3;
    auto backend = std::make_shared<ui::ScriptedBackend>();
    for (int i = 0; i < 16; ++i) backend->push(ui::ScriptedBackend::Kind::message);
    logon_helper_set_backend(backend);
    if (VeskInitialize(0) != 0) return 2;
    scom_bind_interface<IUiService>();
    sComMember<IUiLogonHelper> helper;
    if (VeskGetLogonHelper(helper.put()) != 0) return 2;
    sComMember<IUiService> service;
    std::uint32_t rc = sComConnect("TdiHelper", &IUiService::iid, service.put_void());
    if (rc == 0) rc = service->register_logonhelper(helper.get());
    {
        std::ofstream out(argv[1], std::ios::app);
        out << "registered " << rc << std::endl;
    }
    if (rc == 501) return 1;
    if (rc != 0) return 2;
    for (std::size_t shown = 0;;) {
        if (!backend->wait_for_prompts(shown + 1, 1000)) continue;
        const auto prompts = backend->prompts();
        std::ofstream out(argv[1], std::ios::app);
        for (; shown < prompts.size(); ++shown)
            out << "message " << (prompts[shown].unexpected ? "unexpected " : "") << escaped(prompts[shown].title)
                << "|" << escaped(prompts[shown].text) << std::endl;
    }
}
