// The sCom descriptors entered at load, checked against the list of the
// interfaces the core library describes: identifiers, method order and
// names (trailing blanks included), parameter codes, the interfaces and
// structs parameters name, and base chains.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/load/load.h"
#include "core/runtime/scom/scom.h"

namespace vesk {
namespace {

struct Param {
    std::uint32_t code;
    std::optional<IID> iid;    // interface parameters
    const char* st = nullptr;  // struct parameters: "TBuffer", "TTime", "SessionUserContext"
};
struct Method {
    const char* name;
    std::vector<Param> params;
};
struct Iface {
    const char* name;
    IID iid;
    std::optional<IID> base;
    std::vector<Method> methods;
};

constexpr std::nullopt_t kNoBase = std::nullopt;

constexpr IID kICardCardServer = make_guid("EAE96EA2-2A25-4A85-ABF7-B633D152EF54");
constexpr IID kICardCallback = make_guid("5772B0C0-EDB8-4C35-85D0-6E4C89D582A5");
constexpr IID kICardReader = make_guid("5FB8D45A-8C1E-4B12-BC3D-3FA27C2A2E47");
constexpr IID kICardCard = make_guid("67441B92-4AC1-40A4-999D-C313B8891752");
constexpr IID kIAlgKey = make_guid("E3016111-D77B-42BA-9FF7-393A043E6134");
constexpr IID kISecCredentialExternalAuth = make_guid("1F924437-2C65-48F2-8CEF-6752129AF4B2");
constexpr IID kIAlgPrivateKey = make_guid("0B73DEB1-E192-4349-AD93-0F7C892875B8");
constexpr IID kIAlgPublicKey = make_guid("9990728E-BB41-4F8B-A043-582A463AE577");
constexpr IID kIAlgAlgorithm = make_guid("4A5C681D-A765-48CD-82F0-E018F9F97DC8");
constexpr IID kIAlgSign = make_guid("987F5EB3-F11A-4A9B-9BB7-E5BD46522175");
constexpr IID kIBase = make_guid("63979238-74E8-4739-8F8F-F192B38926D2");
constexpr IID kISecCredentials = make_guid("D1AE3123-4EC8-4197-94C7-A70DA0DF0917");
constexpr IID kISecSession = make_guid("3343CA08-D69D-4EC1-BDEC-F7FC6D6DF20D");
constexpr IID kISecSessionControl = make_guid("2EC7AA47-E3DA-4619-BF0F-89A3650E6983");
constexpr IID kISecLogonManager = make_guid("9DC99C25-E7E0-4703-B4E2-A5AF8B189B2A");
constexpr IID kISecIdentity = make_guid("70FCC687-481B-4BF6-B229-EADD081B3080");
constexpr IID kICredCallback = make_guid("25A82B41-11B1-4D6C-8EE5-A93FA1FF0AB3");
constexpr IID kIUiLogonHelper = make_guid("E2D48950-F247-4F68-BB2E-B83529E1E1BC");
constexpr IID kIUiService = make_guid("7D9113A2-42CD-4488-AE91-175B7579F980");
constexpr IID kICardCardDevice = make_guid("1103CDD1-DF2B-478C-AAAA-CCBC28A83799");
constexpr IID kISecCredentialProvider = make_guid("BBE614F4-5836-4375-8257-487882E45D28");
constexpr IID kICertCertificate = make_guid("ED412A28-F1B7-40B4-A3F9-5BF2FE36332D");
constexpr IID kCardIssuer = make_guid("2639B913-A139-46CD-A61E-EA1B094C985D");

// In registration order.
const std::vector<Iface> kList = {
    {"vesk::ICardCardServer", kICardCardServer, kIBase, {
        {"connect_manager", {{97, kICardCallback}}},
        {"disconnect_manager", {{97, kICardCallback}}},
        {"get_reader_count", {{26}}},
        {"list_readers", {{99, kIBase}, {42}, {82}}},
        {"open_reader", {{81}, {41}, {98, kICardReader}}},
        {"open_reader_excl", {{81}, {98, kICardReader}}},
        {"open_reader_with_card", {{81}, {41}, {98, kICardReader}}},
        {"refresh_readers", {{41}}},
        {"stop_readers", {}},
        {"start_readers", {}},
    }},
    {"vesk::ICardCallback", kICardCallback, kIBase, {
        {"reader_in", {{81}}},
        {"reader_out", {{81}}},
        {"reader_event", {{81}, {41}}},
        {"card_in", {{81}}},
        {"card_out", {{81}}},
    }},
    {"vesk::ICardReader", kICardReader, kIBase, {
        {"reader_type", {{42}}},
        {"get_name", {{82}}},
        {"card_present", {{42}}},
        {"open_card", {{98, kICardCard}}},
        {"get_server", {{98, kICardCardServer}}},
        {"driver_name", {{82}}},
        {"locked", {{42}}},
        {"get_info", {{41}, {114, {}, "TBuffer"}}},
    }},
    {"vesk::ICardCard", kICardCard, kIBase, {
        {"get_in_reader", {{82}}},
        {"get_card_name", {{82}}},
        {"get_card_life_cycle", {{42}}},
        {"get_card_status", {{42}}},
        {"present", {{42}}},
        {"get_reader", {{98, kICardReader}}},
        {"get_card_number", {{82}}},
        {"identify", {{98, kISecCredentials}}},
        {"pin_remain", {{9}, {18}}},
        {"pin_unblock_remain", {{9}, {18}}},
        {"pin_needed", {{9}, {42}}},
        {"pin_needed_ex", {{33}, {42}, {42}}},
        {"pin_length", {{9}, {18}, {18}}},
        {"pin_files", {{18}}},
        {"pin_change_status", {{9}, {42}}},
        {"pin_change_date", {{9}, {114, {}, "TTime"}}},
        {"verify_pin", {{81}, {9}}},
        {"change_pin", {{81}, {81}, {9}}},
        {"unblock_pin", {{81}, {81}, {9}}},
        {"create_object", {{41}, {98, kIBase}}},
        {"add_object", {{81}, {41}, {97, kIBase}}},
        {"delete_object", {{81}, {41}}},
        {"write", {}},
        {"write", {{98, kCardIssuer}}},
        {"get_card_device", {{98, kICardCardDevice}}},
        {"read_nadrix_file", {{114, {}, "TBuffer"}}},
        {"read_encrypted_pin", {{9}, {114, {}, "TBuffer"}}},
        {"read_mothercard_publickey", {{114, {}, "TBuffer"}}},
        {"set_pin_change_status", {{9}, {42}}},
        {"verify_pin_pinpad", {{9}}},
    }},
    {"vesk::IAlgKey", kIAlgKey, kIBase, {
        {"get_alg", {{98, kIAlgAlgorithm}}},
        {"clone", {{98, kIAlgKey}}},
    }},
    {"vesk::ISecCredentialExternalAuth", kISecCredentialExternalAuth, kIBase, {
        {"query ", {{81}, {41}, {42}}},
        {"external_auth", {{81}, {41}, {105}}},
    }},
    {"vesk::IAlgPrivateKey", kIAlgPrivateKey, kIAlgKey, {
        {"get_alg", {{98, kIAlgAlgorithm}}},
        {"clone", {{98, kIAlgKey}}},
        {"get_keysize", {{42}}},
        {"get_data", {{114, {}, "TBuffer"}}},
        {"get_public_key", {{98, kIAlgPublicKey}}},
        {"sign", {{113, {}, "TBuffer"}, {113, {}, "TBuffer"}, {98, kIAlgSign}}},
        {"unwrap", {{113, {}, "TBuffer"}, {114, {}, "TBuffer"}}},
        {"encrypt", {{113, {}, "TBuffer"}, {114, {}, "TBuffer"}}},
        {"get_info", {{81}, {114, {}, "TBuffer"}}},
        {"set_info", {{81}, {113, {}, "TBuffer"}}},
    }},
    {"vesk::IAlgPublicKey", kIAlgPublicKey, kIAlgKey, {
        {"get_alg", {{98, kIAlgAlgorithm}}},
        {"clone", {{98, kIAlgKey}}},
        {"get_keysize", {{42}}},
        {"get_data", {{114, {}, "TBuffer"}}},
        {"verify", {{113, {}, "TBuffer"}, {113, {}, "TBuffer"}, {98, kIAlgSign}}},
        {"wrap", {{113, {}, "TBuffer"}, {114, {}, "TBuffer"}}},
        {"decrypt", {{113, {}, "TBuffer"}, {114, {}, "TBuffer"}}},
        {"get_info", {{81}, {114, {}, "TBuffer"}}},
        {"set_info", {{81}, {113, {}, "TBuffer"}}},
    }},
    {"vesk::IAlgAlgorithm", kIAlgAlgorithm, kIBase, {
        {"create", {{113, {}, "TBuffer"}}},
        {"get_id", {{114, {}, "TBuffer"}}},
        {"get_parameters", {{114, {}, "TBuffer"}}},
        {"get_name", {{82}}},
        {"get_type", {{42}}},
    }},
    {"vesk::IAlgSign", kIAlgSign, kIAlgAlgorithm, {
        {"create", {{113, {}, "TBuffer"}}},
        {"get_id", {{114, {}, "TBuffer"}}},
        {"get_parameters", {{114, {}, "TBuffer"}}},
        {"get_name", {{82}}},
        {"get_type", {{42}}},
        {"init_sign", {{97, kIAlgPrivateKey}}},
        {"init_verify", {{97, kIAlgPublicKey}}},
        {"update", {{113, {}, "TBuffer"}}},
        {"final_sign", {{113, {}, "TBuffer"}, {114, {}, "TBuffer"}}},
        {"final_verify", {{113, {}, "TBuffer"}, {114, {}, "TBuffer"}}},
    }},
    {"IBase", kIBase, kNoBase, {
    }},
    {"vesk::ISecCredentials", kISecCredentials, kIBase, {
        {"get_id", {{82}}},
        {"get_type", {{42}, {42}}},
        {"lookup", {{81}, {41}, {98, kIBase}}},
        {"list_objects_old", {{99, kIBase}, {82}, {42}}},
        {"export", {{81}, {114, {}, "TBuffer"}}},
        {"import", {{113, {}, "TBuffer"}}},
        {"register_object", {{81}, {41}, {97, kIBase}}},
        {"unregister_object", {{81}, {41}}},
        {"register_provider", {{81}, {97, kISecCredentialProvider}}},
        {"unregister_provider", {{81}}},
        {"load_provider", {{81}, {81}}},
        {"list_providers", {{99, kIBase}, {82}}},
        {"lookup_provider", {{81}, {98, kISecCredentialProvider}}},
        {"list_objects", {{99, kIBase}, {82}, {42}, {42}}},
    }},
    {"vesk::ISecSession", kISecSession, kIBase, {
        {"lock_request", {}},
        {"get_logon_device", {{82}, {98, kIBase}}},
        {"disable", {}},
        {"enable", {}},
        {"reauth", {{105}}},
        {"check_password_change", {}},
        {"pin_remain", {{33}, {18}}},
        {"get_cache_status", {{42}}},
        {"get_logon_server", {{82}}},
        {"get_current_cred", {{98, kISecCredentials}}},
    }},
    {"vesk::ISecSessionControl", kISecSessionControl, kISecSession, {
        {"lock_request", {}},
        {"get_logon_device", {{82}, {98, kIBase}}},
        {"disable", {}},
        {"enable", {}},
        {"reauth", {{105}}},
        {"check_password_change", {}},
        {"pin_remain", {{33}, {18}}},
        {"get_cache_status", {{42}}},
        {"get_logon_server", {{82}}},
        {"get_current_cred", {{98, kISecCredentials}}},
        {"list_logon_device", {{99, kIBase}, {82}, {42}}},
        {"select_logon_credential", {{97, kISecCredentials}}},
        {"select_logon_device", {{81}}},
        {"get_status", {{42}}},
        {"is_pin_needed", {{42}}},
        {"logon", {{105}, {98, kISecCredentials}}},
        {"select_logon_identity", {{81}}},
        {"lock", {}},
        {"unlock", {{105}}},
        {"reconnect", {}},
        {"disconnect", {}},
        {"logoff", {}},
        {"get_user_context", {{114, {}, "SessionUserContext"}}},
        {"set_card_server", {{97, kIBase}}},
        {"set_reauth_time", {{41}}},
        {"update_auth", {{105}}},
        {"ignore_cached_pin", {}},
        {"disable_card_mon", {}},
        {"list_logon_creds", {{99, kIBase}, {82}, {42}, {98, kISecCredentials}}},
    }},
    {"vesk::ISecLogonManager", kISecLogonManager, kIBase, {
        {"status_update", {{41}}},
        {"lock_request", {}},
        {"unlock_request", {}},
        {"logoff_request", {}},
        {"cancel_request", {}},
        {"status_callback", {{81}}},
    }},
    {"vesk::ISecIdentity", kISecIdentity, kIBase, {
        {"get_display_name", {{82}}},
        {"get_userid", {{82}}},
        {"get_password", {{82}}},
        {"get_old_password", {{82}}},
        {"get_parameters", {{82}}},
        {"change_password", {{82}}},
        {"get_certificate", {{98, kICertCertificate}}},
    }},
    {"vesk::ICredCallback", kICredCallback, kIBase, {
        {"on_cred_callback", {{97, kISecCredentials}, {41}}},
    }},
    {"vesk::IUiLogonHelper", kIUiLogonHelper, kIBase, {
        {"select_reader", {{81}, {41}, {82}}},
        {"select_auth_cred", {{81}, {41}, {98, kISecCredentials}, {41}, {97, kICredCallback}}},
        {"select_sign_cred ", {{81}, {41}, {98, kISecCredentials}}},
        {"authenticate_signature_cred", {{97, kISecCredentials}, {81}, {41}, {97, kICredCallback}}},
        {"display_enter_pin", {{97, kISecCredentials}, {25}, {41}, {97, kICredCallback}}},
        {"display", {{41}, {81}, {81}, {41}}},
        {"force_pin", {{25}}},
        {"display_error", {{41}, {41}}},
        {"get_text", {{41}, {82}}},
        {"cancel_dialog", {{97, kICredCallback}}},
    }},
    {"vesk::IUiService", kIUiService, kIBase, {
        {"register_logonhelper", {{97, kIUiLogonHelper}}},
    }},
};

const sComStructDesc* struct_named(const char* name) {
    std::string n = name;
    if (n == "TBuffer") return &scom_desc::TBuffer;
    if (n == "TTime") return &scom_desc::TTime;
    if (n == "SessionUserContext") return &session_user_context_descriptor();
    return nullptr;
}

const sComInterfaceDesc* lookup(const IID& iid) {
    const sComInterfaceDesc* d = nullptr;
    EXPECT_EQ(sComLookupType(&iid, &d), 0u);
    return d;
}

class LoadDescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override { load_library(); }
};

TEST_F(LoadDescriptorsTest, EveryDescriptorMatchesTheList) {
    for (const Iface& want : kList) {
        SCOPED_TRACE(want.name);
        const sComInterfaceDesc* d = lookup(want.iid);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->method_count, want.methods.size());
        if (want.base) {
            ASSERT_NE(d->base, nullptr);
            EXPECT_TRUE(*d->base->iid == *want.base);
        } else {
            EXPECT_EQ(d->base, nullptr);
        }
        for (std::size_t m = 0; m < want.methods.size(); ++m) {
            const Method& wm = want.methods[m];
            const sComMethodDesc& dm = d->methods[m];
            SCOPED_TRACE(wm.name);
            EXPECT_EQ(std::string(dm.name), wm.name) << "method " << m + 1;
            ASSERT_EQ(dm.param_count, wm.params.size());
            for (std::size_t p = 0; p < wm.params.size(); ++p) {
                const Param& wp = wm.params[p];
                const sComParamDesc& dp = dm.params[p];
                EXPECT_EQ(dp.code, wp.code) << "parameter " << p + 1;
                if (wp.iid) {
                    ASSERT_NE(dp.extra, nullptr);
                    EXPECT_TRUE(*static_cast<const IID*>(dp.extra) == *wp.iid) << "parameter " << p + 1;
                } else if (wp.st) {
                    EXPECT_EQ(dp.extra, struct_named(wp.st)) << "parameter " << p + 1;
                } else {
                    EXPECT_EQ(dp.extra, nullptr) << "parameter " << p + 1;
                }
            }
        }
    }
}

TEST_F(LoadDescriptorsTest, NineteenDescriptorsAreEnteredInListOrder) {
    auto all = load_descriptors();
    ASSERT_EQ(all.size(), kList.size());
    ASSERT_EQ(all.size(), 19u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(*all[i]->iid == kList[i].iid) << kList[i].name;
        // What the type registry hands out is the same record.
        EXPECT_EQ(lookup(kList[i].iid), all[i]) << kList[i].name;
    }
}

TEST_F(LoadDescriptorsTest, DerivedInterfacesRepeatTheirBaseMethodsFirst) {
    const IID derived[] = {kIAlgPrivateKey, kIAlgPublicKey, kIAlgSign, kISecSessionControl};
    for (const IID& iid : derived) {
        const sComInterfaceDesc* d = lookup(iid);
        ASSERT_NE(d, nullptr);
        const sComInterfaceDesc* base = d->base;
        ASSERT_NE(base, nullptr);
        ASSERT_GT(d->method_count, base->method_count);
        // The base's own chain ends at the root.
        ASSERT_NE(base->base, nullptr);
        EXPECT_TRUE(*base->base->iid == kIBase);
        for (std::uint64_t m = 0; m < base->method_count; ++m) {
            EXPECT_EQ(std::string(d->methods[m].name), base->methods[m].name);
            ASSERT_EQ(d->methods[m].param_count, base->methods[m].param_count);
            for (std::uint64_t p = 0; p < base->methods[m].param_count; ++p)
                EXPECT_EQ(d->methods[m].params[p].code, base->methods[m].params[p].code);
        }
        EXPECT_TRUE(scom_derives_from(d, base));
    }
}

TEST_F(LoadDescriptorsTest, CardHasThirtyMethodsWithBothWritesAtTwentyThreeAndTwentyFour) {
    const sComInterfaceDesc* card = lookup(kICardCard);
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(card->method_count, 30u);
    EXPECT_STREQ(card->methods[22].name, "write");
    EXPECT_EQ(card->methods[22].param_count, 0u);
    EXPECT_STREQ(card->methods[23].name, "write");
    ASSERT_EQ(card->methods[23].param_count, 1u);
    EXPECT_TRUE(*static_cast<const IID*>(card->methods[23].params[0].extra) == kCardIssuer);
}

TEST_F(LoadDescriptorsTest, NamesEndingInABlankKeepIt) {
    EXPECT_EQ(std::string(lookup(kISecCredentialExternalAuth)->methods[0].name), "query ");
    EXPECT_EQ(std::string(lookup(kIUiLogonHelper)->methods[2].name), "select_sign_cred ");
}

TEST_F(LoadDescriptorsTest, SessionUserContextCarriesAnIdTextAndAKeyBuffer) {
    const sComStructDesc& d = session_user_context_descriptor();
    ASSERT_EQ(d.member_count, 2u);
    EXPECT_STREQ(d.members[0].name, "id");
    EXPECT_EQ(scom_member_type(d.members[0].code), kSComString);
    EXPECT_EQ(scom_member_offset(d.members[0].code), offsetof(SessionUserContext, id));
    EXPECT_STREQ(d.members[1].name, "key");
    EXPECT_EQ(scom_member_type(d.members[1].code), kSComBlobLenPtr);
    EXPECT_EQ(scom_member_offset(d.members[1].code), offsetof(SessionUserContext, key));
    EXPECT_EQ(d.size, sizeof(SessionUserContext));
}

} // namespace
} // namespace vesk
