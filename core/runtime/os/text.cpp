/*
 * Converts text between code points, UTF-8, UTF-16, the locale's code set and Base64, and also
 * lists directories and answers a few system queries. Both Utf8Decode forms and the whole-text
 * conversions from UTF-8 go through one decoder, so they agree on what is malformed. The
 * whole-text conversions return nullopt for bad input and do not substitute characters. Directory
 * functions report failure through errno, and a listing holds one entry that the next read
 * overwrites. The code set override is the state that callers can change, and a mutex guards it.
 */
#include "core/runtime/os/text.h"

#include <array>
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

// Surrogates, D800 to DFFF, are halves of UTF-16 pairs and not characters of their own.
bool scalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes one sequence of [p, end); a zero byte also ends the text.
std::uint32_t decode(const unsigned char* p, const unsigned char* end, std::size_t* count) {
    // The count says how many bytes were looked at, including an offending one: E2 41 is invalid
    // with count 2, E2 82 at the end is truncated with count 2, and an empty text is truncated
    // with count 0. Callers that do not need it pass null.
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
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (std::size_t i = 1; i <= need; ++i) {
        // Tested before the range check, so that a zero inside a sequence counts as a cut text and
        // not as an invalid byte. It also keeps the loop from reading past a terminating zero.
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

// Writes up to four bytes and a terminating zero, so out needs room for five. The result points at
// that zero, which lets calls be chained to build a string. A value that is no character writes an
// empty string and returns out unmoved.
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
    // A null end matches no position in the text, so here the terminating zero alone stops the
    // decoder.
    return decode(p, nullptr, count);
}

std::uint32_t Utf8Decode(std::string_view text, std::size_t* count) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return decode(p, p + text.size(), count);
}

namespace {
// Decodes a whole counted text (embedded zeros are characters).
template <typename Fn> bool each_code_point(std::string_view s, Fn&& fn) {
    // Calls fn for each character in order and stops at the first malformed sequence.
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto* end = p + s.size();
    while (p < end) {
        // Handled here because decode takes a zero for the end of the text.
        if (*p == 0) {
            fn(0);
            ++p;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = decode(p, end, &n);
        // fn has already seen the characters before the bad one, so a caller must drop its partial
        // result on false. Past this line n is at least 1, which keeps the loop moving.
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
    // Enough without regrowth: one to three bytes become one unit, and four bytes become two.
    out.reserve(utf8.size());
    bool ok = each_code_point(utf8, [&](std::uint32_t cp) {
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten give DE00.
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
    // Written in place into room of the result's size, counted first: a
    // surrogate unit counts as two bytes, so a pair comes to its four (a
    // broken one fails below).
    std::size_t size = 0;
    for (char16_t u : wide) size += 1 + (u >= 0x80) + (u >= 0x800) - (u >= 0xD800 && u <= 0xDFFF);
    std::string out(size, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const char16_t* p = wide.data();
    const char16_t* end = p + wide.size();
    while (p < end) {
        // Runs of ASCII four units at a time.
        while (end - p >= 4) {
            std::uint64_t four;
            // Copied because a char16_t pointer need not be aligned for a 64-bit read.
            std::memcpy(&four, p, sizeof four);
            // The mask covers the upper nine bits of each 16-bit unit, so any unit of 0x80 or more
            // ends the run. It is the same for all four units, which makes byte order irrelevant.
            if (four & 0xFF80FF80FF80FF80ull) break;
            o[0] = std::uint8_t(p[0]);
            o[1] = std::uint8_t(p[1]);
            o[2] = std::uint8_t(p[2]);
            o[3] = std::uint8_t(p[3]);
            o += 4;
            p += 4;
        }
        // The run may have used up the text exactly, and the next line reads a unit.
        if (p == end) break;
        std::uint32_t u = *p++;
        if (u < 0x80) { // zeros too: they are characters of a counted text
            *o++ = std::uint8_t(u);
            continue;
        }
        if (u < 0x800) {
            *o++ = std::uint8_t(0xC0 | (u >> 6));
            *o++ = std::uint8_t(0x80 | (u & 0x3F));
            continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            // A low surrogate without a high one before it, or a high one at the end of the text.
            if (u > 0xDBFF || p == end) return std::nullopt;
            std::uint32_t l = *p;
            if (l < 0xDC00 || l > 0xDFFF) return std::nullopt;
            ++p;
            // Reverses the split in Utf8ToWide: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
            *o++ = std::uint8_t(0xF0 | (u >> 18));
            *o++ = std::uint8_t(0x80 | ((u >> 12) & 0x3F));
            *o++ = std::uint8_t(0x80 | ((u >> 6) & 0x3F));
            *o++ = std::uint8_t(0x80 | (u & 0x3F));
            continue;
        }
        *o++ = std::uint8_t(0xE0 | (u >> 12));
        *o++ = std::uint8_t(0x80 | ((u >> 6) & 0x3F));
        *o++ = std::uint8_t(0x80 | (u & 0x3F));
    }
    out.resize(std::size_t(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

// ---- ANSI -----------------------------------------------------------------

namespace {
std::mutex g_codeset_mutex; // guards g_codeset_override
// Empty means that no override is set.
std::string g_codeset_override;

// All or nothing: an unknown code set, malformed input or a character without an exact counterpart
// gives nullopt.
std::optional<std::string> iconv_convert(std::string_view in, const std::string& to,
                                         const std::string& from) {
    // Empty input succeeds before the code set names are looked at, even if iconv does not know
    // them.
    if (in.empty()) return std::string();
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == iconv_t(-1)) return std::nullopt;
    std::string out;
    // A first guess at the room needed; the E2BIG branch doubles it when it falls short.
    out.resize(in.size() * 4 + 16);
    // iconv takes a non-const pointer but does not write to the input.
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    bool ok = true;
    while (src_left > 0) {
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        if (r == std::size_t(-1)) {
            if (errno == E2BIG) {
                // Resizing can move the buffer, so dst is rebuilt from its offset. iconv has
                // already advanced src past what it converted, and the loop goes on from there.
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
    // A call without input writes the closing shift sequence that stateful code sets need. It may
    // add bytes, so it has to come before the used length is taken.
    if (ok && iconv(cd, nullptr, nullptr, &dst, &dst_left) == std::size_t(-1)) ok = false;
    std::size_t used = std::size_t(dst - out.data());
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(used);
    return out;
}
} // namespace

// Affects both ANSI conversions from their next call on, since they ask AnsiCodeSet each time. An
// empty string removes the override.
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
        // The name belongs to the locale object, so it is copied before freelocale.
        if (const char* c = nl_langinfo_l(CODESET, loc)) cs = c;
        freelocale(loc);
    }
    // Reached when the environment names a locale that cannot be loaded, or one without a code set
    // name; the program's current locale decides then.
    if (cs.empty()) cs = nl_langinfo(CODESET);
    return cs.empty() ? "ANSI_X3.4-1968" : cs;
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
    // Checked up front so that this file's own rules for UTF-8 apply, however lenient iconv may
    // be. AnsiToUtf8 applies the same check to its result.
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
// What a text character is to the readers: its six bits, or one of these.
constexpr std::uint8_t kB64Blank = 64;   // space, tab, CR, LF
constexpr std::uint8_t kB64Pad = 65;     // "="
constexpr std::uint8_t kB64Foreign = 66; // anything else
// Digits map to values below 64 and the markers start at 64, so one comparison tells them apart.
constexpr std::array<std::uint8_t, 256> kB64Values = [] {
    std::array<std::uint8_t, 256> t{};
    // Filled first, because a zero left in the table would read as the digit "A".
    t.fill(kB64Foreign);
    for (int i = 0; i < 64; ++i) t[std::uint8_t(kAlphabet[i])] = std::uint8_t(i);
    for (unsigned char c : {' ', '\t', '\r', '\n'}) t[c] = kB64Blank;
    t[std::uint8_t('=')] = kB64Pad;
    return t;
}();
} // namespace

std::string Base64Encode(std::span<const std::uint8_t> data, bool line_breaks) {
    std::size_t chars = (data.size() + 2) / 3 * 4;
    // Two characters for each full line of 64, and two for the break at the very end. 48 bytes
    // make 64 characters and two breaks, 68 in all; empty data makes a single break.
    std::size_t total = chars + (line_breaks ? (chars / 64) * 2 + 2 : 0);
    std::string out(total, '\0');
    char* o = out.data();
    // A line of 64 characters ends after a whole group of four.
    std::size_t col = 0;
    auto group_done = [&] {
        if (line_breaks && (col += 4) == 64) {
            *o++ = '\r';
            *o++ = '\n';
            col = 0;
        }
    };
    const std::uint8_t* p = data.data();
    // End of the last whole group of three bytes; the one or two bytes after it are padded below.
    const std::uint8_t* whole_end = p + data.size() / 3 * 3;
    for (; p < whole_end; p += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
        group_done();
    }
    // A single "M" becomes 0x4D0000 and gives "TQ==". The unused low bits stay zero, as
    // Base64DecodeStrict demands.
    if (std::size_t rest = data.size() % 3) {
        std::uint32_t v = std::uint32_t(p[0]) << 16;
        if (rest == 2) v |= std::uint32_t(p[1]) << 8;
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
        group_done();
    }
    if (line_breaks) {
        *o++ = '\r';
        *o++ = '\n';
    }
    out.resize(std::size_t(o - out.data()));
    return out;
}

// The lenient reader: blanks, "=" and foreign characters are skipped wherever they stand, so
// "TW=Fu" reads like "TWFu". A single leftover digit is what makes it fail.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    // Three bytes for each possible group, and three more that cover the one or two bytes of an
    // incomplete last group.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::uint8_t* o = out.data();
    std::uint32_t acc = 0;
    int n = 0;
    for (unsigned char c : text) {
        std::uint8_t v = kB64Values[c];
        if (v >= 64) continue;
        acc = (acc << 6) | v;
        if (++n == 4) {
            o[0] = std::uint8_t(acc >> 16);
            o[1] = std::uint8_t(acc >> 8);
            o[2] = std::uint8_t(acc);
            o += 3;
            acc = 0;
            n = 0;
        }
    }
    if (n == 1) return std::nullopt; // six bits cannot make a byte
    // Two digits hold twelve bits, and the low four are dropped unchecked: "TQ" is 0x4D0, which
    // gives 0x4D. Three digits hold 18 bits and drop two.
    if (n == 2) *o++ = std::uint8_t(acc >> 4);
    if (n == 3) {
        *o++ = std::uint8_t(acc >> 10);
        *o++ = std::uint8_t(acc >> 2);
    }
    out.resize(std::size_t(o - out.data()));
    return out;
}

// Blanks may stand anywhere, but foreign characters, misplaced padding, an incomplete last group
// and non-zero leftover bits are refused. Empty text gives an empty result.
std::optional<std::vector<std::uint8_t>> Base64DecodeStrict(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::uint8_t* o = out.data();
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    std::uint32_t acc = 0;
    int n = 0;   // characters of the current group
    int pad = 0; // "=" seen: the group must end with them, and nothing may follow
    bool ended = false;
    while (p < end) {
        // Four characters of the alphabet at a group's start make it whole
        // at once: the common case, taken without the states below.
        if (n == 0 && end - p >= 4 && !ended) {
            std::uint8_t a = kB64Values[p[0]], b = kB64Values[p[1]], c = kB64Values[p[2]], d = kB64Values[p[3]];
            // The markers have bit 6 set and digits do not, so one test of the combined value
            // clears all four. Otherwise the characters go through the loop below one by one.
            if ((a | b | c | d) < 64) {
                std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
                o[0] = std::uint8_t(v >> 16);
                o[1] = std::uint8_t(v >> 8);
                o[2] = std::uint8_t(v);
                o += 3;
                p += 4;
                continue;
            }
        }
        std::uint8_t v = kB64Values[*p++];
        if (v == kB64Blank) continue;
        // Blanks have been passed over already, so they may follow the padding while anything else
        // may not.
        if (ended || v == kB64Foreign) return std::nullopt;
        if (v == kB64Pad) {
            // Padding can be just the third or fourth character of a group, as one digit does not
            // fill a byte.
            if (n < 2) return std::nullopt;
            ++pad;
            // Counts as a zero digit, which keeps the bytes at their usual places in acc.
            acc <<= 6;
        } else {
            if (pad) return std::nullopt;
            acc = (acc << 6) | v;
        }
        if (++n < 4) continue;
        // The bytes that padding removes must be zero. "TQ==" gives 0x4D0000 and passes; "TR=="
        // gives 0x4D1000 and is refused, so that one byte sequence does not have several
        // spellings.
        if ((pad == 1 && (acc & 0xFF)) || (pad == 2 && (acc & 0xFFFF))) return std::nullopt;
        *o++ = std::uint8_t(acc >> 16);
        if (pad < 2) *o++ = std::uint8_t(acc >> 8);
        if (pad < 1) *o++ = std::uint8_t(acc);
        ended = pad != 0;
        acc = 0;
        n = 0;
    }
    if (n != 0) return std::nullopt;
    out.resize(std::size_t(o - out.data()));
    return out;
}

// ---- Directory listing ----------------------------------------------------

struct DirListing {
    // Owned by the listing and closed in DirClose.
    DIR* dir = nullptr;
    std::string path;
    // The one entry a listing holds. DirCurrent returns a reference to it, so the next successful
    // read changes what the caller sees, and DirClose ends its life.
    DirEntry entry;
    // True while the entry that DirOpen read ahead has not been handed out by DirRead.
    bool pending = false;
};

namespace {
// Fills the listing's entry from the next readdir result; false at the end.
bool next_entry(DirListing* l) {
    // readdir returns null both at the end and on an error. Clearing errno first tells the two
    // apart, and the end is then reported as ENOENT.
    errno = 0;
    struct dirent* d = readdir(l->dir);
    if (!d) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    // Cleared so that, when the stat below fails, the entry keeps its new name with default
    // attributes instead of those of the entry before.
    l->entry = DirEntry{};
    l->entry.name = d->d_name;
    struct stat st{};
    // Follows symbolic links: a link to a folder counts as a folder, and a dangling link fails
    // here.
    if (::fstatat(dirfd(l->dir), d->d_name, &st, 0) == 0) {
        std::uint32_t a = 0;
        if (S_ISDIR(st.st_mode)) a |= DirAttrDirectory;
        else if (!S_ISREG(st.st_mode)) a |= DirAttrOther;
        // Asks for the effective user's rights, where plain access would test the real user's.
        if (::faccessat(dirfd(l->dir), d->d_name, W_OK, AT_EACCESS) != 0) a |= DirAttrReadOnly;
        if (d->d_name[0] == '.' && std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, ".."))
            a |= DirAttrHidden;
        l->entry.attributes = a;
        l->entry.size = std::uint32_t(st.st_size);
    }
    return true;
}
} // namespace

// Opens the folder and reads its first entry at once, so a failure to read shows here. Errors from
// opendir are narrowed to ENOENT, ENOMEM and EINVAL; a folder without read permission, for
// example, gives EINVAL.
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
        // Set after closedir, which may change errno itself.
        errno = ENOMEM;
        return nullptr;
    }
    l->dir = d;
    l->path = path;
    if (!next_entry(l)) {
        // Saved for the same reason: DirClose may overwrite the error that the caller should see.
        int e = errno;
        DirClose(l);
        errno = e;
        return nullptr;
    }
    l->pending = true;
    return l;
}

const DirEntry& DirCurrent(const DirListing* listing) { return listing->entry; }

// Returns the same listing as long as there is an entry, so it can drive a loop. Null means the
// end or an error, told apart by errno; the listing stays open in both cases and still needs
// DirClose.
DirListing* DirRead(DirListing* listing) {
    if (!listing) {
        errno = EINVAL;
        return nullptr;
    }
    // The first call hands out the entry from DirOpen; reading on here would lose it.
    if (listing->pending) {
        listing->pending = false;
        return listing;
    }
    return next_entry(listing) ? listing : nullptr;
}

// Accepts null and returns 1 in every case.
int DirClose(DirListing* listing) {
    if (listing) {
        if (listing->dir) closedir(listing->dir);
        delete listing;
    }
    return 1;
}

// ---- System queries -------------------------------------------------------

int OsIsTerminalServices() {
    // Looked up once per process; later calls reuse the answer.
    static const int present = ::access("/proc/self/sessionid", R_OK) == 0 ? 1 : 0;
    return present;
}

// Returns 0 on success and 1 if the process's session cannot be read. A system without session ids
// is a success with session 0. The output is zeroed first, so it is defined on failure too.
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
    // Values from 0xFFFFFFFF up are reported as session 0.
    if (session_id) *session_id = v >= 0xFFFFFFFFull ? 0 : std::uint32_t(v);
    return 0;
}

namespace {
// The default realm of /etc/krb5.conf, or "".
std::string default_realm() {
    // If the file cannot be opened, the loop does not run and the result is "".
    std::ifstream in("/etc/krb5.conf");
    std::string line;
    while (std::getline(in, line)) {
        // The first line that has the name with a "=" after it decides. Blanks around the value
        // are trimmed, along with a carriage return at its end; a blank value returns "" without
        // looking further.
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

// Judges the local machine alone: a named server gives kMachineUndetermined at once. Membership
// needs both a default realm and a keytab file. domain is written just in that case, so callers
// must not read it after another result.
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
    // A size of 0 is excluded because the subtraction below would wrap around.
    if (domain && domain_size) {
        // A name that is too long is cut to leave room for the zero: "REALM" with a size of 4
        // becomes "REA".
        std::size_t n = std::min(realm.size(), domain_size - 1);
        std::memcpy(domain, realm.data(), n);
        domain[n] = 0;
    }
    VESK_TRACE(TRC_ERROR, " VYX: NtGetMachineType: member of %s\n", realm.c_str());
    return kMachineMember;
}

// Sockets need no start-up call on this platform, so there is nothing that could fail.
int SocketInit() { return 0; }

} // namespace vyx
