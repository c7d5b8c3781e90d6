#pragma once
// CSignerCtl, the signing control's one object class behind the class names
// "Roder.SignerCtl" (SignerCtl) and SignInternal: its scriptable
// properties and methods, object safety, site and property stream, and the
// document it signs (fetched or encoded from text).
//
// A caller is a web page when the object has a page browser from its site
// or the host declared it an untrusted caller through IObjectSafety. Such
// a caller must come from an origin listed in the machine's
// AllowedSignerOrigins, and may name documents and post targets of its own
// origin only (origin_policy.h); everything else is refused with a text
// that names the setting. Local programs that create the object without a
// browser site are not checked, and only they may sign file: documents.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "agent/certchoice/cert_store.h"
#include "core/runtime/os/secure_buffer.h"
#include "webcontrol/ax/ax.h"

namespace vesk::webcontrol {

class IBrokerSignInternal;

using SignerError = vesk::agent::certchoice::SignerError;
using CCertStore = vesk::agent::certchoice::CCertStore;

inline constexpr std::uint32_t ERROR_CANCELLED = 1223;

// The DER of the signing-time attribute value: UTCTime for the years 1950
// to 2049, GeneralizedTime for the others (RFC 5652 11.3).
std::vector<std::uint8_t> signing_time_value(std::time_t when);
// The digest OID of signatures: SHA-256, or SHA-1 when the machine value
// "SignatureDigest" under Software\Brovanta\Kelvaro is "sha1".
const char* signature_digest_oid();

inline constexpr IID LIBID_PENNARISTLib = make_guid("9E2D647E-01C7-4E56-A128-7061FBED913D");
inline constexpr IID CLSID_SignerCtl = make_guid("6969E7D5-223A-4982-9B79-CC4FAC2D5E5E");
inline constexpr IID CLSID_SignInternal = make_guid("7F06BF61-C289-4473-8E25-35A53A9E9AD3");
inline constexpr const char16_t* kProgIdSignerCtl = u"Roder.SignerCtl";
inline constexpr const char16_t* kProgIdSignerCtlVersion = u"Roder.SignerCtl.1";

// The properties, in dispatch identifier order: (DISPID, name).
#define KVSIGNER_PROPERTIES(X)                                                                         \
    X(1, Version) X(2, MimeType) X(3, CharacterEncoding) X(4, Format) X(5, FileName) X(6, WindowName)  \
    X(7, DataURL) X(8, DataToBeSigned) X(9, PostURL) X(10, SignReturnName) X(11, DataReturnName)       \
    X(12, VersionReturnName) X(13, Issuers) X(14, Subjects) X(15, ViewData) X(16, Base64)              \
    X(17, UrlEncode) X(18, IncludeCaCert) X(19, PostParams) X(20, ShowDialog) X(21, Signature)         \
    X(22, ViewCert) X(23, ViewDocument) X(24, Authenticate)

// The accessor methods 35 to 76: (DISPID, Get or Set, property).
#define KVSIGNER_ACCESSOR_METHODS(X)                                                                   \
    X(35, Set, Base64) X(36, Set, DataToBeSigned) X(37, Set, ViewData) X(38, Set, CharacterEncoding)   \
    X(39, Set, Signature) X(40, Get, ShowDialog) X(41, Set, ShowDialog) X(42, Get, Subjects)           \
    X(43, Set, Subjects) X(44, Get, ViewData) X(45, Get, UrlEncode) X(46, Set, UrlEncode)              \
    X(47, Get, PostParams) X(48, Set, PostParams) X(49, Get, IncludeCaCert) X(50, Set, IncludeCaCert)  \
    X(51, Get, Issuers) X(52, Set, Issuers) X(53, Get, VersionReturnName) X(54, Set, VersionReturnName) \
    X(55, Get, DataReturnName) X(56, Set, DataReturnName) X(57, Get, SignReturnName)                   \
    X(58, Set, SignReturnName) X(59, Get, PostURL) X(60, Set, PostURL) X(61, Get, DataURL)             \
    X(62, Set, DataURL) X(63, Get, WindowName) X(64, Set, WindowName) X(65, Get, FileName)             \
    X(66, Set, FileName) X(67, Get, Format) X(68, Set, Format) X(69, Get, MimeType) X(70, Set, MimeType) \
    X(71, Get, ViewCert) X(72, Set, ViewCert) X(73, Get, ViewDocument) X(74, Set, ViewDocument)        \
    X(75, Get, Authenticate) X(76, Set, Authenticate)

inline constexpr ax::DispId DISPID_Sign = 31;
inline constexpr ax::DispId DISPID_GetSignature = 32;
inline constexpr ax::DispId DISPID_DoSign = 33;
inline constexpr ax::DispId DISPID_GetVersion = 34;

#define KVSIGNER_SLOT_Get(name) virtual ax::HRESULT Get##name(ax::Bstr* value) = 0;
#define KVSIGNER_SLOT_Set(name) virtual ax::HRESULT Set##name(const ax::Bstr& value) = 0;

class ISignerCtl : public ax::IDispatch {
public:
    static constexpr IID iid = make_guid("2F529133-A3D1-48E8-BFEB-2B7CE8C0B372");
#define X(id, name)                                             \
    virtual ax::HRESULT get_##name(ax::Bstr* value) = 0;        \
    virtual ax::HRESULT put_##name(const ax::Bstr& value) = 0;
    KVSIGNER_PROPERTIES(X)
#undef X
    virtual ax::HRESULT Sign(std::int32_t* result) = 0;
    virtual ax::HRESULT GetSignature(ax::Bstr* value) = 0;
    virtual ax::HRESULT GetVersion(ax::Bstr* value) = 0;
#define X(id, verb, name) KVSIGNER_SLOT_##verb(name)
    KVSIGNER_ACCESSOR_METHODS(X)
#undef X

protected:
    ~ISignerCtl() = default;
};

class ISignInternal : public ISignerCtl {
public:
    static constexpr IID iid = make_guid("78D294D4-9E32-4F69-896F-397E2EF1540E");
    virtual ax::HRESULT DoSign(const ax::Bstr& data, ax::Bstr* signature, std::int32_t* result) = 0;

protected:
    ~ISignInternal() = default;
};

// The values behind the properties.
struct SignerProperties {
    bool base64 = true;
    bool url_encode = false;
    std::int32_t format = 0; // 0 attached, 1 detached
    bool include_ca_cert = false;
    bool show_dialog = true;
    bool view_data = true;
    bool view_cert = false;
    bool view_document = false;
    bool authenticate = false;
    ax::Bstr character_encoding = u"iso-8859-1";
    ax::Bstr mime_type = u"text/plain";
    ax::Bstr data_to_be_signed;
    ax::Bstr data_url;
    ax::Bstr file_name;
    ax::Bstr post_url;
    ax::Bstr window_name;
    ax::Bstr data_return_name;
    ax::Bstr sign_return_name = u"SignedData";
    ax::Bstr version_return_name;
    ax::Bstr post_params;
    ax::Bstr issuers;
    ax::Bstr subjects;
};

// The boolean rule of the properties: "true" in any case, or exactly "1".
bool boolean_rule(const ax::Bstr& value);

class CSignerCtl final : public ax::IObjectWithSite,
                         public ax::IObjectSafety,
                         public ISignInternal,
                         public ax::IPersistStreamInit,
                         public sComBase {
public:
    // clsid: the class the object was created for (either name).
    explicit CSignerCtl(const IID& clsid = CLSID_SignerCtl);

    SCOM_IMPLEMENT_REFCOUNT
    ax::HRESULT query_interface(const IID& id, void** out) override;

    // IObjectWithSite
    ax::HRESULT set_site(ax::IUnknown* site) override;
    ax::HRESULT get_site(const IID& id, void** out) override;
    // IObjectSafety
    ax::HRESULT get_interface_safety_options(const IID& id, std::uint32_t* supported,
                                             std::uint32_t* enabled) override;
    ax::HRESULT set_interface_safety_options(const IID& id, std::uint32_t mask, std::uint32_t enabled) override;
    // IDispatch
    ax::HRESULT get_type_info_count(std::uint32_t* count) override;
    ax::HRESULT get_ids_of_names(std::u16string_view name, ax::DispId* id) override;
    ax::HRESULT invoke(ax::DispId id, std::uint16_t flags, std::span<ax::Variant> args, ax::Variant* result,
                       ax::ExcepInfo* info) override;
    // ISignerCtl
#define X(id, name)                                                                             \
    ax::HRESULT get_##name(ax::Bstr* value) override { return get_by_id(id, value); }           \
    ax::HRESULT put_##name(const ax::Bstr& value) override { return put_by_id(id, value); }
    KVSIGNER_PROPERTIES(X)
#undef X
    ax::HRESULT Sign(std::int32_t* result) override;
    ax::HRESULT GetSignature(ax::Bstr* value) override;
    ax::HRESULT GetVersion(ax::Bstr* value) override { return get_by_id(1, value); }
#define KVSIGNER_IMPL_Get(name) \
    ax::HRESULT Get##name(ax::Bstr* value) override { return get_##name(value); }
#define KVSIGNER_IMPL_Set(name) \
    ax::HRESULT Set##name(const ax::Bstr& value) override { return put_##name(value); }
#define X(id, verb, name) KVSIGNER_IMPL_##verb(name)
    KVSIGNER_ACCESSOR_METHODS(X)
#undef X
#undef KVSIGNER_IMPL_Get
#undef KVSIGNER_IMPL_Set
    // ISignInternal
    ax::HRESULT DoSign(const ax::Bstr& data, ax::Bstr* signature, std::int32_t* result) override;
    // IPersistStreamInit
    ax::HRESULT get_class_id(IID* clsid) override;
    ax::HRESULT is_dirty() override;
    ax::HRESULT load(ax::IStream* stream) override;
    ax::HRESULT save(ax::IStream* stream, bool clear_dirty) override;
    ax::HRESULT get_size_max(std::uint64_t* size) override;
    ax::HRESULT init_new() override;

    // The document (document.cpp).
    // Fills the data bytes from DataURL: 0, or the fetch's code (data
    // unchanged): a run-time error number for files, the HTTP status, a
    // WinINet code, 223 past 16 MiB, 5 when a page may not use the URL, 87
    // for an empty DataURL.
    [[nodiscard]] std::uint32_t GetData();
    // The URL resolved against the page's location (RFC 3986 section 5);
    // a URL with a scheme only has its dot segments removed. Without a
    // page location a relative URL stays as it is. Returns 0.
    std::uint32_t MakeAbsoluteUrl(const ax::Bstr& url, ax::Bstr* absolute);
    // Reads a file: URL on this machine: 0, or an errno value (status 404
    // when the file cannot be opened), 223 past 16 MiB.
    [[nodiscard]] std::uint32_t FileGet(const std::u16string& url, long* status, std::vector<std::uint8_t>& buffer);
    // DataToBeSigned into the data bytes by CharacterEncoding; throws
    // SignerError 13 for text the encoding cannot hold, 87 for another
    // encoding (data unchanged).
    void EncodeToBeSigned();
    // The data bytes into DataToBeSigned (DataURL is kept); throws
    // SignerError 87 for another encoding.
    void DecodeToBeSigned();
    // 0 with the document's extension (with its dot), or non-zero.
    [[nodiscard]] std::uint32_t GetFileExtension(std::u16string& extension);

    // The signing (signing.cpp).
    // Signs the data bytes with the store's selected certificate through
    // CryptoAPI; the PIN (UTF-8, may be null) goes to the key's provider as
    // PP_SIGNATURE_PIN or PP_KEYEXCHANGE_PIN and is wiped after. 0 with the
    // new signature bytes, or a Windows or CryptoAPI code (signature cleared).
    [[nodiscard]] std::uint32_t SignMessage(CCertStore& store, SecureBuffer* pin);
    // The form body of the post (field names and values url-encoded).
    std::string BuildPostData();
    // 0 when the navigation started, -2 without a page browser, or the
    // failing HRESULT of the navigation.
    std::int32_t PostSignature();
    // The certificate choice with the user's consent (dialog 103 or its
    // PIN entry counterpart): true when it ended with a new signature.
    // The store is listed. Without one, only a local caller with one
    // certificate and ShowDialog false can sign.
    using Chooser = std::function<bool(CSignerCtl& control, CCertStore& store)>;
    void set_chooser(Chooser chooser) { chooser_ = std::move(chooser); }
    // The clock of the signing time (tests set one).
    void set_clock(std::time_t (*clock)()) { clock_ = clock; }
    // Dialog 103 on the process's dialog host: true with a new signature;
    // false without a host or when cancelled. Throws the store's
    // SignerError when listing again failed.
    bool run_dialog(CCertStore& store);

    std::vector<std::uint8_t>& data() { return data_; }
    std::vector<std::uint8_t>& signature() { return signature_; }
    const SignerProperties& properties() const { return props_; }
    // The text of the last refusal ("" when there was none).
    const std::string& error_text() const { return error_text_; }

private:
    ~CSignerCtl() override;

    ax::HRESULT get_by_id(ax::DispId id, ax::Bstr* value);
    ax::HRESULT put_by_id(ax::DispId id, const ax::Bstr& value);
    // True when the caller is a web page (see the top of this file).
    bool page_caller() const;
    // True when the caller may go on; false with the refusal recorded.
    // url: an absolute document or post URL to check as well (may be null).
    bool check_caller(const ax::Bstr* url);
    void refuse(const std::string& why);
    // The protected road's call into the broker's object: its page, the
    // properties, DoSign, and the broker's properties back. The first
    // failing HRESULT, else S_OK with the result code.
    ax::HRESULT sign_in_broker(IBrokerSignInternal& broker, const ax::Bstr& data, ax::Bstr* signature,
                               std::int32_t* result);

    IID clsid_;
    SignerProperties props_;
    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> signature_;
    ax::SafetyOptions safety_{ax::INTERFACESAFE_FOR_UNTRUSTED_CALLER};
    Ref<ax::IUnknown> site_;
    Ref<ax::IWebBrowser2> page_browser_;
    Ref<ax::IWebBrowser2> top_browser_;
    bool dirty_ = true;
    std::string error_text_;
    Chooser chooser_;
    std::time_t (*clock_)() = nullptr;
};

// The live objects of the module (for the unload question).
long live_signer_objects();

} // namespace vesk::webcontrol
