// The verification settings through a private VESK_ROOT: every operation
// round-trips, defaults and their warning lines, the text of booleans and
// the list operations, including a refused repository list.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/verify/config.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using testing::run_command;
using testing::shell_quote;

// Holds the single-value settings. The revocation providers are a subkey of it, whereas the
// repositories lie beside it under Config, one numbered subkey for each entry.
constexpr const char* kVerification = "Config\\Verification";

// What a value holds in the machine hive, seen without the accessor.
struct Stored {
    // Stays 0 when the key or the value is missing; the repository test reads that as "not
    // written".
    std::uint32_t type = 0;
    std::string data;
};

// Sets values through config_ and looks at them through the vyx calls, or the other way round. A
// setter and a getter that share the same mistake would still agree with each other, but not with
// what these helpers find in the registry.
class ConfigTest : public testing::RootedTest {
protected:
    // Creates no key on purpose: the tests of defaults and of missing lists need a root in which
    // nothing has been written yet.
    void SetUp() override { ASSERT_EQ(VeskGetCertConfig(nullptr, config_.put()), 0u); }

    // A write creates the missing key, a read does not and answers null instead. Looking at a key
    // therefore cannot bring it into being, which the check that an emptied list keeps its subkey
    // relies on.
    static vyx::CfgKeyPtr open(const char* path, bool write) {
        vyx::CfgKey k = nullptr;
        const std::uint32_t flags = write ? vyx::CfgFlagWrite | vyx::CfgFlagCreate : 0;
        if (vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path, flags) != vyx::CfgOk) return nullptr;
        return vyx::CfgKeyPtr(k);
    }
    // The size counts the terminating NUL, so "TRUE" is stored as five bytes. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    static void put_string(const char* path, const char* name, const std::string& text) {
        auto k = open(path, true);
        ASSERT_TRUE(k);
        ASSERT_EQ(vyx::CfgSetValue(k.get(), name, vyx::CfgTypeString, 0, 0, text.c_str(),
                                   static_cast<std::uint32_t>(text.size() + 1)),
                  vyx::CfgOk);
    }
    static void put_dword(const char* path, const char* name, std::uint32_t v) {
        auto k = open(path, true);
        ASSERT_TRUE(k);
        ASSERT_EQ(vyx::CfgSetValue(k.get(), name, vyx::CfgTypeDword, 0, 0, &v, 4), vyx::CfgOk);
    }
    static Stored stored(const char* path, const char* name) {
        Stored s;
        auto k = open(path, false);
        if (!k) return s;
        char data[512] = {};
        std::uint32_t n = sizeof data;
        // Answers a fresh Stored rather than s, so that a type set by a failed query cannot pass
        // for a stored value.
        if (vyx::CfgQueryValue(k.get(), name, &s.type, data, &n) != vyx::CfgOk) return {};
        s.data.assign(data, n);
        // Cuts the text at its first NUL: the five stored bytes of "true" become the four that the
        // tests compare with.
        if (s.type == vyx::CfgTypeString) s.data = s.data.c_str();
        return s;
    }
    static std::string stored_text(const char* path, const char* name) { return stored(path, name).data; }
    static std::uint32_t stored_dword(const char* path, const char* name) {
        Stored s = stored(path, name);
        std::uint32_t v = 0;
        EXPECT_EQ(s.type, vyx::CfgTypeDword) << name;
        // Copies no more than the value holds. A missing or short value fails the type check or
        // gives a wrong number, but is not read past its end.
        std::memcpy(&v, s.data.data(), std::min<std::size_t>(4, s.data.size()));
        return v;
    }

    // Runs the helper that reads every single value; its output and the
    // library's warning lines, with warnings switched on for it.
    std::string read_all_in_helper() {
        // Must come before the helper starts, since the helper is a process of its own that finds
        // its trace flags in the registry. It writes outside the Vesk settings, so
        // Config\Verification is still missing for the test that needs it so.
        put_dword_debug();
        return run_command("VESK_TRACE_STDERR=1 " + shell_quote(std::string(VESK_TEST_BINDIR) + "/config_trace_helper") +
                           " 2>&1");
    }
    static void put_dword_debug() {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        // Owns the handle from here on, so it is released even when the ASSERT below returns
        // early.
        vyx::CfgKeyPtr hold(k);
        const std::uint32_t flags = vyx::TRC_WARNING.bits & 0xFF;
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
    }
    // Whether the output has this exact line.
    static bool has_line(const std::string& text, const std::string& line) {
        // Compares whole lines because a search for "UseCDP=1" would also accept "UseCDP=12345",
        // which the helper prints when a getter writes nothing.
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l == line) return true;
        return false;
    }
    // Moves on by one character after each find, so overlapping occurrences count too. The
    // messages searched for here cannot overlap themselves.
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    Ref<ICertConfig> config_;
};

using BoolGet = std::uint32_t (ICertConfig::*)(std::int32_t*);
using BoolSet = std::uint32_t (ICertConfig::*)(std::int32_t);
using TextGet = std::uint32_t (ICertConfig::*)(char**);
using TextSet = std::uint32_t (ICertConfig::*)(const char*);

// One setting with its accessors as member pointers, so that a single loop can test them all. The
// number field decides both which values are tried and in which registry type they must be found.
struct FlagRow {
    const char* value;
    BoolGet get;
    BoolSet set;
    bool number; // a DWORD, else a boolean stored as text
};
const FlagRow kFlags[] = {
    {"SkipRevocationCheckTrusted", &ICertConfig::get_skip_revocation_check_trusted,
     &ICertConfig::set_skip_revocation_check_trusted, false},
    {"UseDeltaCRLs", &ICertConfig::get_use_delta_crls, &ICertConfig::set_use_delta_crls, false},
    {"UseCDP", &ICertConfig::get_use_cdp, &ICertConfig::set_use_cdp, false},
    {"MaxCRLEntryAge", &ICertConfig::get_max_crl_entry_age, &ICertConfig::set_max_crl_entry_age, true},
    {"MaxDeltaCRLEntryAge", &ICertConfig::get_max_delta_crl_entry_age, &ICertConfig::set_max_delta_crl_entry_age,
     true},
    {"SignOCSPRequests", &ICertConfig::get_sign_ocsp_requests, &ICertConfig::set_sign_ocsp_requests, false},
    {"UseAIA", &ICertConfig::get_use_aia, &ICertConfig::set_use_aia, false},
    {"UseServiceLocator", &ICertConfig::get_use_service_locator, &ICertConfig::set_use_service_locator, false},
    {"CheckOCSPCertificates", &ICertConfig::get_check_ocsp_certificates, &ICertConfig::set_check_ocsp_certificates,
     false},
    {"RequireOCSPSigningPurpose", &ICertConfig::get_require_ocsp_signing_purpose,
     &ICertConfig::set_require_ocsp_signing_purpose, false},
    {"MaxOCSPEntryAge", &ICertConfig::get_max_ocsp_entry_age, &ICertConfig::set_max_ocsp_entry_age, true},
};

struct TextRow {
    const char* value;
    TextGet get;
    TextSet set;
};
const TextRow kTexts[] = {
    {"PreferredOCSPServer", &ICertConfig::get_preferred_ocsp_server, &ICertConfig::set_preferred_ocsp_server},
    {"BackupOCSPServer", &ICertConfig::get_backup_ocsp_server, &ICertConfig::set_backup_ocsp_server},
};

// Each item is a new copy made by VeskStringDup, which the list then owns; string literals could
// not be handed over.
StringList strings(std::initializer_list<const char*> items) {
    StringList out;
    for (const char* s : items) out.emplace_back(VeskStringDup(s));
    return out;
}

// A null argument leaves the field unset, while "" sets an empty string. Writing the list treats
// the two differently for some fields, so the tests need both.
RepositoryEntry entry(const char* name, const char* address, const char* type, int preferred) {
    RepositoryEntry e;
    if (name) e.Name.reset(VeskStringDup(name));
    if (address) e.Address.reset(VeskStringDup(address));
    if (type) e.Type.reset(VeskStringDup(type));
    e.Preferred = preferred;
    return e;
}

// Puts the whole list into one string, in order, with "(null)" for an unset field so that it
// differs from an empty one. A single comparison then covers each field and the number of entries.
std::string describe(const RepositoryList& list) {
    std::ostringstream out;
    for (const auto& r : list)
        out << (r.Name ? r.Name.get() : "(null)") << "|" << (r.Address ? r.Address.get() : "(null)") << "|"
            << (r.Type ? r.Type.get() : "(null)") << "|" << r.Preferred << ";";
    return out.str();
}

TEST_F(ConfigTest, EverySingleValueRoundTripsWithItsRegistryType) {
    for (const auto& row : kFlags) {
        SCOPED_TRACE(row.value);
        // -1 shows that the full 32 bits survive, as it must be found as 0xFFFFFFFF. The 5 shows
        // that a boolean does not keep its number: it reads back as 1.
        const std::vector<std::int32_t> values = row.number ? std::vector<std::int32_t>{86400, -1, 0}
                                                            : std::vector<std::int32_t>{1, 0, 5};
        for (std::int32_t v : values) {
            ASSERT_EQ(((*config_).*row.set)(v), 0u) << VeskGetErrorDesc();
            std::int32_t back = 12345;
            ASSERT_EQ(((*config_).*row.get)(&back), 0u);
            if (row.number) {
                EXPECT_EQ(back, v);
                EXPECT_EQ(stored_dword(kVerification, row.value), static_cast<std::uint32_t>(v));
            } else {
                // Any non-zero value is stored as "true" (set_use_aia(5) too).
                EXPECT_EQ(back, v ? 1 : 0);
                EXPECT_EQ(stored(kVerification, row.value).type, vyx::CfgTypeString);
                EXPECT_EQ(stored_text(kVerification, row.value), v ? "true" : "false");
            }
        }
    }
    for (const auto& row : kTexts) {
        SCOPED_TRACE(row.value);
        // The URL ends in the name of the value, so the two servers get different texts.
        const std::string url = std::string("http://127.0.0.1:8080/") + row.value;
        ASSERT_EQ(((*config_).*row.set)(url.c_str()), 0u) << VeskGetErrorDesc();
        LibString back;
        ASSERT_EQ(((*config_).*row.get)(back.put()), 0u);
        EXPECT_EQ(std::string(back.c_str()), url);
        EXPECT_EQ(stored_text(kVerification, row.value), url);
    }
    // The two servers are separate values.
    LibString preferred;
    // Read again after the backup server was set: if both used one value, this would now answer
    // the backup's URL.
    ASSERT_EQ(config_->get_preferred_ocsp_server(preferred.put()), 0u);
    EXPECT_EQ(std::string(preferred.c_str()), "http://127.0.0.1:8080/PreferredOCSPServer");
}

TEST_F(ConfigTest, WithoutTheKeyEveryGetterAnswersItsDefaultWithOneWarning) {
    // The root is still empty here, so each getter meets the missing key itself, not just a
    // missing value.
    const std::string out = read_all_in_helper();
    const std::map<std::string, std::string> defaults = {
        {"SkipRevocationCheckTrusted", "0"}, {"UseDeltaCRLs", "1"}, {"UseCDP", "1"},
        {"MaxCRLEntryAge", "-1"}, {"MaxDeltaCRLEntryAge", "-1"}, {"SignOCSPRequests", "0"},
        {"UseAIA", "1"}, {"UseServiceLocator", "0"}, {"CheckOCSPCertificates", "1"},
        {"RequireOCSPSigningPurpose", "1"}, {"MaxOCSPEntryAge", "-1"},
        {"PreferredOCSPServer", "\"\""}, {"BackupOCSPServer", "\"\""},
    };
    // The message is matched with its full path, so a warning for MaxDeltaCRLEntryAge is not
    // counted for MaxCRLEntryAge.
    for (const auto& [name, value] : defaults) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has_line(out, name + "=" + value)) << out;
        EXPECT_EQ(count(out, "VESK: Failed to get Qorvel\\Vesk\\Config\\Verification\\" + name +
                                 " - using default value"),
                  1u)
            << out;
    }
}

TEST_F(ConfigTest, ValuesOfTheWrongKindOrTextReadAsTheirRule) {
    put_string(kVerification, "UseDeltaCRLs", "TRUE");
    std::int32_t v = 7;
    ASSERT_EQ(config_->get_use_delta_crls(&v), 0u);
    EXPECT_EQ(v, 1);
    // Text other than "true" reads as false, not as the default: UseDeltaCRLs would default to 1
    // but answers 0 here.
    put_string(kVerification, "UseDeltaCRLs", "yes");
    ASSERT_EQ(config_->get_use_delta_crls(&v), 0u);
    EXPECT_EQ(v, 0);
    // A value that is simply absent from an existing key: the default, no warning.
    put_string(kVerification, "UseCDP", "false");
    // Digits in a string value are not converted: the getter wants a DWORD, so it warns and
    // answers -1, not 3600.
    put_string(kVerification, "MaxCRLEntryAge", "3600");
    const std::string out = read_all_in_helper();
    EXPECT_TRUE(has_line(out, "MaxCRLEntryAge=-1")) << out;
    EXPECT_EQ(count(out, "Verification\\MaxCRLEntryAge - using default value"), 1u) << out;
    EXPECT_TRUE(has_line(out, "UseCDP=0")) << out;
    EXPECT_TRUE(has_line(out, "UseDeltaCRLs=0")) << out;
    EXPECT_TRUE(has_line(out, "MaxDeltaCRLEntryAge=-1")) << out;
    // The only warning is the one for the wrong type. The other settings are merely absent from a
    // key that exists, and they take their defaults silently.
    EXPECT_EQ(count(out, "using default value"), 1u) << out;
}

TEST_F(ConfigTest, RevocationProvidersAreReplacedAsAList) {
    ASSERT_EQ(config_->set_revocation_providers(strings({"qo.cert.crlcheck", "qo.cert.nocheck"})), 0u)
        << VeskGetErrorDesc();
    // The items are values named by their position, starting at "0".
    EXPECT_EQ(stored_text("Config\\Verification\\RevocationProviders", "0"), "qo.cert.crlcheck");
    EXPECT_EQ(stored_text("Config\\Verification\\RevocationProviders", "1"), "qo.cert.nocheck");
    // The getter appends to the list it is given, so "kept" stays in front. A caller that wants
    // just the stored providers has to clear the list first, as is done further down.
    StringList got = strings({"kept"});
    ASSERT_EQ(config_->get_revocation_providers(got), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_STREQ(got[0].get(), "kept");
    EXPECT_STREQ(got[1].get(), "qo.cert.crlcheck");
    EXPECT_STREQ(got[2].get(), "qo.cert.nocheck");

    // An empty list leaves the subkey, empty.
    ASSERT_EQ(config_->set_revocation_providers({}), 0u) << VeskGetErrorDesc();
    // The subkey has to survive, because reading a missing one is E_REGISTRY_ERROR while reading
    // an empty one gives success and no items.
    EXPECT_TRUE(open("Config\\Verification\\RevocationProviders", false));
    got.clear();
    ASSERT_EQ(config_->get_revocation_providers(got), 0u);
    EXPECT_TRUE(got.empty());
}

TEST_F(ConfigTest, MissingListsAreRegistryErrors) {
    StringList providers;
    EXPECT_EQ(config_->get_revocation_providers(providers), E_REGISTRY_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to get revocation providers"), std::string::npos);
    RepositoryList repositories;
    EXPECT_EQ(config_->get_repositories(repositories), E_REGISTRY_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to get directories"), std::string::npos);
    // An entry without its address is an error too.
    put_string("Config\\Repository\\0", "Name", "no address");
    EXPECT_EQ(config_->get_repositories(repositories), E_REGISTRY_ERROR);
}

TEST_F(ConfigTest, RepositoriesRoundTripAndARefusedListChangesNothing) {
    RepositoryList list;
    list.push_back(entry("Corporate", "ldap://127.0.0.1:3890/o=Vesk", "ldap", 1));
    list.push_back(entry(nullptr, "cache:", "cache", 0));
    // An empty Name and an empty Type read back as unset, so the third entry comes out with
    // "(null)" in both places.
    list.push_back(entry("", "file:///var/lib/dir", "", 0));
    ASSERT_EQ(config_->set_repositories(list), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(stored_text("Config\\Repository\\0", "Preferred"), "true");
    EXPECT_EQ(stored(("Config\\Repository\\1"), "Name").type, 0u); // not written
    RepositoryList got;
    ASSERT_EQ(config_->get_repositories(got), 0u) << VeskGetErrorDesc();
    const std::string before = describe(got);
    EXPECT_EQ(before,
              "Corporate|ldap://127.0.0.1:3890/o=Vesk|ldap|1;(null)|cache:|cache|0;(null)|file:///var/lib/dir|(null)|0;");

    // The first entry is valid and the fault lies in the second. Writing entry by entry would
    // already have replaced "Corporate" before the error, so the equal description below shows
    // that the list is checked before the registry is touched.
    RepositoryList refused;
    refused.push_back(entry("first", "ldap://127.0.0.1:3891/", "ldap", 0));
    refused.push_back(entry("second", nullptr, "ldap", 0));
    EXPECT_EQ(config_->set_repositories(refused), E_REGISTRY_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to set directories - Missing address"), std::string::npos)
        << VeskGetErrorDesc();
    // An empty address is refused just like a missing one.
    refused[1].Address.reset(VeskStringDup(""));
    EXPECT_EQ(config_->set_repositories(refused), E_REGISTRY_ERROR);
    got.clear();
    ASSERT_EQ(config_->get_repositories(got), 0u);
    EXPECT_EQ(describe(got), before);

    // An empty list leaves an empty Repository key.
    ASSERT_EQ(config_->set_repositories({}), 0u);
    got.clear();
    ASSERT_EQ(config_->get_repositories(got), 0u);
    EXPECT_TRUE(got.empty());
}

TEST_F(ConfigTest, PreferredIsReadIgnoringCase) {
    struct Row {
        const char* text;
        int preferred;
    } rows[] = {{"true", 1}, {"True", 1}, {"TRUE", 1}, {"false", 0}, {"yes", 0}, {"", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The address is written too, since an entry without one makes the whole read fail. Each
        // round rewrites entry 0, so the list keeps one entry.
        put_string("Config\\Repository\\0", "Address", "ldap://127.0.0.1:3890/");
        put_string("Config\\Repository\\0", "Preferred", r.text);
        RepositoryList got;
        ASSERT_EQ(config_->get_repositories(got), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Preferred, r.preferred);
    }
}

TEST_F(ConfigTest, QueriesAnswerOnlyTheAccessorInterface) {
    void* out = nullptr;
    ASSERT_EQ(config_->query_interface(ICertConfig::iid, &out), 0u);
    // A successful query adds a reference that the caller has to give back.
    static_cast<IBase*>(out)->release();
    // A pointer that is neither null nor valid shows that a refused query leaves the output as it
    // was. It is compared but not followed.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(config_->query_interface(make_guid("11111111-2222-3333-4444-555555555555"), &out), 100u);
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
}

} // namespace
} // namespace vesk
