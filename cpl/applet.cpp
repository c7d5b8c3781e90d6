#include "cpl/applet.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

extern char** environ;

#ifndef KVCPL_VERSION
#define KVCPL_VERSION ""
#endif

namespace vesk::cpl {

namespace {

constexpr const char* kSupportAddress = "https://www.brovanta.com/support/";

std::string cfg_string(vyx::CfgKey key, const char* name, std::size_t max) {
    std::string buf(max + 1, '\0');
    std::uint32_t n = std::uint32_t(max);
    if (vyx::CfgGetValue(key, name, vyx::CfgTypeString, 0, buf.data(), &n) != vyx::CfgOk) return {};
    buf.resize(strnlen(buf.data(), n));
    return buf;
}

// The modules that made the pages stay loaded while the process runs:
// pages made by them may be alive until the frame goes.
void keep_loaded(void* module) {
    static std::vector<void*> loaded;
    loaded.push_back(module);
}

// The browser on an https address, started without a shell.
void open_support_site() {
    char program[] = "xdg-open";
    std::string address = kSupportAddress;
    char* argv[] = {program, address.data(), nullptr};
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return;
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, nullptr, &attr, argv, environ) != 0)
        VESK_TRACE(TRC_ERROR, "QorvCPL:: the browser could not be started\n");
    posix_spawnattr_destroy(&attr);
}

} // namespace

std::vector<ProviderEntry> read_providers() {
    std::vector<ProviderEntry> out;
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Brovanta", kProvidersKey, nullptr, 0) != vyx::CfgOk) return out;
    vyx::CfgKeyPtr key(k);
    std::vector<std::string> names;
    if (vyx::CfgListSubKeys(k, &names) != vyx::CfgOk) return out;
    for (const std::string& name : names) {
        if (out.size() >= kMaxPages) break;
        vyx::CfgKey s = nullptr;
        if (vyx::CfgOpenSubKey(k, name.c_str(), 0, &s) != vyx::CfgOk) continue;
        vyx::CfgKeyPtr sub(s);
        out.push_back({name.substr(0, 127), cfg_string(s, "Name", 256), cfg_string(s, "Module", 4096)});
    }
    // Byte by byte, so with regard to case, a prefix before what it begins.
    std::sort(out.begin(), out.end(), [](const ProviderEntry& a, const ProviderEntry& b) { return a.key < b.key; });
    if (out.size() > kMaxPages - 1) out.resize(kMaxPages - 1);
    return out;
}

std::unique_ptr<ui::Page> load_provider_page(const ProviderEntry& entry) {
    if (entry.clsid.size() != 38 || entry.clsid.front() != '{' || entry.clsid.back() != '}') {
        VESK_TRACE(TRC_ERROR, "QorvCPL:: provider %s names no class\n", entry.key.c_str());
        return nullptr;
    }
    if (!paths::trusted_module_path(entry.module.c_str())) {
        VESK_TRACE(TRC_ERROR, "QorvCPL:: provider %s: the module %s is not root's own: refused\n", entry.key.c_str(),
                   entry.module.c_str());
        return nullptr;
    }
    void* module = ::dlopen(entry.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        VESK_TRACE(TRC_ERROR, "QorvCPL:: provider %s: %s\n", entry.key.c_str(), dlerror());
        return nullptr;
    }
    using Factory = std::uint32_t (*)(const char*, ui::Page**);
    auto factory = reinterpret_cast<Factory>(::dlsym(module, "DllGetClassObject"));
    ui::Page* page = nullptr;
    if (!factory || factory(entry.clsid.c_str(), &page) != 0 || !page) {
        VESK_TRACE(TRC_ERROR, "QorvCPL:: provider %s: no page of class %s\n", entry.key.c_str(), entry.clsid.c_str());
        if (!page) ::dlclose(module);
        return nullptr;
    }
    keep_loaded(module);
    return std::unique_ptr<ui::Page>(page);
}

std::string version_text(const std::string& version) {
    unsigned v[4] = {0, 0, 0, 0};
    const int n = std::sscanf(version.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
    if (n < 2) return "Missing";
    char out[64];
    std::snprintf(out, sizeof out, "%u.%u (build %u)", v[0], v[1], v[3]);
    return out;
}

std::string modules_text() {
    std::string text;
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", "Modules", 0) != vyx::CfgOk) {
        VESK_TRACE(TRC_INFO, "KVAPP: Could not load any Module/s!\n");
        return "No modules installed";
    }
    vyx::CfgKeyPtr key(k);
    std::uint64_t cursor = 0;
    std::uint32_t rc = 0;
    for (;;) {
        VESK_TRACE(TRC_VERBOSE, "KVAPP: Trying to loop!\n");
        char name[256] = {};
        std::uint32_t type = 0, len = sizeof name;
        rc = vyx::CfgEnumKey(k, &cursor, name, &type, &len);
        if (rc != vyx::CfgOk) break;
        VESK_TRACE(TRC_INFO, "KVAPP: Found Module %s\n", name);
        if (type != vyx::CfgTypeKey) {
            VESK_TRACE(TRC_VERBOSE, "KVAPP: Check Module %s is type CFG_TYPE_OBJECT!\n", name);
            continue;
        }
        if (!text.empty()) text += ", ";
        text += name;
        vyx::CfgKey s = nullptr;
        if (vyx::CfgOpenSubKey(k, name, 0, &s) != vyx::CfgOk) {
            VESK_TRACE(TRC_ERROR, "KVAPP: Could not load Module \"%s\"\n", name);
            text += " UNKNOWN, ";
            continue;
        }
        vyx::CfgKeyPtr sub(s);
        const std::string version = cfg_string(s, "Version", 256);
        if (version.empty()) {
            VESK_TRACE(TRC_ERROR, "KVAPP: Could not load Module %s version from registry!\n", name);
            text += " UNKNOWN, ";
        } else {
            text += " " + version;
        }
    }
    if (rc == vyx::CfgNoMoreItems && text.empty()) text = "Failed to detect modules!";
    VESK_TRACE(TRC_INFO, "KVAPP: Loop response: %d!\n", int(rc));
    if (text.empty()) text = "No modules installed";
    return text;
}

CKelvaroPage::CKelvaroPage() {
    title = "Information";
    add(ui::ControlKind::Static, kIdcPicture);
    add(ui::ControlKind::Static, 1011, "Information");
    add(ui::ControlKind::Static, -1, "Version ");
    add(ui::ControlKind::Static, kIdcVersion, "Missing");
    add(ui::ControlKind::Static, 1010, "Modules");
    add(ui::ControlKind::Static, kIdcModules, "No modules installed");
}

void CKelvaroPage::on_init() {
    set_text(kIdcVersion, version_text(KVCPL_VERSION));
    const std::string modules = modules_text();
    VESK_TRACE(TRC_ERROR, "KVAPP: Modules found1: %s\n", modules.c_str());
    set_text(kIdcModules, modules);
}

void CKelvaroPage::on_command(int id) {
    if (id == kIdHelp) open_support_site();
}

CPropertyFrameDialog::CPropertyFrameDialog() : ui::TabbedFrame("Kelvaro") {
    caption = "Kelvaro";
    frame_control(ui::kIdOk)->visible = true;
    frame_control(ui::kIdCancel)->text = "Cancel";
    add_frame(kIdHelp, "Help");
}

bool CPropertyFrameDialog::navigate(ui::Nav nav) {
    // OK applies and closes, Cancel closes without applying.
    if (nav == ui::Nav::Ok || nav == ui::Nav::Cancel || nav == ui::Nav::Apply)
        return PropertySheet::navigate(nav);
    return TabbedFrame::navigate(nav);
}

void CPropertyFrameDialog::frame_command(int id) {
    if (id == kIdHelp) current().on_command(kIdHelp);
}

void CPropertyFrameDialog::load_pages() {
    VESK_TRACE(TRC_FLOW, "QorvCPL:: loading pages.\n");
    add_page(std::make_unique<CKelvaroPage>());
    for (const ProviderEntry& e : read_providers())
        if (auto page = load_provider_page(e)) add_page(std::move(page));
    VESK_TRACE(TRC_FLOW, "QorvCPL:: %u property pages found.\n", unsigned(pages().size()));
}

std::intptr_t CPlApplet(void*, std::uint32_t message, std::intptr_t param1, std::intptr_t param2) {
    switch (message) {
    case CPL_INIT: return 1;
    case CPL_GETCOUNT: return vyx::CfgGetPolicyDword("Brovanta\\ControlPanel", "DisableControlPanel", 0) ? 0 : 1;
    case CPL_INQUIRE: return 1;
    case CPL_NEWINQUIRE: {
        auto* info = reinterpret_cast<NewCplInfo*>(param2);
        if (!info) return 1;
        if (param1 == 0) {
            info->name = "Kelvaro";
            info->info = "Change Kelvaro settings";
        }
        info->help_context = 0;
        info->size = 476;
        return 1;
    }
    case CPL_DBLCLK: {
        ui::IUiHost* host = ui::current_host();
        if (!host) return 0;
        CPropertyFrameDialog frame;
        frame.load_pages();
        (void)host->run_modal(frame);
        return 0;
    }
    default: return 0;
    }
}

} // namespace vesk::cpl
