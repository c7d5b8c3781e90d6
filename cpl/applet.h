#pragma once
// kvcpl, the control panel of the suite: one item, "Kelvaro", whose double
// click opens a property frame with the product page first and then the
// provider pages listed in the machine hive under
// SOFTWARE\Brovanta\Control Panel Providers, sorted by subkey name. Each
// subkey names its page's class in "Name" and the module that makes it in
// "Module": an absolute path that vesk::paths::trusted_module_path accepts
// (root's own file in root's own folders), whose DllGetClassObject gives
// the page. Any other entry adds no page.
//
// CPlApplet keeps the control panel's messages as the program's steps:
// CPL_INIT, CPL_GETCOUNT (0 while the policy DisableControlPanel is set),
// CPL_NEWINQUIRE, CPL_DBLCLK (runs the frame on the process's dialog host).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/model/model.h"

namespace vesk::cpl {

inline constexpr std::uint32_t CPL_INIT = 1;
inline constexpr std::uint32_t CPL_GETCOUNT = 2;
inline constexpr std::uint32_t CPL_INQUIRE = 3;
inline constexpr std::uint32_t CPL_SELECT = 4;
inline constexpr std::uint32_t CPL_DBLCLK = 5;
inline constexpr std::uint32_t CPL_STOP = 6;
inline constexpr std::uint32_t CPL_EXIT = 7;
inline constexpr std::uint32_t CPL_NEWINQUIRE = 8;

inline constexpr const char* kProductPageClsid = "{890BAF58-0ED2-4a39-90C0-89C5150B69E1}";
inline constexpr const char* kProvidersKey = "Control Panel Providers"; // under Software\Brovanta
inline constexpr std::size_t kMaxPages = 32;
inline constexpr int kIdHelp = 9;

// The product page's controls.
inline constexpr int kIddProductPage = 999;
inline constexpr int kIdcPicture = 1001;
inline constexpr int kIdcVersion = 1092;
inline constexpr int kIdcModules = 1002;

struct NewCplInfo {
    std::string name;        // at most 31 characters
    std::string info;        // at most 63 characters
    std::uint32_t help_context = 0;
    std::uint32_t size = 476;
};

struct ProviderEntry {
    std::string key;    // the sort key
    std::string clsid;  // "Name"
    std::string module; // "Module"
};

// The provider subkeys sorted by name (code unit by code unit), at most 31.
std::vector<ProviderEntry> read_providers();
// The page of one provider entry; null (and a trace line) when the module
// is not trusted, does not load, or has no such class.
std::unique_ptr<ui::Page> load_provider_page(const ProviderEntry& entry);

// "%d.%d (build %d)" of a version a.b.c.d; "Missing" without one.
std::string version_text(const std::string& version);
// The installed modules' text of the product page.
std::string modules_text();

class CKelvaroPage final : public ui::Page {
public:
    CKelvaroPage();

protected:
    void on_init() override;
    void on_command(int id) override;
};

// The frame: the product page, the provider pages, OK, Cancel, Apply and
// Help under the banner.
class CPropertyFrameDialog final : public ui::TabbedFrame {
public:
    CPropertyFrameDialog();
    bool navigate(ui::Nav nav) override;
    void frame_command(int id) override;
    // The frame's pages: the product page and the providers' (loaded modules
    // stay loaded while their pages live).
    void load_pages();
};

// The applet's entry: the control panel's messages.
std::intptr_t CPlApplet(void* window, std::uint32_t message, std::intptr_t param1, std::intptr_t param2);

} // namespace vesk::cpl
