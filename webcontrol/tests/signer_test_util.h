#pragma once
// What the signing control's tests share: a new object, a script's view of
// it (put, get, call by name), signing under a dialog script, the machine's
// origin list and CA file, and a page site.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "platform/ui/script/scripted_host.h"
#include "webcontrol/ax/ax.h"
#include "webcontrol/ax/recording_site.h"
#include "webcontrol/signer_ctl.h"

namespace vesk::webcontrol::testing {

inline Ref<CSignerCtl> new_signer(const IID& clsid = CLSID_SignerCtl) {
    return Ref<CSignerCtl>::adopt(new CSignerCtl(clsid));
}

inline ax::IDispatch* dispatch(const Ref<CSignerCtl>& c) { return static_cast<ISignInternal*>(c.get()); }

inline std::u16string u16(std::string_view s) { return *vyx::Utf8ToWide(s); }
inline std::string u8(const ax::Bstr& s) { return s ? *vyx::WideToUtf8(*s) : "<null>"; }

// The property as a script reads it ("<null>" for a null string).
inline std::string get(const Ref<CSignerCtl>& c, std::string_view name) {
    ax::Variant v;
    ax::HRESULT hr = ax::get_property(dispatch(c), u16(name), &v);
    EXPECT_EQ(hr, ax::S_OK) << name;
    return u8(ax::as_bstr(v));
}

inline ax::HRESULT put(const Ref<CSignerCtl>& c, std::string_view name, std::string_view value,
                       ax::ExcepInfo* info = nullptr) {
    return ax::put_property(dispatch(c), u16(name), ax::Bstr(u16(value)), info);
}

inline std::int32_t sign(const Ref<CSignerCtl>& c) {
    ax::Variant result;
    EXPECT_EQ(ax::call_method(dispatch(c), u"Sign", {}, &result), ax::S_OK);
    const std::int32_t* code = std::get_if<std::int32_t>(&result);
    return code ? *code : -1;
}

// Sign with dialog 103 on a scripted host; the host's verdict must be clean.
inline std::int32_t sign_with(const Ref<CSignerCtl>& c, std::vector<ui::Step> script) {
    ui::ScriptedUiHost host(std::move(script));
    ui::set_current_host(&host);
    const std::int32_t code = sign(c);
    ui::set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
    return code;
}

// The machine's AllowedSignerOrigins: these values (and nothing else).
inline void set_allowed_origins(const std::vector<std::string>& origins) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    vyx::CfgKeyPtr parent(raw);
    (void)vyx::CfgDeleteTree(raw, "AllowedSignerOrigins");
    vyx::CfgKey list = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&list, "Brovanta", "Kelvaro", "AllowedSignerOrigins",
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              0u);
    vyx::CfgKeyPtr key(list);
    int n = 0;
    for (const std::string& o : origins) {
        const std::string name = "origin" + std::to_string(n++);
        ASSERT_EQ(vyx::CfgSetValue(list, name.c_str(), vyx::CfgTypeString, 0, 0, o.c_str(),
                                   std::uint32_t(o.size() + 1)),
                  0u);
    }
}

inline void set_ca_file(const std::string& path) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    vyx::CfgKeyPtr key(raw);
    ASSERT_EQ(vyx::CfgSetValue(raw, "CaFile", vyx::CfgTypeString, 0, 0, path.c_str(), std::uint32_t(path.size() + 1)),
              0u);
}

// Gives the object a site whose page is at `location`; returns the site.
inline Ref<ax::RecordingSite> place_on_page(const Ref<CSignerCtl>& c, const std::string& location) {
    auto site = Ref<ax::RecordingSite>::adopt(new ax::RecordingSite(u16(location)));
    EXPECT_EQ(c->set_site(site.get()), ax::S_OK);
    return site;
}

} // namespace vesk::webcontrol::testing
