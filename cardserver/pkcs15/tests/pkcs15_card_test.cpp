// The profile object over the simulator's reader and the file test device:
// the card lock, application selection, the file primitives with their size
// checks, padding and 16-bit limits, the life cycle, the card number with its
// TokenInfo fallback, the two interfaces over one count, and the role
// assignment of the card objects.
#include <cstring>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"

namespace vesk::pkcs15_test {
namespace {

const Bytes kFileA = {0x44, 0x01};
const Bytes kFileB = {0x44, 0x02};

class Pkcs15CardTest : public Pkcs15CardFixture {};

TEST_F(Pkcs15CardTest, NestedLocksPowerOnceAndTheInnerOneSelectsNothing) {
    EXPECT_EQ(reader_->power_depth(), 0);
    {
        Pkcs15Card::Lock outer(card());
        ASSERT_EQ(outer.result(), 0u);
        EXPECT_EQ(reader_->power_depth(), 1);
        EXPECT_EQ(sent(0xA4, 0x04).size(), 1u);
        {
            Pkcs15Card::Lock inner(card());
            ASSERT_EQ(inner.result(), 0u);
            EXPECT_EQ(reader_->power_depth(), 1);
            EXPECT_EQ(sent(0xA4).size(), 1u) << "the inner lock selected again";
        }
        EXPECT_EQ(reader_->power_depth(), 1);
    }
    EXPECT_EQ(reader_->power_depth(), 0);
    EXPECT_EQ(card().m_selectedApplication, kAppUnknown);
}

TEST_F(Pkcs15CardTest, AFailedSelectionPowersTheReaderDownAgain) {
    auto other = std::make_shared<cardsim::FileCardModel>(); // knows no application
    ASSERT_EQ(reader_->insert(other), 0u);
    Pkcs15Card::Lock lock(card());
    EXPECT_EQ(lock.result(), kCardFileMissing);
    EXPECT_EQ(reader_->power_depth(), 0);
    EXPECT_EQ(card().m_lockDepth, 0);
}

TEST_F(Pkcs15CardTest, AnEmptyFileReadsAsEmptyWithoutAReadCommand) {
    ef(0x4405, {});
    Pkcs15Card::Lock lock(card());
    Buffer out;
    ASSERT_EQ(out.assign("x", 1), 0u);
    ASSERT_EQ(card().read_file(buf({0x44, 0x05}), &out, kAppPkcs15), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(sent(0xB0).empty());
}

TEST_F(Pkcs15CardTest, WholeFileReadsCrossTheCommandSize) {
    Bytes big(700);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
    ef(0x4401, big);
    Pkcs15Card::Lock lock(card());
    Buffer out;
    ASSERT_EQ(card().read_file(buf(kFileA), &out, kAppPkcs15), 0u);
    EXPECT_EQ(bytes(out), big);
    Buffer part;
    ASSERT_EQ(card().read_file_range(buf(kFileA), 300, 5, &part, kAppPkcs15), 0u);
    EXPECT_EQ(bytes(part), Bytes(big.begin() + 300, big.begin() + 305));
}

TEST_F(Pkcs15CardTest, ExistingFileWritesPadAndCheckTheSize) {
    const struct {
        const char* what;
        std::int32_t features;
        std::size_t file_size;
        Bytes data;
        std::uint32_t rc;
        Bytes after; // the file afterwards
    } cases[] = {
        {"5 bytes padded to 8 fit 8", 3, 8, {1, 2, 3, 4, 5}, 0, {1, 2, 3, 4, 5, 0, 0, 0}},
        {"5 bytes padded to 8 do not fit 7", 3, 7, {1, 2, 3, 4, 5}, E_CARD_FULL, Bytes(7, 0xEE)},
        {"no padding without bit 0", 2, 7, {1, 2, 3, 4, 5}, 0, {1, 2, 3, 4, 5, 0xEE, 0xEE}},
        {"101 bytes into 100", 2, 100, Bytes(101, 0x11), E_CARD_FULL, Bytes(100, 0xEE)},
        {"100 bytes into 100", 2, 100, Bytes(100, 0x11), 0, Bytes(100, 0x11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->children.clear();
        cardsim::FileNode& f = ef(0x4401, Bytes(c.file_size, 0xEE));
        device_->features = c.features;
        model_->log().clear();
        Pkcs15Card::Lock lock(card());
        EXPECT_EQ(card().write_file(buf(kFileA), buf(c.data), 0, kWriteExisting, kAppPkcs15), c.rc);
        EXPECT_EQ(f.content, c.after);
        if (c.rc) {
            EXPECT_TRUE(sent(0xD6).empty()) << "a write command reached the card";
            EXPECT_NE(std::strstr(VeskGetErrorDesc(), "It is not possible to write"), nullptr) << VeskGetErrorDesc();
        }
    }
}

TEST_F(Pkcs15CardTest, AfterWritingOneFileReadingAnotherSelectsIt) {
    ef(0x4401, Bytes(4, 0));
    ef(0x4402, {9, 8, 7});
    Pkcs15Card::Lock lock(card());
    ASSERT_EQ(card().write_file(buf(kFileA), buf({1, 2}), 0, kWriteExisting, kAppPkcs15), 0u);
    model_->log().clear();
    Buffer out;
    ASSERT_EQ(card().read_file_range(buf(kFileB), 0, 3, &out, kAppPkcs15), 0u);
    EXPECT_EQ(bytes(out), (Bytes{9, 8, 7}));
    ASSERT_EQ(sent(0xA4).size(), 1u);
    EXPECT_EQ(sent(0xA4)[0], (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x44, 0x02}));
    // The same file again needs no selection.
    model_->log().clear();
    ASSERT_EQ(card().read_file_range(buf(kFileB), 1, 1, &out, kAppPkcs15), 0u);
    EXPECT_TRUE(sent(0xA4).empty());
}

TEST_F(Pkcs15CardTest, CreatingAMissingFileTakesThePathsIdentifier) {
    ef(0x4401, {5, 5, 5, 5});
    Pkcs15Card::Lock lock(card());
    // The card has 4401 selected when the write begins.
    Buffer out;
    ASSERT_EQ(card().read_file(buf(kFileA), &out, kAppPkcs15), 0u);
    device_->features = 3;
    ASSERT_EQ(card().write_file(buf({0x50, 0x15, 0x44, 0x09}), buf({1, 2, 3, 4, 5, 6}), 0, kWriteCreate, kAppPkcs15),
              0u);
    cardsim::FileNode* made = find(0x4409);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->content, (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
    EXPECT_EQ(find(0x4401)->content, (Bytes{5, 5, 5, 5}));
}

TEST_F(Pkcs15CardTest, CreatingAnExistingFileReplacesItWithTheNewSize) {
    ef(0x4401, Bytes(40, 0xEE));
    Pkcs15Card::Lock lock(card());
    ASSERT_EQ(card().write_file(buf(kFileA), buf({7, 7}), 0, kWriteCreate, kAppPkcs15), 0u);
    EXPECT_EQ(sent(0xE4).size(), 1u);
    ASSERT_NE(find(0x4401), nullptr);
    EXPECT_EQ(find(0x4401)->content, (Bytes{7, 7}));
    Buffer out;
    ASSERT_EQ(card().read_file(buf(kFileA), &out, kAppPkcs15), 0u);
    EXPECT_EQ(bytes(out), (Bytes{7, 7}));
}

TEST_F(Pkcs15CardTest, OffsetsAndLengthsBeyondSixteenBitsAreRefused) {
    ef(0x4401, Bytes(16, 0));
    Pkcs15Card::Lock lock(card());
    model_->log().clear();
    const struct {
        const char* what;
        std::function<std::uint32_t()> call;
    } cases[] = {
        {"write at 65536", [&] { return card().write_file(buf(kFileA), buf({1}), 65536, kWriteExisting, kAppPkcs15); }},
        {"write ending past 65535",
         [&] { return card().write_file(buf(kFileA), buf(Bytes(16, 1)), 65530, kWriteExisting, kAppPkcs15); }},
        {"write of 65536 bytes",
         [&] { return card().write_file(buf(kFileA), buf(Bytes(65536, 1)), 0, kWriteCreate, kAppPkcs15); }},
        {"erase at 65536", [&] { return card().erase_file(buf(kFileA), 65536, 1, kAppPkcs15); }},
        {"erase of 70000 bytes", [&] { return card().erase_file(buf(kFileA), 0, 70000, kAppPkcs15); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), E_INVALID_PARAMETER);
    }
    EXPECT_TRUE(sent(0xD6).empty());
    EXPECT_TRUE(sent(0x0E).empty());
    EXPECT_TRUE(sent(0xE0).empty());
}

TEST_F(Pkcs15CardTest, EraseTakesTheFileSizeAndRoundsOnBitZero) {
    const struct {
        const char* what;
        std::int32_t features;
        std::uint32_t offset, length;
        Bytes after;
    } cases[] = {
        {"whole file", 2, 0, 0, Bytes(10, 0)},
        {"a range", 2, 2, 3, {9, 9, 0, 0, 0, 9, 9, 9, 9, 9}},
        {"a range rounded to 4", 3, 2, 3, {9, 9, 0, 0, 0, 0, 9, 9, 9, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->children.clear();
        cardsim::FileNode& f = ef(0x4401, Bytes(10, 9));
        device_->features = c.features;
        Pkcs15Card::Lock lock(card());
        ASSERT_EQ(card().erase_file(buf(kFileA), c.offset, c.length, kAppPkcs15), 0u);
        EXPECT_EQ(f.content, c.after);
    }
}

TEST_F(Pkcs15CardTest, TheLifeCycleIsAskedOnce) {
    std::uint32_t state = 0;
    ASSERT_EQ(profile_->get_card_life_cycle(state), 0u);
    EXPECT_EQ(state, 3u);
    device_->life_cycle = 4;
    ASSERT_EQ(profile_->get_card_life_cycle(state), 0u);
    EXPECT_EQ(state, 3u);
    EXPECT_EQ(device_->life_cycle_asked.load(), 1);
    EXPECT_EQ(card().check_life_cycle(), 0u);
    EXPECT_EQ(device_->life_cycle_asked.load(), 1);
}

TEST_F(Pkcs15CardTest, LifeCycleStates) {
    const struct {
        std::int32_t state;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {2, 0, ""},
        {3, 0, ""},
        {4, E_CARD_ERROR, "Card is invalidated, and cannot be used!"},
        {1, E_CARD_ERROR, "Card has a life cycle which cannot be used!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        card().m_lifeCycle = 0;
        device_->life_cycle = c.state;
        EXPECT_EQ(card().check_life_cycle(), c.rc);
        if (c.rc) { EXPECT_NE(std::strstr(VeskGetErrorDesc(), c.text), nullptr) << VeskGetErrorDesc(); }
    }
}

TEST_F(Pkcs15CardTest, StatusComesFromTheDeviceInsideTheLock) {
    device_->status = 2;
    std::uint32_t status = 7;
    ASSERT_EQ(profile_->get_card_status(status), 0u);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(reader_->power_depth(), 0);
}

TEST_F(Pkcs15CardTest, AnEmptyDeviceNumberGivesTheTokenInfoSerialKept) {
    ef(0x5032, token_info("00ABCD"));
    device_->number = "";
    card().m_tokenInfo = std::make_unique<CTokenInfo>(buf({0x50, 0x32}));
    {
        Pkcs15Card::Lock lock(card());
        ASSERT_EQ(card().m_tokenInfo->Read(card()), 0u);
    }
    LibString number;
    ASSERT_EQ(profile_->get_card_number(number.put()), 0u);
    EXPECT_STREQ(number.c_str(), "00ABCD");
    device_->number = "DEVICE";
    model_->log().clear();
    ASSERT_EQ(profile_->get_card_number(number.put()), 0u);
    EXPECT_STREQ(number.c_str(), "00ABCD");
    EXPECT_TRUE(model_->log().entries().empty());
    EXPECT_EQ(reader_->power_depth(), 0);
}

TEST_F(Pkcs15CardTest, TokenInfoIsWrittenBackOnlyAfterARenewedLastUpdate) {
    const Bytes ti = token_info("00ABCD", "20240101120000Z");
    cardsim::FileNode& f = ef(0x5032, ti);
    CTokenInfo info(buf({0x50, 0x32}));
    Pkcs15Card::Lock lock(card());
    ASSERT_EQ(info.Read(card()), 0u);
    ASSERT_EQ(info.Write(card()), 0u);
    EXPECT_TRUE(sent(0xD6).empty());
    ASSERT_EQ(info.SetLastUpdateNow(), 0u);
    ASSERT_EQ(info.Write(card()), 0u);
    EXPECT_EQ(sent(0xD6).size(), 1u);
    EXPECT_EQ(f.content.size(), ti.size());
    EXPECT_NE(f.content, ti);
    CTokenInfo again(buf({0x50, 0x32}));
    ASSERT_EQ(again.Read(card()), 0u);
    TTime before{}, after{};
    ASSERT_EQ(info.GetLastUpdate(&before), 0u);
    ASSERT_EQ(again.GetLastUpdate(&after), 0u);
    EXPECT_EQ(VeskCompareTime(before, after), 0);
}

TEST_F(Pkcs15CardTest, TheProviderInterfaceSharesTheOneCount) {
    ISecCredentialProvider* provider = nullptr;
    ASSERT_EQ(profile_->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(&provider)), 0u);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(static_cast<void*>(provider), static_cast<void*>(static_cast<ISecCredentialProvider*>(&card())));
    EXPECT_EQ(profile_->add_ref(), 3u);
    EXPECT_EQ(provider->release(), 2u);
    EXPECT_EQ(provider->release(), 1u);
    const struct {
        IID id;
        std::uint32_t rc;
    } ids[] = {
        {IBase::iid, 0}, {ICardCard::iid, 0}, {ICardCardProfile::iid, 0}, {ICardCardDevice::iid, kSComNoInterface}};
    for (const auto& c : ids) {
        IBase* got = nullptr;
        EXPECT_EQ(profile_->query_interface(c.id, reinterpret_cast<void**>(&got)), c.rc);
        if (got) {
            EXPECT_EQ(static_cast<void*>(got), static_cast<void*>(static_cast<ICardCardProfile*>(&card())));
            got->release();
        }
    }
}

TEST_F(Pkcs15CardTest, ClassifyAssignsCertificateRolesAndPinAuthIds) {
    const Buffer none;
    const Buffer pin_a = buf({0x01}), pin_b = buf({0x02});
    const Buffer id_auth = buf({0xA1}), id_sign = buf({0xA2}), id_ca = buf({0xA3}), id_other = buf({0xA4});
    auto obj = [&](std::int32_t role, const Buffer& iD, const Buffer& authId) {
        return card().add_card_object(buf({0x44, 0x01}), false, 0, 0, iD, role, authId, nullptr);
    };
    CCardObject* auth_key = obj(kRoleAuthKey, id_auth, pin_a);
    obj(kRoleSignKey, id_sign, pin_b);
    CCardObject* auth_cert = obj(kRoleCertificate, id_auth, none);
    CCardObject* sign_cert = obj(kRoleCertificate, id_sign, none);
    CCardObject* other = obj(kRoleCertificate, id_other, none);
    CCardObject* other2 = obj(kRoleCertificate, id_other, none);
    ASSERT_EQ(card().classify_objects(), 0u);
    EXPECT_EQ(auth_cert->m_role, kRoleAuthCertificate);
    EXPECT_EQ(sign_cert->m_role, kRoleSignCertificate);
    EXPECT_EQ(other->m_role, kRoleCaCertificate) << "with no CA certificate the first plain one becomes one";
    EXPECT_EQ(other2->m_role, kRoleCaCertificate);
    EXPECT_EQ(card().m_pin1.authId, pin_a);
    EXPECT_EQ(card().m_pin2.authId, pin_b);
    EXPECT_EQ(auth_key->m_role, kRoleAuthKey);

    // A CA certificate present: plain ones become further certificates; a
    // signature key under the authentication PIN leaves PIN 2 without one.
    card().m_cardObjects.clear();
    obj(kRoleAuthKey, id_auth, pin_a);
    obj(kRoleSignKey, id_sign, pin_a);
    obj(kRoleCaCertificate, id_ca, none);
    CCardObject* with_ca = obj(kRoleCertificate, id_ca, none);
    CCardObject* plain = obj(kRoleCertificate, id_other, none);
    ASSERT_EQ(card().classify_objects(), 0u);
    EXPECT_EQ(with_ca->m_role, kRoleFurtherCertificate);
    EXPECT_EQ(plain->m_role, kRoleFurtherCertificate);
    EXPECT_TRUE(card().m_pin2.authId.empty());
}

TEST_F(Pkcs15CardTest, CredentialsAreRemovedByTypeAndName) {
    ASSERT_EQ(card().add_credential("auth", 3, nullptr, nullptr), 0u);
    ASSERT_EQ(card().add_credential("auth", 2, nullptr, nullptr), 0u);
    ASSERT_EQ(card().add_credential("sign", 3, nullptr, nullptr), 0u);
    ASSERT_EQ(card().remove_credential("auth", 3), 0u);
    ASSERT_EQ(card().remove_credential("nothing", 3), 0u);
    ASSERT_EQ(card().m_credentials.size(), 2u);
    EXPECT_EQ(card().m_credentials[0].type, 2);
    EXPECT_EQ(card().m_credentials[1].name, "sign");
}

} // namespace
} // namespace vesk::pkcs15_test
