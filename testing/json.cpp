/*
 * Turns JSON text into a tree of Json values by recursive descent, and converts between hex text
 * and bytes. Json::parse runs a JsonParser over the text; its document() calls value(), which
 * calls itself for nested arrays and objects and writes straight into the private fields of the
 * Json it returns. One read position, p_, is shared by the helpers and only moves forward. Errors
 * leave as exceptions, so a caller gets a whole tree or none. The accessors check the stored kind
 * before they hand out a field.
 */
#include "testing/json.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VESK_VECTORS_DIR
#error "VESK_VECTORS_DIR names the folder testing/vectors"
#endif

namespace vesk::testing {

class JsonParser {
public:
    // Keeps only a view, so the text must outlive the parser; the resulting tree holds its own
    // copies.
    explicit JsonParser(std::string_view t) : t_(t) {}

    // One value, then nothing but whitespace: "1 2" fails as trailing data.
    Json document() {
        Json v = value(0);
        ws();
        if (p_ != t_.size()) fail("trailing data");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("json: ") + what + " at offset " + std::to_string(p_));
    }
    void ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
    }
    // Skips whitespace and returns the next character without consuming it, so callers can choose
    // a branch first.
    char peek() {
        ws();
        if (p_ >= t_.size()) fail("unexpected end");
        return t_[p_];
    }
    void expect(char c) {
        if (peek() != c) fail("unexpected character");
        ++p_;
    }
    bool literal(std::string_view w) {
        if (t_.substr(p_, w.size()) == w) {
            p_ += w.size();
            return true;
        }
        return false;
    }
    // Writes cp in one to four bytes, six bits per continuation byte: 0x20AC becomes E2 82 AC.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) out += char(cp);
        else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) { out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
        else { out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
    }
    std::uint32_t hex4() {
        if (p_ + 4 > t_.size()) fail("short \\u escape");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[p_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else fail("bad \\u escape");
        }
        return v;
    }
    // The opening quote may follow whitespace, but after it the text is read directly, without
    // peek(), so that spaces within the string survive.
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (p_ >= t_.size()) fail("unterminated string");
            char c = t_[p_++];
            if (c == '"') return out;
            if (c != '\\') { out += c; continue; }
            if (p_ >= t_.size()) fail("bad escape");
            char e = t_[p_++];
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
                std::uint32_t cp = hex4();
                // Characters above 0xFFFF arrive as two escapes: D83D then DE00 gives 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && literal("\\u")) {
                    std::uint32_t lo = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: fail("bad escape");
            }
        }
    }
    // The depth limit bounds the recursion, so deeply nested input throws instead of exhausting
    // the stack.
    Json value(int depth) {
        if (depth > 200) fail("nesting too deep");
        Json v;
        char c = peek();
        if (c == '{') {
            ++p_;
            v.kind_ = Json::Kind::Object;
            if (peek() == '}') { ++p_; return v; }
            for (;;) {
                std::string k = string();
                expect(':');
                // A repeated key overwrites the earlier value, so the last one wins.
                v.o_[k] = value(depth + 1);
                // After a comma another key must follow, so {"a":1,} fails in string() at the
                // brace.
                if (peek() == ',') { ++p_; continue; }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            ++p_;
            v.kind_ = Json::Kind::Array;
            if (peek() == ']') { ++p_; return v; }
            for (;;) {
                v.a_.push_back(value(depth + 1));
                if (peek() == ',') { ++p_; continue; }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind_ = Json::Kind::String;
            v.s_ = string();
            return v;
        }
        if (literal("true")) { v.kind_ = Json::Kind::Bool; v.b_ = true; return v; }
        if (literal("false")) { v.kind_ = Json::Kind::Bool; return v; }
        // A new Json already has kind Null, so nothing needs setting.
        if (literal("null")) return v;
        std::size_t start = p_;
        while (p_ < t_.size() && (std::isdigit((unsigned char)t_[p_]) || t_[p_] == '-' || t_[p_] == '+' ||
                                  t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E'))
            ++p_;
        if (start == p_) fail("unexpected character");
        v.kind_ = Json::Kind::Number;
        // The source text is kept beside the double because as_int() and as_string() read it.
        v.s_ = std::string(t_.substr(start, p_ - start));
        v.n_ = std::strtod(v.s_.c_str(), nullptr);
        return v;
    }

    std::string_view t_;
    std::size_t p_ = 0;
};

Json Json::parse(std::string_view text) { return JsonParser(text).document(); }

Json Json::load_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(ss.str());
}

static void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("json: not ") + what);
}

bool Json::as_bool() const { need(kind_ == Kind::Bool, "a boolean"); return b_; }
double Json::as_number() const { need(kind_ == Kind::Number, "a number"); return n_; }
// Parses the source text, not n_: a double would turn 9007199254740993 into 9007199254740992.
std::int64_t Json::as_int() const { need(kind_ == Kind::Number, "a number"); return std::strtoll(s_.c_str(), nullptr, 10); }
const std::string& Json::as_string() const {
    need(kind_ == Kind::String || kind_ == Kind::Number, "a string");
    return s_;
}
const std::vector<Json>& Json::as_array() const { need(kind_ == Kind::Array, "an array"); return a_; }
const std::map<std::string, Json>& Json::as_object() const { need(kind_ == Kind::Object, "an object"); return o_; }
bool Json::has(const std::string& key) const { return kind_ == Kind::Object && o_.count(key) != 0; }
const Json& Json::operator[](const std::string& key) const {
    auto it = as_object().find(key);
    if (it == o_.end()) throw std::runtime_error("json: no key " + key);
    return it->second;
}
// An index past the end throws std::out_of_range from at(), not the std::runtime_error used
// elsewhere here.
const Json& Json::operator[](std::size_t i) const { return as_array().at(i); }
// Kinds other than array and object throw through as_object().
std::size_t Json::size() const { return kind_ == Kind::Array ? a_.size() : as_object().size(); }
// The default covers an absent key or a value that is no object; a key that holds null, say, still
// throws in as_string().
std::string Json::get(const std::string& key, const std::string& def) const {
    return has(key) ? (*this)[key].as_string() : def;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    if (hex.size() % 2) throw std::runtime_error("odd hex length");
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("bad hex digit");
    };
    std::vector<std::uint8_t> out(hex.size() / 2);
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167. Empty text gives an empty
    // vector.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = d[p[i] >> 4];
        s[2 * i + 1] = d[p[i] & 15];
    }
    return s;
}

std::string wycheproof_path(const std::string& file) { return std::string(VESK_VECTORS_DIR) + "/wycheproof/" + file; }

} // namespace vesk::testing
