// The card, credentials and key proxies: a removed card takes its
// credentials and keys with it before any sink hears of it, the same objects
// come back for repeated requests, the card object answers for "card", and
// two threads on one reader never interleave their commands, also when calls
// fail.
// The tables name only the fields a case sets; the others keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <future>
#include <thread>

#include "core/card/local/tests/local_test_util.h"
#include "core/runtime/alg/alg_interfaces.h"

namespace vesk::local_test {
namespace {

using Events = std::vector<std::string>;

Ref<IAlgPrivateKey> key_of(ICardCard* card) {
    Ref<ISecCredentials> cred;
    EXPECT_EQ(card->identify(cred.put()), 0u) << VeskGetErrorDesc();
    Ref<IBase> o;
    if (cred) { EXPECT_EQ(cred->lookup("auth", kCredPrivateKey, o.put()), 0u) << VeskGetErrorDesc(); }
    return o.query<IAlgPrivateKey>();
}

Buffer block_for(std::size_t bytes) {
    Buffer b;
    EXPECT_EQ(b.resize(bytes), 0u);
    b.data[1] = 0x01; // below the modulus
    b.data[bytes - 1] = 0x2A;
    return b;
}

class ProxyTest : public LocalServerTest {
protected:
    void SetUp() override {
        LocalServerTest::SetUp();
        connect();
        a_ = reader("A", kReaderSoft, {.number = "CARD-7"});
        ASSERT_EQ(add(a_), 0u);
        card_model_ = iso_card("CARD-7");
        ASSERT_EQ(a_->insert(card_model_), 0u);
        take_events();
    }
    SimReaderDevice* a_ = nullptr;
    std::shared_ptr<IsoModel> card_model_;
};

TEST_F(ProxyTest, AfterCardOutTheOldCardAndItsKeysFailAtOnceAndTheSinksSeeThat) {
    auto card = open_card("A");
    ASSERT_TRUE(card);
    ASSERT_EQ(card->verify_pin("1234", kPinAuth), 0u) << VeskGetErrorDesc();
    auto key = key_of(card.get());
    ASSERT_TRUE(key);
    Buffer sig;
    ASSERT_EQ(key->encrypt(block_for(128), sig), 0u) << VeskGetErrorDesc();
    Ref<ISecCredentials> cred;
    ASSERT_EQ(card->identify(cred.put()), 0u);

    std::vector<std::uint32_t> seen;
    std::string key_text;
    sink_->hook = [&](const std::string& method, const std::string&) {
        if (method != "card_out") return 0u;
        LibString number;
        seen.push_back(card->get_card_number(number.put()));
        seen.push_back(card->verify_pin_pinpad(kPinAuth));
        std::uint32_t present = 9;
        EXPECT_EQ(card->present(present), 0u);
        seen.push_back(present);
        Buffer out;
        seen.push_back(key->encrypt(block_for(128), out));
        key_text = VeskGetErrorDesc();
        std::uint32_t flag = 0;
        seen.push_back(key.query<ISecCredentialExternalAuth>()->query("auth", 1, flag));
        LibString id;
        seen.push_back(cred->get_id(id.put()));
        return 0u;
    };
    const std::uint64_t before = card_model_->log().count();
    ASSERT_EQ(a_->remove_card(), 0u);
    EXPECT_EQ(take_events(), (Events{"card_out A"}));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{E_CARD_NO_CARD, E_CARD_NO_CARD, 0, E_INVALID_KEY_SIZE,
                                                E_INVALID_KEY_SIZE, E_CARD_NO_CARD}));
    EXPECT_EQ(key_text, "Invalid key size LocalKeyProxy has been invalidated.");
    // Nothing reached the card.
    EXPECT_EQ(card_model_->log().count(), before);
    // A new card gets a new card object.
    ASSERT_EQ(a_->insert(iso_card("CARD-8")), 0u);
    auto fresh = open_card("A");
    EXPECT_NE(fresh.get(), card.get());
    LibString number;
    ASSERT_EQ(fresh->get_card_number(number.put()), 0u);
    EXPECT_STREQ(number.c_str(), "CARD-8");
    EXPECT_EQ(key->encrypt(block_for(128), sig), E_INVALID_KEY_SIZE);
}

TEST_F(ProxyTest, AReaderTakenOutStaysUsableForItsHoldersAndItsKeysStop) {
    auto r = open("A");
    auto card = open_card("A");
    ASSERT_TRUE(card);
    auto key = key_of(card.get());
    ASSERT_TRUE(key);
    ASSERT_EQ(a_->detach(), 0u);
    EXPECT_EQ(take_events(), (Events{"reader_out A"}));
    std::uint32_t v = 0;
    LibString name;
    Ref<ICardCard> c;
    Ref<ICardCardServer> s;
    Buffer info;
    const std::uint32_t results[] = {r->reader_type(v), r->get_name(name.put()), r->card_present(v),
                                     r->open_card(c.put()),  r->get_server(s.put()), r->driver_name(name.put()),
                                     r->get_info(0, info)};
    for (std::uint32_t rc : results) EXPECT_EQ(rc, E_CARD_NO_READER);
    EXPECT_STREQ(VeskGetErrorDesc(), "No reader present Reader has been removed");
    EXPECT_EQ(r->locked(v), 0u);
    EXPECT_EQ(v, 0u);
    Buffer out;
    EXPECT_EQ(key->encrypt(block_for(128), out), E_INVALID_KEY_SIZE);
    LibString number;
    EXPECT_EQ(card->get_card_number(number.put()), E_CARD_NO_CARD);
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(visible().empty());
}

TEST_F(ProxyTest, RepeatedRequestsGiveTheSameObjectsAndTheCardAnswersForCard) {
    auto card = open_card("A");
    ASSERT_TRUE(card);
    EXPECT_EQ(open_card("a").get(), card.get());
    Ref<ISecCredentials> c1, c2;
    ASSERT_EQ(card->identify(c1.put()), 0u);
    ASSERT_EQ(card->identify(c2.put()), 0u);
    EXPECT_EQ(c1.get(), c2.get());
    Ref<IBase> k1, k2, self;
    ASSERT_EQ(c1->lookup("auth", kCredPrivateKey, k1.put()), 0u);
    ASSERT_EQ(c1->lookup("auth", kCredPrivateKey, k2.put()), 0u);
    EXPECT_EQ(k1.get(), k2.get());
    // "CARD" of type 7 is the card object itself; the credentials have no such object.
    ASSERT_EQ(c1->lookup("CARD", kCredSessionObject, self.put()), 0u);
    EXPECT_EQ(self.query<ICardCard>().get(), card.get());
    Ref<ISecCredentials> inner;
    EXPECT_EQ(c1->lookup("card", 6, self.put()), E_NOT_FOUND);

    Ref<IBase> issuer;
    EXPECT_EQ(card->get_card_issuer(issuer.put()), kCardIssuerRefused);
    EXPECT_FALSE(issuer);
    Ref<ISecCredentialExternalAuth> ext = k1.query<ISecCredentialExternalAuth>();
    ASSERT_TRUE(ext);
    std::uint32_t flag = 0;
    EXPECT_EQ(ext->query("auth", 1, flag), E_NOT_IMPLEMENTED);
    EXPECT_STREQ(VeskGetErrorDesc(), "Not implemented External authentication is only implemented on pkcs15 keys.");
    EXPECT_EQ(ext->external_auth("auth", 1, nullptr), E_NOT_IMPLEMENTED);
    std::uint32_t present = 0;
    EXPECT_EQ(card->present(present), 0u);
    EXPECT_EQ(present, 1u);
    Ref<ICardReader> r;
    ASSERT_EQ(card->get_reader(r.put()), 0u);
    EXPECT_EQ(r.get(), open("A").get());
    // A card of a device that leaves detection to the server.
    auto* pcsc = reader("P", kReaderPcsc, {.own_card = false});
    ASSERT_EQ(add(pcsc), 0u);
    ASSERT_EQ(pcsc->insert(iso_card("1")), 0u);
    Ref<ICardCard> none;
    EXPECT_EQ(open("P")->open_card(none.put()), kCardFileMissing);
    ASSERT_EQ(pcsc->remove_card(), 0u);
    EXPECT_EQ(open("P")->open_card(none.put()), E_CARD_NO_CARD);
}

// The APDUs of one call stand together in the card's log: every READ BINARY
// right after its SELECT, every PSO right after its MSE SET.
void expect_uninterleaved(const ApduLog& log, std::size_t* signatures) {
    const auto entries = log.entries();
    *signatures = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Bytes& c = entries[i].command;
        if (c.size() < 4) continue;
        if (c[1] == 0xB0) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(entries[i - 1].command[1], 0xA4) << "APDU " << entries[i].number;
        }
        if (c[1] == 0x2A) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(entries[i - 1].command[1], 0x22) << "APDU " << entries[i].number;
            ++*signatures;
        }
    }
}

TEST_F(ProxyTest, TwoThreadsOnOneReaderNeverInterleaveTheirCommands) {
    auto card = open_card("A");
    ASSERT_TRUE(card);
    auto key = key_of(card.get());
    ASSERT_TRUE(key);
    card_model_->log().clear();
    constexpr int kRounds = 1500;
    static const std::uint8_t sha256_rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    Buffer alg;
    ASSERT_EQ(alg.assign(sha256_rsa, sizeof sha256_rsa), 0u);
    std::atomic<int> failures{0};
    std::thread signer([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (card->verify_pin("1234", kPinAuth)) ++failures;
            Buffer out;
            if (i % 50 == 0) {
                // Through a signature object, whose private-key step comes back through the proxy.
                Ref<IAlgSign> s;
                Buffer data, unused;
                (void)data.assign("x", 1);
                if (key->sign(alg, Buffer{}, s.put()) || s->update(data) || s->final_sign(unused, out)) ++failures;
            } else if (key->encrypt(block_for(128), out)) {
                ++failures;
            }
        }
    });
    std::thread reader_thread([&] {
        for (int i = 0; i < kRounds; ++i) {
            LibString number;
            if (card->get_card_number(number.put()) || std::string(number.c_str()) != "CARD-7") ++failures;
            Ref<ISecCredentials> cred;
            if (card->identify(cred.put())) ++failures;
            std::uint16_t remain = 0;
            if (card->pin_remain(kPinAuth, remain)) ++failures;
        }
    });
    signer.join();
    reader_thread.join();
    EXPECT_EQ(failures.load(), 0) << VeskGetErrorDesc();
    std::size_t signatures = 0;
    expect_uninterleaved(card_model_->log(), &signatures);
    EXPECT_EQ(signatures, std::size_t(kRounds));
}

// Runs f on another thread and says whether it finished in time (a held
// transaction mutex would keep it waiting).
template <class F>
bool finishes_elsewhere(F f) {
    auto done = std::async(std::launch::async, f);
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST_F(ProxyTest, AFailingCallLeavesTheTransactionMutexFree) {
    auto card = open_card("A");
    ASSERT_TRUE(card);
    auto key = key_of(card.get());
    ASSERT_TRUE(key);
    Ref<ISecCredentials> cred;
    ASSERT_EQ(card->identify(cred.put()), 0u);
    const struct {
        const char* what;
        bool key;
        std::function<std::uint32_t()> call;
    } calls[] = {
        {"verify_pin", false, [&] { return card->verify_pin("1234", kPinAuth); }},
        {"get_card_number", false, [&] { LibString n; return card->get_card_number(n.put()); }},
        {"pin_remain", false, [&] { std::uint16_t r = 0; return card->pin_remain(kPinAuth, r); }},
        {"get_card_status", false, [&] { std::uint32_t s = 0; return card->get_card_status(s); }},
        {"write", false, [&] { return card->write(); }},
        {"encrypt", true, [&] { Buffer o; return key->encrypt(block_for(128), o); }},
        {"get_keysize", true, [&] { std::uint32_t b = 0; return key->get_keysize(b); }},
        {"get_alg", true, [&] { Ref<IAlgAlgorithm> a; return key->get_alg(a.put()); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        (c.key ? a_->faults().key_failures : a_->faults().card_failures) = 1;
        EXPECT_EQ(c.call(), E_CARD_ERROR);
        EXPECT_TRUE(finishes_elsewhere([&] {
            std::uint16_t r = 0;
            EXPECT_EQ(card->pin_remain(kPinAuth, r), 0u);
        }));
    }
    // The proxy's own refusals release it too.
    Ref<ISecCredentialExternalAuth> ext = key.query<ISecCredentialExternalAuth>();
    std::uint32_t flag = 0;
    EXPECT_EQ(ext->query("auth", 1, flag), E_NOT_IMPLEMENTED);
    Ref<IBase> issuer;
    EXPECT_EQ(card->get_card_issuer(issuer.put()), kCardIssuerRefused);
    Ref<IBase> o;
    EXPECT_EQ(cred->lookup("nothing", kCredCertificate, o.put()), E_NOT_FOUND);
    EXPECT_TRUE(finishes_elsewhere([&] {
        LibString n;
        EXPECT_EQ(card->get_card_number(n.put()), 0u);
    }));
}

} // namespace
} // namespace vesk::local_test
