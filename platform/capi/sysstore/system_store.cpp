/*
 * Keeps certificates as files, one folder per system store, with `<thumbprint>.der` for the
 * encoding and an optional `<thumbprint>.prop` for the properties as text lines. open() selects
 * the folder and has to come before the operations on entries, which report an error on a closed
 * store. Each of those takes the folder's lock for its own duration, shared to read and exclusive
 * to change, so the two files of an entry are seen together. Reading goes through read_entry and
 * parse_properties, writing through format_properties and replace_file. Nothing is cached between
 * calls, so changes by other processes show at the next one.
 */
#include "platform/capi/sysstore/system_store.h"

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/text.h"

namespace vesk::sysstore {
namespace {

namespace fs = std::filesystem;

// Upper case, because valid_thumbprint accepts no other form and the file names are built from
// this output.
constexpr char kHex[] = "0123456789ABCDEF";

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two digits per byte in either case, so "0aFF" gives 0A FF. An odd length or any other character
// gives nullopt, while empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(std::uint8_t(hi << 4 | lo));
    }
    return out;
}

// A thumbprint as file names use it: 40 upper-case hex digits.
bool valid_thumbprint(std::string_view t) {
    // File names are built from t, so the check also keeps '/' and '.' out of them. SHA-1 has 20
    // bytes, hence 40 digits.
    if (t.size() != 2 * SHA_DIGEST_LENGTH) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Makes a text fit on one property line. Control characters are written as %XX because a newline
// would end the line, and '%' itself so that unescape can tell it from an escape: "a%" and a
// newline become "a%25%0A". '=' stays as it is, since the parser splits at the first one only.
std::optional<std::string> escape(std::u16string_view wide) {
    auto utf8 = vyx::WideToUtf8(wide);
    if (!utf8) return std::nullopt;
    std::string out;
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would count as less
    // than 0x20 and index kHex below zero.
    for (unsigned char c : *utf8) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::optional<std::u16string> unescape(std::string_view text) {
    std::string utf8;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            utf8 += text[i];
            continue;
        }
        // Two digits must follow the '%': "%41" has its last one at i + 2 = 2 with size 3, while
        // "%4" stops here.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        utf8 += char(hi << 4 | lo);
        i += 2;
    }
    return vyx::Utf8ToWide(utf8);
}

// The whole text has to be a number that fits 32 bits. A sign, a space, trailing characters, empty
// text and 4294967296 all give nullopt.
std::optional<std::uint32_t> decimal(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The store's lock for the life of the object (shared or exclusive).
class StoreLock {
public:
    StoreLock(const fs::path& dir, bool exclusive) {
        // The lock sits on a file of its own because entries are replaced by rename, and a lock on
        // an entry would stay with the replaced file. O_CLOEXEC matters too: a program started
        // meanwhile would otherwise inherit the descriptor and could keep the lock after this
        // object is gone.
        fd_.reset(::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd_) return;
        int rc;
        // The call waits for other holders, and a signal can interrupt that wait; it is then
        // started again.
        do rc = ::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH);
        while (rc != 0 && errno == EINTR);
        held_ = rc == 0;
    }
    bool held() const { return held_; }
    // The lock goes with the descriptor.

private:
    vyx::Fd fd_;
    // The constructor reports no error, so each user has to ask held() before touching the folder.
    // It stays false when either the open or the lock fails.
    bool held_ = false;
};

[[nodiscard]] std::uint32_t read_file(const fs::path& path, std::string& out) {
    vyx::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A missing file is returned as a bare code without a report, since for callers it can be
    // normal, as with a certificate that has no .prop file.
    if (!fd) return errno == ENOENT ? E_NOT_FOUND : VeskReportError(E_STORE_ERROR, "open %s: %s", path.c_str(), std::strerror(errno));
    struct stat st {};
    // A folder can be opened for reading too, so the type is checked on the open descriptor.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return VeskReportError(E_STORE_ERROR, "%s is no file", path.c_str());
    out.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VeskReportError(E_STORE_ERROR, "read %s: %s", path.c_str(), std::strerror(errno));
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    return 0;
}

// A temporary file (0600) beside the target, synced and renamed over it.
[[nodiscard]] std::uint32_t replace_file(const fs::path& path, std::string_view bytes) {
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // readers see the old content or the new, never a part. Its name cannot match the 44-character
    // pattern of enumerate(), so one left behind by a crash is not taken for a certificate.
    std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    vyx::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return VeskReportError(E_STORE_ERROR, "create %s: %s", tmp.c_str(), std::strerror(errno));
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        // write() may take less than it was given; `done` moves on by what was taken and the loop
        // sends the rest.
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += std::size_t(n);
    }
    // Synced before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    ok = ok && ::fsync(fd.get()) == 0;
    // close() stands on the left so that it runs even after a failed step. release() gives up the
    // descriptor first, or the Fd would close it a second time.
    ok = ::close(fd.release()) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Saved before unlink() can overwrite it.
        const int e = errno;
        (void)::unlink(tmp.c_str());
        return VeskReportError(E_STORE_ERROR, "write %s: %s", path.c_str(), std::strerror(e));
    }
    return 0;
}

// Reads both files of one entry; the caller holds the lock. A missing .der means E_NOT_FOUND and a
// missing .prop means no properties, but a .prop that cannot be read or parsed fails the entry.
// `out` is written only after everything has succeeded.
[[nodiscard]] std::uint32_t read_entry(const fs::path& dir, std::string_view t, StoredCertificate& out) {
    std::string der;
    if (std::uint32_t rc = read_file(dir / (std::string(t) + ".der"), der)) return rc;
    std::string prop;
    Properties p;
    if (std::uint32_t rc = read_file(dir / (std::string(t) + ".prop"), prop); rc == 0) {
        if (std::uint32_t prc = parse_properties(prop, p)) return prc;
    } else if (rc != E_NOT_FOUND) {
        return rc;
    }
    out.thumbprint = std::string(t);
    out.der.assign(der.begin(), der.end());
    out.properties = std::move(p);
    return 0;
}

} // namespace

std::string thumbprint(std::span<const std::uint8_t> der) {
    std::uint8_t md[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), md);
    return hex(md);
}

// Takes the subject key identifier extension if the certificate has one, otherwise the SHA-1 of
// the public key's bits without the surrounding algorithm fields. `out` is empty after a failure.
std::uint32_t key_identifier(std::span<const std::uint8_t> der, std::vector<std::uint8_t>& out) {
    out.clear();
    const unsigned char* p = der.data();
    X509* x = der.empty() ? nullptr : d2i_X509(nullptr, &p, long(der.size()));
    // d2i_X509 moves p past what it has read, so p at the end means that nothing follows the
    // certificate.
    const bool whole = x && p == der.data() + der.size();
    if (!whole) {
        X509_free(x);
        return VeskReportError(E_CERT_DECODE_ERROR, "not one X.509 certificate");
    }
    // The get0 functions return pointers into x, so the bytes are copied before X509_free.
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) {
        const unsigned char* bytes = ASN1_STRING_get0_data(ski);
        out.assign(bytes, bytes + ASN1_STRING_length(ski));
    } else if (const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x)) {
        std::uint8_t md[SHA_DIGEST_LENGTH];
        SHA1(ASN1_STRING_get0_data(key), std::size_t(ASN1_STRING_length(key)), md);
        out.assign(md, md + sizeof md);
    }
    X509_free(x);
    if (out.empty()) return VeskReportError(E_CERT_DECODE_ERROR, "certificate without a public key");
    return 0;
}

// An identifier stored as a property takes precedence over the one worked out from the
// certificate.
std::uint32_t key_identifier_property(const StoredCertificate& c, std::vector<std::uint8_t>& out) {
    if (c.properties.key_identifier) {
        out = *c.properties.key_identifier;
        return 0;
    }
    return key_identifier(c.der, out);
}

std::string format_properties(const Properties& p) {
    // This line has to come first; parse_properties rejects a text that starts with any other.
    std::string s = "vesk-sysstore=1\n";
    auto text = [&](const char* key, const std::u16string& v) {
        if (auto e = escape(v)) s += std::string(key) + "=" + *e + "\n";
    };
    if (p.key_provider) {
        const KeyProviderInfo& k = *p.key_provider;
        text("prov-container", k.container);
        text("prov-name", k.provider);
        s += "prov-type=" + std::to_string(k.provider_type) + "\n";
        s += "prov-flags=" + std::to_string(k.flags) + "\n";
        s += "prov-key-spec=" + std::to_string(k.key_spec) + "\n";
    }
    if (p.usages) {
        // An empty list is not the same as no list: "usages=" records that one is present, and the
        // parser restores it as an empty vector instead of an unset value.
        if (p.usages->empty()) s += "usages=\n";
        for (const std::string& oid : *p.usages) s += "usage=" + oid + "\n";
    }
    if (p.friendly_name) text("friendly-name", *p.friendly_name);
    if (p.description) text("description", *p.description);
    if (p.key_identifier) s += "key-id=" + hex(*p.key_identifier) + "\n";
    return s;
}

std::uint32_t parse_properties(std::string_view text, Properties& out) {
    // Everything is gathered here and moved to `out` at the end, so a bad line leaves the caller's
    // value untouched.
    Properties p;
    bool first = true;
    auto bad = [](std::string_view line) {
        return VeskReportError(E_FORMAT_ERROR, "store property line '%.*s'", int(std::min<std::size_t>(line.size(), 80)),
                               line.data());
    };
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return bad(text); // every line ends
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        // Split at the first '=', so a value may contain more of them. A key not known below is
        // passed over, but its line still needs an '='.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return bad(line);
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (first) {
            if (key != "vesk-sysstore" || value != "1") return bad(line);
            first = false;
            continue;
        }
        // Creates the provider record at the first prov-* line, so those lines may come in any
        // order and the absent ones keep their defaults. If a single-valued key is repeated, the
        // last one counts.
        auto prov = [&]() -> KeyProviderInfo& {
            if (!p.key_provider) p.key_provider.emplace();
            return *p.key_provider;
        };
        if (key == "prov-container" || key == "prov-name" || key == "friendly-name" || key == "description") {
            auto v = unescape(value);
            if (!v) return bad(line);
            if (key == "prov-container") prov().container = std::move(*v);
            else if (key == "prov-name") prov().provider = std::move(*v);
            else if (key == "friendly-name") p.friendly_name = std::move(*v);
            else p.description = std::move(*v);
        } else if (key == "prov-type" || key == "prov-flags" || key == "prov-key-spec") {
            auto v = decimal(value);
            if (!v) return bad(line);
            if (key == "prov-type") prov().provider_type = *v;
            else if (key == "prov-flags") prov().flags = *v;
            else prov().key_spec = *v;
        } else if (key == "usage") {
            if (value.empty()) return bad(line);
            // Each "usage" line adds one entry, in file order.
            if (!p.usages) p.usages.emplace();
            p.usages->emplace_back(value);
        } else if (key == "usages") {
            if (!value.empty()) return bad(line);
            if (!p.usages) p.usages.emplace();
        } else if (key == "key-id") {
            auto v = unhex(value);
            if (!v) return bad(line);
            p.key_identifier = std::move(*v);
        }
    }
    if (first) return VeskReportError(E_FORMAT_ERROR, "empty store property file");
    out = std::move(p);
    return 0;
}

std::uint32_t SystemStore::open(std::string_view name) {
    // Closing first means that a failed open leaves the store closed and not on its former folder.
    close();
    std::string upper;
    // Only ASCII letters are raised, independent of the locale, so "my" and "My" both open MY. The
    // comparison with the three fixed names below also keeps any other text out of the path.
    for (char c : name) upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    if (upper != "MY" && upper != "ROOT" && upper != "CA")
        return VeskReportError(E_INVALID_PARAMETER, "no system store '%.*s'", int(std::min<std::size_t>(name.size(), 64)),
                               name.data());
    const fs::path dir = paths::data_dir() / "stores" / upper;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
        return VeskReportError(E_STORE_ERROR, "store folder %s: %s", dir.c_str(), ec.message().c_str());
    (void)::chmod(dir.c_str(), 0700);
    dir_ = dir;
    name_ = upper;
    return 0;
}

// No descriptor stays open between calls, so forgetting the folder and the name is all there is to
// do.
void SystemStore::close() {
    dir_.clear();
    name_.clear();
}

std::uint32_t SystemStore::enumerate(std::vector<StoredCertificate>& out) const {
    out.clear();
    if (!is_open()) return VeskReportError(E_STORE_ERROR, "store not open");
    StoreLock lock(dir_, false);
    if (!lock.held()) return VeskReportError(E_STORE_ERROR, "lock of store %s", name_.c_str());
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        // 40 digits and ".der" make 44 characters, which passes over .lock, the .prop files and
        // temporary files.
        if (f.size() == 44 && f.ends_with(".der") && valid_thumbprint(std::string_view(f).substr(0, 40)))
            names.push_back(f.substr(0, 40));
    }
    if (ec) return VeskReportError(E_STORE_ERROR, "list %s: %s", dir_.c_str(), ec.message().c_str());
    // A directory is listed in no fixed order; sorting by thumbprint makes the result repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& t : names) {
        StoredCertificate c;
        const std::uint32_t rc = read_entry(dir_, t, c);
        if (rc == E_NOT_FOUND) continue;
        if (rc) return rc;
        out.push_back(std::move(c));
    }
    return 0;
}

// `out` may be null when the caller only wants to know whether the certificate is there.
std::uint32_t SystemStore::find(std::span<const std::uint8_t> der, StoredCertificate* out) const {
    if (!is_open()) return VeskReportError(E_STORE_ERROR, "store not open");
    const std::string t = thumbprint(der);
    StoreLock lock(dir_, false);
    if (!lock.held()) return VeskReportError(E_STORE_ERROR, "lock of store %s", name_.c_str());
    StoredCertificate c;
    if (std::uint32_t rc = read_entry(dir_, t, c)) {
        return rc == E_NOT_FOUND ? VeskReportError(E_NOT_FOUND, "certificate %s in store %s", t.c_str(), name_.c_str())
                                 : rc;
    }
    // The same encoding, not only the same digest.
    if (c.der.size() != der.size() || !std::equal(der.begin(), der.end(), c.der.begin()))
        return VeskReportError(E_NOT_FOUND, "certificate %s in store %s", t.c_str(), name_.c_str());
    if (out) *out = std::move(c);
    return 0;
}

std::uint32_t SystemStore::add(std::span<const std::uint8_t> der, const Properties& properties) {
    if (!is_open()) return VeskReportError(E_STORE_ERROR, "store not open");
    {
        // Checked before the lock is taken, so input that is not exactly one certificate changes
        // nothing in the folder.
        const unsigned char* p = der.data();
        X509* x = der.empty() ? nullptr : d2i_X509(nullptr, &p, long(der.size()));
        const bool whole = x && p == der.data() + der.size();
        X509_free(x);
        if (!whole) return VeskReportError(E_CERT_DECODE_ERROR, "not one X.509 certificate");
    }
    const std::string t = thumbprint(der);
    StoreLock lock(dir_, true);
    if (!lock.held()) return VeskReportError(E_STORE_ERROR, "lock of store %s", name_.c_str());
    // The properties go first because the .der file is what makes an entry exist for the readers:
    // a failure in between leaves a new certificate absent, not present without its properties.
    // Adding one already stored replaces its properties as a whole.
    if (std::uint32_t rc = replace_file(dir_ / (t + ".prop"), format_properties(properties))) return rc;
    return replace_file(dir_ / (t + ".der"), std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

std::uint32_t SystemStore::remove(std::string_view t) {
    if (!is_open()) return VeskReportError(E_STORE_ERROR, "store not open");
    if (!valid_thumbprint(t)) return VeskReportError(E_INVALID_PARAMETER, "thumbprint");
    StoreLock lock(dir_, true);
    if (!lock.held()) return VeskReportError(E_STORE_ERROR, "lock of store %s", name_.c_str());
    const fs::path der = dir_ / (std::string(t) + ".der");
    // The .der goes first, since without it the entry no longer exists. The .prop may be absent
    // anyway, so the result of its removal is not checked; a later add() writes it anew.
    if (::unlink(der.c_str()) != 0) {
        return errno == ENOENT ? VeskReportError(E_NOT_FOUND, "certificate %.*s in store %s", int(t.size()), t.data(),
                                                 name_.c_str())
                               : VeskReportError(E_STORE_ERROR, "delete %s: %s", der.c_str(), std::strerror(errno));
    }
    (void)::unlink((dir_ / (std::string(t) + ".prop")).c_str());
    return 0;
}

std::uint32_t SystemStore::get_properties(std::string_view t, Properties& out) const {
    if (!is_open()) return VeskReportError(E_STORE_ERROR, "store not open");
    if (!valid_thumbprint(t)) return VeskReportError(E_INVALID_PARAMETER, "thumbprint");
    StoreLock lock(dir_, false);
    if (!lock.held()) return VeskReportError(E_STORE_ERROR, "lock of store %s", name_.c_str());
    StoredCertificate c;
    if (std::uint32_t rc = read_entry(dir_, t, c))
        return rc == E_NOT_FOUND ? VeskReportError(E_NOT_FOUND, "certificate %.*s", int(t.size()), t.data()) : rc;
    out = std::move(c.properties);
    return 0;
}

// Replaces the whole set and merges nothing. To change one property, read the set with
// get_properties, alter it and pass it back; each call takes the lock for itself.
std::uint32_t SystemStore::set_properties(std::string_view t, const Properties& properties) {
    if (!is_open()) return VeskReportError(E_STORE_ERROR, "store not open");
    if (!valid_thumbprint(t)) return VeskReportError(E_INVALID_PARAMETER, "thumbprint");
    StoreLock lock(dir_, true);
    if (!lock.held()) return VeskReportError(E_STORE_ERROR, "lock of store %s", name_.c_str());
    std::error_code ec;
    // Checked under the exclusive lock, so remove() cannot come between the check and the write
    // and leave a .prop file without its certificate.
    if (!fs::exists(dir_ / (std::string(t) + ".der"), ec))
        return VeskReportError(E_NOT_FOUND, "certificate %.*s", int(t.size()), t.data());
    return replace_file(dir_ / (std::string(t) + ".prop"), format_properties(properties));
}

} // namespace vesk::sysstore
