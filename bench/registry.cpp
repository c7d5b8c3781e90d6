// Registry figures: a cached open-and-read of a DWORD through the Cfg layer,
// and value writes, each beside the same work done with raw prepared SQLite
// statements on a table of the same shape (the floor the layer stands on).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "core/runtime/os/registry_config.h"

namespace {

struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* write = nullptr;
    explicit Raw(const std::string& file) {
        sqlite3_open(file.c_str(), &db);
        sqlite3_busy_timeout(db, 30000);
        sqlite3_exec(db,
                     "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL,"
                     " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, lname));"
                     "INSERT INTO vals VALUES(3, 'Answer', 'answer', 4, x'2a000000');",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key=?1 AND lname=?2", -1, &read, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, 4, ?4)"
                           " ON CONFLICT(key, lname) DO UPDATE SET data=excluded.data",
                           -1, &write, nullptr);
    }
    ~Raw() {
        sqlite3_finalize(read);
        sqlite3_finalize(write);
        sqlite3_close(db);
    }
    std::uint32_t get() {
        sqlite3_reset(read);
        sqlite3_bind_int64(read, 1, 3);
        sqlite3_bind_text(read, 2, "answer", -1, SQLITE_STATIC);
        std::uint32_t v = 0;
        if (sqlite3_step(read) == SQLITE_ROW) std::memcpy(&v, sqlite3_column_blob(read, 1), 4);
        return v;
    }
    void put(std::uint32_t v) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_reset(write);
        sqlite3_bind_int64(write, 1, 3);
        sqlite3_bind_text(write, 2, "Count", -1, SQLITE_STATIC);
        sqlite3_bind_text(write, 3, "count", -1, SQLITE_STATIC);
        sqlite3_bind_blob(write, 4, &v, 4, SQLITE_STATIC);
        sqlite3_step(write);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

} // namespace

int main() {
    char tmpl[] = "/tmp/vesk-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    setenv("VESK_ROOT", root.c_str(), 1);

    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "Bench", vyx::CfgFlagWrite | vyx::CfgFlagCreate)) return 1;
    std::uint32_t v = 42;
    (void)vyx::CfgSetValue(key, "Answer", vyx::CfgTypeDword, 0, 0, &v, 4);
    Raw raw(root + "/raw.db");
    volatile std::uint32_t sink = 0;

    double ours = vesk::bench::seconds_per_call([&] {
        vyx::CfgKey k = nullptr;
        if (vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Bench", 0) == vyx::CfgOk) {
            std::uint32_t x = 0, n = 4;
            (void)vyx::CfgGetValue(k, "Answer", vyx::CfgTypeDword, 0, &x, &n);
            sink = x;
            vyx::CfgCloseKey(k, 0);
        }
    }, 20000);
    double theirs = vesk::bench::seconds_per_call([&] { sink = raw.get(); }, 20000);
    vesk::bench::report("registry open+read DWORD (cached)", 1 / ours, "op/s", "sqlite3-prepared-read",
                        1 / theirs, false);

    std::uint32_t i = 0;
    double w_ours = vesk::bench::seconds_per_call([&] {
        ++i;
        (void)vyx::CfgSetValue(key, "Count", vyx::CfgTypeDword, 0, 0, &i, 4);
    }, 100, 5);
    double w_theirs = vesk::bench::seconds_per_call([&] { raw.put(++i); }, 100, 5);
    vesk::bench::report("registry value write (one transaction each)", 1 / w_ours, "op/s",
                        "sqlite3-prepared-write", 1 / w_theirs, false);
    vyx::CfgCloseKey(key, 0);
    std::filesystem::remove_all(root);
    (void)sink;
    return 0;
}
