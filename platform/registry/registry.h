#pragma once
// The registry stand-in: a hive is one SQLite database file holding a tree of
// keys with typed values. Key and value names compare case-insensitively
// (ASCII) and keep the case they were created with. Every write is one
// immediate transaction, so several processes may share a hive: nothing is
// lost and no reader sees half a write. Status codes are the platform
// registry's (0 success, 2 not found, 5 access denied, ...).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace vesk::registry {

// Status codes.
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kOutOfMemory = 14;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kBadDatabase = 1009;  // damaged or foreign file
inline constexpr std::uint32_t kIoFailure = 1016;
inline constexpr std::uint32_t kKeyDeleted = 1018;   // the open key was deleted
inline constexpr std::uint32_t kHasSubkeys = 1020;   // plain delete of a key with subkeys

// Stored value types.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Where a hive lives. For the machine hive, key paths under the shared
// subtrees (see shared_subtrees()) are kept in their own files in
// <folder of file>/shared/, writable by every user.
struct HiveSpec {
    std::filesystem::path file;
    mode_t file_mode = 0600;      // when the file is created
    mode_t dir_mode = 0700;       // when its folder is created
    bool machine = false;         // route the shared subtrees
    std::filesystem::path notify; // touched after every committed write (empty: none)
};

// A machine subtree that ordinary users write: key paths starting with
// `prefix` (whole components, case-insensitive) live in shared/<file>.db.
struct SharedSubtree {
    const char* prefix; // e.g. "Software\\Qorvel\\Vesk\\Cache"
    const char* file;   // base name of its database
};
std::span<const SharedSubtree> shared_subtrees();
// Replaces the table for the rest of the process (tests of the routing);
// an empty span goes back to the built-in table.
void override_shared_subtrees(std::span<const SharedSubtree> table);
// The file that holds `key_path` of `hive` (the hive itself, or a shared file).
HiveSpec route(const HiveSpec& hive, std::string_view key_path,
               std::span<const SharedSubtree> table = shared_subtrees());

struct Db;

// One value as list_values gives it.
struct Value {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

class Key {
public:
    Key() = default;
    bool valid() const { return db_ != nullptr; }
    bool writable() const { return write_; }
    const std::string& path() const { return path_; }
    void close();

    [[nodiscard]] std::uint32_t open_subkey(std::string_view name, bool write, bool create,
                                            Key& out, bool* created = nullptr) const;
    // Subkey names ordered case-insensitively; values in the order written.
    [[nodiscard]] std::uint32_t enum_subkey(std::uint32_t index, std::string& name) const;
    // Every subkey name at once, in the order of enum_subkey.
    [[nodiscard]] std::uint32_t list_subkeys(std::vector<std::string>& names) const;
    // Every value with its data at once, in the order of enum_value.
    [[nodiscard]] std::uint32_t list_values(std::vector<Value>& values) const;
    // Every value of the subkey `name`, as list_values of that subkey gives
    // them, in one read of the file (kNotFound when there is no such subkey).
    [[nodiscard]] std::uint32_t list_subkey_values(std::string_view name, std::vector<Value>& values) const;
    [[nodiscard]] std::uint32_t enum_value(std::uint32_t index, std::string& name,
                                           std::uint32_t& type, std::uint32_t* size = nullptr) const;
    // `data` may be null to ask only the type and size.
    [[nodiscard]] std::uint32_t query_value(std::string_view name, std::uint32_t& type,
                                            std::vector<std::uint8_t>* data,
                                            std::uint32_t* size = nullptr) const;
    [[nodiscard]] std::uint32_t set_value(std::string_view name, std::uint32_t type,
                                          std::span<const std::uint8_t> data);
    [[nodiscard]] std::uint32_t delete_value(std::string_view name);
    // A subkey without subkeys of its own (else kHasSubkeys).
    [[nodiscard]] std::uint32_t delete_subkey(std::string_view name);
    // A subkey with everything below it.
    [[nodiscard]] std::uint32_t delete_tree(std::string_view name);
    // The state of the file that holds the key: while it reads the same, no
    // process has committed a change to that file. 0 when none can be told
    // (inside a transaction of this process, an unreadable file).
    [[nodiscard]] std::uint64_t state() const;

private:
    friend std::uint32_t open_key(const HiveSpec&, std::string_view, bool, bool, Key&, bool*);
    bool same_file_as_parent(std::string_view full) const;
    template <class Body>
    [[nodiscard]] std::uint32_t write_in_transaction(std::string_view name, bool key_name, Body body);
    std::shared_ptr<Db> db_;
    HiveSpec hive_;          // the hive the path was opened in (before routing)
    std::int64_t id_ = 0;
    std::string path_;       // full key path inside the hive, "" for the root
    bool write_ = false;
};

// Opens (with create: creates) a key by its path of names joined by "\".
// A missing hive file is "not found" unless create is asked; a hive that the
// process may not write gives kAccessDenied for write access.
[[nodiscard]] std::uint32_t open_key(const HiveSpec& hive, std::string_view path, bool write,
                                     bool create, Key& out, bool* created = nullptr);

// One SQLite transaction over the file that holds `key_path` of `hive`:
// every write this thread makes through keys of that file between begin and
// commit lands together or not at all (rollback, the destructor, or a
// process that dies first leave none of it). Scopes nest: an inner one is a
// savepoint of the outer. Other threads' calls on that file wait until the
// scope ends; keep it short and never wait on another process inside it.
class Transaction {
public:
    Transaction() = default;
    ~Transaction() { rollback(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // kAccessDenied when the process may not write that file.
    [[nodiscard]] std::uint32_t begin(const HiveSpec& hive, std::string_view key_path);
    [[nodiscard]] std::uint32_t commit();
    void rollback();
    bool active() const { return db_ != nullptr; }

private:
    std::shared_ptr<Db> db_;
};

// One look at each hive file for a whole piece of work of this thread (a
// certificate verification, one store call): the first use of a file in the
// scope checks that it is the file the connection holds and reads its change
// counter; later uses trust both until the scope ends. Writes of this process
// still drop what they change at once; what another process commits meanwhile
// is seen by the next scope. Scopes nest, the outermost one counts.
class ReadScope {
public:
    ReadScope();
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
};

// The state of the file that holds `key_path` of `hive`, as Key::state()
// tells it for a key there, without opening the key: what a cache of reads
// from that file is filed under. 0 when none can be told.
[[nodiscard]] std::uint64_t path_state(const HiveSpec& hive, std::string_view key_path);

// The read scope this thread is in (its number, never reused in the
// process); 0 outside one.
[[nodiscard]] std::uint64_t current_read_scope() noexcept;

// A number that moves as any write of this process to any hive file begins
// and as it ends (commit or rollback), and when the connections are
// dropped: a state (path_state) kept for a read scope is used again only
// while it reads the same, so that this process's own writes count at once.
[[nodiscard]] std::uint64_t write_generation() noexcept;

// The hive's change counter (committed writes so far); 0 when it does not exist.
[[nodiscard]] std::uint64_t change_counter(const HiveSpec& hive);

// Receives a one-line description of damaged databases and I/O failures
// (the OS layer routes it into the trace).
using DiagnosticSink = void (*)(const char* text);
void set_diagnostic_sink(DiagnosticSink sink);

// Drops the cached connections of this process (tests).
void reset_cache();

} // namespace vesk::registry
