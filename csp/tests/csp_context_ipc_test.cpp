// Contexts bound to the simulated MyEID card behind pcscd, vpcd and the card
// server: by the reader's path, by a certificate's fingerprint (as OpenSSL
// computes it from the card's own certificate files), and by the reader the
// user picks through the scripted backend.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/runtime/os/paths.h"
#include "core/security/logonhelper/logon_helper.h"
#include "csp/context.h"
#include "csp/tests/csp_rig.h"
#include "platform/ui/backend.h"

namespace {

using namespace vesk::capi;
using vesk::csp::CContext;
using vesk::csp::CGlobals;
using vesk::csp::testing::CspRig;
using vesk::ui::ScriptedBackend;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

TEST(CspContextNames, SplitAndMatch) {
    struct Split {
        const char* name;
        const char* reader;
        const char* container;
    } const splits[] = {
        {"\\\\.\\Reader A\\0123", "Reader A", "0123"},
        {"\\\\.\\Reader A", "Reader A", ""},
        {"\\\\.\\Reader A\\", "Reader A", ""},
        {"0123456789", "", "0123456789"},
        {"", "", ""},
        {nullptr, "", ""},
        {"\\\\x\\Reader", "", "\\\\x\\Reader"},
    };
    for (const auto& c : splits) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        auto s = vesk::csp::SplitContainerName(c.name);
        EXPECT_EQ(s.reader, c.reader);
        EXPECT_EQ(s.container, c.container);
    }
    // The comparison covers the forty hex digits of a SHA-1 fingerprint and ignores case. Text
    // after the fortieth character is allowed, but 39 correct characters are too few, so a
    // shortened name can't match by prefix.
    const std::string fp = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct Match {
        std::string container;
        bool matches;
    } const matches[] = {
        {fp, true},
        {"0123456789abcdef0123456789abcdef01234567", true},
        {fp + "anything after", true},
        {fp.substr(0, 39), false},
        {"1" + fp.substr(1), false},
        {"", false},
    };
    for (const auto& m : matches) {
        SCOPED_TRACE(m.container);
        EXPECT_EQ(vesk::csp::ContainerMatches(m.container, fp), m.matches);
    }
}

// The card server is recognised by the last part of the path, compared as a whole: a directory
// called qocard doesn't count, nor does a longer file name that begins with it.
TEST(CspContextNames, CardServerAndLoadedModules) {
    EXPECT_TRUE(vesk::csp::CalledByCardServer("/usr/lib/vesk/qocard"));
    EXPECT_TRUE(vesk::csp::CalledByCardServer("qocard"));
    EXPECT_FALSE(vesk::csp::CalledByCardServer("/usr/bin/qocard-client"));
    EXPECT_FALSE(vesk::csp::CalledByCardServer("/opt/qocard/bin/firefox"));
    // The context keeps the caller's path in lower case, so CheckLoaded finds FIREFOX in a path
    // that was given as Firefox. An empty module name is refused even though it would be a
    // substring of any path.
    CContext c(nullptr, "/usr/lib/Firefox/firefox-bin");
    EXPECT_EQ(c.Caller(), "/usr/lib/firefox/firefox-bin");
    EXPECT_TRUE(c.CheckLoaded("FIREFOX"));
    EXPECT_FALSE(c.CheckLoaded("thunderbird"));
    EXPECT_FALSE(c.CheckLoaded(""));
    CContext none(nullptr, "");
    EXPECT_FALSE(none.CheckLoaded("firefox"));
}

// The fixture gives each test its own rig, CGlobals and scripted backend. The last two are
// installed in process-wide places, so TearDown has to take them out again before the next test
// installs its own.
class CspContext : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but googletest still runs TearDown, which
    // therefore has to cope with members that were not set yet.
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
        rig_.emplace();
        ASSERT_EQ(rig_->why(), "");
        globals_ = new CGlobals();
        vesk::csp::set_globals(globals_);
        backend_ = std::make_shared<ScriptedBackend>();
        vesk::logon_helper_set_backend(backend_);
    }
    void TearDown() override {
        vesk::logon_helper_set_backend(nullptr);
        // The process-wide pointer is cleared before the delete, so that nothing can reach the
        // object through it afterwards.
        vesk::csp::set_globals(nullptr);
        delete globals_;
    }
    DWORD acquire(CContext& c, const std::string& name, DWORD flags = 0) { return c.Acquire(name.c_str(), flags); }

    std::optional<CspRig> rig_;
    // Owned by the fixture. It starts as null so that TearDown can delete it even when SetUp
    // stopped early.
    CGlobals* globals_ = nullptr;
    std::shared_ptr<ScriptedBackend> backend_;
};

TEST_F(CspContext, ByReaderPathAndByFingerprint) {
    const std::string auth = rig_->fingerprint("auth"), sign = rig_->fingerprint("sign");
    // Checked before use, because a fingerprint that could not be computed would make the lookups
    // below fail for the wrong reason.
    ASSERT_EQ(auth.size(), 40u);
    ASSERT_EQ(sign.size(), 40u);

    CContext byPath(nullptr, "/usr/bin/test");
    ASSERT_EQ(acquire(byPath, rig_->reader_path(), CRYPT_VERIFYCONTEXT), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(byPath.Reader(), rig_->reader());
    EXPECT_EQ(byPath.Container(), "");
    EXPECT_EQ(byPath.CheckCard(), 0u);
    // The card's containers are its two key certificates, in the card's
    // order; the CA certificates are none.
    std::vector<std::string> containers;
    std::string name;
    // Passing true starts the enumeration and false continues it; the first non-zero result ends
    // the loop. The same string receives each name, so it is copied into the list before the next
    // call.
    for (bool first = true; byPath.GetContainers(first, name) == 0; first = false) containers.push_back(name);
    EXPECT_EQ(containers, (std::vector<std::string>{auth, sign}));
    // The path named no container, so Container() stays empty, while GetContainerName answers with
    // the first one on the card, here the auth certificate.
    EXPECT_EQ(byPath.GetContainerName(name), 0u);
    EXPECT_EQ(name, auth);
    // The card GUID is a name UUID of version 3.
    EXPECT_EQ(byPath.CardGuid().data3 >> 12, 3u);

    std::string lower = auth;
    // The cast matters because std::tolower is undefined for negative values other than EOF, and
    // plain char may be signed.
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // One name is the exact fingerprint, the other is in lower case with text after it. Both must
    // find the card, and Container() must give back the text as the caller wrote it.
    for (const std::string& container : {sign, lower + "-and-more"}) {
        SCOPED_TRACE(container);
        // Twice: the second answer comes from the fingerprint cache.
        for (int round = 0; round < 2; ++round) {
            // A new context in each round, so whatever makes the second round faster has to be
            // kept outside the context.
            CContext byFingerprint(nullptr, "/usr/bin/test");
            ASSERT_EQ(acquire(byFingerprint, container), 0u);
            EXPECT_EQ(byFingerprint.Reader(), rig_->reader());
            EXPECT_EQ(byFingerprint.Container(), container);
        }
    }
    CContext nowhere(nullptr, "/usr/bin/test");
    // Forty times A has the form of a fingerprint but belongs to no certificate here, so the
    // search runs through the readers and ends in NTE_BAD_KEYSET.
    EXPECT_EQ(acquire(nowhere, std::string(40, 'A')), NTE_BAD_KEYSET);
    CContext noReader(nullptr, "/usr/bin/test");
    EXPECT_EQ(acquire(noReader, "\\\\.\\No Such Reader"), NTE_BAD_KEYSET);
    // Neither the named lookups nor the two failed ones may fall back to asking the user.
    EXPECT_TRUE(backend_->prompts().empty());
}

// The contexts that may not show a dialog come first, while the backend has no reply queued, and
// the empty prompt list then proves that they were refused before any dialog.
TEST_F(CspContext, WithoutContainerTheUserPicksTheReader) {
    CContext silent(nullptr, "/usr/bin/test");
    EXPECT_EQ(acquire(silent, "", CRYPT_SILENT), NTE_SILENT_CONTEXT);
    EXPECT_STREQ(VeskGetErrorDesc(), "Can't select reader in silent context");
    CContext verify(nullptr, "/usr/bin/test");
    // A verify context is refused like a silent one but with another code, NTE_FAIL instead of
    // NTE_SILENT_CONTEXT, so callers can tell the two apart.
    EXPECT_EQ(acquire(verify, "", CRYPT_VERIFYCONTEXT), NTE_FAIL);
    EXPECT_STREQ(VeskGetErrorDesc(), "Can't select reader in verify context");
    EXPECT_TRUE(backend_->prompts().empty());

    backend_->push(ScriptedBackend::Kind::choose, ScriptedBackend::Reply::cancel);
    // The reply is queued before the acquire that uses it up. A cancelled choice reaches the
    // caller as NTE_BAD_KEYSET, the same code as an unknown container.
    CContext cancelled(nullptr, "/usr/bin/test");
    EXPECT_EQ(acquire(cancelled, ""), NTE_BAD_KEYSET);

    backend_->push_choice(0);
    CContext picked(nullptr, "/usr/bin/test");
    ASSERT_EQ(acquire(picked, ""), 0u);
    EXPECT_EQ(picked.Reader(), rig_->reader());
    EXPECT_EQ(picked.CheckCard(), 0u);
    auto prompts = backend_->prompts();
    // Two prompts, one for the cancelled context and one for the picked one. Index 1 is therefore
    // the prompt that was answered with choice 0.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1].kind, ScriptedBackend::Kind::choose);
    ASSERT_FALSE(prompts[1].entries.empty());
    EXPECT_EQ(prompts[1].entries[0].lines[0], rig_->reader());
}

// Makes a soft card with two keys and returns the first result, which belongs to "auth" because
// that key is listed first. Reordering the list would change which fingerprint the tests look for.
std::string make_soft_eid(const std::filesystem::path& scratch, const std::string& name) {
    return vesk::csp::testing::make_soft_eid(
        scratch, name, {{"auth", "keyUsage=digitalSignature"}, {"sign", "keyUsage=nonRepudiation"}})[0];
}

TEST_F(CspContext, SoftEidsByFingerprintAndReaderPath) {
    vesk::testing::TempDir scratch;
    const std::string alice = make_soft_eid(scratch.path(), "alice"), bob = make_soft_eid(scratch.path(), "bob");
    ASSERT_EQ(bob.size(), 40u);
    // Both cards must have shown up before the first acquire, or the search by fingerprint could
    // run while one is still missing.
    for (const char* name : {"alice", "bob"}) ASSERT_EQ(vesk::csp::testing::wait_for_soft_card(name), "");
    for (const auto& [container, reader] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
        SCOPED_TRACE(reader);
        CContext byFingerprint(nullptr, "/usr/bin/test");
        ASSERT_EQ(acquire(byFingerprint, container), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(byFingerprint.Reader(), reader);
        CContext byPath(nullptr, "/usr/bin/test");
        ASSERT_EQ(acquire(byPath, std::string("\\\\.\\") + reader, CRYPT_VERIFYCONTEXT), 0u);
        // The fingerprint that found the card must also be the first container listed when the
        // card is opened by its reader's path, which ties the two ways of binding together.
        std::string first;
        ASSERT_EQ(byPath.GetContainers(true, first), 0u);
        EXPECT_EQ(first, container);
    }
    // With the user's choice: the reader picked is the one opened.
    backend_->push_choice(1);
    CContext picked(nullptr, "/usr/bin/test");
    ASSERT_EQ(acquire(picked, ""), 0u);
    auto prompts = backend_->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    // Choice 1 is the second entry, so the list needs at least two before it may be indexed.
    ASSERT_GE(prompts[0].entries.size(), 2u);
    // Compared with what the prompt showed and not with a fixed name, so the test doesn't depend
    // on the order in which readers are listed.
    EXPECT_EQ(picked.Reader(), prompts[0].entries[1].lines[0]);
}

TEST_F(CspContext, ThroughTheHostByFingerprint) {
    // The module in the host, as a CryptoAPI program uses it.
    const std::string sign = rig_->fingerprint("sign");
    HCRYPTPROV p = 0;
    // Flags are 0 here, so the context is opened for the key container that the fingerprint names,
    // and the provider is chosen by its registered name.
    ASSERT_TRUE(CryptAcquireContextA(&p, sign.c_str(), "Kelvaro CSP", PROV_RSA_FULL, 0))
        << std::hex << vyx::GetLastError();
    BYTE buf[8];
    EXPECT_TRUE(CryptGenRandom(p, sizeof buf, buf));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
    EXPECT_FALSE(CryptAcquireContextA(&p, std::string(40, '0').c_str(), "Kelvaro CSP", PROV_RSA_FULL, 0));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_KEYSET);
    // A null container through the host must end in the same code as the empty name given directly
    // to CContext: no reader is named and a silent context can't ask.
    EXPECT_FALSE(CryptAcquireContextA(&p, nullptr, "Kelvaro CSP", PROV_RSA_FULL, CRYPT_SILENT));
    EXPECT_EQ(vyx::GetLastError(), NTE_SILENT_CONTEXT);
}

} // namespace
