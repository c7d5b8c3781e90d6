// The CSP's process state with its outside calls replaced: start-up once
// and again after a failure, the fallback provider, random seeding, the PIN
// cache slots and the decrypt cache.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "csp/context.h"
#include "csp/globals.h"
#include "platform/capi/host/registration.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk;
using namespace vesk::capi;
using vesk::csp::CardIdentity;
using vesk::csp::CGlobals;
using vesk::csp::Services;

// What the fakes count and answer; reset by each test.
struct World {
    // The counters are atomic because some tests let two threads run Init at the same time, and
    // both may reach the fakes.
    std::atomic<int> acquires{0}, initializes{0}, registers{0}, unregisters{0}, releases{0};
    std::atomic<bool> aes_missing{false};
    std::atomic<std::uint32_t> init_result{0};
    // A plain string, so a test reads it after it has collected the results of its threads.
    std::string registered_name;
    std::vector<std::uint8_t> seeded;
} g_world;

// Counts each attempt to open a provider, including one that then fails. The numbers it hands out
// are not real handles, so a test that needs a working provider puts the real host functions in
// its place.
BOOL fake_acquire(HCRYPTPROV* p, LPCSTR, LPCSTR name, DWORD type, DWORD flags) {
    // Refused before the counter, so that deleting a keyset doesn't disturb the number of opens
    // the tests compare.
    if (flags & CRYPT_DELETEKEYSET) return FALSE;
    ++g_world.acquires;
    if (g_world.aes_missing && std::strcmp(name, kEnhancedAesProvider) == 0) {
        vyx::SetLastError(NTE_KEYSET_NOT_DEF);
        return FALSE;
    }
    *p = type == PROV_RSA_AES ? 0x24 : 0x01;
    return TRUE;
}
BOOL fake_release(HCRYPTPROV, DWORD) {
    ++g_world.releases;
    return TRUE;
}
// Counts first and then answers with whatever the test has set, so a failing start is counted too
// and the same CGlobals can be made to fail and later succeed.
std::uint32_t fake_initialize(std::int32_t) {
    ++g_world.initializes;
    return g_world.init_result.load();
}

// Stands in for the logon helper. Choosing a reader, fetching a text and showing an error are
// given answers that tests can check; the credential calls and display_enter_pin just return 507.
class FakeHelper : public IUiLogonHelper, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IUiLogonHelper>(this, id, out);
    }
    std::uint32_t select_reader(const char*, std::uint32_t, char** reader) override {
        // The test for reader choice expects CGlobals to turn this code into NTE_BAD_KEYSET, not
        // to pass it on.
        if (cancel) return 0x8010006E;
        *reader = VeskStringDup("Reader A");
        // The name was allocated with VeskStringDup, and whoever receives it has to free it with
        // VeskStringFree.
        return 0;
    }
    std::uint32_t select_auth_cred(const char*, std::uint32_t, ISecCredentials**, std::uint32_t, ICredCallback*) override { return 507; }
    std::uint32_t select_sign_cred(const char*, std::uint32_t, ISecCredentials**) override { return 507; }
    std::uint32_t authenticate_signature_cred(ISecCredentials*, const char*, std::uint32_t, ICredCallback*) override { return 507; }
    std::uint32_t display_enter_pin(ISecCredentials*, std::uint16_t, std::uint32_t, ICredCallback*) override { return 507; }
    std::uint32_t display(std::uint32_t, const char*, const char*, std::uint32_t) override { return 0; }
    std::uint32_t force_pin(std::uint16_t) override { return 0; }
    std::uint32_t display_error(std::uint32_t code, std::uint32_t) override {
        // Kept so that a test can see that the code went through CGlobals unchanged.
        last_error = code;
        return 0;
    }
    std::uint32_t get_text(std::uint32_t id, char** text) override {
        // Ids up to 15 have a text. Id 16 is the first that is refused, which the tests use to
        // reach the "ERROR" fallback.
        if (id > 15) return 502;
        *text = VeskStringDup(id == 10 ? "Wrong PIN!" : "text");
        return 0;
    }
    std::uint32_t cancel_dialog(ICredCallback*) override { return 0; }

    bool cancel = false;
    std::uint32_t last_error = 0;
};
sComGlobal<FakeHelper> g_helper;

std::uint32_t fake_helper(IUiLogonHelper** out) {
    // The object is a global that is handed out again and again, so each hand-out takes a
    // reference for the receiver to give back.
    g_helper.add_ref();
    *out = &g_helper;
    return 0;
}
// The callback is ignored, so no event arrives by itself in these tests. They make a callback with
// make_csp_callback and call it directly.
std::uint32_t fake_register(const char* name, ICardCallback*) {
    ++g_world.registers;
    g_world.registered_name = name;
    return 0;
}
std::uint32_t fake_unregister(const char*) {
    ++g_world.unregisters;
    return 0;
}

// Algorithms over libcrypto, standing in for the plug-in.
template <class I>
class FakeAlg : public I, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<I, IAlgAlgorithm>(this, id, out);
    }
    // Creating succeeds with any parameters, and the general questions are refused with 507, so a
    // derived fake has to write just the methods its own interface adds.
    std::uint32_t create(const Buffer&) override { return 0; }
    std::uint32_t get_id(Buffer&) override { return 507; }
    std::uint32_t get_parameters(Buffer&) override { return 507; }
    std::uint32_t get_name(char**) override { return 507; }
    std::uint32_t get_type(std::uint32_t&) override { return 507; }
};

class FakeRandom final : public FakeAlg<IAlgRandom> {
public:
    std::uint32_t seed(const Buffer& data) override {
        // Replaces the earlier seed and doesn't append to it, so a test sees the bytes of the last
        // call.
        g_world.seeded.assign(data.data, data.data + data.size);
        return 0;
    }
    std::uint32_t get_bytes(std::uint32_t count, Buffer& out) override {
        std::vector<std::uint8_t> b(count);
        // A predictable pattern in place of random bytes: the first is 0xA0, the sixteenth 0xAF.
        // From the 97th byte on the value wraps round to 0.
        for (std::uint32_t i = 0; i < count; ++i) b[i] = std::uint8_t(0xA0 + i);
        return out.assign(b.data(), b.size());
    }
};

// A real MD5, since the name UUID test compares with a published value. The calls must come as
// init, update, final; the context is created with the object and freed in the destructor.
class Md5 final : public FakeAlg<IAlgHash> {
public:
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    std::uint32_t get_size(std::uint32_t& n) override {
        n = 16;
        return 0;
    }
    std::uint32_t init() override { return EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) ? 0 : 502; }
    std::uint32_t update(const Buffer& d) override { return EVP_DigestUpdate(ctx_, d.data, d.size) ? 0 : 502; }
    std::uint32_t final(Buffer& out) override {
        unsigned char v[16];
        unsigned n = 0;
        // The _ex form leaves the context allocated, so init can start another hash on the same
        // object.
        if (!EVP_DigestFinal_ex(ctx_, v, &n)) return 502;
        return out.assign(v, n);
    }
    std::uint32_t get_state(Buffer&) override { return 507; }
    std::uint32_t set_state(const Buffer&) override { return 507; }

private:
    EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

std::uint32_t fake_alg(const char* name, AlgType kind, const Buffer&, IAlgAlgorithm** out) {
    // Name and kind must both fit. Anything else ends in 1000, a code the random test later looks
    // for in the trace.
    if (std::strcmp(name, "random") == 0 && kind == AlgType::random) {
        *out = new FakeRandom();
        return 0;
    }
    if (std::strcmp(name, "md5") == 0 && kind == AlgType::hash) {
        *out = new Md5();
        return 0;
    }
    return 1000;
}
// Refuses any algorithm, for the paths on which the plug-in can't supply one.
std::uint32_t no_alg(const char*, AlgType, const Buffer&, IAlgAlgorithm**) { return 1000; }

// The members are filled by position, so this order has to follow the declaration of Services.
// Tests take a copy and replace single calls before they construct a CGlobals from it.
Services fakes() {
    return Services{fake_acquire, fake_release,    fake_initialize, fake_helper,
                    fake_register, fake_unregister, fake_alg};
}

class CspGlobals : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        // The world is one global for the whole program, so the counts of the test before have to
        // be cleared here.
        g_world.acquires = g_world.initializes = g_world.registers = g_world.unregisters = g_world.releases = 0;
        g_world.aes_missing = false;
        g_world.init_result = 0;
        g_world.seeded.clear();
        g_helper.cancel = false;
        // Every level of this program's trace, into its log file.
        std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
        // The flags are written both for all modules and for this program by name, so that an
        // entry for the program can't hide lines the tests count.
        for (const std::string& module : {std::string("*"), program}) {
            vyx::CfgKey key = nullptr;
            ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Debug", module.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
            std::uint32_t all = 0xFFFF;
            EXPECT_EQ(vyx::CfgSetValue(key, "DebugFlags", vyx::CfgTypeDword, 0, 0, &all, sizeof all), 0u);
            vyx::CfgCloseKey(key, 0);
        }
        // The trace is reset and started after the keys have been written, so that this start can
        // see the new flags.
        vyx::DbgReset();
        vyx::DbgInit();
    }
    void TearDown() override {
        vyx::DbgReset();
    }

    // How many lines of the trace so far contain the text.
    int traced(const std::string& text) {
        // Writes a line of its own before the file is read. Every call adds one, so the text
        // searched for must not occur in it.
        VESK_TRACE(TRC_INFO, " test: flush\n");
        std::ifstream in(vyx::DbgLogPath());
        int n = 0;
        // Counts lines, not occurrences: a line that has the text twice still counts once.
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
};

TEST_F(CspGlobals, TwoThreadsFirstInitStartOnce) {
    CGlobals g(fakes());
    // The barrier holds both threads until the two have arrived, so that they enter Init as close
    // together as possible.
    std::barrier start(2);
    auto run = [&] {
        start.arrive_and_wait();
        return g.Init();
    };
    auto a = std::async(std::launch::async, run), b = std::async(std::launch::async, run);
    EXPECT_EQ(a.get(), 0u);
    EXPECT_EQ(b.get(), 0u);
    EXPECT_EQ(g_world.acquires, 1);
    EXPECT_EQ(g_world.registers, 1);
    char expected[64];
    // The registration name contains the address of the CGlobals, so two of them in one process
    // would register under different names. It is formatted here in the same way to compare.
    std::snprintf(expected, sizeof expected, "csp_%p", static_cast<void*>(&g));
    EXPECT_EQ(g_world.registered_name, expected);
    // Both threads enter, one does the work, and the other finds it done and says so. One such
    // line with two entries shows that the start wasn't run twice.
    EXPECT_EQ(traced(" CSP: CGlobals:Init Done (Second)"), 1);
    EXPECT_EQ(traced(" CSP: CGlobals:Init Enter"), 2);
}

TEST_F(CspGlobals, FallsBackToTheTypeOneProvider) {
    // Through the real host, with only the type 1 name registered.
    ASSERT_EQ(register_provider(kEnhancedProvider, VESK_CAPI_SOFT, PROV_RSA_FULL, false), 0u);
    Services s = fakes();
    s.acquire_context = CryptAcquireContextA;
    // Replaced together with the acquire, since a handle that came from the real host has to be
    // given back to it.
    s.release_context = CryptReleaseContext;
    CGlobals g(s);
    ASSERT_EQ(g.Init(), 0u);
    EXPECT_EQ(traced(" CSP: CGlobals:Init Fall back to Microsoft Enhanced Cryptographic Provider v1.0"), 1);
    HCRYPTPROV p = g.Provider();
    ASSERT_NE(p, 0u);
    char name[128];
    DWORD n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(p, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_STREQ(name, kEnhancedProvider);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(p, CALG_SHA1, 0, 0, &h));
    EXPECT_TRUE(CryptDestroyHash(h));
    // Plain session keys go out and come back through the provider.
    HCRYPTKEY key = 0;
    // The key must be exportable for ExportPlainKey to get at its bytes. A 3DES key is three times
    // eight bytes, hence 24.
    ASSERT_TRUE(CryptGenKey(p, CALG_3DES, CRYPT_EXPORTABLE, &key));
    SecureBuffer bytes;
    ASSERT_EQ(g.ExportPlainKey(key, bytes), 0u);
    EXPECT_EQ(bytes.size(), 24u);
    HCRYPTKEY again = 0;
    ASSERT_EQ(g.ImportPlainKey(CALG_3DES, bytes, CRYPT_EXPORTABLE, &again), 0u);
    SecureBuffer back;
    ASSERT_EQ(g.ExportPlainKey(again, back), 0u);
    // Comparing the exports before and after the import shows that the bytes survive the round
    // trip, including their order.
    EXPECT_TRUE(back == bytes);
}

TEST_F(CspGlobals, NoProviderAtAllFailsWithTheLastError) {
    Services s = fakes();
    // Nothing is registered in this test, so the real host finds neither provider. The fake
    // release can stay, as no handle is obtained.
    s.acquire_context = CryptAcquireContextA;
    CGlobals g(s);
    EXPECT_EQ(g.Init(), NTE_KEYSET_NOT_DEF);
    EXPECT_EQ(traced(" CSP: CGlobals:Init Error: 80090019"), 1);
    // The provider comes before the library in the start-up, so when it is missing the library
    // isn't touched.
    EXPECT_EQ(g_world.initializes, 0);
}

struct InitFailCase {
    const char* what;
    std::uint32_t init_result;
};

TEST_F(CspGlobals, FailedStartReachesEveryCallerAndIsTriedAgain) {
    CGlobals g(fakes());
    // Makes the library's start fail after the provider has been opened, so Init has to stop
    // halfway with one thing already done.
    g_world.init_result = 7003;
    std::barrier start(2);
    auto run = [&] {
        start.arrive_and_wait();
        return g.Init();
    };
    auto a = std::async(std::launch::async, run), b = std::async(std::launch::async, run);
    // Neither waits for ever.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // A wait with a limit shows a thread stuck waiting for the other's start as a failed
    // assertion.
    ASSERT_EQ(b.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(a.get(), 7003u);
    EXPECT_EQ(b.get(), 7003u);
    // Registration comes after the library's start, so no callback may be registered while that
    // fails.
    EXPECT_EQ(g_world.registers, 0);
    // No success is reported while the library is not started.
    EXPECT_EQ(g.Init(), 7003u);
    // Three failures in the trace: one for each thread and one for the call just above. A failed
    // start is thus not remembered as final.
    EXPECT_EQ(traced(" CSP: CGlobals:CGlobals: VESK Init failed - 7003."), 3);
    g_world.init_result = 0;
    // The cause is gone, and the same object now starts. What the failed tries had already
    // obtained is used again, as the next two counts show.
    EXPECT_EQ(g.Init(), 0u);
    EXPECT_EQ(g_world.acquires, 1); // the provider was kept
    EXPECT_EQ(g_world.registers, 1);
}

// With the last argument true, the bytes already in the buffer go in as the seed before being
// overwritten. The input 1 to 16 and the output from 0xA0 don't overlap, so the two can't be
// confused. No Init is needed first.
TEST_F(CspGlobals, GenRandomSeedsWithThePriorBytes) {
    CGlobals g(fakes());
    BYTE buf[16];
    for (int i = 0; i < 16; ++i) buf[i] = BYTE(i + 1);
    ASSERT_EQ(g.GenRandom(buf, sizeof buf, true), 0u);
    EXPECT_EQ(g_world.seeded, std::vector<std::uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], BYTE(0xA0 + i));
    Services s = fakes();
    s.alg_from_name = no_alg;
    CGlobals none(s);
    // The caller gets the general NTE_FAIL; the plug-in's own code, 1000, is found in the trace.
    EXPECT_EQ(none.GenRandom(buf, sizeof buf, true), NTE_FAIL);
    EXPECT_EQ(traced(" CSP: CGlobals:GetRand: Error 1000"), 1);
}

TEST_F(CspGlobals, EleventhReaderTakesSlotZeroWithoutItsPin) {
    CGlobals g(fakes());
    auto reader = [](int i) { return "Reader " + std::to_string(i); };
    // Fills the ten slots in order, reader 0 in slot 0 up to reader 9 in slot 9, with the PINs
    // 12340 to 12349.
    for (int i = 0; i < 10; ++i) {
        SecureBuffer pin(std::string_view("1234" + std::to_string(i)));
        g.SetPin(1, &pin, reader(i).c_str());
        EXPECT_EQ(g.FindPinSlot(reader(i).c_str()), std::size_t(i));
    }
    SecureBuffer got;
    bool verified = true;
    ASSERT_EQ(g.GetPin(1, "READER 0", got, &verified), 0u); // names compare without case
    // A PIN that has just been set isn't verified. The variable starts as true so that the call
    // has to write it.
    EXPECT_FALSE(verified);
    SecureBuffer eleventh(std::string_view("999999"));
    // The new reader gets PIN 2, while Reader 0 had stored PIN 1 in the slot. If the slot were
    // taken over without clearing it, asking for PIN 1 of the new reader would return Reader 0's
    // PIN.
    g.SetPin(2, &eleventh, reader(10).c_str());
    EXPECT_EQ(g.FindPinSlot(reader(10).c_str()), 0u);
    EXPECT_EQ(g.GetPin(1, reader(0).c_str(), got, &verified), NTE_FAIL);
    EXPECT_EQ(g.GetPin(1, reader(10).c_str(), got, &verified), NTE_FAIL); // not Reader 0's PIN
    ASSERT_EQ(g.GetPin(2, reader(10).c_str(), got, &verified), 0u);
    EXPECT_TRUE(got == eleventh);
    ASSERT_EQ(g.GetPin(1, reader(1).c_str(), got, &verified), 0u);
    // Marking changes the stored entry and not the copy already fetched, so the PIN is read again
    // to see it.
    g.MarkVerified(1, reader(1).c_str());
    ASSERT_EQ(g.GetPin(1, reader(1).c_str(), got, &verified), 0u);
    EXPECT_TRUE(verified);
    g.ClearPins(reader(1).c_str());
    EXPECT_EQ(g.GetPin(1, reader(1).c_str(), got, &verified), NTE_FAIL);
    // A null PIN removes the stored one.
    g.SetPin(1, nullptr, reader(2).c_str());
    EXPECT_EQ(g.GetPin(1, reader(2).c_str(), got, &verified), NTE_FAIL);
    // Clearing a reader that has no slot takes none from another reader.
    g.SetPin(1, nullptr, "Reader 99");
    // With no slot found, the clearing must not fall back to reusing a slot, as storing does.
    // Reader 3 still having its PIN shows that.
    EXPECT_EQ(g.GetPin(1, reader(3).c_str(), got, &verified), 0u);
}

// Decrypts `ct` through the cache the way the CSP does: a hit is served, a
// miss is "decrypted" and stored. True for a hit.
bool decrypt(CGlobals& g, const CardIdentity& card, DWORD spec, const std::string& ct) {
    // The lookup returns an entry on a miss too. has_plaintext tells the two apart, and on a miss
    // the same entry is handed to AddDecryptCache to be filled in.
    auto e = g.LookupDecryptCache(card, spec, reinterpret_cast<const BYTE*>(ct.data()), DWORD(ct.size()));
    if (e->has_plaintext) return true;
    std::string plain = "plain of " + ct;
    g.AddDecryptCache(e, reinterpret_cast<const BYTE*>(plain.data()), DWORD(plain.size()));
    return false;
}

TEST_F(CspGlobals, DecryptCacheKeepsTheTenNewest) {
    const CardIdentity card{"Reader A", "card-1"};
    struct Case {
        // How many other ciphertexts are decrypted between the first and second use. With 9 the
        // first is the tenth newest and still there; with 10 it is the eleventh and has been
        // dropped.
        int others;
        bool hit;
    } const cases[] = {{0, true}, {9, true}, {10, false}, {11, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.others);
        // A new cache for each case, or entries of the previous case would count towards the ten.
        CGlobals g(fakes());
        EXPECT_FALSE(decrypt(g, card, AT_KEYEXCHANGE, "the one"));
        for (int i = 0; i < c.others; ++i) EXPECT_FALSE(decrypt(g, card, AT_KEYEXCHANGE, "other " + std::to_string(i)));
        EXPECT_EQ(decrypt(g, card, AT_KEYEXCHANGE, "the one"), c.hit);
    }
    // A hit moves to the newest end: after nine others and a hit, nine more
    // still leave it cached.
    CGlobals g(fakes());
    EXPECT_FALSE(decrypt(g, card, AT_KEYEXCHANGE, "the one"));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(decrypt(g, card, AT_KEYEXCHANGE, "a" + std::to_string(i)));
    // Before this hit the entry is the oldest of ten, and the next new one would push it out. The
    // hit makes it the newest, so the nine that follow fill the cache up to ten and remove the
    // older ones instead.
    EXPECT_TRUE(decrypt(g, card, AT_KEYEXCHANGE, "the one"));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(decrypt(g, card, AT_KEYEXCHANGE, "b" + std::to_string(i)));
    EXPECT_TRUE(decrypt(g, card, AT_KEYEXCHANGE, "the one"));
}

// A cached plaintext may be served when reader, card, key and ciphertext all agree. Each false
// case changes one of the first three and leaves the ciphertext the same.
TEST_F(CspGlobals, DecryptionOfOneCardIsNeverServedForAnother) {
    const CardIdentity card{"Reader A", "card-1"};
    struct Case {
        const char* what;
        CardIdentity card;
        DWORD spec;
        bool hit;
    } const cases[] = {
        {"same card and key", {"Reader A", "card-1"}, AT_KEYEXCHANGE, true},
        {"other card in the same reader", {"Reader A", "card-2"}, AT_KEYEXCHANGE, false},
        {"same card number in another reader", {"Reader B", "card-1"}, AT_KEYEXCHANGE, false},
        {"other key of the card", {"Reader A", "card-1"}, AT_SIGNATURE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CGlobals g(fakes());
        EXPECT_FALSE(decrypt(g, card, AT_KEYEXCHANGE, "secret"));
        EXPECT_EQ(decrypt(g, c.card, c.spec, "secret"), c.hit);
    }
}

// Cached PINs belong to the context (owner) that set them: another context
// on the same reader finds none; a refusal or a card that goes takes the
// reader's PINs of every owner; the owner's release takes only its own.
TEST_F(CspGlobals, PinsOfOneContextAreNotAnothers) {
    // Owners 7 and 8 both store PIN 1 for the same reader, and 7 also has PIN 2 on another, so a
    // mix-up of owner, reader or PIN number gives a wrong value or a wrong result.
    CGlobals g(fakes());
    SecureBuffer one(std::string_view("1111")), two(std::string_view("2222")), got;
    bool verified = true;
    g.SetPin(1, &one, "Reader A", 7);
    g.SetPin(1, &two, "Reader A", 8);
    g.SetPin(2, &two, "Reader B", 7);
    // Leaving out the owner doesn't mean any owner: the PINs stored for 7 and 8 stay hidden from
    // such a call.
    EXPECT_EQ(g.GetPin(1, "Reader A", got, &verified), NTE_FAIL); // nobody's
    ASSERT_EQ(g.GetPin(1, "reader a", got, &verified, 7), 0u);
    EXPECT_TRUE(got == one);
    EXPECT_FALSE(verified);
    ASSERT_EQ(g.GetPin(1, "Reader A", got, &verified, 8), 0u);
    EXPECT_TRUE(got == two);
    // Only owner 7's entry is marked. Owner 8 entered a different PIN, which the card may not have
    // accepted, so its entry has to stay unverified.
    g.MarkVerified(1, "Reader A", 7);
    ASSERT_EQ(g.GetPin(1, "Reader A", got, &verified, 8), 0u);
    EXPECT_FALSE(verified);
    // A mark never makes a PIN that is not there.
    g.MarkVerified(2, "Reader A", 7);
    EXPECT_EQ(g.GetPin(2, "Reader A", got, &verified, 7), NTE_FAIL);
    // Clearing an owner reaches over readers, here both Reader A and Reader B, but leaves owner
    // 8's PIN on the shared reader.
    g.ClearOwner(7);
    EXPECT_EQ(g.GetPin(1, "Reader A", got, &verified, 7), NTE_FAIL);
    EXPECT_EQ(g.GetPin(2, "Reader B", got, &verified, 7), NTE_FAIL);
    EXPECT_EQ(g.GetPin(1, "Reader A", got, &verified, 8), 0u);
    // Adds a second owner with the other PIN number, so that clearing the reader has to take
    // entries that differ in both.
    g.SetPin(2, &one, "Reader A", 9);
    g.ClearPins("Reader A");
    for (std::uint64_t owner : {8u, 9u})
        for (int pin : {1, 2}) EXPECT_EQ(g.GetPin(pin, "Reader A", got, &verified, owner), NTE_FAIL);
}

TEST_F(CspGlobals, CardOutTakesThatCardsPinsAndDecryptions) {
    CGlobals g(fakes());
    const CardIdentity a{"Reader A", "card-1"}, b{"Reader B", "card-2"};
    // The same ciphertext is stored for both cards, so what is left afterwards depends on the card
    // alone.
    EXPECT_FALSE(decrypt(g, a, AT_KEYEXCHANGE, "x"));
    EXPECT_FALSE(decrypt(g, b, AT_KEYEXCHANGE, "x"));
    SecureBuffer pin(std::string_view("1234"));
    g.SetPin(1, &pin, "Reader A");
    g.SetPin(1, &pin, "Reader B");
    Ref<ICardCallback> cb = vesk::csp::make_csp_callback(&g);
    // Called by hand, as the core library would on a removal. No context is open in this test, so
    // Reader A is the one reader affected.
    EXPECT_EQ(cb->card_out("Reader A"), 0u);
    SecureBuffer got;
    bool verified = false;
    EXPECT_EQ(g.GetPin(1, "Reader A", got, &verified), NTE_FAIL);
    EXPECT_EQ(g.GetPin(1, "Reader B", got, &verified), 0u);
    EXPECT_FALSE(decrypt(g, a, AT_KEYEXCHANGE, "x"));
    EXPECT_TRUE(decrypt(g, b, AT_KEYEXCHANGE, "x"));
    // Event 2 takes the reader's PINs as a removed card does, whereas the card event tests below
    // show that event 3 changes nothing.
    EXPECT_EQ(cb->reader_event("Reader B", 2), 0u);
    EXPECT_EQ(g.GetPin(1, "Reader B", got, &verified), NTE_FAIL);
}

TEST_F(CspGlobals, EventAfterUnloadFindsTheStateGone) {
    // Declared outside the block, so the callback outlives the CGlobals whose address it was made
    // with. The calls below must answer 0 without following that address.
    Ref<ICardCallback> cb;
    {
        CGlobals g(fakes());
        cb = vesk::csp::make_csp_callback(&g);
    }
    // The core library may still deliver from a snapshot taken before.
    EXPECT_EQ(cb->card_out("Reader A"), 0u);
    EXPECT_EQ(cb->reader_event("Reader A", 1), 0u);
}

TEST_F(CspGlobals, NameUuidIsVersionThreeOfRfc4122) {
    // The DNS namespace of RFC 4122 and a name whose UUID is published.
    const Guid dns = make_guid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // The UUID is made from an MD5 over the namespace and the name, with version and variant bits
    // put in: the third group, 3ca4, starts with version 3, and the 8 of 894e carries the variant.
    Guid u = vesk::csp::CreateNameUuid(dns, "python.org", fake_alg);
    EXPECT_TRUE(u == make_guid("6fa459ea-ee8a-3ca4-894e-db77e160355e"));
    // Without the hash algorithm the result is an empty Guid and not an error code, so a caller
    // has to compare to notice the failure.
    EXPECT_TRUE(vesk::csp::CreateNameUuid(dns, "python.org", no_alg) == Guid{});
}

TEST_F(CspGlobals, HelperTextsAndReaderChoice) {
    CGlobals g(fakes());
    // Even the fallback text is a string the caller has to free, so GetText can be used in the
    // same way whether a helper exists or not.
    char* t = g.GetText(10);
    EXPECT_STREQ(t, "ERROR"); // no helper before Init
    VeskStringFree(t);
    ASSERT_EQ(g.Init(), 0u);
    t = g.GetText(10);
    EXPECT_STREQ(t, "Wrong PIN!");
    VeskStringFree(t);
    // The helper is there now but refuses this id, and the caller sees the same "ERROR" as without
    // a helper.
    t = g.GetText(16);
    EXPECT_STREQ(t, "ERROR");
    VeskStringFree(t);
    char* reader = nullptr;
    ASSERT_EQ(g.SelectReader("pick", 0, &reader), 0u);
    EXPECT_STREQ(reader, "Reader A");
    VeskStringFree(reader);
    // The helper's own code for a cancelled choice is replaced by NTE_BAD_KEYSET, which is what a
    // program calling the CSP receives.
    g_helper.cancel = true;
    EXPECT_EQ(g.SelectReader("pick", 0, &reader), NTE_BAD_KEYSET);
    EXPECT_EQ(g.DisplayError(5519, 0), 0u);
    EXPECT_EQ(g_helper.last_error, 5519u);
}

TEST_F(CspGlobals, UnloadReleasesTheProviderAndUnregisters) {
    {
        CGlobals g(fakes());
        ASSERT_EQ(g.Init(), 0u);
    }
    // The inner block ends the object's life, so the counts are read after its destructor has run.
    EXPECT_EQ(g_world.releases, 1);
    EXPECT_EQ(g_world.unregisters, 1);
    {
        // An object that was never started has registered nothing, so its destructor must leave
        // the count at 1.
        CGlobals never(fakes());
    }
    EXPECT_EQ(g_world.unregisters, 1);
}

} // namespace

namespace {

// Card events with contexts open on two readers.
class CspPinDialogCardEvents : public CspGlobals {};

TEST_F(CspPinDialogCardEvents, CardOutClearsThePinsOfEveryReaderWithAContext) {
    CGlobals g(fakes());
    // Contexts find their state through the process-wide pointer, so it has to be set before they
    // are made and cleared before this local object goes.
    vesk::csp::set_globals(&g);
    // Each context is bound to its reader before its card is opened (which
    // fails here: no card server).
    std::vector<std::shared_ptr<vesk::csp::CContext>> open;
    for (const char* name : {"\\\\.\\Reader A", "\\\\.\\Reader B"}) {
        auto c = std::make_shared<vesk::csp::CContext>(nullptr, "/usr/bin/test");
        EXPECT_NE(c->Acquire(name, 0), 0u);
        // Card events find the open contexts through this process-wide list, which is why a
        // context that failed to open its card still has to be added.
        vesk::csp::live_contexts().add(c);
        // Keeps a reference for the length of the test, and its address is needed later to take
        // the context off the list.
        open.push_back(c);
    }
    ASSERT_EQ(open[1]->Reader(), "Reader B");
    const CardIdentity a{"Reader A", "card-1"}, b{"Reader B", "card-2"};
    EXPECT_FALSE(decrypt(g, a, AT_KEYEXCHANGE, "x"));
    EXPECT_FALSE(decrypt(g, b, AT_KEYEXCHANGE, "x"));
    SecureBuffer pin(std::string_view("1234"));
    // Reader C gets PINs but has no context, which makes it the one that must keep them when a
    // card is removed.
    for (const char* r : {"Reader A", "Reader B", "Reader C"}) {
        g.SetPin(1, &pin, r);
        g.SetPin(2, &pin, r);
    }
    Ref<ICardCallback> cb = vesk::csp::make_csp_callback(&g);
    EXPECT_EQ(cb->reader_event("reader b", 3), 0u); // unknown: nothing
    SecureBuffer got;
    bool verified = false;
    // Read between the two events, so that a later loss of the PIN can be put down to event 2 and
    // not to event 3.
    EXPECT_EQ(g.GetPin(2, "Reader B", got, &verified), 0u);
    // The event gives the reader in lower case, and the PINs stored under "Reader B" must still be
    // found.
    EXPECT_EQ(cb->reader_event("reader b", 2), 0u);
    EXPECT_EQ(g.GetPin(2, "Reader B", got, &verified), NTE_FAIL);

    EXPECT_EQ(cb->card_out("Reader A"), 0u);
    for (const char* r : {"Reader A", "Reader B"})
        for (int p : {1, 2}) EXPECT_EQ(g.GetPin(p, r, got, &verified), NTE_FAIL) << r << " " << p;
    // No context there: that reader's PINs stay.
    EXPECT_EQ(g.GetPin(1, "Reader C", got, &verified), 0u);
    // The removed card's decryptions went, the other card's stay.
    EXPECT_FALSE(decrypt(g, a, AT_KEYEXCHANGE, "x"));
    // Still a hit although event 2 took this reader's PINs earlier, so that event leaves
    // decryptions alone.
    EXPECT_TRUE(decrypt(g, b, AT_KEYEXCHANGE, "x"));

    // A context's address serves as its handle in the list. The entries are removed here so that
    // later tests don't find contexts of this one.
    for (auto& c : open) (void)vesk::csp::live_contexts().take(reinterpret_cast<std::uintptr_t>(c.get()));
    vesk::csp::set_globals(nullptr);
}

} // namespace
