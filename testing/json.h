#pragma once
// A small JSON reader for test data (the Wycheproof vector files and the
// like). Throws std::runtime_error on malformed input; tests only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::testing {

class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    static Json parse(std::string_view text);
    static Json load_file(const std::string& path);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool as_bool() const;
    double as_number() const;
    std::int64_t as_int() const;
    const std::string& as_string() const;            // a String, or a Number's source text
    const std::vector<Json>& as_array() const;
    const std::map<std::string, Json>& as_object() const;

    bool has(const std::string& key) const;
    const Json& operator[](const std::string& key) const;   // throws if missing
    const Json& operator[](std::size_t i) const;
    std::size_t size() const;                                // array or object length
    // String value of key, or def when the key is absent.
    std::string get(const std::string& key, const std::string& def = "") const;

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    double n_ = 0;
    std::string s_;
    std::vector<Json> a_;
    std::map<std::string, Json> o_;
    friend class JsonParser;
};

// Hex text to bytes (upper or lower case, no separators); throws on bad input.
std::vector<std::uint8_t> from_hex(std::string_view hex);
// Bytes to lower-case hex text.
std::string to_hex(const std::uint8_t* p, std::size_t n);
inline std::string to_hex(const std::vector<std::uint8_t>& v) { return to_hex(v.data(), v.size()); }

// Path of a Wycheproof vector file, e.g. wycheproof_path("aes_gcm_test.json").
std::string wycheproof_path(const std::string& file);

} // namespace vesk::testing
