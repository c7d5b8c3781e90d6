// The object model of the signing control: properties, dispatch, object
// safety, site, the property stream and the origin policy at the puts and
// at Sign.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "testing/temp_root.h"
#include "webcontrol/origin_policy.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/property_stream.h"
#include "webcontrol/tests/signer_test_util.h"

using namespace vesk;
using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;

namespace {

class SignerModel : public vesk::testing::RootedTest {};

// One row ties a name to its dispatch id and to the text a new object returns for it. A null
// string and an empty one are different values here, hence the "<null>" marker.
struct PropertyCase {
    const char* name;
    ax::DispId id;
    const char* initial; // "<null>" for a null string
};
// The row order matters: all_values lists the properties in this order and ExampleStreamDecodes
// compares against a list written in the same order. Version has no row because its value comes
// from the build and has its own test.
constexpr PropertyCase kProperties[] = {
    {"MimeType", 2, "text/plain"},        {"CharacterEncoding", 3, "iso-8859-1"},
    {"Format", 4, "PKCS7SIGNED_Attached"}, {"FileName", 5, "<null>"},
    {"WindowName", 6, "<null>"},          {"DataURL", 7, "<null>"},
    {"DataToBeSigned", 8, "<null>"},      {"PostURL", 9, "<null>"},
    {"SignReturnName", 10, "SignedData"}, {"DataReturnName", 11, "<null>"},
    {"VersionReturnName", 12, "<null>"},  {"Issuers", 13, "<null>"},
    {"Subjects", 14, "<null>"},           {"ViewData", 15, "true"},
    {"Base64", 16, "true"},               {"UrlEncode", 17, "false"},
    {"IncludeCaCert", 18, "false"},       {"PostParams", 19, "<null>"},
    {"ShowDialog", 20, "true"},           {"Signature", 21, "<null>"},
    {"ViewCert", 22, "false"},            {"ViewDocument", 23, "false"},
    {"Authenticate", 24, "false"},
};
// These properties read back as "true" or "false". A boolean missing here is neither checked
// against the text rule nor flipped by set_everything.
constexpr const char* kBooleans[] = {"ViewData", "Base64", "UrlEncode", "IncludeCaCert",
                                     "ShowDialog", "ViewCert", "ViewDocument", "Authenticate"};

TEST_F(SignerModel, NewObjectHasTheDefaultsUnderTheirDispatchIds) {
    auto c = new_signer();
    for (const PropertyCase& p : kProperties) {
        // Reset for each row, so that a failed lookup cannot pass with the id of the row before.
        ax::DispId id = 0;
        EXPECT_EQ(c->get_ids_of_names(u16(p.name), &id), ax::S_OK) << p.name;
        EXPECT_EQ(id, p.id) << p.name;
        EXPECT_EQ(get(c, p.name), p.initial) << p.name;
    }
    // Names are found in any case; unknown names and identifiers are not.
    ax::DispId id = 0;
    EXPECT_EQ(c->get_ids_of_names(u"dataurl", &id), ax::S_OK);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(c->get_ids_of_names(u"NoSuchThing", &id), ax::DISP_E_UNKNOWNNAME);
    ax::Variant v;
    // An id that belongs to no member is refused by invoke itself, separately from the name lookup
    // above.
    EXPECT_EQ(c->invoke(27, ax::DISPATCH_METHOD, {}, &v, nullptr), ax::DISP_E_MEMBERNOTFOUND);
    std::uint32_t count = 0;
    EXPECT_EQ(c->get_type_info_count(&count), ax::S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(SignerModel, VersionComesFromTheBuildAndIgnoresPuts) {
    auto c = new_signer();
    const std::string version = get(c, "Version");
    // The version text must already be in the form GetFileVersion produces, so passing it through
    // once more changes nothing.
    EXPECT_EQ(Pennarist::GetFileVersion(version), version);
    EXPECT_FALSE(version.empty());
    // The put reports success although it has no effect, so a page that assigns Version does not
    // get a script error.
    EXPECT_EQ(put(c, "Version", "9.9.9.9"), ax::S_OK);
    EXPECT_EQ(get(c, "Version"), version);
    ax::Variant v;
    EXPECT_EQ(ax::call_method(dispatch(c), u"GetVersion", {}, &v), ax::S_OK);
    EXPECT_EQ(u8(ax::as_bstr(v)), version);
}

TEST_F(SignerModel, BooleanRuleAcceptsTrueInAnyCaseAndTheDigitOne) {
    struct Case {
        const char* value;
        const char* reads;
    };
    // The text is not trimmed and not read as a number: " 1" and "true " are false because of the
    // blank, "2" and "-1" because only the single digit 1 counts.
    const Case cases[] = {{"true", "true"}, {"TRUE", "true"}, {"tRuE", "true"}, {"1", "true"},
                          {"0", "false"},   {"yes", "false"}, {" 1", "false"}, {"", "false"},
                          {"true ", "false"}, {"2", "false"}, {"-1", "false"}};
    for (const char* property : kBooleans) {
        for (const Case& k : cases) {
            auto c = new_signer();
            // From the other value, so that every case changes something.
            ASSERT_EQ(put(c, property, std::string(k.reads) == "true" ? "false" : "true"), ax::S_OK);
            ASSERT_EQ(put(c, property, k.value), ax::S_OK);
            EXPECT_EQ(get(c, property), k.reads) << property << " = '" << k.value << "'";
        }
        // A null string is false as well.
        auto c = new_signer();
        // This goes around the put helper in order to pass a Bstr without a value; the empty but
        // present string is already among the cases.
        ASSERT_EQ(ax::put_property(dispatch(c), u16(property), ax::Bstr()), ax::S_OK);
        EXPECT_EQ(get(c, property), "false") << property;
    }
}

TEST_F(SignerModel, FormatTakesOnlyItsTwoNamesIgnoringCase) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "Format", "pkcs7signed_detached"), ax::S_OK);
    // The value reads back in its canonical spelling, not as it was typed, because only a number
    // is kept: 0 for attached, 1 for detached.
    EXPECT_EQ(get(c, "Format"), "PKCS7SIGNED_Detached");
    EXPECT_EQ(c->properties().format, 1);
    // The object stands at detached, which is not the default, so a put that fell back to the
    // default would show. Unknown names succeed without effect, and even "1", the stored number,
    // is not accepted as a name.
    for (const char* other : {"attached", "PKCS7SIGNED", "", "1"}) {
        ASSERT_EQ(put(c, "Format", other), ax::S_OK);
        EXPECT_EQ(get(c, "Format"), "PKCS7SIGNED_Detached") << other;
    }
    ASSERT_EQ(put(c, "Format", "PKCS7SIGNED_ATTACHED"), ax::S_OK);
    EXPECT_EQ(c->properties().format, 0);
}

TEST_F(SignerModel, DataUrlAndDataToBeSignedClearEachOtherOnlyWhenNonEmpty) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "DataToBeSigned", "text"), ax::S_OK);
    // An empty DataURL must not wipe the text. Pages may assign every property, including those
    // they leave blank, and the one with content has to survive.
    ASSERT_EQ(put(c, "DataURL", ""), ax::S_OK);
    EXPECT_EQ(get(c, "DataToBeSigned"), "text");
    ASSERT_EQ(put(c, "DataURL", "doc.txt"), ax::S_OK);
    // The cleared property becomes null, not empty, just as on a new object.
    EXPECT_EQ(get(c, "DataToBeSigned"), "<null>");
    ASSERT_EQ(put(c, "DataToBeSigned", ""), ax::S_OK);
    EXPECT_EQ(get(c, "DataURL"), "doc.txt");
    ASSERT_EQ(put(c, "DataToBeSigned", "other"), ax::S_OK);
    EXPECT_EQ(get(c, "DataURL"), "<null>");
}

TEST_F(SignerModel, SignaturePutsChangeNothingAndItIsNullBeforeSigning) {
    auto c = new_signer();
    EXPECT_EQ(put(c, "Signature", "forged"), ax::S_OK);
    // The setter method is a second way in besides the property put, and it has to be just as
    // ineffective.
    std::vector<ax::Variant> args{ax::Bstr(u"forged")};
    EXPECT_EQ(ax::call_method(dispatch(c), u"SetSignature", args, nullptr), ax::S_OK);
    EXPECT_EQ(get(c, "Signature"), "<null>");
    ax::Variant v;
    EXPECT_EQ(ax::call_method(dispatch(c), u"GetSignature", {}, &v), ax::S_OK);
    // Null, not an empty string, tells the caller that nothing has been signed yet.
    EXPECT_FALSE(ax::as_bstr(v).has_value());
    // After a signing the property reads what GetSignature gives.
    c->signature() = {0x30, 0x80, 0xFF};
    // The three bytes 30 80 FF split into the six-bit groups 12, 8, 3 and 63, which are the Base64
    // letters M, I, D and slash.
    EXPECT_EQ(get(c, "Signature"), "MID/");
    ASSERT_EQ(put(c, "Base64", "false"), ax::S_OK);
    // With Base64 off, each signature byte becomes one 16-bit unit of the string, so 0x80 is
    // U+0080. The value is fetched as a Bstr to compare those units directly, without a conversion
    // to UTF-8 in between.
    const ax::Bstr raw = [&] {
        ax::Variant r;
        EXPECT_EQ(ax::get_property(dispatch(c), u"Signature", &r), ax::S_OK);
        return ax::as_bstr(r);
    }();
    EXPECT_EQ(raw, ax::Bstr(std::u16string{0x30, 0x80, 0xFF}));
}

TEST_F(SignerModel, EveryAccessorMethodIsItsPropertysAccessor) {
    for (const PropertyCase& p : kProperties) {
        // Signature, id 21, ignores its setter, so the write and read back below cannot hold for
        // it.
        if (p.id == 1 || p.id == 21) continue;
        const bool boolean = std::string(p.initial) == "true" || std::string(p.initial) == "false";
        // The value always differs from the default, or a setter that does nothing would pass:
        // Format gets its other name, booleans are flipped, and other strings become for example
        // "v-MimeType".
        const std::string value = p.id == 4 ? "PKCS7SIGNED_Detached" : boolean ? (std::string(p.initial) == "true" ? "false" : "true") : "v-" + std::string(p.name);
        auto c = new_signer();
        ax::DispId set_id = 0, get_id = 0;
        const bool has_set = c->get_ids_of_names(u16("Set" + std::string(p.name)), &set_id) == ax::S_OK;
        const bool has_get = c->get_ids_of_names(u16("Get" + std::string(p.name)), &get_id) == ax::S_OK;
        // A setter is required for every property that gets this far, whereas a getter is only
        // compared where one exists.
        EXPECT_TRUE(has_set) << p.name;
        if (has_set) {
            std::vector<ax::Variant> args{ax::Bstr(u16(value))};
            ASSERT_EQ(c->invoke(set_id, ax::DISPATCH_METHOD, args, nullptr, nullptr), ax::S_OK) << p.name;
            EXPECT_EQ(get(c, p.name), value) << p.name;
        }
        if (has_get) {
            ax::Variant v;
            ASSERT_EQ(c->invoke(get_id, ax::DISPATCH_METHOD, {}, &v, nullptr), ax::S_OK) << p.name;
            // The getter is checked against the property read and not against the value just
            // written, so both routes have to agree.
            EXPECT_EQ(u8(ax::as_bstr(v)), get(c, p.name)) << p.name;
        }
    }
    // The interface slots do the same.
    auto c = new_signer();
    // Here the C++ interface is called directly, without ids or variants, and has to reach the
    // same stored value.
    ASSERT_EQ(c->SetSubjects(u"CN=x"), ax::S_OK);
    ax::Bstr s;
    ASSERT_EQ(c->get_Subjects(&s), ax::S_OK);
    EXPECT_EQ(s, ax::Bstr(u"CN=x"));
}

TEST_F(SignerModel, ScriptsPassNumbersAndBooleansAsText) {
    auto c = new_signer();
    ASSERT_EQ(ax::put_property(dispatch(c), u"Base64", false), ax::S_OK);
    EXPECT_EQ(get(c, "Base64"), "false");
    // The number 1 becomes the text "1", which the boolean rule reads as true. Base64 was set to
    // false just before, so the change is visible.
    ASSERT_EQ(ax::put_property(dispatch(c), u"Base64", std::int32_t(1)), ax::S_OK);
    EXPECT_EQ(get(c, "Base64"), "true");
    std::vector<ax::Variant> none;
    // A missing argument is an error, not a null value that would quietly turn the property off.
    EXPECT_EQ(ax::call_method(dispatch(c), u"SetBase64", none, nullptr), ax::DISP_E_BADPARAMCOUNT);
}

TEST_F(SignerModel, QueryAnswersExactlyTheListedInterfaces) {
    auto c = new_signer();
    for (const IID& id : {ax::IUnknown::iid, ax::IDispatch::iid, ISignerCtl::iid, ISignInternal::iid,
                          ax::IObjectWithSite::iid, ax::IObjectSafety::iid, ax::IPersistStreamInit::iid}) {
        Ref<ax::IUnknown> p;
        // The Ref takes over the reference that a successful query hands out and releases it at
        // the end of each round.
        EXPECT_EQ(c->query_interface(id, p.put_void()), ax::S_OK);
        EXPECT_TRUE(p);
    }
    Ref<ax::IUnknown> p;
    // A refused query must also leave the pointer null, because callers may test only the pointer.
    EXPECT_EQ(c->query_interface(ax::IStream::iid, p.put_void()), ax::E_NOINTERFACE);
    EXPECT_FALSE(p);
}

TEST_F(SignerModel, ObjectSafetyAcceptsOnlyTheUntrustedCallerOption) {
    auto c = new_signer();
    // The start value 9 is none of the expected answers, so an output that was never written shows
    // up.
    std::uint32_t supported = 9, enabled = 9;
    ASSERT_EQ(c->get_interface_safety_options(ax::IDispatch::iid, &supported, &enabled), ax::S_OK);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 0u);
    // The mask 3 contains the supported bit 1, but one unsupported bit refuses the whole call; the
    // supported part is not applied on its own.
    EXPECT_EQ(c->set_interface_safety_options(ax::IDispatch::iid, 3, 3), ax::E_FAIL);
    EXPECT_EQ(c->set_interface_safety_options(ax::IDispatch::iid, 2, 2), ax::E_FAIL);
    EXPECT_EQ(c->set_interface_safety_options(ax::IStream::iid, 1, 1), ax::E_NOINTERFACE);
    ASSERT_EQ(c->set_interface_safety_options(ax::IDispatch::iid, 1, 1), ax::S_OK);
    // The option was set through IDispatch and is read back through IPersistStreamInit: the
    // setting belongs to the object, not to the single interface.
    ASSERT_EQ(c->get_interface_safety_options(ax::IPersistStreamInit::iid, &supported, &enabled), ax::S_OK);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(c->get_interface_safety_options(ax::IStream::iid, &supported, &enabled), ax::E_NOINTERFACE);
    // Both outputs held 1 from the call before, so this shows that a failing call resets them to
    // zero.
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(enabled, 0u);
    // The mask names the bit to change and the second number gives its new value, so 1 with 0
    // switches the option off again.
    ASSERT_EQ(c->set_interface_safety_options(ax::IDispatch::iid, 1, 0), ax::S_OK);
    ASSERT_EQ(c->get_interface_safety_options(ax::IDispatch::iid, &supported, &enabled), ax::S_OK);
    EXPECT_EQ(enabled, 0u);
}

TEST_F(SignerModel, SiteGivesThePageAndKeepsBrowsersUntilReplaced) {
    auto c = new_signer();
    // A pointer that is not null at the start proves that the failing get_site below clears it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c->get_site(ax::IUnknown::iid, nullptr), ax::E_POINTER);
    EXPECT_EQ(c->get_site(ax::IUnknown::iid, &out), ax::E_FAIL);
    EXPECT_EQ(out, nullptr);
    // The returned site is held in a variable so that it can be compared below with what get_site
    // gives back.
    auto site = place_on_page(c, "https://a.example/dir/page.html");
    Ref<ax::IServiceProvider> back;
    EXPECT_EQ(c->get_site(ax::IServiceProvider::iid, back.put_void()), ax::S_OK);
    // The cast selects the IServiceProvider base of the site, so that both sides are pointers to
    // the same interface.
    EXPECT_EQ(static_cast<ax::IServiceProvider*>(site.get()), back.get());
    ax::Bstr absolute;
    ASSERT_EQ(c->MakeAbsoluteUrl(ax::Bstr(u"doc.txt"), &absolute), 0u);
    EXPECT_EQ(u8(absolute), "https://a.example/dir/doc.txt");
    // A null site keeps the browsers (relative URLs still resolve).
    ASSERT_EQ(c->set_site(nullptr), ax::S_OK);
    // The site itself is gone although the page address is still known; the two are kept
    // separately.
    EXPECT_EQ(c->get_site(ax::IUnknown::iid, &out), ax::E_FAIL);
    ASSERT_EQ(c->MakeAbsoluteUrl(ax::Bstr(u"doc.txt"), &absolute), 0u);
    EXPECT_EQ(u8(absolute), "https://a.example/dir/doc.txt");
    // A service provider that has no browser replaces the page browser
    // with none.
    auto bare = Ref<ax::RecordingSite>::adopt(new ax::RecordingSite(std::nullopt, false));
    ASSERT_EQ(c->set_site(bare.get()), ax::S_OK);
    // Without a browser there is no base address. The call still returns 0 and hands back the URL
    // as it was given.
    ASSERT_EQ(c->MakeAbsoluteUrl(ax::Bstr(u"x"), &absolute), 0u);
    EXPECT_EQ(u8(absolute), "x");
}

// ---- Persistence

// Every property of the map set away from its default.
void set_everything(const Ref<CSignerCtl>& c) {
    // Each boolean is flipped from its current value, so this moves a new object away from its
    // defaults, while a second call would bring the booleans back.
    for (const char* b : kBooleans) ASSERT_EQ(put(c, b, get(c, b) == "true" ? "false" : "true"), ax::S_OK);
    ASSERT_EQ(put(c, "Format", "PKCS7SIGNED_Detached"), ax::S_OK);
    for (const char* s : {"CharacterEncoding", "MimeType", "FileName", "PostURL", "WindowName", "DataReturnName",
                          "SignReturnName", "VersionReturnName", "PostParams", "Issuers", "Subjects"})
        ASSERT_EQ(put(c, s, std::string("value of ") + s + " \xC3\xA9\xE2\x82\xAC"), ax::S_OK);
    // DataToBeSigned is left null on purpose: it and DataURL clear each other, so only one can be
    // set by puts.
    ASSERT_EQ(put(c, "DataURL", "https://h.example/doc.pdf"), ax::S_OK);
}

// By default this also marks the object clean, as a container's normal save does. Pass false where
// the dirty flag must survive.
std::vector<std::uint8_t> saved(const Ref<CSignerCtl>& c, bool clear_dirty = true) {
    auto stream = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream());
    EXPECT_EQ(c->save(stream.get(), clear_dirty), ax::S_OK);
    return stream->bytes();
}

// The result is returned rather than asserted, because several tests expect a refusal.
ax::HRESULT load(const Ref<CSignerCtl>& c, std::vector<std::uint8_t> bytes) {
    auto stream = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream(std::move(bytes)));
    return c->load(stream.get());
}

// A snapshot of the visible state. Tests compare two of them to show that objects match or that a
// refused load left nothing behind.
std::vector<std::string> all_values(const Ref<CSignerCtl>& c) {
    std::vector<std::string> out;
    for (const PropertyCase& p : kProperties) out.push_back(std::string(p.name) + "=" + get(c, p.name));
    return out;
}

TEST_F(SignerModel, SaveThenLoadReproducesEveryProperty) {
    auto a = new_signer();
    set_everything(a);
    a->signature() = {1, 2, 3};
    std::uint64_t size_max = 0;
    ASSERT_EQ(a->get_size_max(&size_max), ax::S_OK);
    const auto bytes = saved(a);
    // The reported maximum is the exact size here, so a container that reserves that much neither
    // wastes space nor runs short.
    EXPECT_EQ(size_max, bytes.size());
    EXPECT_EQ(a->is_dirty(), ax::S_FALSE);

    // The second object is made under the other class id to show that both classes read the same
    // stream format.
    auto b = new_signer(CLSID_SignInternal);
    ASSERT_EQ(load(b, bytes), ax::S_OK);
    // Loading leaves the object clean, since its state now equals what is in the stream.
    EXPECT_EQ(b->is_dirty(), ax::S_FALSE);
    a->signature().clear(); // Signature is not loaded
    EXPECT_EQ(all_values(b), all_values(a));
    IID clsid{};
    ASSERT_EQ(b->get_class_id(&clsid), ax::S_OK);
    // An object created as CLSID_SignInternal still names CLSID_SignerCtl as its persistent class.
    EXPECT_TRUE(clsid == CLSID_SignerCtl);
    // Initialising as new marks the object dirty, because no stream holds that state yet.
    EXPECT_EQ(b->init_new(), ax::S_OK);
    EXPECT_EQ(b->is_dirty(), ax::S_OK);
    // Saving without clearing keeps the flag.
    (void)saved(b, false);
    EXPECT_EQ(b->is_dirty(), ax::S_OK);
}

TEST_F(SignerModel, LoadedDataUrlWinsOverTextTurnedFromADocument) {
    auto a = new_signer();
    ASSERT_EQ(put(a, "DataURL", "https://h.example/doc.txt"), ax::S_OK);
    a->data() = {'h', 'i'};
    a->DecodeToBeSigned(); // the document as text, for the dialog
    ASSERT_EQ(get(a, "DataToBeSigned"), "hi");
    // DecodeToBeSigned fills the text without clearing the URL, unlike a put. This is how both
    // properties can hold a value at the same time.
    ASSERT_EQ(get(a, "DataURL"), "https://h.example/doc.txt");
    auto b = new_signer();
    ASSERT_EQ(load(b, saved(a)), ax::S_OK);
    // Both values are in the stream, with the text record ahead of the URL record. Keeping both,
    // or letting the text win, would make the loaded object sign something other than the document
    // at the URL.
    EXPECT_EQ(get(b, "DataURL"), "https://h.example/doc.txt");
    EXPECT_EQ(get(b, "DataToBeSigned"), "<null>");
}

// The stream written by hand from the layout: version, eight bytes and
// fifteen strings in map order.
struct HandStream {
    std::vector<std::uint8_t> bytes;
    void u8(std::uint8_t v) { bytes.push_back(v); }
    // Numbers are written low byte first, so the version 0x900 appears as 00 09 00 00.
    void u16(std::uint16_t v) {
        u8(std::uint8_t(v));
        u8(std::uint8_t(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(std::uint8_t(v >> (8 * i)));
    }
    // A string record is the type 8 in two bytes, the length in four, then the 16-bit units with a
    // zero unit at the end.
    void str(const char16_t* s) {
        u16(8);
        if (!s) {
            // Null has length 0 and no units at all, while an empty string has length 2 for its
            // terminator. That is how the two stay apart in a stream.
            u32(0);
            return;
        }
        std::u16string t(s);
        // The length counts bytes and includes the terminator: "utf-8" has five units and gives 5
        // * 2 + 2 = 12.
        u32(std::uint32_t(t.size() * 2 + 2));
        for (char16_t c : t) u16(c);
        u16(0);
    }
};

// The order of the calls is the format, since the records carry no names. Moving a line shifts
// values into other properties, and the offsets used by the malformed cases depend on the first
// four entries.
std::vector<std::uint8_t> example_stream() {
    HandStream h;
    h.u32(0x900);
    h.u8(0);                       // Base64
    h.u8(1);                       // UrlEncode
    h.str(u"PKCS7SIGNED_Detached"); // Format
    h.u8(1);                       // IncludeCaCert
    h.u8(0);                       // ShowDialog
    h.u8(0);                       // ViewData
    h.u8(1);                       // ViewCert
    h.u8(1);                       // ViewDocument
    h.u8(1);                       // Authenticate
    h.str(u"utf-8");               // CharacterEncoding
    h.str(u"application/pdf");     // MimeType
    h.str(nullptr);                // DataToBeSigned
    h.str(u"doc.pdf");             // DataURL
    h.str(u"Doc \u00e9.pdf");      // FileName
    h.str(u"post");                // PostURL
    h.str(u"");                    // WindowName
    h.str(u"data");                // DataReturnName
    h.str(u"sig");                 // SignReturnName
    h.str(u"ver");                 // VersionReturnName
    h.str(u"a=b");                 // PostParams
    h.str(u"CN=CA");               // Issuers
    h.str(u"CN=User");             // Subjects
    // A value is present here so that the decoding test can show that a stream cannot supply a
    // signature.
    h.str(u"ignored");             // Signature
    return h.bytes;
}

TEST_F(SignerModel, ExampleStreamDecodes) {
    auto c = new_signer();
    ASSERT_EQ(load(c, example_stream()), ax::S_OK);
    const std::vector<std::string> expected = {
        "MimeType=application/pdf", "CharacterEncoding=utf-8", "Format=PKCS7SIGNED_Detached",
        "FileName=Doc \xC3\xA9.pdf", "WindowName=", "DataURL=doc.pdf", "DataToBeSigned=<null>", "PostURL=post",
        "SignReturnName=sig", "DataReturnName=data", "VersionReturnName=ver", "Issuers=CN=CA",
        "Subjects=CN=User", "ViewData=false", "Base64=false", "UrlEncode=true", "IncludeCaCert=true",
        "PostParams=a=b", "ShowDialog=false", "Signature=<null>", "ViewCert=true", "ViewDocument=true",
        "Authenticate=true"};
    EXPECT_EQ(all_values(c), expected);
    // Written again, the records are the same bytes (Signature aside).
    auto again = saved(c);
    auto original = example_stream();
    // "ignored" takes 6 + 16 = 22 bytes in the original, the null Signature written back only 6,
    // hence the difference of 16.
    ASSERT_EQ(again.size() + 16, original.size());
    // The last 6 bytes are the null Signature record, so everything before them has to match the
    // original.
    EXPECT_TRUE(std::equal(again.begin(), again.end() - 6, original.begin()));
}

TEST_F(SignerModel, MalformedStreamsAreRefusedAndChangeNothing) {
    const auto good = example_stream();
    // Offsets in the example: version 0..3, Base64 4, UrlEncode 5, Format's
    // type 6..7 and length 8..11, its text from 12.
    auto with = [&](std::size_t at, std::vector<std::uint8_t> patch) {
        auto b = good;
        std::copy(patch.begin(), patch.end(), b.begin() + std::ptrdiff_t(at));
        return b;
    };
    auto length = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                         std::uint8_t(v >> 24)};
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Format has 20 characters, so its correct length is 20 * 2 + 2 = 42. The value 41 splits a
    // unit, and 40 stops just before the terminator.
    std::vector<Case> cases = {
        {"empty", {}},
        {"version 0x901", with(0, length(0x901))},
        {"byte entry 2", with(4, {2})},
        {"string type 3", with(6, {3, 0})},
        {"odd length", with(8, length(41))},
        {"length past the end", with(8, length(0x7FFFFFF0))},
        {"length over 1 MiB", with(8, length(1024 * 1024 + 2))},
        {"no terminator", with(8, length(40))}, // the last unit read is 'd' of Detached
    };
    // A string over the cap that is really there.
    {
        // The first 12 bytes are kept up to and including Format's length field, which the next
        // line replaces.
        std::vector<std::uint8_t> big(good.begin(), good.begin() + 12);
        std::copy_n(length(1024 * 1024 + 2).begin(), 4, big.begin() + 8);
        big.resize(12 + 1024 * 1024 + 2, 'a');
        // The string is well formed with its terminator and all its bytes are there, so only the
        // size limit is left as a reason to refuse it.
        big[big.size() - 1] = big[big.size() - 2] = 0;
        // The remaining records follow from offset 54, behind the 12 leading bytes and the 42
        // bytes of the old Format text.
        big.insert(big.end(), good.begin() + 12 + 42, good.end());
        cases.push_back({"1 MiB + 2 string present", big});
    }
    // The cuts fall inside the version, right behind it, inside Format's length, inside its text,
    // in the middle of the stream and one byte before its end.
    for (std::size_t cut : {std::size_t(3), std::size_t(4), std::size_t(11), std::size_t(20), good.size() / 2,
                            good.size() - 1})
        cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(cut))});

    for (const Case& k : cases) {
        auto c = new_signer();
        set_everything(c);
        // This leaves the dirty flag set, so a refused load that cleared it would be noticed
        // below.
        ASSERT_EQ(c->init_new(), ax::S_OK);
        const auto before = all_values(c);
        EXPECT_EQ(load(c, k.bytes), ax::E_FAIL) << k.what << " (" << k.bytes.size() << " bytes)";
        // A stream short of one byte has nearly all its records intact, so values may be applied
        // only after the last record has been read.
        EXPECT_EQ(all_values(c), before) << k.what;
        EXPECT_EQ(c->is_dirty(), ax::S_OK) << k.what;
    }
    // Just the cap is accepted.
    std::vector<std::uint8_t> at_cap(good.begin(), good.begin() + 12);
    // The limit of 1 MiB includes the terminator and is itself still allowed.
    std::copy_n(length(1024 * 1024).begin(), 4, at_cap.begin() + 8);
    at_cap.resize(12 + 1024 * 1024, 'a');
    at_cap[at_cap.size() - 1] = at_cap[at_cap.size() - 2] = 0;
    at_cap.insert(at_cap.end(), good.begin() + 12 + 42, good.end());
    auto c = new_signer();
    EXPECT_EQ(load(c, at_cap), ax::S_OK);
}

TEST_F(SignerModel, SaveNeverWritesAStreamThatLoadRefuses) {
    auto c = new_signer();
    // 512 Ki units and the terminator: two bytes past the cap.
    ASSERT_EQ(ax::put_property(dispatch(c), u"DataToBeSigned", ax::Bstr(std::u16string(512 * 1024, u'a'))), ax::S_OK);
    auto stream = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream());
    // The text needs 524288 * 2 + 2 = 1048578 bytes, over the limit of 1048576. The save fails
    // before writing anything, so no partial stream is left behind, and the object stays dirty.
    EXPECT_EQ(c->save(stream.get(), true), ax::E_FAIL);
    EXPECT_TRUE(stream->bytes().empty());
    EXPECT_EQ(c->is_dirty(), ax::S_OK);
    // One unit less gives 524287 * 2 + 2 = 1048576 bytes, exactly the limit.
    ASSERT_EQ(ax::put_property(dispatch(c), u"DataToBeSigned", ax::Bstr(std::u16string(512 * 1024 - 1, u'a'))),
              ax::S_OK);
    auto again = new_signer();
    ASSERT_EQ(load(again, saved(c)), ax::S_OK);
    EXPECT_EQ(again->properties().data_to_be_signed, c->properties().data_to_be_signed);
}

TEST_F(SignerModel, LoadLeavesWhatFollowsTheRecordsInTheStream) {
    auto bytes = example_stream();
    const std::size_t records = bytes.size();
    bytes.insert(bytes.end(), {0xAA, 0xBB});
    auto stream = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream(bytes));
    auto c = new_signer();
    ASSERT_EQ(c->load(stream.get()), ax::S_OK);
    // A container may keep its own data behind the control's records, so load must stop right
    // after the last one and not read ahead.
    EXPECT_EQ(stream->position(), records);
}

// ---- The module

TEST_F(SignerModel, ModuleHandsOutBothClassesAndKnowsWhenItMayUnload) {
    // RTLD_NOW resolves all symbols at once, so a missing one fails here and not at a later call.
    void* module = ::dlopen(VESK_KVSIGNER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    using GetClassObject = ax::HRESULT (*)(const IID&, const IID&, void**);
    using CanUnload = ax::HRESULT (*)();
    auto get_class = reinterpret_cast<GetClassObject>(::dlsym(module, "DllGetClassObject"));
    auto can_unload = reinterpret_cast<CanUnload>(::dlsym(module, "DllCanUnloadNow"));
    ASSERT_TRUE(get_class && can_unload);
    EXPECT_EQ(::dlsym(module, "_ZN4vesk10webcontrol10CSignerCtl7GetDataEv"), nullptr) << "internals are hidden";
    for (const IID& clsid : {CLSID_SignerCtl, CLSID_SignInternal}) {
        // Raw pointers are used because the test depends on the exact moment of each release.
        ax::IClassFactory* factory = nullptr;
        ASSERT_EQ(get_class(clsid, ax::IClassFactory::iid, reinterpret_cast<void**>(&factory)), ax::S_OK);
        ax::IDispatch* object = nullptr;
        ASSERT_EQ(factory->create_instance(nullptr, ax::IDispatch::iid, reinterpret_cast<void**>(&object)), ax::S_OK);
        // A live object keeps the module loaded, since its code is still needed.
        EXPECT_EQ(can_unload(), ax::S_FALSE);
        ax::Variant v;
        EXPECT_EQ(ax::get_property(object, u"SignReturnName", &v), ax::S_OK);
        EXPECT_EQ(ax::as_bstr(v), ax::Bstr(u"SignedData"));
        ax::IPersistStreamInit* persist = nullptr;
        ASSERT_EQ(object->query_interface(ax::IPersistStreamInit::iid, reinterpret_cast<void**>(&persist)), ax::S_OK);
        IID got{};
        EXPECT_EQ(persist->get_class_id(&got), ax::S_OK);
        EXPECT_TRUE(got == CLSID_SignerCtl);
        persist->release();
        object->release();
        // The factory is still held at this point, yet unloading is allowed: only objects and
        // server locks count.
        EXPECT_EQ(can_unload(), ax::S_OK);
        // A lock holds the module without any object and has to be undone by a matching call with
        // false.
        ASSERT_EQ(factory->lock_server(true), ax::S_OK);
        EXPECT_EQ(can_unload(), ax::S_FALSE);
        ASSERT_EQ(factory->lock_server(false), ax::S_OK);
        // The factory's code is in the module, so it has to be released before dlclose.
        factory->release();
    }
    void* none = nullptr;
    // An interface id stands in as a class id that the module does not offer.
    EXPECT_EQ(get_class(ax::IDispatch::iid, ax::IClassFactory::iid, &none), ax::CLASS_E_CLASSNOTAVAILABLE);
    ::dlclose(module);
}

// ---- The origin policy at the puts and at Sign

constexpr const char* kPage = "https://sign.example/app/page.html";

TEST_F(SignerModel, EmptyOriginListRefusesPagesNamingTheSetting) {
    // The first round leaves the setting untouched, the second stores an empty list. Both mean
    // that no page is allowed, not that all are.
    for (bool listed_elsewhere : {false, true}) {
        if (listed_elsewhere) set_allowed_origins({});
        auto c = new_signer();
        auto site = place_on_page(c, kPage);
        ax::ExcepInfo info;
        // The relative URL stays within the page's own origin and is refused all the same, because
        // the page itself is not listed. The script sees an exception, with the actual reason in
        // the ExcepInfo.
        EXPECT_EQ(put(c, "DataURL", "doc.txt", &info), ax::DISP_E_EXCEPTION);
        EXPECT_EQ(info.scode, ax::E_ACCESSDENIED);
        // The message has to contain the full settings key, so that whoever reads it knows where
        // to list the origin.
        EXPECT_NE(u8(info.description).find("Software\\Brovanta\\Kelvaro\\AllowedSignerOrigins"), std::string::npos)
            << u8(info.description);
        EXPECT_EQ(get(c, "DataURL"), "<null>");
        EXPECT_EQ(put(c, "PostURL", "/post", &info), ax::DISP_E_EXCEPTION);
        EXPECT_EQ(get(c, "PostURL"), "<null>");
        // Other properties stay usable; Sign is refused with the same text.
        EXPECT_EQ(put(c, "DataToBeSigned", "text"), ax::S_OK);
        // Here 5 is the refusal code of Sign; GetData and DoSign report the same number.
        EXPECT_EQ(sign(c), 5);
        EXPECT_NE(c->error_text().find(kAllowedSignerOriginsKey), std::string::npos) << c->error_text();
        ASSERT_FALSE(site->browser()->status_texts.empty());
        EXPECT_NE(u8(site->browser()->status_texts.back()).find(kAllowedSignerOriginsKey), std::string::npos);
        std::vector<ax::Variant> args{ax::Bstr(u"YWJj"), ax::Variant()};
        ax::Variant result;
        // The call itself succeeds and the refusal is the returned number, so a script must look
        // at the result. The second argument receives the signature and stays null.
        ASSERT_EQ(ax::call_method(dispatch(c), u"DoSign", args, &result), ax::S_OK);
        EXPECT_EQ(std::get<std::int32_t>(result), 5);
        EXPECT_FALSE(ax::as_bstr(args[1]).has_value());
    }
}

TEST_F(SignerModel, ListedPageMayNameOnlyHttpsUrlsOfItsOwnOrigin) {
    // The list also holds an entry that is no origin, which must not spoil the others, and a plain
    // http host that stays refused although it is listed.
    set_allowed_origins({"https://sign.example", "http://127.0.0.1:8080", "http://plain.example", "not an origin"});
    struct Case {
        const char* page;
        const char* url;
        bool allowed;
    };
    // An origin is scheme, host and port together. The host in capitals with port 443 equals the
    // page's origin, while port 8443, http, or "//other.example/x", which takes only the scheme
    // from the page, do not.
    const Case cases[] = {
        {kPage, "doc.txt", true},
        {kPage, "/files/doc.txt", true},
        {kPage, "https://SIGN.example:443/x", true},
        {kPage, "https://sign.example:8443/x", false},
        {kPage, "http://sign.example/x", false},
        {kPage, "https://other.example/x", false},
        {kPage, "file:///etc/passwd", false},
        {kPage, "file:/etc/passwd", false},
        {kPage, "//other.example/x", false},
        {kPage, "ftp://sign.example/x", false},
        {"https://evil.example/page.html", "doc.txt", false},
        {"http://127.0.0.1:8080/page.html", "/doc.txt", true},   // loopback: http allowed
        {"http://127.0.0.1:8080/page.html", "http://127.0.0.1:8081/doc.txt", false},
        {"http://plain.example/page.html", "/doc.txt", false},   // http only on loopback
        {"file:///home/user/page.html", "doc.txt", false},
    };
    for (const Case& k : cases) {
        for (const char* property : {"DataURL", "PostURL"}) {
            auto c = new_signer();
            // The page has to be in place before the put, because the check compares the URL with
            // the page's origin.
            auto site = place_on_page(c, k.page);
            ax::ExcepInfo info;
            const ax::HRESULT hr = put(c, property, k.url, &info);
            EXPECT_EQ(hr, k.allowed ? ax::S_OK : ax::DISP_E_EXCEPTION) << k.page << " " << property << " " << k.url;
            // An allowed URL is stored as it was given, so "doc.txt" stays relative, and a refused
            // one leaves the property null.
            EXPECT_EQ(get(c, property), k.allowed ? k.url : "<null>") << k.page << " " << k.url;
            if (!k.allowed) {
                EXPECT_NE(u8(info.description).find("AllowedSignerOrigins"), std::string::npos);
            }
        }
    }
    // Sign checks again what a stream brought in before the site was set.
    auto c = new_signer();
    ASSERT_EQ(put(c, "DataURL", "file:///etc/passwd"), ax::S_OK); // a local caller may
    auto site = place_on_page(c, kPage);
    EXPECT_EQ(sign(c), 5);
    // GetData makes the check itself, so calling it without going through Sign does not get around
    // the policy.
    EXPECT_EQ(c->GetData(), 5u);
    ASSERT_EQ(put(c, "DataURL", "doc.txt"), ax::S_OK);
    // Past the origin checks: what fails now is the fetch of a host that does not exist.
    const std::int32_t code = sign(c);
    // Any code other than 5 shows that the policy let the call through, and one other than 0 that
    // the fetch still failed.
    EXPECT_NE(code, 5);
    EXPECT_NE(code, 0);
}

TEST_F(SignerModel, UntrustedCallerWithoutAPageIsRefused) {
    set_allowed_origins({"https://sign.example"});
    auto c = new_signer();
    // No site and no safety option are set yet, so the object treats this as a local caller and
    // accepts the file URL.
    ASSERT_EQ(put(c, "DataURL", "file:///tmp/x"), ax::S_OK);
    ASSERT_EQ(c->set_interface_safety_options(ax::IDispatch::iid, 1, 1), ax::S_OK);
    ax::ExcepInfo info;
    // Once the option is on, a missing page is a reason to refuse. Even a URL of a listed origin
    // fails, as there is no page origin to compare it with.
    EXPECT_EQ(put(c, "DataURL", "https://sign.example/x", &info), ax::DISP_E_EXCEPTION);
    // The URL from before the switch is still stored, and Sign refuses it under the new setting.
    EXPECT_EQ(sign(c), 5);
}

TEST_F(SignerModel, PageLoadingAStreamWithAForeignUrlIsRefusedWhole) {
    set_allowed_origins({"https://sign.example"});
    auto local = new_signer();
    // A harmless value that differs from the default: if the load applied records before finding
    // the foreign URL, MimeType would show it.
    ASSERT_EQ(put(local, "MimeType", "application/pdf"), ax::S_OK);
    ASSERT_EQ(put(local, "DataURL", "https://intranet.example/secret"), ax::S_OK);
    auto c = new_signer();
    auto site = place_on_page(c, kPage);
    const auto before = all_values(c);
    // The same stream is fine for an object without a page; it is the page's origin that makes the
    // load fail.
    EXPECT_EQ(load(c, saved(local)), ax::E_FAIL);
    EXPECT_EQ(all_values(c), before);
}

} // namespace
