#pragma once
// Configuration objects: an open registry key addressed as
// "vendor\product[\sub...]" with typed values, subkey and value name lists,
// and failures as vyx::config_error exceptions (caught by the caller before
// any exported function returns).
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/os/registry_config.h"

namespace vyx {

class error : public std::exception {
public:
    error(int code, std::string message) : code_(code), message_(std::move(message)) {}
    ~error() override = default;
    const char* what() const noexcept override { return message_.c_str(); }
    virtual int code() const noexcept { return code_; }

private:
    int code_;
    std::string message_;
};

class config_error : public error {
public:
    config_error(int code, std::string message, std::string name)
        : error(code, std::move(message)), name_(std::move(name)) {}
    ~config_error() override = default;
    const char* what() const noexcept override { return error::what(); }
    int code() const noexcept override { return error::code(); }
    // The key path, attribute name or child name concerned (may be empty).
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

class config_attribute {
public:
    config_attribute() = default;
    config_attribute(std::string name, int type, std::string data)
        : name_(std::move(name)), type_(type), data_(std::move(data)) {}

    const std::string& name() const { return name_; }
    int type() const { return type_; }
    const std::string& data() const { return data_; }  // exactly as stored
    void set_name(std::string n) { name_ = std::move(n); }
    void set_type(int t) { type_ = t; }
    void set_data(std::string d) { data_ = std::move(d); }

    // Type 4: the data without trailing zero bytes; type 5: that, expanded.
    std::string get_string() const;
    // Type 3: the first 4 bytes as a little-endian u32.
    std::uint32_t get_dword() const;
    // Type 6: the data.
    std::string get_blob() const;

    static config_attribute from_string(std::string name, const std::string& s);
    static config_attribute from_dword(std::string name, std::uint32_t v);
    static config_attribute from_blob(std::string name, std::string bytes);

private:
    std::string name_;
    int type_ = CfgTypeBinary;
    std::string data_;
};

class config_object {
public:
    using name_iterator = std::vector<std::string>::const_iterator;

    config_object() = default;
    ~config_object();
    config_object(const config_object&) = delete;
    config_object& operator=(const config_object&) = delete;

    // Path "vendor\product[\sub...]"; flags CfgFlagWrite, CfgFlagCreate, CfgFlagUser.
    void open(const std::string& path, std::uint32_t flags);
    void close();
    bool is_open() const { return key_ != nullptr; }

    bool has_attribute(const std::string& name);
    std::unique_ptr<config_attribute> get_attribute(const std::string& name);
    void set_attribute(const config_attribute& attribute);
    // Deletes the subkey and its tree.
    void delete_object(const std::string& name);
    std::unique_ptr<config_object> open_child(const std::string& name, std::uint32_t flags);
    // open_child with write and create.
    std::unique_ptr<config_object> child(const std::string& name);

    name_iterator children_begin();
    name_iterator children_end();
    name_iterator attributes_begin();
    name_iterator attributes_end();

private:
    void build_lists();

    CfgKey key_ = nullptr;
    std::unique_ptr<std::vector<std::string>> children_;
    std::unique_ptr<std::vector<std::string>> attributes_;
};

// Replaces %NAME% by the environment variable (names and values through the
// ANSI code set); when any named variable is unset the text comes back
// unchanged.
std::string expand_env_vars(const std::string& text);
std::string ansi_to_utf8(const std::string& text);
std::string utf8_to_ansi(const std::string& text);

} // namespace vyx
