// The object model of CSignerCtl: interfaces, properties and their rules,
// dispatch, object safety, site and the property stream.
#include "webcontrol/signer_ctl.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <memory>
#include <new>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "webcontrol/broker.h"
#include "webcontrol/origin_policy.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/property_stream.h"

namespace vesk::webcontrol {
namespace {

// Implements a scriptable object that holds signing options, checks the page calling it and signs
// inline text or a fetched document. Script calls arrive at invoke, which leads to get_by_id and
// put_by_id or to the methods. Sign gathers the bytes in data_, hands them as base64 to DoSign
// here or in a broker process, keeps the answer in signature_ and posts it if a post URL is set.
// load and save carry the properties in props_ as a stream, also to and from the broker. A refusal
// leaves its reason in error_text_, which invoke gives to the script.
std::atomic<long> g_objects{0};


bool non_empty(const ax::Bstr& v) { return v && !v->empty(); }

// Widens each char by itself, which is right for ASCII text only; wide() below handles UTF-8.
ax::Bstr ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string wide(const std::string& utf8) {
    auto w = vyx::Utf8ToWide(utf8);
    return w ? *w : u"?";
}

// The boolean field behind an identifier, or null when the property is no flag. With text_of and
// the three identifiers handled apart (1, 4 and 21) it covers 1 to 24 without overlap. A new byte
// entry in kPropertyMap needs a case here, because load dereferences the result directly.
bool* flag_of(SignerProperties& p, ax::DispId id) {
    switch (id) {
    case 15: return &p.view_data;
    case 16: return &p.base64;
    case 17: return &p.url_encode;
    case 18: return &p.include_ca_cert;
    case 20: return &p.show_dialog;
    case 22: return &p.view_cert;
    case 23: return &p.view_document;
    case 24: return &p.authenticate;
    default: return nullptr;
    }
}

// The string field behind an identifier, or null. Format (4) has no case because it is held as a
// number, Version (1) and Signature (21) because their text is made when they are read.
ax::Bstr* text_of(SignerProperties& p, ax::DispId id) {
    switch (id) {
    case 2: return &p.mime_type;
    case 3: return &p.character_encoding;
    case 5: return &p.file_name;
    case 6: return &p.window_name;
    case 7: return &p.data_url;
    case 8: return &p.data_to_be_signed;
    case 9: return &p.post_url;
    case 10: return &p.sign_return_name;
    case 11: return &p.data_return_name;
    case 12: return &p.version_return_name;
    case 13: return &p.issuers;
    case 14: return &p.subjects;
    case 19: return &p.post_params;
    default: return nullptr;
    }
}

bool is_url_property(ax::DispId id) { return id == 7 || id == 9; }

// The put rules of the properties, on a set of values.
void apply_put(SignerProperties& p, ax::DispId id, const ax::Bstr& value) {
    if (id == 1 || id == 21) return; // Version, Signature: ignored
    // Format is held as 0 for attached and 1 for detached. Null or an unknown text leaves the
    // earlier choice standing and is no error.
    if (id == 4) {
        const std::u16string_view v = value ? std::u16string_view(*value) : std::u16string_view();
        if (ax::equal_ignoring_case(v, u"PKCS7SIGNED_Attached"))
            p.format = 0;
        else if (ax::equal_ignoring_case(v, u"PKCS7SIGNED_Detached"))
            p.format = 1;
        return;
    }
    if (bool* f = flag_of(p, id)) {
        *f = boolean_rule(value);
        return;
    }
    // Inline data and a data URL exclude each other, and the one put last wins. An empty or null
    // value does not displace the other, so clearing DataURL keeps a DataToBeSigned that was set.
    if (id == 7 && non_empty(value)) p.data_to_be_signed.reset();
    if (id == 8 && non_empty(value)) p.data_url.reset();
    if (ax::Bstr* t = text_of(p, id)) *t = value;
}

// The dispatch names: properties, methods, accessor methods.
constexpr ax::DispMember kMembers[] = {
#define X(id, name) {u"" #name, id},
    KVSIGNER_PROPERTIES(X)
#undef X
    {u"Sign", DISPID_Sign},
    {u"GetSignature", DISPID_GetSignature},
    {u"DoSign", DISPID_DoSign},
    {u"GetVersion", DISPID_GetVersion},
#define X(id, verb, name) {u"" #verb #name, id},
    KVSIGNER_ACCESSOR_METHODS(X)
#undef X
};

// Made from the same list as the property names in kMembers, so that names and numbers cannot
// drift apart.
enum PropertyId : ax::DispId {
#define X(id, name) kProp_##name = id,
    KVSIGNER_PROPERTIES(X)
#undef X
};

// Ties an accessor method to its property. invoke indexes the table below with the identifier
// minus 35, so its entries must stand in identifier order, without a gap, from 35 to 76.
struct AccessorMethod {
    ax::DispId id;
    bool set;
    ax::DispId property;
};
// The first letter of the verb gives the direction: 'S' makes a setter, any other letter a getter.
constexpr AccessorMethod kAccessorMethods[] = {
#define X(id, verb, name) {id, #verb[0] == 'S', kProp_##name},
    KVSIGNER_ACCESSOR_METHODS(X)
#undef X
};

// A script's value as a string: strings as they are, integers in decimal,
// booleans as "true" or "false" (so that "obj.Base64 = true" works).
bool to_bstr(const ax::Variant& v, ax::Bstr* out) {
    // Integers reach boolean_rule as decimal text: 1 becomes "1" and counts as true, while 0 and 2
    // become "0" and "2" and count as false.
    if (const ax::Bstr* s = std::get_if<ax::Bstr>(&v)) {
        *out = *s;
    } else if (const std::int32_t* i = std::get_if<std::int32_t>(&v)) {
        *out = ascii(std::to_string(*i));
    } else if (const bool* b = std::get_if<bool>(&v)) {
        *out = *b ? u"true" : u"false";
    } else {
        // Any other kind of value becomes a null string instead of an error, which is why callers
        // may ignore the returned true.
        out->reset();
    }
    return true;
}

} // namespace

// The whole text is compared, so null, "", "yes" and " true" are all false.
bool boolean_rule(const ax::Bstr& value) { return value && (ax::equal_ignoring_case(*value, u"true") || *value == u"1"); }

// The count rises in the constructor and falls in the destructor, so 0 means that no control
// object is alive.
long live_signer_objects() { return g_objects.load(); }

CSignerCtl::CSignerCtl(const IID& clsid) : clsid_(clsid) {
    ++g_objects;
    VESK_TRACE(TRC_VERBOSE, "%s\n", "CSignerCtl::CSignerCtl");
}

CSignerCtl::~CSignerCtl() {
    VESK_TRACE(TRC_VERBOSE, "%s\n", "CSignerCtl::~CSignerCtl");
    --g_objects;
}

ax::HRESULT CSignerCtl::query_interface(const IID& id, void** out) {
    return ax::query_com_interfaces<ISignInternal, ISignerCtl, ax::IDispatch, ax::IObjectWithSite, ax::IObjectSafety,
                                ax::IPersistStreamInit>(this, id, out);
}

// ---- Site ---------------------------------------------------------------------

ax::HRESULT CSignerCtl::set_site(ax::IUnknown* site) {
    site_ = site;
    if (!site) return ax::S_OK;
    Ref<ax::IServiceProvider> provider;
    if (!ax::succeeded(site->query_interface(ax::IServiceProvider::iid, provider.put_void()))) return ax::S_OK;
    // This browser is where check_caller reads the page's location, and holding one is enough for
    // page_caller to be true.
    Ref<ax::IWebBrowser2> page;
    if (!ax::succeeded(provider->query_service(ax::SID_SWebBrowserApp, ax::IWebBrowser2::iid, page.put_void())))
        page = nullptr;
    page_browser_ = std::move(page);
    // Sought as well because refuse() prefers the status line of the top-level browser to that of
    // the page's own.
    Ref<ax::IServiceProvider> top;
    if (ax::succeeded(provider->query_service(ax::SID_STopLevelBrowser, ax::IServiceProvider::iid, top.put_void())) &&
        top) {
        Ref<ax::IWebBrowser2> browser;
        if (!ax::succeeded(top->query_service(ax::SID_SWebBrowserApp, ax::IWebBrowser2::iid, browser.put_void())))
            browser = nullptr;
        top_browser_ = std::move(browser);
    }
    return ax::S_OK;
}

ax::HRESULT CSignerCtl::get_site(const IID& id, void** out) {
    if (!out) return ax::E_POINTER;
    if (site_) return site_->query_interface(id, out);
    *out = nullptr;
    return ax::E_FAIL;
}

// ---- Object safety --------------------------------------------------------------

ax::HRESULT CSignerCtl::get_interface_safety_options(const IID& id, std::uint32_t* supported,
                                                     std::uint32_t* enabled) {
    // The object is asked for the interface just to learn whether it supports it; safety_ makes
    // its answer from that result.
    Ref<ax::IUnknown> probe;
    ax::HRESULT answers = query_interface(id, probe.put_void());
    return safety_.get(answers, supported, enabled);
}

ax::HRESULT CSignerCtl::set_interface_safety_options(const IID& id, std::uint32_t mask, std::uint32_t enabled) {
    // The options set here reach further than this interface: once
    // INTERFACESAFE_FOR_UNTRUSTED_CALLER is among the current ones, page_caller is true even
    // without a browser.
    Ref<ax::IUnknown> probe;
    ax::HRESULT answers = query_interface(id, probe.put_void());
    return safety_.set(answers, mask, enabled);
}

// ---- Properties -------------------------------------------------------------------

ax::HRESULT CSignerCtl::get_by_id(ax::DispId id, ax::Bstr* value) {
    if (!value) return ax::E_POINTER;
    try {
        // Version, Format and Signature come first, as flag_of and text_of do not know them.
        // Signature is built by GetSignature and so follows the Base64 and UrlEncode flags as they
        // stand at the time of reading.
        if (id == kProp_Version) {
            *value = ascii(Pennarist::ModuleVersion());
        } else if (id == kProp_Format) {
            *value = props_.format == 1 ? u"PKCS7SIGNED_Detached" : u"PKCS7SIGNED_Attached";
        } else if (id == kProp_Signature) {
            (void)GetSignature(value);
        } else if (bool* f = flag_of(props_, id)) {
            *value = *f ? u"true" : u"false";
        } else if (ax::Bstr* t = text_of(props_, id)) {
            *value = *t;
        } else {
            return ax::DISP_E_MEMBERNOTFOUND;
        }
    } catch (const std::bad_alloc&) {
        return ax::E_OUTOFMEMORY;
    }
    return ax::S_OK;
}

ax::HRESULT CSignerCtl::put_by_id(ax::DispId id, const ax::Bstr& value) {
    if (id < 1 || id > 24) return ax::DISP_E_MEMBERNOTFOUND;
    try {
        // The origin is judged on the absolute URL, but the value is stored as given; Sign makes
        // it absolute and checks it again before any data are fetched.
        if (is_url_property(id) && non_empty(value) && page_caller()) {
            ax::Bstr absolute;
            (void)MakeAbsoluteUrl(value, &absolute);
            // Nothing has been changed yet, and the reason is in error_text_, so a script gets an
            // exception with that text.
            if (!check_caller(&absolute)) return ax::E_ACCESSDENIED;
        }
        apply_put(props_, id, value);
    } catch (const std::bad_alloc&) {
        return ax::E_OUTOFMEMORY;
    }
    dirty_ = true;
    return ax::S_OK;
}

ax::HRESULT CSignerCtl::GetSignature(ax::Bstr* value) {
    if (!value) return ax::E_POINTER;
    try {
        // Having no signature is no error: the caller gets S_OK and a null string.
        if (signature_.empty()) {
            value->reset();
            return ax::S_OK;
        }
        std::u16string text;
        if (props_.base64) {
            text = *Pennarist::ToBase64Bstr(signature_);
        } else {
            text.assign(signature_.begin(), signature_.end()); // each byte zero-extended
        }
        // With both flags on, the url-encoding works on the base64 characters: the bytes FB FF
        // become "+/8=" and then "%2B%2F8%3D". With Base64 off it works on the bytes themselves
        // and gives "%FB%FF".
        if (props_.url_encode) {
            std::vector<std::uint8_t> bytes;
            if (props_.base64)
                bytes.assign(text.begin(), text.end());
            else
                bytes = signature_;
            std::string encoded;
            Pennarist::UrlEncode(bytes, encoded);
            text.assign(encoded.begin(), encoded.end());
        }
        *value = std::move(text);
    } catch (const std::bad_alloc&) {
        return ax::E_OUTOFMEMORY;
    }
    return ax::S_OK;
}

// ---- Callers -------------------------------------------------------------------------

bool CSignerCtl::page_caller() const {
    // Either sign is enough: a browser found through the site, or a host that set the
    // untrusted-caller option. A caller with neither counts as a local program and skips the
    // origin checks.
    return page_browser_ || (safety_.current() & ax::INTERFACESAFE_FOR_UNTRUSTED_CALLER);
}

// Records why a call was refused. The text lasts until the next invoke, which clears it on entry;
// a caller that does not come through invoke has just the trace and the browser's status line to
// go by.
void CSignerCtl::refuse(const std::string& why) {
    error_text_ = why;
    VESK_TRACE(TRC_ERROR, "%s %s\n", "CSignerCtl", why.c_str());
    if (ax::IWebBrowser2* status = top_browser_ ? top_browser_.get() : page_browser_.get())
        (void)status->put_status_text(wide(why));
}

// Lets a caller that is no page pass at once. For a page its origin must be listed and a non-empty
// url must share that origin; a null url, as from DoSign, means there is none to judge. On false
// the reason is already recorded, so the caller has only to return its own code.
bool CSignerCtl::check_caller(const ax::Bstr* url) {
    if (!page_caller()) return true;
    ax::Bstr location;
    // A caller that counts as a page but whose location cannot be read is refused. A host that set
    // the untrusted-caller option without giving a browser site therefore ends here.
    if (!page_browser_ || !ax::succeeded(page_browser_->get_location_url(&location)) || !location) {
        refuse(std::string("The page's location is not known; only pages of origins listed in ") +
               kAllowedSignerOriginsKey + " may use the signing control");
        return false;
    }
    std::string origin, why;
    // The order counts: page_allowed fills origin, which the URL check needs, and the first
    // refusal stops the chain with its reason in why.
    if (!page_allowed(*location, &origin, &why) ||
        (url && non_empty(*url) && !url_allowed_for_page(origin, **url, &why))) {
        refuse(why);
        return false;
    }
    return true;
}

// ---- Methods -----------------------------------------------------------------------------

ax::HRESULT CSignerCtl::Sign(std::int32_t* result) {
    // Outcomes take two roads. A refusal, a cancelled dialog or a failed fetch is S_OK with a code
    // in *result, which a script sees as the return value; a failed HRESULT is for calls that
    // could not be carried out, such as running out of memory.
    if (!result) return ax::E_POINTER;
    VESK_TRACE(TRC_FLOW, "%s\n", "CSignerCtl::Sign");
    try {
        ax::Bstr document, post;
        (void)MakeAbsoluteUrl(props_.data_url, &document);
        (void)MakeAbsoluteUrl(props_.post_url, &post);
        // Both URLs are judged before a broker is started or data are fetched. With both empty the
        // page's own origin is still checked.
        if (!check_caller(&document) || !check_caller(&post)) {
            // Cleared on this and the later failure paths, so that GetSignature does not hand out
            // the signature of an earlier call as if it belonged to this one.
            signature_.clear();
            *result = std::int32_t(Pennarist::ERROR_ACCESS_DENIED);
            return ax::S_OK;
        }
        // A sandboxed host signs through the broker, started first.
        std::unique_ptr<BrokerProcess> broker;
        // Stays null outside protected mode, which makes the signing below happen in this process.
        IBrokerSignInternal* remote = nullptr;
        if (Pennarist::IsProtectedMode()) {
            broker = std::make_unique<BrokerProcess>();
            const std::string module = Pennarist::ModulePath();
            // For "/opt/x/kvsigner.so" this is kBrokerProgram in "/opt/x/". Without a slash rfind
            // gives npos, npos + 1 wraps to 0 and the bare name is left, which the test below
            // turns into ENOENT.
            const std::string program = module.substr(0, module.rfind('/') + 1) + kBrokerProgram;
            // Never a program found relative to the working folder.
            if (int err = module.starts_with('/') ? broker->start(program, module) : ENOENT) {
                signature_.clear();
                *result = err;
                return ax::S_OK;
            }
            ax::HRESULT hr = ax::S_OK;
            // Other than a failed start, which goes into *result, a broker without an object is
            // reported as a failed HRESULT.
            if (!(remote = broker->object(&hr))) {
                VESK_TRACE(TRC_ERROR, "%s Error %x\n", "CSignerCtl::Sign", unsigned(hr));
                signature_.clear();
                return hr;
            }
        }
        *result = std::int32_t(ERROR_CANCELLED);
        // The bytes come from the document at DataURL if one is set, else from the inline text.
        // The helpers may fail by a return code or by throwing SignerError, and both end as a code
        // in *result.
        try {
            if (non_empty(props_.data_url)) {
                if (std::uint32_t rc = GetData()) {
                    signature_.clear();
                    *result = std::int32_t(rc);
                    return ax::S_OK;
                }
                if (props_.show_dialog && props_.view_data) DecodeToBeSigned();
            } else {
                EncodeToBeSigned();
            }
        } catch (const SignerError& e) {
            signature_.clear();
            *result = std::int32_t(e.code);
            return ax::S_OK;
        }
        if (data_.empty()) {
            signature_.clear();
            *result = std::int32_t(Pennarist::ERROR_INVALID_DATA);
            return ax::S_OK;
        }
        // Base64 text suits both roads. The local one needs this separate copy too, because DoSign
        // decodes its argument into data_ again.
        ax::Bstr text = Pennarist::ToBase64Bstr(data_), signature;
        std::int32_t code = 0;
        const ax::HRESULT hr = remote ? sign_in_broker(*remote, text, &signature, &code) : DoSign(text, &signature, &code);
        // Called before the outcome is looked at, so that failed and cancelled signings finish the
        // broker as well.
        if (broker) (void)broker->finish();
        if (!ax::succeeded(hr)) {
            signature_.clear();
            return hr;
        }
        *result = code;
        if (code != 0) return ax::S_OK;
        // After a broker's signing this is what brings the signature into this object, since
        // sign_in_broker cleared signature_. After a local DoSign it gives the same bytes again.
        if (!Pennarist::FromBase64Bstr(signature, signature_)) {
            signature_.clear();
            *result = std::int32_t(Pennarist::ERROR_INVALID_DATA);
            return ax::S_OK;
        }
        // Posting comes last, and its code takes the place of the 0 from signing.
        if (non_empty(props_.post_url)) *result = PostSignature();
    } catch (const std::bad_alloc&) {
        return ax::E_OUTOFMEMORY;
    }
    return ax::S_OK;
}

ax::HRESULT CSignerCtl::DoSign(const ax::Bstr& data, ax::Bstr* signature, std::int32_t* result) {
    if (!signature || !result) return ax::E_POINTER;
    signature->reset();
    // No failure hands back (or keeps) an earlier signature.
    signature_.clear();
    try {
        if (!check_caller(nullptr)) {
            *result = std::int32_t(Pennarist::ERROR_ACCESS_DENIED);
            return ax::S_OK;
        }
        // Null data decode to no bytes without an error, hence the second test for empty.
        if (!Pennarist::FromBase64Bstr(data, data_) || data_.empty()) {
            *result = std::int32_t(Pennarist::ERROR_INVALID_DATA);
            return ax::S_OK;
        }
        try {
            CCertStore store(props_.issuers ? *props_.issuers : u"", props_.subjects ? *props_.subjects : u"",
                             props_.authenticate);
            store.ListCertificates();
            // A web page never signs without the user's consent: the silent
            // road is for local callers only.
            if (store.m_certificates.size() == 1 && !props_.show_dialog && !page_caller()) {
                // Points into the store's own list, which must therefore stay unchanged until
                // SignMessage is done.
                store.m_selectedCert = &store.m_certificates.front();
                if (std::uint32_t rc = SignMessage(store, nullptr)) {
                    *result = std::int32_t(rc);
                    return ax::S_OK;
                }
            } else if (chooser_ ? !chooser_(*this, store) || signature_.empty() : !run_dialog(store)) {
                signature_.clear();
                *result = std::int32_t(ERROR_CANCELLED);
                return ax::S_OK;
            }
        } catch (const SignerError& e) {
            signature_.clear();
            *result = std::int32_t(e.code);
            return ax::S_OK;
        }
        *signature = Pennarist::ToBase64Bstr(signature_);
        *result = 0;
    } catch (const std::bad_alloc&) {
        signature_.clear();
        return ax::E_OUTOFMEMORY;
    }
    return ax::S_OK;
}

ax::HRESULT CSignerCtl::sign_in_broker(IBrokerSignInternal& broker, const ax::Bstr& data, ax::Bstr* signature,
                                       std::int32_t* result) {
    // One signing in the broker is a fixed sequence: SetPage, Load with our properties, DoSign
    // with the data, then Save to fetch the properties back. Load, DoSign and Save each report
    // twice: the return value says whether the call itself worked, and the last argument receives
    // the object's own HRESULT.
    signature->reset();
    signature_.clear();
    auto remote_failed = [](const char* what, std::uint32_t rc) {
        VESK_TRACE(TRC_ERROR, "%s %s: %u\n", "CSignerCtl::Sign", what, rc);
        return ax::E_FAIL;
    };
    // The broker applies the page's origin rules as this object does.
    ax::Bstr location;
    if (page_browser_) (void)page_browser_->get_location_url(&location);
    const std::u16string page = page_caller() && location ? *location : u"";
    // A code from SetPage becomes the result of the signing with S_OK, where one from the later
    // calls becomes E_FAIL.
    if (std::uint32_t rc = broker.SetPage(page.c_str())) {
        *result = std::int32_t(rc);
        return ax::S_OK;
    }
    // The data travel in DoSign; a text too long for the property stream
    // stays here (the broker shows the data bytes, never this text) and is
    // ours again afterwards.
    struct KeepText {
        SignerProperties& props;
        ax::Bstr text;
        bool kept = false;
        // Runs on every way out, also after load() has replaced props_, whose new values it sees
        // through the reference. If a data URL is set by then, the text stays dropped, since the
        // two exclude each other.
        ~KeepText() {
            if (kept && !non_empty(props.data_url)) props.data_to_be_signed = std::move(text);
        }
    } keep{props_, {}};
    // Two bytes a unit plus the terminator: 524,287 units take exactly the 1,048,576 bytes
    // allowed, and one more is too long.
    if (props_.data_to_be_signed && (props_.data_to_be_signed->size() + 1) * 2 > kMaxStreamString) {
        keep.text = std::move(props_.data_to_be_signed);
        // A moved-from string would still be present; reset makes it null, so the stream carries
        // no text for it.
        props_.data_to_be_signed.reset();
        keep.kept = true;
    }
    auto mine = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream());
    // The dirty mark is left alone, as lending the properties to the broker does not save them for
    // the host.
    if (ax::HRESULT hr = save(mine.get(), false); !ax::succeeded(hr)) return hr;
    std::int32_t hr = ax::S_OK;
    if (std::uint32_t rc = broker.Load(mine->bytes().data(), std::uint32_t(mine->bytes().size()), &hr))
        return remote_failed("Load", rc);
    if (!ax::succeeded(hr)) return hr;
    VESK_TRACE(TRC_FLOW, "%s\n", "CSignerCtl::Sign");
    const std::string text = data ? std::string(data->begin(), data->end()) : std::string(); // base64 is ASCII
    char* answer = nullptr;
    if (std::uint32_t rc = broker.DoSign(text.c_str(), &answer, result, &hr)) return remote_failed("DoSign", rc);
    // The broker's string is copied and then released whether or not hr is a success; only a
    // success passes it on.
    if (answer) {
        const std::string s = answer;
        VeskStringFree(answer);
        if (ax::succeeded(hr)) *signature = std::u16string(s.begin(), s.end());
    }
    VESK_TRACE(TRC_FLOW, "%s\n", "CSignerCtl::DoSign Done");
    if (!ax::succeeded(hr)) return hr;
    // The broker object's properties become ours.
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    std::int32_t saved = ax::S_OK;
    if (std::uint32_t rc = broker.Save(&bytes, &size, &saved)) return remote_failed("Save", rc);
    std::vector<std::uint8_t> stream(bytes, bytes + size);
    // Released before saved is looked at, so that a failed Save does not leave its buffer behind.
    VeskBufferFree(bytes);
    if (!ax::succeeded(saved)) return saved;
    auto theirs = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream(std::move(stream)));
    // The returned properties pass the same put rules and origin checks as any stream. The
    // Signature entry in it is ignored, so the signature comes back through *signature alone.
    return load(theirs.get());
}

// ---- Dispatch ------------------------------------------------------------------------------

ax::HRESULT CSignerCtl::get_type_info_count(std::uint32_t* count) {
    if (!count) return ax::E_POINTER;
    *count = 1;
    return ax::S_OK;
}

ax::HRESULT CSignerCtl::get_ids_of_names(std::u16string_view name, ax::DispId* id) {
    return ax::find_member(kMembers, name, id);
}

// Serves properties (1 to 24), accessor methods (35 to 76) and the named methods. A property put
// and a Set method both end in put_by_id, so the same rules hold for both. An identifier outside
// these leaves hr at DISP_E_MEMBERNOTFOUND.
ax::HRESULT CSignerCtl::invoke(ax::DispId id, std::uint16_t flags, std::span<ax::Variant> args, ax::Variant* result,
                               ax::ExcepInfo* info) {
    error_text_.clear();
    ax::HRESULT hr = ax::DISP_E_MEMBERNOTFOUND;
    auto want_args = [&](std::size_t n) { return args.size() == n; };
    auto give = [&](ax::Variant v) {
        if (result) *result = std::move(v);
    };
    try {
        // A property may be read with the method flag as well as with the get flag. If the put
        // flag is there too, the put wins.
        const bool get = flags & (ax::DISPATCH_PROPERTYGET | ax::DISPATCH_METHOD);
        ax::DispId property = 0;
        bool set = false;
        if (id >= 1 && id <= 24) {
            property = id;
            set = flags & ax::DISPATCH_PROPERTYPUT;
            if (!set && !get) return ax::DISP_E_MEMBERNOTFOUND;
        } else if (id >= 35 && id <= 76) {
            const AccessorMethod& m = kAccessorMethods[id - 35];
            property = m.property;
            set = m.set;
            if (!(flags & ax::DISPATCH_METHOD)) return ax::DISP_E_MEMBERNOTFOUND;
        }
        if (property) {
            if (set) {
                if (!want_args(1)) return ax::DISP_E_BADPARAMCOUNT;
                ax::Bstr value;
                (void)to_bstr(args[0], &value);
                hr = put_by_id(property, value);
            } else {
                if (!want_args(0)) return ax::DISP_E_BADPARAMCOUNT;
                ax::Bstr value;
                hr = get_by_id(property, &value);
                if (ax::succeeded(hr)) give(std::move(value));
            }
        } else if (id == DISPID_Sign || id == DISPID_GetSignature || id == DISPID_GetVersion) {
            if (!(flags & ax::DISPATCH_METHOD)) return ax::DISP_E_MEMBERNOTFOUND;
            if (!want_args(0)) return ax::DISP_E_BADPARAMCOUNT;
            if (id == DISPID_Sign) {
                std::int32_t code = 0;
                hr = Sign(&code);
                if (ax::succeeded(hr)) give(code);
            } else {
                ax::Bstr value;
                hr = id == DISPID_GetSignature ? GetSignature(&value) : GetVersion(&value);
                if (ax::succeeded(hr)) give(std::move(value));
            }
        } else if (id == DISPID_DoSign) {
            if (!(flags & ax::DISPATCH_METHOD)) return ax::DISP_E_MEMBERNOTFOUND;
            if (!want_args(2)) return ax::DISP_E_BADPARAMCOUNT;
            ax::Bstr data, signature;
            (void)to_bstr(args[0], &data);
            std::int32_t code = 0;
            hr = DoSign(data, &signature, &code);
            if (ax::succeeded(hr)) {
                // The second argument is an output: it is overwritten with the signature, which is
                // null unless the code is 0, while the code is the return value.
                args[1] = std::move(signature);
                give(code);
            }
        }
    } catch (const std::bad_alloc&) {
        hr = ax::E_OUTOFMEMORY;
    }
    // Turns a refusal into an exception that carries its reason. A failure with no recorded text
    // keeps its plain HRESULT, and as the text was cleared on entry, no reason from an earlier
    // call can appear.
    if (!ax::succeeded(hr) && !error_text_.empty()) {
        if (info) {
            info->scode = hr;
            info->source = kProgIdSignerCtl;
            info->description = wide(error_text_);
        }
        return ax::DISP_E_EXCEPTION;
    }
    return hr;
}

// ---- Persistence ----------------------------------------------------------------------------

ax::HRESULT CSignerCtl::get_class_id(IID* clsid) {
    if (!clsid) return ax::E_POINTER;
    *clsid = CLSID_SignerCtl;
    return ax::S_OK;
}

// S_FALSE is a success code too, so callers must compare the value and not use succeeded().
ax::HRESULT CSignerCtl::is_dirty() { return dirty_ ? ax::S_OK : ax::S_FALSE; }

ax::HRESULT CSignerCtl::init_new() {
    dirty_ = true;
    return ax::S_OK;
}

namespace {

// Fills out up to the size it has on entry and shrinks it to what arrived. A read that succeeds
// with no bytes ends the loop, so a short stream is no error here and is left to the parser.
ax::HRESULT read_all(ax::IStream* stream, std::vector<std::uint8_t>& out) {
    std::size_t have = 0;
    while (have < out.size()) {
        std::uint32_t want = std::uint32_t(std::min<std::size_t>(out.size() - have, 1u << 20));
        std::uint32_t done = 0;
        if (ax::HRESULT hr = stream->read(out.data() + have, want, &done); !ax::succeeded(hr)) return hr;
        if (done == 0) break;
        have += done;
    }
    out.resize(have);
    return ax::S_OK;
}

} // namespace

ax::HRESULT CSignerCtl::load(ax::IStream* stream) {
    if (!stream) return ax::E_POINTER;
    try {
        // Read at most what the largest stream takes, then give back what
        // follows the records.
        std::uint64_t start = 0, end = 0;
        // The distance to the end gives the buffer its size, so the stream must be able to seek.
        // The size is capped at 4 + 23 * (6 + 1,048,576) = 24,117,390 bytes and depends on no
        // length inside the data.
        if (!ax::succeeded(stream->seek(0, ax::STREAM_SEEK_CUR, &start)) ||
            !ax::succeeded(stream->seek(0, ax::STREAM_SEEK_END, &end)) ||
            !ax::succeeded(stream->seek(std::int64_t(start), ax::STREAM_SEEK_SET, nullptr)))
            return ax::E_FAIL;
        const std::uint64_t left = end > start ? end - start : 0;
        std::vector<std::uint8_t> bytes(std::size_t(std::min<std::uint64_t>(left, kMaxStreamSize)));
        if (ax::HRESULT hr = read_all(stream, bytes); !ax::succeeded(hr)) return hr;
        StreamValues values;
        std::size_t used = 0;
        if (!ax::succeeded(parse_property_stream(bytes, values, &used))) return ax::E_FAIL;
        (void)stream->seek(std::int64_t(start + used), ax::STREAM_SEEK_SET, nullptr);

        // Every value through its put rule, on a copy: a refused one
        // leaves the object as it was.
        SignerProperties loaded = props_;
        // The map's order matters: DataToBeSigned comes before DataURL, so of a stream that holds
        // both the URL is kept and the inline text dropped.
        for (std::size_t i = 0; i < kMapEntries; ++i) {
            const MapEntry& e = kPropertyMap[i];
            // flag_of has a case for every byte entry of the map, so the pointer is not null.
            if (e.kind == EntryKind::byte) {
                *flag_of(loaded, e.dispid) = values[i].flag;
                continue;
            }
            // The rule of put_by_id, except that one refused URL gives up the whole load.
            if (is_url_property(e.dispid) && non_empty(values[i].text) && page_caller()) {
                ax::Bstr absolute;
                (void)MakeAbsoluteUrl(values[i].text, &absolute);
                if (!check_caller(&absolute)) return ax::E_FAIL;
            }
            apply_put(loaded, e.dispid, values[i].text);
        }
        props_ = std::move(loaded);
    } catch (const std::bad_alloc&) {
        return ax::E_OUTOFMEMORY;
    }
    dirty_ = false;
    return ax::S_OK;
}

namespace {

// Reads the values through invoke instead of from the fields, so the stream holds what a script
// would read: Format by its name and Signature in its current text form. Flags arrive as "true" or
// "false" and are turned back into booleans. Each invoke clears error_text_, so saving also drops
// the reason of an earlier refusal.
ax::HRESULT collect(CSignerCtl& ctl, StreamValues& values) {
    ISignerCtl& self = ctl;
    for (std::size_t i = 0; i < kMapEntries; ++i) {
        const MapEntry& e = kPropertyMap[i];
        ax::Bstr text;
        ax::Variant v;
        if (ax::HRESULT hr = self.invoke(e.dispid, ax::DISPATCH_PROPERTYGET, {}, &v, nullptr); !ax::succeeded(hr))
            return hr;
        text = ax::as_bstr(v);
        if (e.kind == EntryKind::byte)
            values[i].flag = boolean_rule(text);
        else
            values[i].text = std::move(text);
    }
    return ax::S_OK;
}

} // namespace

ax::HRESULT CSignerCtl::save(ax::IStream* stream, bool clear_dirty) {
    if (!stream) return ax::E_POINTER;
    try {
        StreamValues values;
        if (ax::HRESULT hr = collect(*this, values); !ax::succeeded(hr)) return hr;
        std::vector<std::uint8_t> bytes;
        if (ax::HRESULT hr = write_property_stream(values, bytes); !ax::succeeded(hr)) return hr;
        std::size_t have = 0;
        while (have < bytes.size()) {
            std::uint32_t want = std::uint32_t(std::min<std::size_t>(bytes.size() - have, 1u << 20));
            std::uint32_t done = 0;
            if (ax::HRESULT hr = stream->write(bytes.data() + have, want, &done); !ax::succeeded(hr)) return hr;
            // A write that succeeds without taking any bytes would keep this loop running for
            // ever, so it counts as a failure.
            if (done == 0) return ax::E_FAIL;
            have += done;
        }
    } catch (const std::bad_alloc&) {
        return ax::E_OUTOFMEMORY;
    }
    // Reached only when the whole stream was written; a failed save leaves the object marked as
    // changed.
    if (clear_dirty) dirty_ = false;
    return ax::S_OK;
}

// Collects the same values as save, so the size is exact for the properties as they stand, and a
// later put can change it.
ax::HRESULT CSignerCtl::get_size_max(std::uint64_t* size) {
    if (!size) return ax::E_POINTER;
    try {
        StreamValues values;
        if (ax::HRESULT hr = collect(*this, values); !ax::succeeded(hr)) return hr;
        *size = property_stream_size(values);
    } catch (const std::bad_alloc&) {
        return ax::E_OUTOFMEMORY;
    }
    return ax::S_OK;
}

} // namespace vesk::webcontrol
