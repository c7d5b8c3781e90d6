/*
 * Wraps the Cfg* registry calls in two classes: config_attribute holds one value as raw bytes plus
 * a type code, and config_object owns one open key handle. A handle enters through open() or
 * open_child() and leaves through close(), which the destructor also runs. Reads and writes go
 * straight to the registry, while the child and attribute names are listed once, on first
 * iteration, and kept. Later writes, deletions and child openings through the same object patch
 * those lists; changes made elsewhere show up only after the object is opened again.
 */
#include "core/runtime/os/config_object.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/runtime/os/text.h"

namespace vyx {

// ---- config_attribute -----------------------------------------------------

std::string config_attribute::get_string() const {
    if (type_ != CfgTypeString && type_ != CfgTypeExpandString)
        throw config_error(CfgWrongType, "Attribute is not STRING", "");
    // Works on a copy, so data() still returns the stored bytes. Only zeros at the end go; a zero
    // inside the text stays.
    std::string s = data_;
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return type_ == CfgTypeExpandString ? expand_env_vars(s) : s;
}

std::uint32_t config_attribute::get_dword() const {
    if (type_ != CfgTypeDword) throw config_error(CfgWrongType, "Attribute is not DWORD", "");
    // Data shorter than four bytes reads as if padded with high zero bytes: 01 02 gives 0x0201, or
    // 513. Bytes past the fourth are ignored.
    unsigned char b[4] = {};
    std::memcpy(b, data_.data(), std::min<std::size_t>(4, data_.size()));
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

std::string config_attribute::get_blob() const {
    if (type_ != CfgTypeBinary) throw config_error(CfgWrongType, "Attribute is not BLOB", "");
    return data_;
}

config_attribute config_attribute::from_string(std::string name, const std::string& s) {
    std::string data = s;
    // The terminating zero is part of the stored data, so "ab" takes three bytes; get_string()
    // strips it again.
    data.push_back('\0');
    return config_attribute(std::move(name), CfgTypeString, std::move(data));
}

config_attribute config_attribute::from_dword(std::string name, std::uint32_t v) {
    std::string data(4, '\0');
    // Lowest byte first whatever the host order, matching get_dword(): 0x01020304 is stored as 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) data[std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return config_attribute(std::move(name), CfgTypeDword, std::move(data));
}

config_attribute config_attribute::from_blob(std::string name, std::string bytes) {
    return config_attribute(std::move(name), CfgTypeBinary, std::move(bytes));
}

// ---- config_object --------------------------------------------------------

config_object::~config_object() { close(); }

void config_object::open(const std::string& path, std::uint32_t flags) {
    // The old key goes first and key_ is set only on the last line, so an open that throws leaves
    // the object closed, not on its former key.
    close();
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\') {
            // Empty components are skipped, so leading, doubled or trailing backslashes do not
            // count towards the two mandatory parts.
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    if (parts.size() < 2)
        throw config_error(CfgFailed, "Bad key path (vendor and product is mandatory)", path);
    CfgKey key = nullptr;
    std::uint32_t rc = CfgOpenKey(&key, parts[0].c_str(), parts[1].c_str(),
                                  parts.size() > 2 ? parts[2].c_str() : nullptr, flags);
    if (rc != CfgOk) throw config_error(int(rc), "Failed to open key", path);
    // CfgOpenKey takes at most three components; deeper ones are opened one by one. For "v\p\a\b",
    // the first call opens v, p and a, and this loop opens b.
    for (std::size_t i = 3; i < parts.size(); ++i) {
        CfgKey next = nullptr;
        rc = CfgOpenSubKey(key, parts[i].c_str(), flags, &next);
        (void)CfgCloseKey(key, 0);
        if (rc != CfgOk) throw config_error(int(rc), "Failed to open key", path);
        key = next;
    }
    key_ = key;
}

void config_object::close() {
    if (key_) (void)CfgCloseKey(key_, 0);
    key_ = nullptr;
    // The lists describe the key just closed; dropping both makes build_lists() read afresh after
    // the next open().
    children_.reset();
    attributes_.reset();
}

bool config_object::has_attribute(const std::string& name) {
    std::uint32_t type = 0, size = 0;
    return key_ && CfgQueryValue(key_, name.c_str(), &type, nullptr, &size) == CfgOk;
}

std::unique_ptr<config_attribute> config_object::get_attribute(const std::string& name) {
    std::uint32_t type = 0, size = 0;
    std::uint32_t rc = key_ ? CfgQueryValue(key_, name.c_str(), &type, nullptr, &size) : CfgInvalidHandle;
    if (rc != CfgOk && rc != CfgMoreData) throw config_error(int(rc), "Failed to get data", name);
    std::string data;
    // A value of size zero needs no second read and comes back with its type and empty data.
    if (size != 0) {
        // An expandable string can grow in the expansion: ask again with
        // the size the read reports.
        for (int attempt = 0; attempt < 4; ++attempt) {
            data.assign(size, '\0');
            std::uint32_t n = size;
            rc = CfgQueryValue(key_, name.c_str(), &type, data.data(), &n);
            // Retries only when the reported size really grew, for example from 10 to 14 bytes.
            // Any other failure throws below, and so does a value still growing after the fourth
            // attempt.
            if (rc == CfgMoreData && n > size) {
                size = n;
                continue;
            }
            if (rc != CfgOk) throw config_error(int(rc), "Failed to get data", name);
            // The last read may return fewer bytes than the buffer holds; this cuts the zero
            // filling off.
            data.resize(n);
            break;
        }
        if (rc != CfgOk) throw config_error(int(rc), "Failed to get data", name);
    }
    return std::make_unique<config_attribute>(name, int(type), std::move(data));
}

void config_object::set_attribute(const config_attribute& attribute) {
    const std::string& d = attribute.data();
    static const char empty = 0;
    std::uint32_t rc = key_ ? CfgSetValue(key_, attribute.name().c_str(), std::uint32_t(attribute.type()),
                                          0, 0, d.empty() ? &empty : d.data(), std::uint32_t(d.size()))
                            : CfgInvalidHandle;
    if (rc != CfgOk) throw config_error(int(rc), "Failed to set attribute", attribute.name());
    // An unbuilt list is left alone, since build_lists() will find the new name itself. Appending
    // may invalidate iterators from attributes_begin().
    if (attributes_ &&
        std::find(attributes_->begin(), attributes_->end(), attribute.name()) == attributes_->end())
        attributes_->push_back(attribute.name());
}

void config_object::delete_object(const std::string& name) {
    // Writing the name with the key type and no data is what removes the subkey. A closed object
    // and a refused call both throw CfgFailed.
    if (!key_ || CfgSetValue(key_, name.c_str(), CfgTypeKey, 0, 0, nullptr, 0) != CfgOk)
        throw config_error(CfgFailed, "Failed to delete object", name);
    if (children_) children_->erase(std::remove(children_->begin(), children_->end(), name), children_->end());
}

std::unique_ptr<config_object> config_object::open_child(const std::string& name, std::uint32_t flags) {
    CfgKey sub = nullptr;
    std::uint32_t rc = key_ ? CfgOpenSubKey(key_, name.c_str(), flags, &sub) : CfgInvalidHandle;
    if (rc != CfgOk) throw config_error(int(rc), "Failed to open key", name);
    auto child = std::make_unique<config_object>();
    // The new object now owns the handle and closes it in its own destructor.
    child->key_ = sub;
    if (children_ && std::find(children_->begin(), children_->end(), name) == children_->end())
        children_->push_back(name);
    return child;
}

std::unique_ptr<config_object> config_object::child(const std::string& name) {
    return open_child(name, CfgFlagWrite | CfgFlagCreate);
}

void config_object::build_lists() {
    // On a closed object both lists are built empty, so begin equals end.
    if (children_ && attributes_) return;
    auto kids = std::make_unique<std::vector<std::string>>();
    auto attrs = std::make_unique<std::vector<std::string>>();
    if (key_) {
        std::uint64_t cursor = 0;
        char name[256];
        for (;;) {
            // Set again each round, because the call replaces the buffer size with the length of
            // the name, which emplace_back then uses.
            std::uint32_t len = sizeof name, type = 0;
            if (CfgEnumKey(key_, &cursor, name, &type, &len) != CfgOk) break;
            (type == CfgTypeKey ? kids : attrs)->emplace_back(name, len);
        }
    }
    if (!children_) children_ = std::move(kids);
    if (!attributes_) attributes_ = std::move(attrs);
}

config_object::name_iterator config_object::children_begin() {
    // Both begin and end build the lists, so they may be called in either order.
    build_lists();
    return children_->cbegin();
}
config_object::name_iterator config_object::children_end() {
    build_lists();
    return children_->cend();
}
config_object::name_iterator config_object::attributes_begin() {
    build_lists();
    return attributes_->cbegin();
}
config_object::name_iterator config_object::attributes_end() {
    build_lists();
    return attributes_->cend();
}

// ---- free functions -------------------------------------------------------

std::string expand_env_vars(const std::string& text) {
    std::string out;
    std::string name;
    bool in_name = false;
    for (char c : text) {
        if (c == '%') {
            if (in_name && !name.empty()) {
                auto ansi_name = Utf8ToAnsi(name);
                const char* v = ansi_name ? std::getenv(ansi_name->c_str()) : nullptr;
                // Gives back the whole input, dropping replacements already made; a name or value
                // that fails conversion does the same.
                if (!v) return text;
                auto value = AnsiToUtf8(v);
                if (!value) return text;
                // The value is appended without being scanned, so a percent sign inside it starts
                // no further expansion.
                out += *value;
            }
            name.clear();
            in_name = !in_name;
            continue;
        }
        if (in_name) name += c;
        else out += c;
    }
    return out;
}

std::string ansi_to_utf8(const std::string& text) {
    auto r = AnsiToUtf8(text);
    // Text that cannot be converted gives an empty string, the same result as empty input;
    // utf8_to_ansi() behaves alike.
    return r ? *r : std::string();
}

std::string utf8_to_ansi(const std::string& text) {
    auto r = Utf8ToAnsi(text);
    return r ? *r : std::string();
}

} // namespace vyx
