#pragma once
// A site for tests and for hosts that are no browser: it answers
// IServiceProvider with one recording browser for both the page and the
// top level (or with none), gives the location URL it was made with and
// keeps every navigation and status text.
#include <cstdint>
#include <string>
#include <vector>

#include "webcontrol/ax/ax.h"

namespace vesk::ax {

class RecordingBrowser final : public IWebBrowser2, public sComBase {
public:
    struct Navigation {
        Bstr url;
        Bstr target;
        std::vector<std::uint8_t> post_data;
        Bstr headers;
    };

    explicit RecordingBrowser(Bstr location) : location_(std::move(location)) {}

    SCOM_IMPLEMENT_REFCOUNT
    HRESULT query_interface(const IID& id, void** out) override {
        return query_com_interfaces<IWebBrowser2>(this, id, out);
    }
    HRESULT get_location_url(Bstr* url) override {
        if (!url) return E_POINTER;
        *url = location_;
        return location_ ? S_OK : E_FAIL;
    }
    HRESULT navigate(const Bstr& url, const Bstr& target, std::span<const std::uint8_t> post_data,
                     const Bstr& headers) override {
        navigations.push_back({url, target, {post_data.begin(), post_data.end()}, headers});
        return S_OK;
    }
    HRESULT put_status_text(const Bstr& text) override {
        status_texts.push_back(text.value_or(u""));
        return S_OK;
    }

    void set_location(Bstr location) { location_ = std::move(location); }

    std::vector<Navigation> navigations;
    std::vector<std::u16string> status_texts;

private:
    Bstr location_;
};

class RecordingSite final : public IServiceProvider, public sComBase {
public:
    // A page at `location`; with_browser false: a site that offers no
    // browser service.
    explicit RecordingSite(Bstr location, bool with_browser = true) {
        if (with_browser) browser_.attach(new RecordingBrowser(std::move(location)));
    }

    SCOM_IMPLEMENT_REFCOUNT
    HRESULT query_interface(const IID& id, void** out) override {
        return query_com_interfaces<IServiceProvider>(this, id, out);
    }
    HRESULT query_service(const IID& service, const IID& id, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (service == SID_STopLevelBrowser) return query_interface(id, out);
        if (service == SID_SWebBrowserApp && browser_) return browser_->query_interface(id, out);
        return E_NOINTERFACE;
    }

    // Null for a site without a browser.
    RecordingBrowser* browser() const { return browser_.get(); }

private:
    Ref<RecordingBrowser> browser_;
};

} // namespace vesk::ax
