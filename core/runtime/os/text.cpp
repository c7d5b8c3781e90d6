#include "core/runtime/os/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime/os/text_internal.h"
#include "core/runtime/os/trace.h"

namespace vyx {

// ---- UTF-8 ----------------------------------------------------------------

namespace {

bool scalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes one sequence of [p, end); a zero byte also ends the text.
std::uint32_t decode(const unsigned char* p, const unsigned char* end, std::size_t* count) {
    auto set = [&](std::size_t n) {
        if (count) *count = n;
    };
    if (!p || p == end || *p == 0) {
        set(0);
        return kUtf8Truncated;
    }
    unsigned char b = p[0];
    if (b < 0x80) {
        set(1);
        return b;
    }
    std::size_t need;
    std::uint32_t cp;
    std::uint32_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;       // overlong
        else if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;       // overlong
        else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        set(1); // C0, C1 (overlong), F5-FF (beyond Unicode), stray continuation
        return kUtf8Invalid;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (p + i == end || p[i] == 0) {
            set(i);
            return kUtf8Truncated;
        }
        unsigned char c = p[i];
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) {
            set(i + 1);
            return kUtf8Invalid;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    set(need + 1);
    return cp;
}

} // namespace

char* Utf8Encode(std::uint32_t cp, char* out) {
    if (!out) return nullptr;
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (!scalar(cp)) {
        *o = 0;
        return out;
    }
    if (cp < 0x80) {
        *o++ = std::uint8_t(cp);
    } else if (cp < 0x800) {
        *o++ = std::uint8_t(0xC0 | (cp >> 6));
        *o++ = std::uint8_t(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = std::uint8_t(0xE0 | (cp >> 12));
        *o++ = std::uint8_t(0x80 | ((cp >> 6) & 0x3F));
        *o++ = std::uint8_t(0x80 | (cp & 0x3F));
    } else {
        *o++ = std::uint8_t(0xF0 | (cp >> 18));
        *o++ = std::uint8_t(0x80 | ((cp >> 12) & 0x3F));
        *o++ = std::uint8_t(0x80 | ((cp >> 6) & 0x3F));
        *o++ = std::uint8_t(0x80 | (cp & 0x3F));
    }
    *o = 0;
    return reinterpret_cast<char*>(o);
}

std::uint32_t Utf8Decode(const char* text, std::size_t* count) {
    auto* p = reinterpret_cast<const unsigned char*>(text);
    return decode(p, nullptr, count);
}

std::uint32_t Utf8Decode(std::string_view text, std::size_t* count) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return decode(p, p + text.size(), count);
}

namespace {
// Decodes a whole counted text (embedded zeros are characters).
template <typename Fn> bool each_code_point(std::string_view s, Fn&& fn) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto* end = p + s.size();
    while (p < end) {
        if (*p == 0) {
            fn(0);
            ++p;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = decode(p, end, &n);
        if (cp == kUtf8Invalid || cp == kUtf8Truncated) return false;
        fn(cp);
        p += n;
    }
    return true;
}
} // namespace

bool Utf8Valid(std::string_view utf8) {
    return each_code_point(utf8, [](std::uint32_t) {});
}

std::optional<std::u16string> Utf8ToWide(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    bool ok = each_code_point(utf8, [&](std::uint32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 | (cp >> 10)));
            out.push_back(char16_t(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> WideToUtf8(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size() * 3);
    char buf[8];
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t u = wide[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= wide.size()) return std::nullopt;
            std::uint32_t l = wide[i + 1];
            if (l < 0xDC00 || l > 0xDFFF) return std::nullopt;
            u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        if (u == 0) {
            out.push_back('\0');
            continue;
        }
        char* e = Utf8Encode(u, buf);
        out.append(buf, std::size_t(e - buf));
    }
    return out;
}

// ---- ANSI -----------------------------------------------------------------

namespace {
std::mutex g_codeset_mutex; // guards g_codeset_override
std::string g_codeset_override;

std::optional<std::string> iconv_convert(std::string_view in, const std::string& to,
                                         const std::string& from) {
    if (in.empty()) return std::string();
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == iconv_t(-1)) return std::nullopt;
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    bool ok = true;
    while (src_left > 0) {
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        if (r == std::size_t(-1)) {
            if (errno == E2BIG) {
                std::size_t used = std::size_t(dst - out.data());
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dst_left = out.size() - used;
                continue;
            }
            ok = false; // EILSEQ, EINVAL: not representable or cut
            break;
        }
        if (r > 0) { // irreversible (substituted) conversions are failures too
            ok = false;
            break;
        }
    }
    if (ok && iconv(cd, nullptr, nullptr, &dst, &dst_left) == std::size_t(-1)) ok = false;
    std::size_t used = std::size_t(dst - out.data());
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(used);
    return out;
}
} // namespace

void set_ansi_codeset_for_testing(const std::string& codeset) {
    std::lock_guard lock(g_codeset_mutex);
    g_codeset_override = codeset;
}

std::string AnsiCodeSet() {
    {
        std::lock_guard lock(g_codeset_mutex);
        if (!g_codeset_override.empty()) return g_codeset_override;
    }
    // The user's locale from the environment, whatever the program set.
    std::string cs;
    if (locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0))) {
        if (const char* c = nl_langinfo_l(CODESET, loc)) cs = c;
        freelocale(loc);
    }
    if (cs.empty()) cs = nl_langinfo(CODESET);
    return cs.empty() ? "ANSI_X3.4-1968" : cs;
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
    if (!Utf8Valid(utf8)) return std::nullopt;
    return iconv_convert(utf8, AnsiCodeSet(), "UTF-8");
}

std::optional<std::string> AnsiToUtf8(std::string_view ansi) {
    auto r = iconv_convert(ansi, "UTF-8", AnsiCodeSet());
    if (r && !Utf8Valid(*r)) return std::nullopt;
    return r;
}

// ---- Base64 ---------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string Base64Encode(std::span<const std::uint8_t> data, bool line_breaks) {
    std::size_t chars = (data.size() + 2) / 3 * 4;
    std::size_t total = chars + (line_breaks ? (chars / 64) * 2 + 2 : 0);
    std::string out;
    out.reserve(total);
    std::size_t col = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (line_breaks && ++col == 64) {
            out += "\r\n";
            col = 0;
        }
    };
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    if (std::size_t rest = data.size() - i) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        put('=');
    }
    if (line_breaks) out += "\r\n";
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int n = 0;
    for (unsigned char c : text) {
        int v = b64_value(c);
        if (v < 0) continue;
        acc = (acc << 6) | std::uint32_t(v);
        if (++n == 4) {
            out.push_back(std::uint8_t(acc >> 16));
            out.push_back(std::uint8_t(acc >> 8));
            out.push_back(std::uint8_t(acc));
            acc = 0;
            n = 0;
        }
    }
    if (n == 1) return std::nullopt; // six bits cannot make a byte
    if (n == 2) out.push_back(std::uint8_t(acc >> 4));
    if (n == 3) {
        out.push_back(std::uint8_t(acc >> 10));
        out.push_back(std::uint8_t(acc >> 2));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64DecodeStrict(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int n = 0;   // characters of the current group
    int pad = 0; // "=" seen: the group must end with them, and nothing may follow
    bool ended = false;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (ended) return std::nullopt;
        if (c == '=') {
            if (n < 2) return std::nullopt;
            ++pad;
            acc <<= 6;
        } else {
            int v = b64_value(c);
            if (v < 0 || pad) return std::nullopt;
            acc = (acc << 6) | std::uint32_t(v);
        }
        if (++n < 4) continue;
        if ((pad == 1 && (acc & 0xFF)) || (pad == 2 && (acc & 0xFFFF))) return std::nullopt;
        out.push_back(std::uint8_t(acc >> 16));
        if (pad < 2) out.push_back(std::uint8_t(acc >> 8));
        if (pad < 1) out.push_back(std::uint8_t(acc));
        ended = pad != 0;
        acc = 0;
        n = 0;
    }
    if (n != 0) return std::nullopt;
    return out;
}

// ---- Directory listing ----------------------------------------------------

struct DirListing {
    DIR* dir = nullptr;
    std::string path;
    DirEntry entry;
    bool pending = false;
};

namespace {
// Fills the listing's entry from the next readdir result; false at the end.
bool next_entry(DirListing* l) {
    errno = 0;
    struct dirent* d = readdir(l->dir);
    if (!d) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    l->entry = DirEntry{};
    l->entry.name = d->d_name;
    struct stat st{};
    if (::fstatat(dirfd(l->dir), d->d_name, &st, 0) == 0) {
        std::uint32_t a = 0;
        if (S_ISDIR(st.st_mode)) a |= DirAttrDirectory;
        else if (!S_ISREG(st.st_mode)) a |= DirAttrOther;
        if (::faccessat(dirfd(l->dir), d->d_name, W_OK, AT_EACCESS) != 0) a |= DirAttrReadOnly;
        if (d->d_name[0] == '.' && std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, ".."))
            a |= DirAttrHidden;
        l->entry.attributes = a;
        l->entry.size = std::uint32_t(st.st_size);
    }
    return true;
}
} // namespace

DirListing* DirOpen(const char* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    DIR* d = opendir(path);
    if (!d) {
        if (errno == ENOTDIR) errno = ENOENT;
        else if (errno != ENOENT && errno != ENOMEM) errno = EINVAL;
        return nullptr;
    }
    auto* l = new (std::nothrow) DirListing;
    if (!l) {
        closedir(d);
        errno = ENOMEM;
        return nullptr;
    }
    l->dir = d;
    l->path = path;
    if (!next_entry(l)) {
        int e = errno;
        DirClose(l);
        errno = e;
        return nullptr;
    }
    l->pending = true;
    return l;
}

const DirEntry& DirCurrent(const DirListing* listing) { return listing->entry; }

DirListing* DirRead(DirListing* listing) {
    if (!listing) {
        errno = EINVAL;
        return nullptr;
    }
    if (listing->pending) {
        listing->pending = false;
        return listing;
    }
    return next_entry(listing) ? listing : nullptr;
}

int DirClose(DirListing* listing) {
    if (listing) {
        if (listing->dir) closedir(listing->dir);
        delete listing;
    }
    return 1;
}

// ---- System queries -------------------------------------------------------

int OsIsTerminalServices() {
    static const int present = ::access("/proc/self/sessionid", R_OK) == 0 ? 1 : 0;
    return present;
}

int OsGetSessionId(std::uint32_t pid, std::uint32_t* session_id) {
    if (session_id) *session_id = 0;
    if (!OsIsTerminalServices()) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/sessionid", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return 1;
    unsigned long long v = 0;
    int n = std::fscanf(f, "%llu", &v);
    std::fclose(f);
    if (n != 1) return 1;
    if (session_id) *session_id = v >= 0xFFFFFFFFull ? 0 : std::uint32_t(v);
    return 0;
}

namespace {
// The default realm of /etc/krb5.conf, or "".
std::string default_realm() {
    std::ifstream in("/etc/krb5.conf");
    std::string line;
    while (std::getline(in, line)) {
        auto p = line.find("default_realm");
        if (p == std::string::npos) continue;
        auto eq = line.find('=', p);
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        auto b = v.find_first_not_of(" \t");
        auto e = v.find_last_not_of(" \t\r");
        if (b == std::string::npos) return "";
        return v.substr(b, e - b + 1);
    }
    return "";
}
} // namespace

int NtGetMachineType(const char* server, char* domain, std::size_t domain_size) {
    if (server && *server) {
        VESK_TRACE(TRC_ERROR, " VYX: NtGetMachineType: LsaOpenPolicy <%x>\n", 0x32u);
        return kMachineUndetermined;
    }
    std::string realm = default_realm();
    if (realm.empty() || ::access("/etc/krb5.keytab", F_OK) != 0) {
        VESK_TRACE(TRC_ERROR, " VYX: NtGetMachineType: standalone\n");
        return kMachineStandalone;
    }
    if (domain && domain_size) {
        std::size_t n = std::min(realm.size(), domain_size - 1);
        std::memcpy(domain, realm.data(), n);
        domain[n] = 0;
    }
    VESK_TRACE(TRC_ERROR, " VYX: NtGetMachineType: member of %s\n", realm.c_str());
    return kMachineMember;
}

int SocketInit() { return 0; }

} // namespace vyx
