// The page classes of the library and the factory a host creates them by.
#include <strings.h>

#include "clientapi/pages/pages.h"

namespace vesk::kvapi::pages {

namespace {

template <class P>
std::unique_ptr<ui::Page> make_page() {
    return std::make_unique<P>();
}

// "{...}" without braces, for comparing either form.
std::string bare(const char* clsid) {
    std::string s = clsid ? clsid : "";
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    return s;
}

} // namespace

const std::vector<PageClass>& page_classes() {
    static const std::vector<PageClass> classes = {
        {"{9A2BFD04-9FA2-46f2-B72D-E985747C121D}", "Kelvaro.SmartCardPage.1", "CSmartCardPage", kIddSmartCardPage,
         "EID on Smart Card", &make_page<CSmartCardPage>},
        {"{143D1BF1-975A-45C3-A78D-54A6C92273FD}", "Kelvaro.SoftCardPage.1", "CSoftCardPage", kIddSoftCardPage,
         "Soft EID", &make_page<CSoftCardPage>},
        {"{5A397500-D413-4894-82E7-4B3AAE115064}", "Kelvaro.SupportPage.1", "CSupportPage", kIddSupportPage, "Support",
         &make_page<CSupportPage>},
    };
    return classes;
}

std::unique_ptr<ui::Page> CreatePageByName(const char* name) {
    if (!name || !*name) return nullptr;
    const std::string wanted = bare(name);
    for (const PageClass& c : page_classes()) {
        const std::string progid = c.progid;
        const std::string unversioned = progid.substr(0, progid.rfind('.'));
        if (::strcasecmp(bare(c.clsid).c_str(), wanted.c_str()) == 0 || ::strcasecmp(progid.c_str(), name) == 0 ||
            ::strcasecmp(unversioned.c_str(), name) == 0 || std::string(c.class_name) == name)
            return c.make();
    }
    return nullptr;
}

} // namespace vesk::kvapi::pages

extern "C" std::uint32_t DllGetClassObject(const char* clsid, vesk::ui::Page** out) {
    if (!out) return 0x80004003u;
    *out = nullptr;
    try {
        auto page = vesk::kvapi::pages::CreatePageByName(clsid);
        if (!page) return 0x80040111u;
        *out = page.release();
        return 0;
    } catch (...) {
        return 0x8007000Eu;
    }
}
