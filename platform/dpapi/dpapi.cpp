// AES-256-GCM under an owner-only key file.
#include "platform/dpapi/dpapi.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/runtime/os/paths.h"

namespace vesk::dpapi {

namespace {

// Seals and opens secrets as blobs under a per-scope key that is kept in a file. Both protect and
// unprotect get the key through load_key, which reads the key file and, when there is none, has
// create_key make one and reads it back. The header bytes are built in one place, so sealing and
// checking agree on them, and they feed the tag along with the ciphertext. Failures come back as
// errno values, and the output buffer is left empty on failure.
constexpr char kBlobMagic[4] = {'Q', 'D', 'P', '1'};
constexpr char kKeyMagic[8] = {'Q', 'D', 'P', 'K', '1', 0, 0, 0};
constexpr std::size_t kKeySize = 32;
// 8 magic bytes and 32 key bytes make 40, the one size read_key accepts.
constexpr std::size_t kKeyFileSize = sizeof kKeyMagic + kKeySize;
// With the nonce and tag these must add up to kOverhead in the header. A 10-byte secret has its
// header at 0-7, nonce at 8-19, ciphertext at 20-29 and tag at 30-45, 46 bytes in all.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// getrandom may be interrupted or return fewer bytes than asked, so the loop advances by what it
// got until n reaches zero.
std::uint32_t fill_random(std::uint8_t* out, std::size_t n) {
    while (n) {
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return EIO;
        }
        out += got;
        n -= std::size_t(got);
    }
    return 0;
}

// The uid that read_key demands of the key file. For the user scope it is the same euid that
// key_file puts in the name.
uid_t owner_of(Scope scope) { return scope == Scope::machine ? 0 : ::geteuid(); }

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        // A zero return is end of file before n bytes arrived, which counts as failure.
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Reads and checks an existing key file. ENOENT when there is none.
std::uint32_t read_key(const std::filesystem::path& path, uid_t owner, vesk::SecureBuffer& key) {
    // O_NONBLOCK keeps the open from hanging on a FIFO put at this path. The checks below use the
    // open descriptor, not the path, so they judge the very file that is read.
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0) {
        if (errno == ENOENT) return ENOENT;
        return EACCES; // unreadable, or a symbolic link (ELOOP)
    }
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return EIO;
    // The mask 077 covers group and other bits: 0640 leaves 040 and is refused, while 0700 leaves
    // 0 and passes.
    if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0) return EACCES;
    if (st.st_size != off_t(kKeyFileSize)) return EACCES;
    vesk::SecureBuffer raw(kKeyFileSize);
    if (!read_all(f.fd, raw.data(), raw.size())) return EIO;
    if (std::memcmp(raw.data(), kKeyMagic, sizeof kKeyMagic) != 0) return EACCES;
    key.assign(raw.data() + sizeof kKeyMagic, kKeySize);
    return 0;
}

// Writes a fresh key file beside the final name and links it into place, so
// that a reader never sees half a key and a racing creator's key wins whole.
std::uint32_t create_key(const std::filesystem::path& path, Scope scope) {
    std::error_code ec;
    std::filesystem::path dir = path.parent_path();
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return EACCES;
        ::chmod(dir.c_str(), scope == Scope::machine ? 0755 : 0700);
    }
    // Random bytes in the temporary name keep concurrent creators apart; O_EXCL turns a clash into
    // an error rather than a shared file.
    std::uint8_t tag[8];
    if (std::uint32_t rc = fill_random(tag, sizeof tag)) return rc;
    char name[64];
    std::snprintf(name, sizeof name, ".%s.%02x%02x%02x%02x%02x%02x%02x%02x.tmp", path.filename().c_str(), tag[0],
                  tag[1], tag[2], tag[3], tag[4], tag[5], tag[6], tag[7]);
    std::filesystem::path tmp = dir / name;
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return EACCES;
    vesk::SecureBuffer content(kKeyFileSize);
    std::memcpy(content.data(), kKeyMagic, sizeof kKeyMagic);
    std::uint32_t rc = fill_random(content.data() + sizeof kKeyMagic, kKeySize);
    // The umask can take bits away from the mode given to open, so fchmod sets it exactly. Syncing
    // comes before linking, so the final name is not given to content that has yet to be flushed.
    if (!rc && (::fchmod(f.fd, 0600) != 0 || !write_all(f.fd, content.data(), content.size()) ||
                ::fsync(f.fd) != 0))
        rc = EIO;
    // EEXIST counts as success: another creator got there first, this key is dropped with the
    // temporary file, and load_key then reads the winner's.
    if (!rc && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        // File systems without hard links: a rename that never replaces.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST)
            rc = EACCES;
    }
    ::unlink(tmp.c_str());
    return rc;
}

// Only ENOENT leads to creation; a file that exists but is refused is reported and left alone.
// Since unprotect comes through here too, opening a blob can also create a key.
std::uint32_t load_key(Scope scope, vesk::SecureBuffer& key) {
    if (scope != Scope::machine && scope != Scope::user) return EINVAL;
    if (scope == Scope::machine && ::geteuid() != 0) return EACCES;
    std::filesystem::path path;
    try {
        path = key_file(scope);
    } catch (...) {
        return EACCES;
    }
    std::uint32_t rc = read_key(path, owner_of(scope), key);
    if (rc != ENOENT) return rc;
    rc = create_key(path, scope);
    if (rc) return rc;
    // Read back rather than returning the key just generated, because a racing process may have
    // linked its own first.
    rc = read_key(path, owner_of(scope), key);
    return rc == ENOENT ? EACCES : rc;
}

// For the user scope this gives 'Q', 'D', 'P', '1', 2, 0, 0, 0.
void make_header(Scope scope, std::uint8_t out[kHeader]) {
    std::memcpy(out, kBlobMagic, 4);
    out[4] = std::uint8_t(scope);
    out[5] = out[6] = out[7] = 0;
}

} // namespace

// May throw, which load_key turns into EACCES. The euid in the name, as in dpapi-user-1000.key,
// gives each user a separate file.
std::filesystem::path key_file(Scope scope) {
    if (scope == Scope::machine) return vesk::paths::machine_key_dir() / "dpapi-machine.key";
    return vesk::paths::user_key_dir() / ("dpapi-user-" + std::to_string(::geteuid()) + ".key");
}

// The secret must not lie inside blob's own storage, since blob is cleared and resized before the
// secret is read.
std::uint32_t protect(Scope scope, std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& blob) {
    blob.clear();
    if (plain.size() > kMaxPlain || (plain.size() && !plain.data())) return EINVAL;
    vesk::SecureBuffer key;
    if (std::uint32_t rc = load_key(scope, key)) return rc;
    try {
        blob.resize(kOverhead + plain.size());
    } catch (...) {
        return ENOMEM;
    }
    // These pointers are taken after the resize, which may move the storage.
    std::uint8_t* header = blob.data();
    std::uint8_t* nonce = header + kHeader;
    std::uint8_t* cipher = nonce + kNonce;
    std::uint8_t* tag = cipher + plain.size();
    make_header(scope, header);
    if (std::uint32_t rc = fill_random(nonce, kNonce)) {
        blob.clear();
        return rc;
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The cipher is chosen first, then the nonce length, and only then are key and nonce set. The
    // update with a null output authenticates the header without encrypting it. The tag can be
    // fetched only after the final call.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, header, int(kHeader)) == 1 &&
              (plain.empty() ||
               EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), int(plain.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), tag) == 1;
    if (!ok) {
        blob.clear();
        return EIO;
    }
    return 0;
}

bool is_protected(Scope scope, std::span<const std::uint8_t> data) noexcept {
    if (data.size() < kOverhead || !data.data()) return false;
    std::uint8_t expected[kHeader];
    make_header(scope, expected);
    return std::memcmp(data.data(), expected, kHeader) == 0;
}

std::uint32_t unprotect(Scope scope, std::span<const std::uint8_t> blob, vesk::SecureBuffer& plain) {
    plain.clear();
    // The lower bound also keeps the subtraction that yields n from wrapping around.
    if (blob.size() < kOverhead || blob.size() > kOverhead + kMaxPlain || !blob.data()) return EBADMSG;
    std::uint8_t expected[kHeader];
    make_header(scope, expected);
    // Checked before the key is loaded, so a blob of the other scope neither touches nor creates a
    // key file.
    if (std::memcmp(blob.data(), expected, kHeader) != 0) return EBADMSG;
    vesk::SecureBuffer key;
    if (std::uint32_t rc = load_key(scope, key)) return rc;
    const std::uint8_t* header = blob.data();
    const std::uint8_t* nonce = header + kHeader;
    const std::uint8_t* cipher = nonce + kNonce;
    std::size_t n = blob.size() - kOverhead;
    // The tag is copied: OpenSSL's control call takes a non-const pointer.
    std::uint8_t tag[kTag];
    std::memcpy(tag, cipher + n, kTag);
    vesk::SecureBuffer out(n);
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::uint8_t spare[16];
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, header, int(kHeader)) == 1 &&
              (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, int(n)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1;
    if (!ok) return EIO;
    // The tag decides; nothing of an unauthenticated plaintext leaves here.
    if (EVP_DecryptFinal_ex(ctx.get(), spare, &len) != 1) return EBADMSG;
    // Reached only once the tag has matched; until then the decrypted bytes stay in the local
    // buffer.
    plain = std::move(out);
    return 0;
}

} // namespace vesk::dpapi
