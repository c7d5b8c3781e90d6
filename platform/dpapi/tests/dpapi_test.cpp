// Sealing and opening blobs per scope, key file creation and refusal,
// tampering, and other users.
#include "platform/dpapi/dpapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_root.h"

namespace {

using vesk::dpapi::Scope;
using vesk::testing::RootedTest;

// Exercises the sealing functions against real key files in a temporary root, mostly as root
// because owners and the machine scope matter. The fixture skips its tests for other users, and
// its seal helper creates the scope's key on first use, which many tests rely on. Tests that need
// other processes or another uid fork children and read the result from a pipe or an exit status.
constexpr uid_t kNobody = 65534;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class Dpapi : public RootedTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "machine scope and owner checks need root";
    }
    // EXPECT does not stop the test, so after a failed protect the caller goes on with an empty
    // blob.
    static std::vector<std::uint8_t> seal(Scope s, const std::string& text) {
        std::vector<std::uint8_t> blob;
        EXPECT_EQ(vesk::dpapi::protect(s, bytes(text), blob), 0u);
        return blob;
    }
};

TEST_F(Dpapi, RoundTripsInBothScopes) {
    for (Scope s : {Scope::machine, Scope::user}) {
        // The empty text covers the path that skips the cipher update and gives a 36-byte blob;
        // the others give 44 and 100036 bytes.
        for (std::string text : {std::string(), std::string("pin 1234"), std::string(100000, 'z')}) {
            auto blob = seal(s, text);
            EXPECT_EQ(blob.size(), text.size() + vesk::dpapi::kOverhead);
            vesk::SecureBuffer out;
            ASSERT_EQ(vesk::dpapi::unprotect(s, blob, out), 0u);
            EXPECT_EQ(std::string(out.begin(), out.end()), text);
        }
    }
}

TEST_F(Dpapi, SealsTheSameSecretDifferentlyEachTime) {
    // The key is the same both times; the fresh nonce makes the blobs differ.
    EXPECT_NE(seal(Scope::user, "same"), seal(Scope::user, "same"));
}

TEST_F(Dpapi, DetectsAChangeOfAnyByte) {
    auto blob = seal(Scope::machine, "the secret");
    // The blob has 46 bytes. Changes at 0-7 fail the header comparison, while those in the nonce,
    // ciphertext and tag from 8 on are caught by the tag.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto bad = blob;
        bad[i] ^= 0x01;
        vesk::SecureBuffer out;
        EXPECT_EQ(vesk::dpapi::unprotect(Scope::machine, bad, out), std::uint32_t(EBADMSG)) << i;
        EXPECT_TRUE(out.empty());
    }
    // Lengths 0, 1 and 35 fall below the overhead and fail the size check. At 45 the size passes,
    // but the last 16 bytes are no longer the real tag.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), vesk::dpapi::kOverhead - 1, blob.size() - 1}) {
        vesk::SecureBuffer out;
        std::span<const std::uint8_t> part(blob.data(), cut);
        EXPECT_EQ(vesk::dpapi::unprotect(Scope::machine, part, out), std::uint32_t(EBADMSG)) << cut;
    }
}

TEST_F(Dpapi, RefusesABlobOfTheOtherScope) {
    vesk::SecureBuffer out;
    EXPECT_EQ(vesk::dpapi::unprotect(Scope::user, seal(Scope::machine, "m"), out), std::uint32_t(EBADMSG));
    EXPECT_EQ(vesk::dpapi::unprotect(Scope::machine, seal(Scope::user, "u"), out), std::uint32_t(EBADMSG));
    // Relabelled as the other scope, the tag no longer matches either.
    auto blob = seal(Scope::user, "u");
    // The header comparison now passes, so this reaches decryption, where both the key and the
    // authenticated header differ from those used to seal.
    blob[4] = std::uint8_t(Scope::machine);
    EXPECT_EQ(vesk::dpapi::unprotect(Scope::machine, blob, out), std::uint32_t(EBADMSG));
}

TEST_F(Dpapi, MakesOwnerOnlyKeyFilesOnFirstUse) {
    for (Scope s : {Scope::machine, Scope::user}) {
        auto path = vesk::dpapi::key_file(s);
        EXPECT_EQ(path.parent_path(), root_.path());
        struct stat st{};
        // The key must be absent beforehand, or the checks after sealing would not show that
        // sealing made it.
        ASSERT_NE(::lstat(path.c_str(), &st), 0);
        (void)seal(s, "x");
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    EXPECT_NE(vesk::dpapi::key_file(Scope::machine), vesk::dpapi::key_file(Scope::user));
}

TEST_F(Dpapi, RefusesKeyFilesWithWrongModeOwnerOrType) {
    auto blob = seal(Scope::user, "kept");
    auto path = vesk::dpapi::key_file(Scope::user);
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // Both directions must fail, and protect must leave its output empty.
    auto expect_refused = [&](const char* what) {
        vesk::SecureBuffer out;
        std::vector<std::uint8_t> b;
        EXPECT_EQ(vesk::dpapi::unprotect(Scope::user, blob, out), std::uint32_t(EACCES)) << what;
        EXPECT_EQ(vesk::dpapi::protect(Scope::user, bytes("x"), b), std::uint32_t(EACCES)) << what;
        EXPECT_TRUE(b.empty());
    };
    for (mode_t mode : {0640, 0604, 0660, 0700}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // 0700 adds no group or other bit, so it is not expected to be refused and is passed over
        // here.
        if (mode & 077) expect_refused("mode");
    }
    // Each fault is undone before the next is set up, so that every refusal has one cause.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, 0), 0);
    expect_refused("owner");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);

    // A symbolic link in its place is not followed.
    auto moved = path;
    moved += ".real";
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), path.c_str()), 0);
    // The link leads to a valid key, so the refusal can come only from not following it.
    expect_refused("symlink");
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // A key file of the wrong size is refused, not replaced.
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "short", 5), 5);
        ::close(fd);
    }
    expect_refused("size");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Still 5 bytes, so neither call above rewrote the file.
    EXPECT_EQ(st.st_size, 5);

    // The original key still opens the blob.
    ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    vesk::SecureBuffer out;
    ASSERT_EQ(vesk::dpapi::unprotect(Scope::user, blob, out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "kept");
}

// Eight children seal at once while no machine key exists. Had one sealed under a key that lost
// the race, the parent could not open its blob with the key left on disk.
TEST_F(Dpapi, ProcessesRacingForTheFirstKeyAgreeOnOne) {
    constexpr int kChildren = 8;
    int fds[kChildren][2];
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_EQ(::pipe(fds[i]), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::uint8_t> blob;
            std::string text = "child " + std::to_string(i);
            // The children leave through _exit, so they do not run the test program's exit
            // handlers; codes 1 and 2 tell a failed seal from a failed write.
            if (vesk::dpapi::protect(Scope::machine, bytes(text), blob) != 0) ::_exit(1);
            if (::write(fds[i][1], blob.data(), blob.size()) != ssize_t(blob.size())) ::_exit(2);
            ::_exit(0);
        }
        ::close(fds[i][1]);
        pids.push_back(pid);
    }
    for (int i = 0; i < kChildren; ++i) {
        int status = 0;
        // Waiting before reading works because each blob is tiny, 43 bytes for "child 0", and fits
        // in the pipe without blocking the child.
        ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::uint8_t> blob(4096);
        ssize_t n = ::read(fds[i][0], blob.data(), blob.size());
        ::close(fds[i][0]);
        ASSERT_GT(n, 0);
        blob.resize(std::size_t(n));
        vesk::SecureBuffer out;
        ASSERT_EQ(vesk::dpapi::unprotect(Scope::machine, blob, out), 0u) << i;
        EXPECT_EQ(std::string(out.begin(), out.end()), "child " + std::to_string(i));
    }
}

// What another user gets for our blobs: run in a child that drops to nobody.
std::uint32_t unprotect_as_nobody(Scope s, const std::vector<std::uint8_t>& blob) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, since after setuid the process may no longer change it. 255 marks
        // a failed drop and 254 a child that did not exit normally, both apart from the errno
        // results, which are capped at 250.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
        vesk::SecureBuffer out;
        std::uint32_t rc = vesk::dpapi::unprotect(s, blob, out);
        ::_exit(rc == 0 ? 0 : (rc > 250 ? 250 : int(rc)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? std::uint32_t(WEXITSTATUS(status)) : 254u;
}

TEST_F(Dpapi, AnotherUserCannotOpenEitherScope) {
    // Let nobody into the folder, so that only the key files stand in the way.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    auto machine = seal(Scope::machine, "m");
    auto user = seal(Scope::user, "u");
    // Refused by the euid check, before any key file is opened.
    EXPECT_EQ(unprotect_as_nobody(Scope::machine, machine), std::uint32_t(EACCES));
    // nobody's own user key cannot be made here; were it made, it would not
    // match root's.
    std::uint32_t rc = unprotect_as_nobody(Scope::user, user);
    EXPECT_TRUE(rc == EACCES || rc == EBADMSG) << rc;
    // Where nobody may write, it gets a key of its own, which is not ours.
    ASSERT_EQ(::chmod(root_.path().c_str(), 01777), 0);
    // The header matches, so unprotect makes a key for nobody and then fails on the tag.
    EXPECT_EQ(unprotect_as_nobody(Scope::user, user), std::uint32_t(EBADMSG));
    ASSERT_EQ(::chmod(root_.path().c_str(), 0700), 0);
}

TEST(DpapiArguments, RejectsOversizedSecrets) {
    std::vector<std::uint8_t> blob;
    // The span claims 16777217 bytes but points at the vector object itself. That holds only
    // because protect rejects the size before reading any of it; no key is loaded either, so the
    // test needs neither root nor the fixture.
    std::span<const std::uint8_t> huge(reinterpret_cast<const std::uint8_t*>(&blob), vesk::dpapi::kMaxPlain + 1);
    EXPECT_EQ(vesk::dpapi::protect(Scope::user, huge, blob), std::uint32_t(EINVAL));
}

} // namespace
