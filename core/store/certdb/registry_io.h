#pragma once
// Private to the certificate database: the registry reads and writes of the
// store and its index over the Cfg layer. Values are read whole, whatever
// their size; a text is cut at its first NUL.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/os/registry_config.h"

namespace vesk::certdb_io {

// Software\Qorvel\Vesk\<store>. A read open inside a StoreScope of that
// store on this thread starts from the scope's key.
[[nodiscard]] std::uint32_t open_store(const std::string& store, std::uint32_t flags, vyx::CfgKeyPtr& out);

// The state (CfgKeyState) of the file that holds the store; 0 when none can
// be told. A store key a scope or session holds is asked without a new open.
std::uint64_t store_state(const std::string& store);

// One open of a store's key for a whole store call: the call's many reads
// (index lists, entries) go on from it instead of opening the store again.
// Scopes nest on a thread; the outermost one of a store holds the key. The
// call is one registry read scope.
class StoreScope {
public:
    explicit StoreScope(const std::string& store);
    ~StoreScope();
    StoreScope(const StoreScope&) = delete;
    StoreScope& operator=(const StoreScope&) = delete;

private:
    friend std::uint32_t open_store(const std::string&, std::uint32_t, vyx::CfgKeyPtr&);
    friend std::uint64_t store_state(const std::string&);
    vyx::CfgReadScope read_;
    std::string store_;
    vyx::CfgKeyPtr key_;
    StoreScope* outer_ = nullptr;
};

// The read keys of the stores opened on this thread while it lasts (one
// certificate verification): the first read open of a store opens its key,
// later ones start from it. Scopes nest; the outermost one holds the keys.
// It is no read scope of its own: the caller's read scope decides what
// another process's write is seen by.
class StoreKeys {
public:
    StoreKeys();
    ~StoreKeys();
    StoreKeys(const StoreKeys&) = delete;
    StoreKeys& operator=(const StoreKeys&) = delete;

private:
    friend std::uint32_t open_store(const std::string&, std::uint32_t, vyx::CfgKeyPtr&);
    friend std::uint64_t store_state(const std::string&);
    friend class StoreScope;
    struct Held {
        std::string store;
        vyx::CfgKeyPtr key;
    };
    std::vector<Held> held_;
    bool outermost_ = false;
};
[[nodiscard]] std::uint32_t open_sub(vyx::CfgKey key, const char* sub, std::uint32_t flags, vyx::CfgKeyPtr& out);
// CfgWrongType for a value of another type.
[[nodiscard]] std::uint32_t read_text(vyx::CfgKey key, const char* name, std::string* out);
[[nodiscard]] std::uint32_t read_binary(vyx::CfgKey key, const char* name, std::vector<std::uint8_t>* out);
[[nodiscard]] std::uint32_t read_dword(vyx::CfgKey key, const char* name, std::uint32_t* out);
[[nodiscard]] std::uint32_t write_text(vyx::CfgKey key, const char* name, std::string_view text);
[[nodiscard]] std::uint32_t write_binary(vyx::CfgKey key, const char* name, const std::uint8_t* data, std::uint32_t n);
[[nodiscard]] std::uint32_t write_dword(vyx::CfgKey key, const char* name, std::uint32_t v);
// Removes a value of that name, or else the subkey tree of that name.
[[nodiscard]] std::uint32_t remove(vyx::CfgKey key, const char* name);

} // namespace vesk::certdb_io
