// The minidriver stand-ins over the simulator's card module and minidriver
// card models behind the fake resource manager: module loading by the
// code-loading rules, the card-type database's names, the function table on
// the card handle, and the smart-card provider's containers, certificates,
// keys and signatures, judged by libcrypto with the model's keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cardserver/minidriver/card_module.h"
#include "cardserver/minidriver/smart_card_provider.h"
#include "cardserver/pcsc/pcsc.h"
#include "testing/cardsim/fake_winscard.h"
#include "testing/cardsim/minidriver_card_model.h"
#include "testing/cardsim/pcscd_rig.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::md {
namespace {

using cardsim::Bytes;
using cardsim::MinidriverCardModel;

constexpr const char* kReader = "Sim Reader 0";
std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }

Bytes sha256(const Bytes& data) {
    Bytes d(32);
    SHA256(data.data(), data.size(), d.data());
    return d;
}

// openssl's verdict on a signature the interface gave least significant byte first.
std::string openssl_verify_reversed(const cardsim::RsaKeySlot& key, const Bytes& digest, const std::vector<std::uint8_t>& sig,
                                    const std::filesystem::path& folder) {
    return cardsim::openssl_verify(key, digest, cardsim::buffer(Bytes(sig.rbegin(), sig.rend())), folder);
}

class MinidriverTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        vesk::testing::ChildProcess testroot("vesk-testroot", {root_.path().string()});
        ASSERT_EQ(testroot.wait(), 0);
        sc_ = std::make_shared<cardsim::FakeWinscard>();
    }
    void insert(std::shared_ptr<MinidriverCardModel> card) {
        card_ = std::move(card);
        sc_->add_reader(kReader, card_);
    }
    // A minidriver context on the card in the reader, as the card families make one.
    void acquire(MinidriverContext& md) {
        CardData data;
        ASSERT_EQ(sc_->establish_context(data.context), 0u);
        ASSERT_EQ(sc_->connect(data.context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               data.card, data.protocol),
                  0u);
        ASSERT_EQ(sc_->get_attrib(data.card, SCARD_ATTR_ATR_STRING, data.atr), 0u);
        const auto names = pcsc::ListCardTypes(data.atr);
        ASSERT_FALSE(names.empty());
        data.card_name = names[0];
        std::string path;
        ASSERT_EQ(pcsc::GetCardTypeProviderName(names[0], pcsc::kProviderCardModule, path), 0u);
        std::shared_ptr<CardModule> module;
        ASSERT_EQ(CardModule::load(path, module), 0u);
        data.version = kCardDataVersionSix;
        data.alloc = heap_alloc;
        data.realloc = heap_realloc;
        data.free = heap_free;
        data.winscard = sc_.get();
        ASSERT_EQ(md.acquire(module, std::move(data)), 0u);
    }
    std::string container(int index) {
        return qualified_container_name(kReader, card_->containers()[static_cast<std::size_t>(index)].guid);
    }

    std::shared_ptr<cardsim::FakeWinscard> sc_;
    std::shared_ptr<MinidriverCardModel> card_;
};

TEST_F(MinidriverTest, ModulesLoadOnlyFromAbsolutePathsThatOnlyRootCanChange) {
    const std::filesystem::path copy = root_.path() / "open" / "sim_minidriver.so";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(VESK_SIM_MINIDRIVER, copy);
    ::chmod(copy.parent_path().c_str(), 0777);
    const std::filesystem::path text = root_.path() / "not-a-module";
    std::ofstream(text) << "text\n";
    ::chmod(root_.path().c_str(), 0755);
    struct Case {
        std::string path;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"", ERROR_FILE_NOT_FOUND},
        {"sim_minidriver.so", ERROR_ACCESS_DENIED},
        {copy.string(), ERROR_ACCESS_DENIED}, // a folder anyone may write
        {text.string(), ERROR_MOD_NOT_FOUND},
        {(root_.path() / "missing.so").string(), ERROR_ACCESS_DENIED},
        {VESK_SIM_MINIDRIVER, 0},
    };
    for (const Case& c : cases) {
        std::shared_ptr<CardModule> module;
        EXPECT_EQ(CardModule::load(c.path, module), c.rc) << c.path;
        EXPECT_EQ(module != nullptr, c.rc == 0) << c.path;
    }
    // A module without the export.
    std::shared_ptr<CardModule> plain;
    ASSERT_EQ(CardModule::load(VESK_PLAIN_MODULE, plain), 0u);
    MinidriverContext md;
    EXPECT_EQ(md.acquire(plain, CardData{}), ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(md);
}

TEST_F(MinidriverTest, CardTypeDatabaseNamesTheModelsTypesModulesAndProvider) {
    insert(cardsim::make_idprime940_model(cardsim::model_options(2048)));
    const Bytes atr = card_->atr();
    EXPECT_EQ(pcsc::ListCardTypes(atr), std::vector<std::string>{"IDPrime 940 SIS T=0"});
    EXPECT_EQ(pcsc::ListCardTypes(cardsim::make_dotnet_model(cardsim::model_options(1024))->atr()),
              std::vector<std::string>{"Vesk simulator dotnet"});
    EXPECT_TRUE(pcsc::ListCardTypes(Bytes{0x3B, 0x00}).empty());
    std::string value;
    EXPECT_EQ(pcsc::GetCardTypeProviderName("IDPrime 940 SIS T=0", pcsc::kProviderCardModule, value), 0u);
    EXPECT_EQ(value, VESK_SIM_MINIDRIVER);
    EXPECT_EQ(pcsc::GetCardTypeProviderName("IDPrime 940 SIS T=0", pcsc::kProviderCsp, value), 0u);
    EXPECT_EQ(value, kSmartCardProviderName);
    EXPECT_EQ(pcsc::GetCardTypeProviderName("No such card", pcsc::kProviderCsp, value), u(SCARD_E_UNKNOWN_CARD));
    EXPECT_EQ(pcsc::GetCardTypeProviderName("IDPrime 940 SIS T=0", 7, value), u(SCARD_E_INVALID_PARAMETER));
}

TEST_F(MinidriverTest, FunctionTableReadsFilesVerifiesPinsAndRunsTheContainerKeys) {
    insert(cardsim::make_dotnet_model(cardsim::model_options(1024)));
    MinidriverContext md;
    acquire(md);
    EXPECT_EQ(md.data().version, kCardDataVersionSix);

    std::vector<std::uint8_t> map;
    ASSERT_EQ(md->CardReadFile(szBASE_CSP_DIR, szCONTAINER_MAP_FILE, 0, map), 0u);
    ASSERT_EQ(map.size(), 2 * kContainerMapRecordSize);
    const auto records = parse_container_map(map);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].guid, card_->containers()[0].guid);
    EXPECT_EQ(records[0].key_exchange_bits, 1024);
    EXPECT_EQ(records[0].signature_bits, 0);
    EXPECT_EQ(records[1].signature_bits, 1024);
    EXPECT_EQ(container_map_record(records[1]), Bytes(map.begin() + 86, map.end()));
    EXPECT_EQ(md->CardReadFile(szBASE_CSP_DIR, szROOT_STORE_FILE, 0, map), u(SCARD_E_FILE_NOT_FOUND));

    std::uint8_t serial[32];
    std::uint32_t size = 0;
    ASSERT_EQ(md->CardGetProperty(CP_CARD_SERIAL_NO, serial, size, 0), 0u);
    EXPECT_EQ(Bytes(serial, serial + size), Bytes(std::begin(cardsim::kMinidriverSerial), std::end(cardsim::kMinidriverSerial)));

    // PINs: a wrong one costs one try and tells how many are left.
    const Bytes wrong{'9', '9', '9', '9'}, pin1{'1', '2', '3', '4'};
    std::uint32_t left = 0;
    EXPECT_EQ(md->CardAuthenticateEx(ROLE_USER, 0, wrong, nullptr, &left), u(SCARD_W_WRONG_CHV));
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(card_->md_pin(1)->tries_left(), 2);
    // A private-key operation wants its PIN.
    const Bytes message{'s', 'e', 's', 's', 'i', 'o', 'n'};
    const Bytes cryptogram = cardsim::encrypt_to(*card_->key(1), message);
    CardRsaDecryptInfo info;
    info.container_index = 0;
    info.key_spec = AT_KEYEXCHANGE;
    info.data.assign(Bytes(cryptogram.rbegin(), cryptogram.rend()).data(), cryptogram.size());
    EXPECT_EQ(md->CardRSADecrypt(info), u(SCARD_W_SECURITY_VIOLATION));
    ASSERT_EQ(md->CardAuthenticateEx(ROLE_USER, 0, pin1, nullptr, nullptr), 0u);
    EXPECT_EQ(card_->md_pin(1)->tries_left(), 3);
    ASSERT_EQ(md->CardRSADecrypt(info), 0u);
    const Bytes plain(std::make_reverse_iterator(info.data.end()), std::make_reverse_iterator(info.data.begin()));
    ASSERT_EQ(plain.size(), 128u);
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x02);
    EXPECT_EQ(Bytes(plain.end() - 7, plain.end()), message);

    // The signature key answers to PIN 3; a SHA-256 value is padded by the minidriver.
    CardSigningInfo sign;
    sign.container_index = 1;
    sign.key_spec = AT_SIGNATURE;
    sign.signing_flags = CARD_PADDING_INFO_PRESENT;
    sign.hash_alg = CALG_SHA_256;
    sign.padding_info.algorithm = "SHA256";
    sign.padding_type = CARD_PADDING_PKCS1;
    const Bytes digest = sha256(message);
    sign.data.assign(digest.rbegin(), digest.rend());
    EXPECT_EQ(md->CardSignData(sign), u(SCARD_W_SECURITY_VIOLATION));
    ASSERT_EQ(md->CardAuthenticateEx(kPinSignature, 0, Bytes{'1', '2', '3', '4', '5', '6'}, nullptr, nullptr), 0u);
    ASSERT_EQ(md->CardSignData(sign), 0u);
    EXPECT_EQ(openssl_verify_reversed(*card_->key(2), digest, sign.signed_data, root_.path()), "");
    // A block of key length is signed as it stands.
    const Bytes block = cardsim::type1_block(128, digest);
    sign.data.assign(block.rbegin(), block.rend());
    ASSERT_EQ(md->CardSignData(sign), 0u);
    EXPECT_EQ(openssl_verify_reversed(*card_->key(2), digest, sign.signed_data, root_.path()), "");

    // A reset forgets every PIN.
    std::uint32_t protocol = 0;
    ASSERT_EQ(sc_->reconnect(md.data().card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, protocol), 0u);
    EXPECT_EQ(md->CardSignData(sign), u(SCARD_W_SECURITY_VIOLATION));
}

TEST_F(MinidriverTest, ProviderFindsContainersKeepsCertificatesExportsKeysAndSignsHashes) {
    insert(cardsim::make_idprime940_model(cardsim::model_options(2048)));
    SmartCardContext ctx;
    struct Refusal {
        std::string container, provider;
        std::uint32_t type, flags, rc;
    };
    const Refusal refusals[] = {
        {container(0), "Other Provider", PROV_RSA_FULL, CRYPT_SILENT, NTE_KEYSET_NOT_DEF},
        {container(0), kSmartCardProviderName, 24, CRYPT_SILENT, NTE_PROV_TYPE_NOT_DEF},
        {"no reader", kSmartCardProviderName, PROV_RSA_FULL, CRYPT_SILENT, NTE_BAD_KEYSET},
        {qualified_container_name(kReader, "0000"), kSmartCardProviderName, PROV_RSA_FULL, CRYPT_SILENT, NTE_BAD_KEYSET},
        {container(1), kSmartCardProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_EXISTS},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(SmartCardAcquireContext(ctx, r.container, r.provider, r.type, r.flags, sc_.get()), r.rc) << r.container;
    ASSERT_EQ(SmartCardAcquireContext(ctx, qualified_container_name(kReader, ""), kSmartCardProviderName, PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT, sc_.get()),
              0u);

    ASSERT_EQ(SmartCardAcquireContext(ctx, container(0), kSmartCardProviderName, PROV_RSA_FULL, CRYPT_SILENT, sc_.get()), 0u);
    EXPECT_EQ(ctx->get_user_key(AT_KEYEXCHANGE), 0u);
    EXPECT_EQ(ctx->get_user_key(AT_SIGNATURE), NTE_NO_KEY);
    PublicKeyInfo info;
    ASSERT_EQ(ctx->export_public_key_info(AT_KEYEXCHANGE, info), 0u);
    EXPECT_EQ(info.algorithm, "1.2.840.113549.1.1.1");
    const Bytes der = card_->key(1)->public_der();
    const unsigned char* p = der.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_TRUE(pub);
    unsigned char* rsa_der = nullptr;
    const int n = i2d_PublicKey(pub, &rsa_der);
    EXPECT_EQ(info.public_key, Bytes(rsa_der, rsa_der + n));
    OPENSSL_free(rsa_der);
    EVP_PKEY_free(pub);

    // Certificates: none yet; writing wants the PIN, which a second context shares.
    std::vector<std::uint8_t> cert;
    EXPECT_EQ(ctx->get_key_param(AT_KEYEXCHANGE, KP_CERTIFICATE, cert, 0), u(SCARD_E_NO_SUCH_CERTIFICATE));
    const Bytes fake_cert{0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_NE(ctx->set_key_param(AT_KEYEXCHANGE, KP_CERTIFICATE, fake_cert, 0), 0u);
    const Bytes pin1{'1', '2', '3', '4'};
    ASSERT_EQ(ctx->set_prov_param(PP_KEYEXCHANGE_PIN, pin1, 0), 0u);
    SmartCardContext second;
    ASSERT_EQ(SmartCardAcquireContext(second, container(0), kSmartCardProviderName, PROV_RSA_FULL, CRYPT_SILENT, sc_.get()), 0u);
    ctx.reset();
    ASSERT_EQ(second->set_key_param(AT_KEYEXCHANGE, KP_CERTIFICATE, fake_cert, 0), 0u);
    ASSERT_TRUE(card_->file("mscp/kxc00"));
    EXPECT_EQ(*card_->file("mscp/kxc00"), fake_cert);
    ASSERT_EQ(second->get_key_param(AT_KEYEXCHANGE, KP_CERTIFICATE, cert, 0), 0u);
    EXPECT_EQ(cert, fake_cert);
    // Nothing stays verified on the card.
    EXPECT_FALSE(card_->md_pin(1)->verified());

    // Hash signing with the container's key.
    SmartCardHash hash;
    EXPECT_EQ(second->create_hash(0x1234, hash), NTE_BAD_ALGID);
    ASSERT_EQ(second->create_hash(CALG_SHA_256, hash), 0u);
    const Bytes digest = sha256(Bytes{'d', 'a', 't', 'a'});
    EXPECT_EQ(hash.set_hash_param(HP_HASHVAL, Bytes(20, 1), 0), NTE_BAD_LEN);
    ASSERT_EQ(hash.set_hash_param(HP_HASHVAL, digest, 0), 0u);
    std::vector<std::uint8_t> signature;
    ASSERT_EQ(second->sign_hash(hash, AT_KEYEXCHANGE, 0, signature), 0u);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_EQ(openssl_verify_reversed(*card_->key(1), digest, signature, root_.path()), "");
    second.reset();

    // With every context gone the PIN is gone as well.
    ASSERT_EQ(SmartCardAcquireContext(ctx, container(0), kSmartCardProviderName, PROV_RSA_FULL, CRYPT_SILENT, sc_.get()), 0u);
    EXPECT_EQ(ctx->sign_hash(hash, AT_KEYEXCHANGE, 0, signature), NTE_SILENT_CONTEXT);
}

TEST_F(MinidriverTest, ProviderGeneratesTheKeyOfAnEmptyContainerAndAddsNewContainers) {
    insert(cardsim::make_dotnet_model(cardsim::model_options(1024)));
    card_->drop_key(2);
    SmartCardContext ctx;
    ASSERT_EQ(SmartCardAcquireContext(ctx, container(1), kSmartCardProviderName, PROV_RSA_FULL, CRYPT_SILENT, sc_.get()), 0u);
    EXPECT_EQ(ctx->get_user_key(AT_SIGNATURE), NTE_NO_KEY);
    // The signature container answers to PIN 3, which the provider does not hold.
    ASSERT_EQ(ctx->set_prov_param(PP_KEYEXCHANGE_PIN, Bytes{'1', '2', '3', '4', 0}, 0), 0u);
    EXPECT_EQ(ctx->gen_key(AT_SIGNATURE, 1024u << 16), u(SCARD_W_SECURITY_VIOLATION));
    card_->containers()[1].pin = 1;
    ASSERT_EQ(ctx->gen_key(AT_SIGNATURE, 1024u << 16), 0u);
    ASSERT_TRUE(card_->key(2));
    EXPECT_EQ(card_->key(2)->bytes(), 128u);
    EXPECT_EQ(ctx->get_user_key(AT_SIGNATURE), 0u);
    const auto records = parse_container_map(*card_->file("mscp/cmapfile"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].signature_bits, 1024);

    SmartCardContext fresh;
    const std::string name = qualified_container_name(kReader, "A-NEW-CONTAINER");
    EXPECT_EQ(SmartCardAcquireContext(fresh, name, kSmartCardProviderName, PROV_RSA_FULL, CRYPT_SILENT, sc_.get()), NTE_BAD_KEYSET);
    ASSERT_EQ(SmartCardAcquireContext(fresh, name, kSmartCardProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET, sc_.get()), 0u);
    const auto grown = parse_container_map(*card_->file("mscp/cmapfile"));
    ASSERT_EQ(grown.size(), 3u);
    EXPECT_EQ(grown[2].guid, "A-NEW-CONTAINER");
    EXPECT_EQ(fresh->get_user_key(AT_KEYEXCHANGE), NTE_NO_KEY);
}

TEST(MinidriverFormats, PublicKeyBlobsRoundTripAndBrokenOnesAreRefused) {
    Bytes modulus(128, 0xA5);
    modulus[0] = 0xC1;
    const Bytes blob = rsa_public_key_blob(modulus, 65537, CALG_RSA_KEYX);
    ASSERT_EQ(blob.size(), 20u + 128u);
    std::vector<std::uint8_t> m;
    std::uint32_t e = 0, bits = 0;
    ASSERT_TRUE(parse_rsa_public_key_blob(blob, m, e, bits));
    EXPECT_EQ(m, modulus);
    EXPECT_EQ(e, 65537u);
    EXPECT_EQ(bits, 1024u);
    struct Broken {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    for (const Broken& b : {Broken{"type", 0, 7}, Broken{"version", 1, 1}, Broken{"magic", 8, 0x30},
                            Broken{"bits", 12, 0x01}, Broken{"exponent", 16, 0}}) {
        Bytes bad = blob;
        bad[b.at] = b.value;
        if (b.at == 16) bad[17] = bad[18] = bad[19] = 0;
        EXPECT_FALSE(parse_rsa_public_key_blob(bad, m, e, bits)) << b.what;
    }
    EXPECT_FALSE(parse_rsa_public_key_blob(Bytes(blob.begin(), blob.end() - 1), m, e, bits));
    EXPECT_FALSE(parse_rsa_public_key_blob(Bytes(blob.begin(), blob.begin() + 10), m, e, bits));
    EXPECT_EQ(error_name(0x8010006B), "SCARD_W_WRONG_CHV");
    EXPECT_EQ(error_name(0x80090016), "NTE_BAD_KEYSET");
    EXPECT_EQ(error_name(0x80100024), "80100024");
}

} // namespace
} // namespace vesk::md
