#include "agent/rac/rac_root.h"

#include <cstdlib>
#include <system_error>

#include "agent/p12wizard/pfx_file.h"
#include "agent/rac/card_object.h"
#include "agent/shell/machine_values.h"
#include "core/card/card_interfaces.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "core/store/retrieval/url_moniker.h"
#include "platform/ui/model/host.h"

namespace vesk::agent::rac {

namespace fs = std::filesystem;

namespace {

inline constexpr std::uint32_t kFileNotFound = 102;

std::string child_name(const char* reader, std::uint32_t kind) {
    return kind == 1 ? std::string(RacSoftReaderPrefix) + reader : std::string(reader);
}

class CRacRootObject final : public CRacObject, public ICardCallback {
public:
    SCOM_IMPLEMENT_REFCOUNT
    CRacRootObject() {
        IBase* it = nullptr;
        for (;;) {
            std::uint32_t kind = 0;
            char* name = nullptr;
            if (VeskListReaders(&it, &kind, &name) != 0) break;
            (void)add_reader(name, kind);
            VeskStringFree(name);
        }
        if (it) it->release();
    }
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (out && id == ICardCallback::iid) {
            add_ref();
            *out = static_cast<ICardCallback*>(this);
            return 0;
        }
        return CRacObject::query_interface(id, out);
    }
    const RacMember* get_member_table() const override {
        static const RacMember table[] = {
            {"search", nullptr, nullptr, &search},
            {"load_p12", nullptr, nullptr, &load_p12},
            {"close", nullptr, nullptr, &close},
            {nullptr, nullptr, nullptr, nullptr},
        };
        return table;
    }

    std::uint32_t reader_in(const char* reader) override {
        sComMember<ICardReader> r;
        if (VeskOpenReader(reader, r.put()) != 0) return 0;
        std::uint32_t kind = 0;
        (void)r->reader_type(kind);
        sComMember<IRacObject> existing;
        if (get_child(child_name(reader, kind), existing.put())) return 0;
        return add_reader(reader, kind);
    }
    std::uint32_t reader_out(const char* reader) override {
        remove_child(reader);
        remove_child(child_name(reader, 1));
        return 0;
    }
    std::uint32_t reader_event(const char*, std::uint32_t) override { return 0; }
    std::uint32_t card_in(const char* reader) override {
        if (auto card = card_object(reader)) (void)card->card_inserted();
        return 0;
    }
    std::uint32_t card_out(const char* reader) override {
        if (auto card = card_object(reader)) (void)card->card_removed();
        return 0;
    }

private:
    ~CRacRootObject() override { VeskShutdown(); }

    // A card object stays the reader's child even when its card could not
    // be loaded; only a reader that cannot be opened has none.
    std::uint32_t add_reader(const char* name, std::uint32_t kind) {
        auto card = sComMember<CRacCardObject>::adopt(new CRacCardObject(this, kind == 1));
        const std::uint32_t rc = card->open_reader(name);
        if (rc && !card->has_reader()) return rc;
        set_child(child_name(name, kind), card.get());
        return 0;
    }
    // The reader's card object (every child of the root is one).
    sComMember<CRacCardObject> card_object(const char* reader) {
        sComMember<IRacObject> child;
        if (!get_child(reader, child.put()) && !get_child(child_name(reader, 1), child.put())) return {};
        return sComMember<CRacCardObject>(static_cast<CRacCardObject*>(static_cast<CRacObject*>(child.get())));
    }

    static std::uint32_t search(CRacObject&, const RacArgs& args, std::string& result);
    static std::uint32_t load_p12(CRacObject&, const RacArgs& args, std::string& result);
    static std::uint32_t close(CRacObject&, const RacArgs&, std::string&) {
        (void)VeskCardUnregisterCallback(kRacCallbackName);
        return 0;
    }
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The URL with its scheme and authority in lower case.
std::string fold_origin(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t path = url.find_first_of("/?#", scheme_end + 3);
    const std::size_t origin_end = path == std::string_view::npos ? url.size() : path;
    return lower(url.substr(0, origin_end)) + std::string(url.substr(origin_end));
}

struct AuthKind {
    const char* name;
    std::uint32_t kind;
};
constexpr AuthKind kAuthKinds[] = {
    {"auth_unused", 0}, {"auth_name_passw", 1}, {"auth_certificate", 2}, {"auth_credentials", 3}};

std::uint32_t CRacRootObject::search(CRacObject&, const RacArgs& args, std::string& result) {
    if (args.size() != 3)
        return VeskReportError(E_INVALID_PARAMETER, "search: wrong number of arguments: <url>,<authtype>,<authdata>");
    const std::string type = lower(args[1]);
    const AuthKind* auth = nullptr;
    for (const AuthKind& k : kAuthKinds)
        if (type == k.name) auth = &k;
    if (!auth) return VeskReportError(E_INVALID_PARAMETER, "search: The authentication type is not supported");
    Buffer data;
    if (auth->kind == 1) {
        if (std::uint32_t rc = data.assign(args[2].c_str(), args[2].size() + 1)) return rc;
    } else if (auth->kind >= 2) {
        if (std::uint32_t rc = VeskBufferFromHex(args[2].c_str(), data)) return rc;
    }
    const std::string& url = args[0];
    if (url.empty()) return VeskReportError(E_INVALID_PARAMETER, "search: no URL");
    if (!rac_search_allowed(url, auth->kind, kelvaro_list("RacSearchUrls"))) {
        VESK_TRACE(TRC_ERROR, "RAC: search refused by %s\n", kRacSearchUrlsKey);
        return VeskReportError(E_ACCESS_DENIED, "search: the URL is not listed in %s", kRacSearchUrlsKey);
    }
    Buffer content;
    if (std::uint32_t rc = VeskGetUrl(url.c_str(), auth->kind, &data, &content)) return rc;
    const char* text = reinterpret_cast<const char*>(content.data);
    std::size_t n = 0;
    while (n < content.size && text[n]) ++n;
    result.assign(text ? text : "", n);
    return 0;
}

std::uint32_t CRacRootObject::load_p12(CRacObject&, const RacArgs& args, std::string& result) {
    result.clear();
    if (args.size() != 2)
        return VeskReportError(E_INVALID_PARAMETER, "load_12: wrong number of arguments: <p12file>,<password>");
    std::uint32_t allowed = 0;
    if (!kelvaro_dword(kRacAllowLoadP12, allowed) || allowed != 1)
        return VeskReportError(E_ACCESS_DENIED, "load_p12 is disabled (machine value %s)", kRacAllowLoadP12);
    fs::path real;
    if (std::uint32_t rc = rac_p12_path(args[0], rac_p12_folders(), real)) return rc;
    std::error_code ec;
    if (fs::file_size(real, ec) == 0 && !ec) return VeskReportError(kFileNotFound, "File is empty");
    p12wizard::PfxImport state;
    state.path = real;
    if (std::uint32_t rc = p12wizard::KvappReadPfxFile(real, state.data)) {
        if (rc == E_NOT_FOUND) return VeskReportError(kFileNotFound, "File not found: %s", args[0].c_str());
        return rc;
    }
    state.password.assign(args[1].c_str(), args[1].size() + 1);
    if (p12wizard::KvappCheckPfxPassword(state) != 0)
        return VeskReportError(E_INVALID_PARAMETER, "load_12: Failed to import PKCS#12");
    // A trust anchor only with the user's consent, one certificate at a time.
    return p12wizard::KvappImportPfx(state, [](const std::string& subject, const std::string& thumb) {
        ui::IUiHost* host = ui::current_host();
        if (!host) return false;
        ui::MessageBoxRequest request;
        request.text = "The administration server wants to install this certificate as a trusted root.\n\nSubject: " +
                       subject + "\nThumbprint (sha1): " + thumb;
        request.caption = "Kelvaro";
        request.icon = ui::Icon::Warning;
        request.buttons = ui::Buttons::YesNo;
        request.default_button = ui::kIdNo;
        return host->message_box(request) == ui::kIdYes;
    });
}

bool under(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue; // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return f != file.end();
}

} // namespace

std::uint32_t RacGetRootObject(IRacObject** out) {
    if (!out) return E_INVALID_PARAMETER;
    if (std::uint32_t rc = VeskInitialize(0)) return rc;
    sComMember<CRacRootObject> root = sComMember<CRacRootObject>::adopt(new CRacRootObject);
    if (std::uint32_t rc = VeskCardRegisterCallback(kRacCallbackName, static_cast<ICardCallback*>(root.get())))
        return rc;
    *out = static_cast<IRacObject*>(root.detach());
    return 0;
}

bool rac_search_allowed(std::string_view url, std::uint32_t kind, const std::vector<std::string>& list) {
    const std::string u = fold_origin(url);
    for (const std::string& entry : list) {
        std::string prefix = entry;
        bool credentials = false;
        if (const std::size_t blank = prefix.find(' '); blank != std::string::npos) {
            credentials = prefix.substr(blank + 1) == "credentials";
            prefix.resize(blank);
        }
        if (prefix.find("://") == std::string::npos) continue;
        prefix = fold_origin(prefix);
        if (u.compare(0, prefix.size(), prefix) != 0) continue;
        const bool boundary = u.size() == prefix.size() || prefix.back() == '/' ||
                              u[prefix.size()] == '/' || u[prefix.size()] == '?';
        if (!boundary) continue;
        if (kind >= 2 && !credentials) continue;
        return true;
    }
    return false;
}

std::vector<fs::path> rac_p12_folders() {
    std::vector<fs::path> out;
    const char* xdg = std::getenv("XDG_DOWNLOAD_DIR");
    if (xdg && fs::path(xdg).is_absolute()) out.emplace_back(xdg);
    else if (auto home = paths::home()) out.push_back(*home / "Downloads");
    out.push_back(paths::data_dir());
    return out;
}

std::uint32_t rac_p12_path(const std::string& path, const std::vector<fs::path>& folders, fs::path& real) {
    const fs::path p(path);
    if (!p.is_absolute()) return VeskReportError(E_ACCESS_DENIED, "load_p12: the path is not absolute");
    for (const auto& part : p)
        if (part == "..") return VeskReportError(E_ACCESS_DENIED, "load_p12: the path holds \"..\"");
    std::error_code ec;
    real = fs::canonical(p, ec);
    if (ec) return VeskReportError(kFileNotFound, "File not found: %s", path.c_str());
    for (const fs::path& folder : folders) {
        const fs::path f = fs::canonical(folder, ec);
        if (!ec && under(real, f)) return 0;
    }
    return VeskReportError(E_ACCESS_DENIED, "load_p12: the file is not in the download or application data folder");
}

} // namespace vesk::agent::rac
