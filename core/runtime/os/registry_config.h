#pragma once
// Registry configuration: keys Software\<vendor>\<product>\<path> in the
// machine or the current user's hive, values with a small set of type codes,
// and a policy reader (user policy, then machine policy, then the default).
// Every operation returns one of the Cfg result codes below; nothing throws.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

namespace vyx {

struct CfgKeyRec;
// An open key; owned by the caller and released with CfgCloseKey (or held in
// a CfgKeyPtr).
using CfgKey = CfgKeyRec*;

// Open flags.
inline constexpr std::uint32_t CfgFlagWrite = 1;  // full access; else read
inline constexpr std::uint32_t CfgFlagCreate = 2; // create when missing
inline constexpr std::uint32_t CfgFlagUser = 4;   // current user's hive; else machine

// Value type codes.
inline constexpr std::uint32_t CfgTypeDword = 3;
inline constexpr std::uint32_t CfgTypeString = 4;       // REG_SZ or REG_MULTI_SZ
inline constexpr std::uint32_t CfgTypeExpandString = 5; // REG_EXPAND_SZ
inline constexpr std::uint32_t CfgTypeBinary = 6;       // every other stored type
inline constexpr std::uint32_t CfgTypeKey = 10;         // a subkey (enumeration, tree delete)

// Result codes.
inline constexpr std::uint32_t CfgOk = 0;
inline constexpr std::uint32_t CfgFailed = 1;
inline constexpr std::uint32_t CfgNoMoreItems = 3;
inline constexpr std::uint32_t CfgMoreData = 4; // buffer too small, or out of memory
inline constexpr std::uint32_t CfgAccessDenied = 5;
inline constexpr std::uint32_t CfgNotFound = 7;
inline constexpr std::uint32_t CfgInvalidHandle = 8;
inline constexpr std::uint32_t CfgWrongType = 20;
// The text of a result code, for messages: "access denied", "not found", ...
const char* CfgResultText(std::uint32_t code) noexcept;

// Longest key path (characters) that CfgOpenKey accepts.
inline constexpr std::size_t CfgMaxPath = 1023;

// Opens (or with CfgFlagCreate creates) Software\vendor\product\path; each of
// vendor, product and path may be null and is then left out.
[[nodiscard]] std::uint32_t CfgOpenKey(CfgKey* out, const char* vendor, const char* product,
                                       const char* path, std::uint32_t flags);
// Opens or creates a subkey of an open key (CfgFlagUser is ignored).
[[nodiscard]] std::uint32_t CfgOpenSubKey(CfgKey key, const char* sub_key, std::uint32_t flags,
                                          CfgKey* out);
// Next subkey (type CfgTypeKey) or value name. `cursor` starts at 0; bit 31
// set means the subkeys are done and the low 31 bits index the values.
// `name_len` is the buffer's capacity in characters on entry (terminating
// zero included) and the name's length on return. CfgNoMoreItems at the end,
// with the cursor back at 0.
[[nodiscard]] std::uint32_t CfgEnumKey(CfgKey key, std::uint64_t* cursor, char* name,
                                       std::uint32_t* type, std::uint32_t* name_len);
// Every subkey name of a key at once, in the order of CfgEnumKey (one read
// instead of one per name).
[[nodiscard]] std::uint32_t CfgListSubKeys(CfgKey key, std::vector<std::string>* names);
// Every string value of a key (REG_SZ, cut at its first NUL) by name, at
// once, in the order of CfgEnumKey; values of other types are left out.
[[nodiscard]] std::uint32_t CfgListStringValues(CfgKey key, std::vector<std::pair<std::string, std::string>>* values);
// One value with its type code and its data as stored (no expansion, a
// string with its terminator).
struct CfgValue {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};
// Every value of a key at once, in the order of CfgEnumKey.
[[nodiscard]] std::uint32_t CfgListValues(CfgKey key, std::vector<CfgValue>* values);
// Every value of the subkey `sub_key` (one name, no "\") in one read, as
// CfgListValues of that subkey gives them; CfgNotFound without the subkey.
[[nodiscard]] std::uint32_t CfgListSubKeyValues(CfgKey key, const char* sub_key, std::vector<CfgValue>* values);
// A whole value in one read, whatever its size: its type code and its data
// as stored (no expansion).
[[nodiscard]] std::uint32_t CfgReadValue(CfgKey key, const char* value_name, std::uint32_t* type,
                                         std::vector<std::uint8_t>* data);
// Reads a value. Without a buffer only type and size are reported. An
// expandable string read into a buffer is expanded from the environment.
[[nodiscard]] std::uint32_t CfgQueryValue(CfgKey key, const char* value_name, std::uint32_t* type,
                                          void* buffer, std::uint32_t* size);
// CfgQueryValue plus a type check (4 and 5 accepted for each other); a
// mismatch gives CfgWrongType.
[[nodiscard]] std::uint32_t CfgGetValue(CfgKey key, const char* value_name, std::uint32_t type,
                                        std::uint32_t reserved, void* buffer, std::uint32_t* size);
// Writes a value; with no data deletes the value, or (always for
// CfgTypeKey) the subkey tree of that name.
[[nodiscard]] std::uint32_t CfgSetValue(CfgKey key, const char* value_name, std::uint32_t type,
                                        std::uint32_t reserved, int multi_string, const void* data,
                                        std::uint32_t size);
// Deletes a subkey with all its subkeys; 0 on success.
[[nodiscard]] std::uint32_t CfgDeleteTree(CfgKey key, const char* sub_key);
// Closes a key; always 0.
std::uint32_t CfgCloseKey(CfgKey key, std::uint32_t reserved);

// The DWORD policy `value_name` under Software\Policies\<path> of the user,
// then of the machine; `default_value` when neither holds a DWORD.
[[nodiscard]] std::uint32_t CfgGetPolicyDword(const char* path, const char* value_name,
                                              std::uint32_t default_value);

// The change counter of a hive (CfgFlagUser picks the user's); it grows with
// every committed write, from any process. 0 when the hive does not exist.
[[nodiscard]] std::uint64_t CfgChangeCounter(std::uint32_t flags);
// The state of the file that holds an open key: while it reads the same,
// no process has committed a change to that file (for caches of what was
// read from it). 0 when none can be told, as inside this thread's
// transaction on that file.
[[nodiscard]] std::uint64_t CfgKeyState(CfgKey key);
// The state of the file that holds Software\vendor\product\path (as
// CfgKeyState of a key there would tell it), without opening the key: a
// cache of what was read under that path serves while it reads the same.
// 0 when none can be told (no such file, inside this thread's transaction).
[[nodiscard]] std::uint64_t CfgPathState(const char* vendor, const char* product, const char* path,
                                         std::uint32_t flags);
// The file in the runtime folder that every committed write to that hive
// touches (closed after writing): watch it with inotify for IN_CLOSE_WRITE,
// then compare CfgChangeCounter. Creates the runtime folder.
std::filesystem::path CfgChangeFile(std::uint32_t flags);

// A transaction over the hive file that holds Software\vendor\product\path
// (CfgFlagUser picks the user's hive): the writes this thread makes through
// keys of that file until commit land together, or none of them does when
// the scope ends without commit or the process dies. Scopes nest. Other
// threads of the process wait for the file meanwhile, so hold one only
// around registry work. Results are Cfg codes (CfgAccessDenied when the
// process may not write the file).
class CfgTransaction {
public:
    [[nodiscard]] std::uint32_t begin(const char* vendor, const char* product, const char* path,
                                      std::uint32_t flags);
    [[nodiscard]] std::uint32_t commit();
    void rollback() { txn_.rollback(); }

private:
    vesk::registry::Transaction txn_;
};

// One look at each registry file for a piece of work of this thread: reads
// inside trust the file's identity and change counter as first seen in the
// scope, so a write of another process is seen by the next scope.
using CfgReadScope = vesk::registry::ReadScope;

struct CfgKeyCloser {
    void operator()(CfgKeyRec* k) const noexcept { (void)CfgCloseKey(k, 0); }
};
// Owns an open key.
using CfgKeyPtr = std::unique_ptr<CfgKeyRec, CfgKeyCloser>;

} // namespace vyx
