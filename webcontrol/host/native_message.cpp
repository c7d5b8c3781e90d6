/*
 * Turns a byte stream into checked requests, and results into length-framed JSON. On the way in,
 * read_message takes one frame off the descriptor and parse_request runs a Reader over it, a
 * recursive descent parser with a single cursor that fills the Request or gives a reason. On the
 * way out, result_messages cuts and quotes the signature, and write_message frames each text. No
 * state is kept between calls, so the two sides stay in step only while each frame is read or
 * written whole.
 */
#include "webcontrol/host/native_message.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/runtime/os/text.h"

namespace vesk::webcontrol::host {
namespace {

// False covers both end of input and a read error. *got is kept current even then, which lets
// read_message tell an end between messages from one inside a message.
bool read_all(int fd, void* p, std::size_t n, std::size_t* got) {
    auto* b = static_cast<char*>(p);
    *got = 0;
    while (*got < n) {
        ssize_t r = ::read(fd, b + *got, n - *got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        *got += std::size_t(r);
    }
    return true;
}

// A strict reader of the JSON the requests use (RFC 8259), depth-limited.
class Reader {
public:
    // Only a view is kept, so the text must outlive the Reader. One Reader serves one parse, as
    // the cursor and the reason are never reset.
    explicit Reader(std::string_view t) : t_(t) {}

    // Members may come in any order. A repeated "origin" replaces the earlier one, while repeated
    // properties are all kept in order. After a failure, out may hold what was read so far.
    bool request(Request& out, std::string& why) {
        if (!object([&](const std::string& key, int depth) {
                if (key == "origin") {
                    if (!string(out.origin)) return fail("the origin is no string");
                    have_origin_ = true;
                    return true;
                }
                if (key == "properties")
                    return object(
                        [&](const std::string& name, int) {
                            std::string value;
                            // Null, arrays and objects end here too, since scalar takes none of
                            // them.
                            if (!scalar(value)) return fail("a property value is no string, number or boolean");
                            out.properties.emplace_back(name, std::move(value));
                            return true;
                        },
                        depth + 1);
                // Unknown members are allowed but still parsed, so broken JSON inside them fails
                // the message.
                return skip(depth + 1);
            },
                    0))
            return result(why);
        blanks();
        if (at_ != t_.size()) {
            fail("text after the message");
            return result(why);
        }
        if (!have_origin_ || out.origin.empty()) {
            why = "the message names no origin";
            return false;
        }
        return true;
    }

private:
    // Plain syntax errors return false without a reason, and the general text stands in for them.
    bool result(std::string& why) {
        why = why_.empty() ? "the message is no JSON" : why_;
        return false;
    }
    // The first reason wins, which is the innermost one: for a bad escape in a key, string()
    // records "an unknown escape" and the later "an object member is malformed" from object() is
    // dropped. It always returns false, so callers can return it directly.
    bool fail(const char* why) {
        if (why_.empty()) why_ = why;
        return false;
    }
    void blanks() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    // Blanks are consumed even when c isn't there; the cursor then rests on the next token.
    bool eat(char c) {
        blanks();
        if (at_ < t_.size() && t_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Calls member once per key, with the cursor just after the colon; member must consume exactly
    // the value.
    template <class Member>
    bool object(Member member, int depth) {
        // The limit bounds the recursion, so a long run of opening brackets can't use up the
        // stack. The outermost object has depth 0 and depth 16 is still read.
        if (depth > 16) return fail("the message nests too deep");
        if (!eat('{')) return fail("an object was expected");
        if (eat('}')) return true;
        for (;;) {
            std::string key;
            blanks();
            // After a comma a key is required, so {"a":1,} is refused.
            if (!string(key) || !eat(':')) return fail("an object member is malformed");
            if (!member(key, depth)) return false;
            if (eat('}')) return true;
            if (!eat(',')) return fail("an object member is malformed");
        }
    }
    // Decodes into UTF-8. A missing opening quote or an unfinished string returns false with no
    // reason of its own.
    bool string(std::string& out) {
        blanks();
        if (at_ >= t_.size() || t_[at_] != '"') return false;
        ++at_;
        out.clear();
        while (at_ < t_.size()) {
            // Unsigned, because bytes from 0x80 up would be negative in a signed char and look
            // like control characters below.
            const unsigned char c = static_cast<unsigned char>(t_[at_++]);
            // Raw bytes are copied one at a time, so a multi-byte character can be judged only
            // once the string is complete.
            if (c == '"') return vyx::Utf8Valid(out) || fail("a string is no UTF-8");
            if (c < 0x20) return fail("a string holds a control character");
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (at_ >= t_.size()) return false;
            const char e = t_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t u = 0;
                if (!hex4(u)) return fail("a \\u escape is malformed");
                std::u16string units(1, char16_t(u));
                if (u >= 0xD800 && u < 0xDC00) {
                    std::uint32_t low = 0;
                    if (at_ + 1 >= t_.size() || t_[at_] != '\\' || t_[at_ + 1] != 'u') return fail("a lone surrogate");
                    at_ += 2;
                    if (!hex4(low)) return fail("a lone surrogate");
                    units += char16_t(low);
                }
                // A lone or reversed surrogate is no UTF-16 and converts to nothing.
                auto text = vyx::WideToUtf8(units);
                if (!text) return fail("a lone surrogate");
                out += *text;
                break;
            }
            default: return fail("an unknown escape");
            }
        }
        return false;
    }
    // The digits are shifted into u, so the caller must pass it as 0. "00e9" gives 0xE9.
    bool hex4(std::uint32_t& u) {
        if (at_ + 4 > t_.size()) return false;
        for (int i = 0; i < 4; ++i) {
            const char c = t_[at_++];
            u <<= 4;
            if (c >= '0' && c <= '9') u |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') u |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') u |= std::uint32_t(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // A string, a number (its text) or true / false (as "true" / "false").
    bool scalar(std::string& out) {
        blanks();
        if (at_ < t_.size() && t_[at_] == '"') return string(out);
        // Only the prefix is compared. In "truex" the x stays unread, and the caller then fails to
        // find a comma or brace.
        for (const char* word : {"true", "false"})
            if (t_.substr(at_, std::strlen(word)) == word) {
                at_ += std::strlen(word);
                out = word;
                return true;
            }
        return number(out);
    }
    bool number(std::string& out) {
        const std::size_t from = at_;
        if (at_ < t_.size() && t_[at_] == '-') ++at_;
        if (at_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[at_]))) return false;
        // JSON allows no leading zeros: of "012" only the 0 is taken, and the rest fails in the
        // caller.
        if (t_[at_] == '0') ++at_;
        else while (at_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[at_]))) ++at_;
        if (at_ < t_.size() && t_[at_] == '.') {
            ++at_;
            if (at_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[at_]))) return false;
            while (at_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[at_]))) ++at_;
        }
        if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
            ++at_;
            if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
            if (at_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[at_]))) return false;
            while (at_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[at_]))) ++at_;
        }
        // The text is kept as written, so "1.50" stays "1.50" and no rounding can occur.
        out.assign(t_.substr(from, at_ - from));
        return true;
    }
    // Any value, read and dropped.
    bool skip(int depth) {
        // Arrays recurse through skip alone, so the depth must be tested here as well as in
        // object.
        if (depth > 16) return fail("the message nests too deep");
        blanks();
        if (at_ >= t_.size()) return false;
        std::string ignored;
        switch (t_[at_]) {
        case '{': return object([&](const std::string&, int d) { return skip(d + 1); }, depth);
        case '[': {
            ++at_;
            if (eat(']')) return true;
            for (;;) {
                if (!skip(depth + 1)) return false;
                if (eat(']')) return true;
                if (!eat(',')) return false;
            }
        }
        case 'n':
            if (t_.substr(at_, 4) != "null") return false;
            at_ += 4;
            return true;
        default: return scalar(ignored);
        }
    }

    std::string_view t_;
    // Never passes t_.size(), which the substr calls rely on: they throw for a start beyond the
    // end.
    std::size_t at_ = 0;
    bool have_origin_ = false;
    std::string why_;
};

} // namespace

int read_message(int fd, std::string& out) {
    std::uint32_t length = 0;
    std::size_t got = 0;
    if (!read_all(fd, &length, sizeof length, &got)) return got == 0 ? 1 : 3;
    // Tested before the allocation, so a false length can't claim up to 4 GiB. The body stays
    // unread, and reading can't go on from this point.
    if (length > kMaxMessage) return 2;
    out.assign(length, '\0');
    // A length of 0 is a valid frame with an empty message; it's parse_request that refuses it.
    if (length && !read_all(fd, out.data(), length, &got)) return 3;
    return 0;
}

bool write_message(int fd, std::string_view json) {
    if (json.size() > kMaxMessage) return false;
    const std::uint32_t length = std::uint32_t(json.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += json;
    std::size_t done = 0;
    // A pipe may take only part of a frame, so writing resumes at the first byte not yet sent.
    while (done < frame.size()) {
        ssize_t w = ::write(fd, frame.data() + done, frame.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += std::size_t(w);
    }
    return true;
}

bool parse_request(std::string_view json, Request& out, std::string& why) {
    // Cleared first, so properties of an earlier request can't carry over when the caller reuses
    // the object.
    out = {};
    return Reader(json).request(out, why);
}

// Expects UTF-8: bytes from 0x80 up pass through unchanged and aren't checked.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::vector<std::string> result_messages(std::int32_t result, const std::string& signature) {
    // An escape is at most six bytes for one: parts of a sixth stay below
    // the limit whatever the text; cut between UTF-8 sequences.
    constexpr std::size_t kPart = (kMaxMessage - 4096) / 6;
    std::vector<std::string> out;
    std::size_t at = 0;
    // The body runs at least once, so an empty signature still yields one message, with "more"
    // false.
    do {
        std::size_t n = std::min(kPart, signature.size() - at);
        while (n && at + n < signature.size() && (static_cast<unsigned char>(signature[at + n]) & 0xC0) == 0x80) --n;
        const std::string part = signature.substr(at, n);
        at += part.size();
        // 200000 ASCII bytes make two messages, 174080 with "more" true and 25920 with "more"
        // false.
        const bool more = at < signature.size();
        out.push_back("{\"result\":" + std::to_string(result) + ",\"signature\":" + json_string(part) +
                      ",\"more\":" + (more ? "true" : "false") + "}");
    } while (at < signature.size());
    return out;
}

} // namespace vesk::webcontrol::host
