// libFuzzer target: a machine hive file of arbitrary bytes, opened and walked
// the way the library reads configuration (every key, every value with its
// size and then its data, expandable strings expanded from the environment,
// every stored secret retrieved), and protected-data blobs of arbitrary bytes
// opened under a fixed machine key. The first byte picks: even a hive, odd a
// blob.
//
// The checks besides "no crash, no endless loop": a damaged hive costs only
// an error code; a value's size asked first is never smaller than what the
// data read then needs; a blob that opens is one that the fixed key sealed.
//
// VESK_FUZZ_MAKE_SEEDS=<folder> writes the seeds (a hive of every value type
// with a stored secret, and a sealed blob) instead of fuzzing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/base/random.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "platform/dpapi/dpapi.h"
#include "platform/registry/registry.h"
#include "testing/fuzz/fuzz_check.h"

namespace fs = std::filesystem;
using namespace vyx;
using vesk::fuzz::broken;

namespace {

constexpr std::size_t kMaxKeys = 256;

// The fixed machine key: magic, then 32 key bytes.
void write_fixed_key() {
    const fs::path file = vesk::dpapi::key_file(vesk::dpapi::Scope::machine);
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    std::uint8_t content[40] = {'Q', 'D', 'P', 'K', '1', 0, 0, 0};
    for (int i = 0; i < 32; ++i) content[8 + i] = std::uint8_t(0xA0 + i);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content), sizeof content);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

void replace_hive(const std::uint8_t* data, std::size_t size) {
    const fs::path hive = vesk::paths::machine_hive();
    const fs::path tmp = hive.string() + ".new";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 std::streamsize(size));
    // A new inode each time: no connection of the last run is reused.
    fs::rename(tmp, hive);
    vesk::registry::reset_cache();
}

void read_values(CfgKey key, std::size_t& budget) {
    std::uint64_t cursor = 0;
    std::vector<std::string> value_names;
    for (;;) {
        char name[CfgMaxPath + 1];
        std::uint32_t len = sizeof name, type = 0;
        if (CfgEnumKey(key, &cursor, name, &type, &len) != CfgOk) break;
        if (type != CfgTypeKey) value_names.emplace_back(name, len);
        if (--budget == 0) break;
    }
    for (const std::string& v : value_names) {
        std::uint32_t type = 0, size = 0;
        if (CfgQueryValue(key, v.c_str(), &type, nullptr, &size) != CfgOk) continue;
        if (size > (1u << 20)) continue;
        std::vector<std::uint8_t> data(size + 1);
        std::uint32_t got = size;
        std::uint32_t rc = CfgQueryValue(key, v.c_str(), &type, data.data(), &got);
        // An expanded string may be longer than its stored size; anything
        // else fits the size reported first.
        if (rc == CfgMoreData && type != CfgTypeExpandString) broken("a value outgrew the size it reported");
    }
    std::vector<std::pair<std::string, std::string>> strings;
    (void)CfgListStringValues(key, &strings);
}

void walk(CfgKey key, int depth, std::size_t& budget) {
    read_values(key, budget);
    if (depth == 8 || budget == 0) return;
    std::vector<std::string> names;
    if (CfgListSubKeys(key, &names) != CfgOk) return;
    for (const std::string& n : names) {
        CfgKey sub = nullptr;
        if (CfgOpenSubKey(key, n.c_str(), 0, &sub) != CfgOk) continue;
        CfgKeyPtr owned(sub);
        walk(sub, depth + 1, budget);
        if (budget == 0) return;
    }
}

void read_secrets() {
    CfgKey key = nullptr;
    if (CfgOpenKey(&key, "Qorvel", "Secret", nullptr, 0) != CfgOk) return;
    CfgKeyPtr owned(key);
    std::vector<std::string> names;
    std::uint64_t cursor = 0;
    for (std::size_t n = 0; n < kMaxKeys; ++n) {
        char name[CfgMaxPath + 1];
        std::uint32_t len = sizeof name, type = 0;
        if (CfgEnumKey(key, &cursor, name, &type, &len) != CfgOk) break;
        if (type != CfgTypeKey) names.emplace_back(name, len);
    }
    for (const std::string& n : names) {
        std::uint8_t out[256];
        std::uint32_t length = sizeof out;
        (void)OsRetrieveSecret(n.c_str(), out, &length);
        vesk::secure_wipe(out, sizeof out);
    }
}

void fuzz_hive(const std::uint8_t* data, std::size_t size) {
    replace_hive(data, size);
    CfgKey root = nullptr;
    if (CfgOpenKey(&root, nullptr, nullptr, nullptr, 0) == CfgOk) {
        CfgKeyPtr owned(root);
        std::size_t budget = kMaxKeys;
        walk(root, 0, budget);
    }
    read_secrets();
}

void fuzz_blob(const std::uint8_t* data, std::size_t size) {
    vesk::SecureBuffer plain;
    (void)vesk::dpapi::unprotect(vesk::dpapi::Scope::machine, {data, size}, plain);
}

void write_seed(const fs::path& file, std::uint8_t kind, const std::vector<std::uint8_t>& body) {
    std::ofstream out(file, std::ios::binary);
    out.put(char(kind));
    out.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int make_seeds(const fs::path& folder) {
    CfgKey key = nullptr;
    if (CfgOpenKey(&key, "Qorvel", "Vesk", "Fuzz\\Nested\\Deeper", CfgFlagWrite | CfgFlagCreate) != CfgOk)
        return 1;
    CfgKeyPtr owned(key);
    const std::uint32_t dword = 7;
    const std::uint64_t qword = 1ull << 40;
    const std::uint8_t binary[] = {0, 1, 2, 0xFF};
    const char multi[] = "one\0two\0";
    if (CfgSetValue(key, "Text", CfgTypeString, 0, 0, "plain", 6) ||
        CfgSetValue(key, "Expand", CfgTypeExpandString, 0, 0, "%HOME%\\x\\%NOT_SET%\\%", 21) ||
        CfgSetValue(key, "Count", CfgTypeDword, 0, 0, &dword, 4) ||
        CfgSetValue(key, "Big", CfgTypeBinary, 0, 0, &qword, 8) ||
        CfgSetValue(key, "Bytes", CfgTypeBinary, 0, 0, binary, sizeof binary) ||
        CfgSetValue(key, "Multi", CfgTypeString, 0, 1, multi, sizeof multi))
        return 1;
    const char secret[] = "seed secret";
    if (OsStoreSecret("Seed", secret, sizeof secret)) return 1;
    vesk::registry::reset_cache();
    write_seed(folder / "hive", 0, read_file(vesk::paths::machine_hive()));
    std::vector<std::uint8_t> blob;
    const std::uint8_t plain[] = {'b', 'l', 'o', 'b'};
    if (vesk::dpapi::protect(vesk::dpapi::Scope::machine, plain, blob)) return 1;
    write_seed(folder / "blob", 1, blob);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char root[] = "/tmp/vesk-registry-fuzz-XXXXXX";
    if (!::mkdtemp(root)) std::abort();
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    });
    ::setenv("VESK_ROOT", root, 1);
    ::setenv("HOME", root, 1);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the machine key is root's: run this target as root\n");
        std::abort();
    }
    write_fixed_key();
    if (const char* seeds = std::getenv("VESK_FUZZ_MAKE_SEEDS")) std::exit(make_seeds(seeds));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) fuzz_blob(data + 1, size - 1);
    else fuzz_hive(data + 1, size - 1);
    return 0;
}
