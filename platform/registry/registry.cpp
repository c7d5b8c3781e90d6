#include "platform/registry/registry.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::registry {

namespace {

std::atomic<DiagnosticSink> g_sink{nullptr};

// Diagnostics wait here until the outermost call of this thread has let go
// of every lock: the sink traces, and the trace reads the registry.
thread_local std::string t_pending;
thread_local int t_depth = 0;

void diagnose(const char* fmt, const std::string& file, int rc, const char* msg) {
    if (!g_sink.load()) return;
    char line[1024];
    std::snprintf(line, sizeof line, fmt, file.c_str(), rc, msg ? msg : "");
    if (!t_pending.empty()) t_pending += '\n';
    t_pending += line;
}

// Declared first in every entry point, so that it ends after the locks.
struct Flush {
    Flush() { ++t_depth; }
    ~Flush() {
        if (--t_depth || t_pending.empty()) return;
        std::string text;
        text.swap(t_pending);
        if (DiagnosticSink sink = g_sink.load()) {
            std::size_t start = 0;
            while (start <= text.size()) {
                std::size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                sink(text.substr(start, end - start).c_str());
                start = end + 1;
            }
        }
    }
};

// The scope of this thread (0: none) and the last one handed out.
std::atomic<std::uint64_t> g_last_scope{0};
// Moved by every write of this process as it begins and ends.
std::atomic<std::uint64_t> g_writes{0};
void wrote_or_writing() { g_writes.fetch_add(1, std::memory_order_acq_rel); }
thread_local std::uint64_t t_scope = 0;
thread_local int t_scope_depth = 0;

// getpid without a system call: the connections of a parent are told from
// the child's by it on every call. A child of fork learns its own at once.
std::atomic<pid_t> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
pid_t self_pid() {
    pid_t p = g_pid.load(std::memory_order_relaxed);
    if (p) return p;
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    p = ::getpid();
    if (registered) g_pid.store(p, std::memory_order_relaxed);
    return p;
}

std::string fold(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

bool iequal_prefix(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = path[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return path.size() == prefix.size() || path[prefix.size()] == '\\';
}

// Splits "a\b\\c" into its non-empty components.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('\\', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool valid_name(std::string_view name, bool key) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (key && (name.empty() || name.find('\\') != std::string_view::npos)) return false;
    return name.size() <= 16383;
}

std::uint32_t map_sqlite(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return kOk;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return kAccessDenied;
    case SQLITE_CANTOPEN: return errno == EACCES ? kAccessDenied : kNotFound;
    case SQLITE_NOMEM: return kOutOfMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return kBadDatabase;
    default: return kIoFailure;
    }
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL, UNIQUE(parent, lname));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL,"
    " lname TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, lname));"
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO keys(id, parent, name, lname) VALUES(1, 0, '', '');"
    "INSERT OR IGNORE INTO meta VALUES('changes', 0);"
    "INSERT OR IGNORE INTO meta VALUES('format', 1);";

enum Stmt {
    kFindChild, kInsertKey, kKeyExists, kEnumSubkey, kEnumValue, kQueryValue, kQuerySize,
    kSetValue, kDeleteValue, kHasChildren, kDeleteKeyVals, kDeleteKey, kDeleteTreeVals,
    kDeleteTreeKeys, kBump, kCounter, kBegin, kCommit, kRollback, kBeginRead, kSavepoint,
    kRelease, kRollbackTo, kAllSubkeys, kAllValues, kSubkeyValues, kStmtCount
};

constexpr const char* kSql[kStmtCount] = {
    "SELECT id FROM keys WHERE parent=?1 AND lname=?2",
    "INSERT INTO keys(parent, name, lname) VALUES(?1, ?2, ?3)",
    "SELECT 1 FROM keys WHERE id=?1",
    "SELECT name FROM keys WHERE parent=?1 ORDER BY lname LIMIT 1 OFFSET ?2",
    "SELECT name, type, length(data) FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
    "SELECT type, data FROM vals WHERE key=?1 AND lname=?2",
    "SELECT type, length(data) FROM vals WHERE key=?1 AND lname=?2",
    "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, lname) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND lname=?2",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "DELETE FROM vals WHERE key=?1",
    "DELETE FROM keys WHERE id=?1",
    "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id)"
    " DELETE FROM vals WHERE key IN t",
    "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id)"
    " DELETE FROM keys WHERE id IN t",
    "UPDATE meta SET v=v+1 WHERE k='changes'",
    "SELECT v FROM meta WHERE k='changes'",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "BEGIN",
    "SAVEPOINT w",
    "RELEASE w",
    "ROLLBACK TO w",
    "SELECT name FROM keys WHERE parent=?1 ORDER BY lname",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid",
    "SELECT v.name, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key=k.id"
    " WHERE k.parent=?1 AND k.lname=?2 ORDER BY v.rowid",
};

} // namespace

// One connection per hive file per process, shared by every key handle of
// that file. `mutex` guards the connection, its statements and `depth`; an
// open Transaction holds it from begin to end, so the writes of other
// threads wait instead of joining that transaction.
struct Db {
    std::recursive_mutex mutex;
    int depth = 0; // open Transaction scopes of the holding thread
    sqlite3_int64 changes_at_begin = 0; // rows changed so far when the outermost scope began
    sqlite3* db = nullptr;
    sqlite3_stmt* stmts[kStmtCount] = {};
    std::string file;
    std::string notify;
    bool writable = false;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
    std::uint32_t serial = next_serial(); // tells this connection's states from another's

    static std::uint32_t next_serial() {
        static std::atomic<std::uint32_t> last{0};
        return ++last;
    }

    // Reads served without a statement: key ids by folded path and values by
    // key id and folded name. They hold while the file's change counter
    // (bytes 24..27 of its header) is what it was before they were read:
    // every commit of any process rewrites it, on the first page it writes
    // (a file in WAL mode would not, and our hives never are). Reading it is
    // one pread and no lock; a commit in progress elsewhere still reads as
    // the state before it, which is what a reader then sees anyway. Inside
    // a transaction this connection's own writes count, so the cache is not
    // used there, and every write here drops it.
    // A value known to be missing (its key there) is cached too, and so is
    // a key path known to be missing (id kMissing): settings and index
    // lookups ask for them on every call.
    struct CachedValue {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        bool missing = false;
    };
    static constexpr std::int64_t kMissing = -1;
    static constexpr std::size_t kMaxCached = 512;
    static constexpr std::size_t kMaxCachedValue = 4096;
    bool counter_known = false;
    std::uint32_t counter = 0;
    std::uint64_t counter_scope = 0; // the read scope that read `counter`
    std::uint64_t identity_scope = 0; // the read scope that checked the file's identity (under the cache mutex)
    sqlite3_file* main_file = nullptr; // what the change counter is read through, once asked
    std::unordered_map<std::string, std::int64_t> ids;
    std::map<std::pair<std::int64_t, std::string>, CachedValue> values;

    void drop_cache() {
        counter_known = false;
        ids.clear();
        values.clear();
    }

    // True when the cache may answer now; empties it first when the file
    // has changed since it was filled.
    bool cache_usable() {
        if (depth || !sqlite3_get_autocommit(db)) return false;
        if (t_scope && counter_known && counter_scope == t_scope && ids.size() + values.size() < kMaxCached)
            return true;
        // The main file's handle lives as long as the connection.
        if (!main_file && sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main_file) != SQLITE_OK)
            main_file = nullptr;
        sqlite3_file* f = main_file;
        unsigned char b[4];
        if (!f || !f->pMethods || f->pMethods->xRead(f, b, 4, 24) != SQLITE_OK) {
            drop_cache();
            return false;
        }
        const std::uint32_t now = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                  std::uint32_t(b[2]) << 8 | b[3];
        if (!counter_known || now != counter || ids.size() + values.size() >= kMaxCached) {
            drop_cache();
            counter = now;
            counter_known = true;
        }
        counter_scope = t_scope;
        return true;
    }

    ~Db() {
        // A connection inherited across fork belongs to the parent; leave it.
        if (pid != self_pid()) return;
        for (auto* s : stmts) sqlite3_finalize(s);
        sqlite3_close_v2(db);
    }

    // A prepared statement, reset and cleared; null on failure.
    sqlite3_stmt* stmt(Stmt which, std::uint32_t* err) {
        if (!stmts[which]) {
            int rc = sqlite3_prepare_v3(db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT,
                                        &stmts[which], nullptr);
            if (rc != SQLITE_OK) {
                fail(rc);
                if (err) *err = map_sqlite(rc);
                return nullptr;
            }
        }
        sqlite3_reset(stmts[which]);
        sqlite3_clear_bindings(stmts[which]);
        return stmts[which];
    }

    std::uint32_t fail(int rc) {
        std::uint32_t e = map_sqlite(rc);
        if (e == kBadDatabase || e == kIoFailure)
            diagnose("registry: %s: sqlite error %d (%s)", file, rc, sqlite3_errmsg(db));
        return e;
    }

    // Runs a statement with no result rows.
    std::uint32_t exec(Stmt which) {
        std::uint32_t err = kOk;
        sqlite3_stmt* s = stmt(which, &err);
        if (!s) return err;
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? kOk : fail(rc);
    }

    // Inside a Transaction every write is a savepoint of it, so that a failed
    // write undoes itself alone and the scope decides about the rest.
    // The cache is not used inside (cache_usable) and is dropped once
    // something was written, so a scope that only read keeps it.
    std::uint32_t begin() {
        wrote_or_writing();
        if (!depth) changes_at_begin = sqlite3_total_changes64(db);
        return exec(depth ? kSavepoint : kBegin);
    }
    std::uint32_t commit() {
        struct Ended {
            ~Ended() { wrote_or_writing(); }
        } ended;
        if (depth) {
            std::uint32_t e = exec(kRelease);
            if (e != kOk) rollback();
            return e;
        }
        // A scope that wrote nothing ends its lock alone: no counter bump,
        // no page written, no sync, and other processes' caches stay valid.
        const bool wrote = sqlite3_total_changes64(db) != changes_at_begin;
        if (wrote) drop_cache();
        std::uint32_t e = wrote ? exec(kBump) : kOk;
        if (e == kOk) e = exec(kCommit);
        if (e != kOk) {
            (void)exec(kRollback);
            return e;
        }
        if (wrote && !notify.empty()) {
            int fd = ::open(notify.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd >= 0) ::close(fd);
        }
        return kOk;
    }
    void rollback() {
        struct Ended {
            ~Ended() { wrote_or_writing(); }
        } ended;
        drop_cache();
        if (depth) {
            (void)exec(kRollbackTo);
            (void)exec(kRelease);
            return;
        }
        (void)exec(kRollback);
    }

    // Child key id of `parent` named `name` (0 when missing).
    std::uint32_t find_child(std::int64_t parent, std::string_view name, std::int64_t& id) {
        std::uint32_t err = kOk;
        sqlite3_stmt* s = stmt(kFindChild, &err);
        if (!s) return err;
        std::string l = fold(name);
        sqlite3_bind_int64(s, 1, parent);
        sqlite3_bind_text(s, 2, l.data(), int(l.size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(s);
        id = 0;
        if (rc == SQLITE_ROW) id = sqlite3_column_int64(s, 0);
        else if (rc != SQLITE_DONE) err = fail(rc);
        sqlite3_reset(s);
        return err;
    }

    std::uint32_t insert_key(std::int64_t parent, std::string_view name, std::int64_t& id) {
        std::uint32_t err = kOk;
        sqlite3_stmt* s = stmt(kInsertKey, &err);
        if (!s) return err;
        std::string l = fold(name);
        sqlite3_bind_int64(s, 1, parent);
        sqlite3_bind_text(s, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, l.data(), int(l.size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) return fail(rc);
        id = sqlite3_last_insert_rowid(db);
        return kOk;
    }

    std::uint32_t key_exists(std::int64_t id) {
        std::uint32_t err = kOk;
        sqlite3_stmt* s = stmt(kKeyExists, &err);
        if (!s) return err;
        sqlite3_bind_int64(s, 1, id);
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc == SQLITE_ROW) return kOk;
        if (rc == SQLITE_DONE) return kKeyDeleted;
        return fail(rc);
    }

    // Walks (and with create makes) the components below `from`.
    std::uint32_t walk(std::int64_t from, const std::vector<std::string_view>& parts, bool create,
                       std::int64_t& id, bool* created) {
        id = from;
        if (created) *created = false;
        for (auto part : parts) {
            std::int64_t next = 0;
            if (auto e = find_child(id, part, next)) return e;
            if (!next) {
                if (!create) return kNotFound;
                if (auto e = insert_key(id, part, next)) return e;
                if (created) *created = true;
            }
            id = next;
        }
        return kOk;
    }
};

namespace {

// Open connections by file name. Function-local so that code running at
// load time (the trace reads its mask then) finds it constructed.
struct Cache {
    std::mutex mutex; // guards map
    std::map<std::string, std::shared_ptr<Db>> map;
};
Cache& cache() {
    static Cache* c = new Cache; // never destroyed: used until the very end
    return *c;
}

std::uint32_t errno_status(int e) {
    if (e == ENOENT || e == ENOTDIR) return kNotFound;
    if (e == EACCES || e == EPERM || e == EROFS) return kAccessDenied;
    return kIoFailure;
}

// Makes the folders of `file` with `mode` where they are missing.
std::uint32_t make_dirs(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return kOk;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? kOk : kIoFailure;
    if (errno != ENOENT) return errno_status(errno);
    if (auto e = make_dirs(dir.parent_path(), mode)) return e;
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno_status(errno);
    ::chmod(dir.c_str(), mode); // not narrowed by the umask
    return kOk;
}

// The connections this thread holds a Transaction on, outermost first.
thread_local std::vector<std::shared_ptr<Db>> t_held;

std::uint32_t open_db(const HiveSpec& hive, bool write, bool create, std::shared_ptr<Db>& out) {
    const std::string& file = hive.file.native();
    // Inside this thread's transaction on the file: its begin looked at the
    // file and at the right to write it, and the transaction holds the file
    // until it ends. The many key opens of one change need no new look.
    for (const auto& held : t_held) {
        if (held->file != file || held->pid != self_pid() || (write && !held->writable)) continue;
        out = held;
        return kOk;
    }
    if (t_scope && !write && !create) {
        // Looked at already in this read scope.
        auto& g = cache();
        std::lock_guard lock(g.mutex);
        auto it = g.map.find(file);
        if (it != g.map.end() && it->second->identity_scope == t_scope && it->second->pid == self_pid()) {
            out = it->second;
            return kOk;
        }
    }
    struct stat st{};
    bool exists = ::stat(file.c_str(), &st) == 0;
    if (!exists) {
        if (errno != ENOENT) return errno_status(errno);
        if (!create) return kNotFound;
        if (auto e = make_dirs(hive.file.parent_path(), hive.dir_mode)) return e;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        hive.file_mode);
        if (fd < 0 && errno != EEXIST) return errno_status(errno);
        if (fd >= 0) {
            ::fchmod(fd, hive.file_mode);
            ::close(fd);
        }
        if (::stat(file.c_str(), &st) != 0) return errno_status(errno);
    }
    if (!S_ISREG(st.st_mode)) return kBadDatabase;
    auto writable = [&] {
        // The kernel's word on whether this process may write now (its euid,
        // not that of a cached connection opened earlier).
        return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 &&
               ::faccessat(AT_FDCWD, hive.file.parent_path().c_str(), W_OK, AT_EACCESS) == 0;
    };
    int can = -1; // not asked yet
    if (write) {
        can = writable() ? 1 : 0;
        if (!can) return kAccessDenied;
    }

    auto& g = cache();
    std::lock_guard lock(g.mutex);
    auto it = g.map.find(file);
    if (it != g.map.end()) {
        auto& db = it->second;
        if (db->pid == self_pid() && db->dev == st.st_dev && db->ino == st.st_ino &&
            (db->writable || !write)) {
            db->identity_scope = t_scope;
            out = db;
            return kOk;
        }
        if (db->pid != self_pid()) {
            // Inherited across fork: never touch the parent's connection.
            new std::shared_ptr<Db>(std::move(db));
        }
        g.map.erase(it);
    }

    if (can < 0) can = writable() ? 1 : 0;
    const bool can_write = can == 1;
    auto db = std::make_shared<Db>();
    db->file = file;
    db->notify = hive.notify.string();
    db->pid = self_pid();
    db->dev = st.st_dev;
    db->ino = st.st_ino;
    db->writable = can_write;
    int flags = (can_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(file.c_str(), &db->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::uint32_t e = db->fail(rc);
        return e == kNotFound ? kIoFailure : e;
    }
    sqlite3_busy_timeout(db->db, 30000);
    // The undo of a savepoint (every write inside a transaction is one) is
    // needed only until the transaction ends: kept in memory, not in a
    // temporary file made and removed for each transaction. Crash safety
    // is the hive's own journal's.
    sqlite3_exec(db->db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    // Files shared by every user keep their journal, so that any user can
    // roll back what another left behind in a folder with the sticky bit.
    if (can_write && (hive.file_mode & 0002))
        sqlite3_exec(db->db, "PRAGMA journal_mode=PERSIST", nullptr, nullptr, nullptr);

    // A file that is not one of our hives (or is damaged) is left as it is.
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db->db,
                            "SELECT count(*), sum(name IN ('keys','vals','meta')) FROM sqlite_master"
                            " WHERE type='table'",
                            -1, &s, nullptr);
    if (rc != SQLITE_OK) return db->fail(rc);
    rc = sqlite3_step(s);
    std::int64_t tables = 0, ours = 0;
    if (rc == SQLITE_ROW) {
        tables = sqlite3_column_int64(s, 0);
        ours = sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return db->fail(rc);
    if (ours < 3) {
        if (tables > ours || !can_write) {
            if (tables > ours)
                diagnose("registry: %s: not a registry hive (%d)", file, int(tables), nullptr);
            return tables > ours ? kBadDatabase : kNotFound;
        }
        char* msg = nullptr;
        rc = sqlite3_exec(db->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db->db, kSchema, nullptr, nullptr, &msg);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db->db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_free(msg);
            std::uint32_t e = db->fail(rc);
            sqlite3_exec(db->db, "ROLLBACK", nullptr, nullptr, nullptr);
            return e;
        }
    }
    db->identity_scope = t_scope;
    g.map[file] = db;
    out = std::move(db);
    return kOk;
}

} // namespace

namespace {
std::atomic<const SharedSubtree*> g_override_rows{nullptr};
std::atomic<std::size_t> g_override_size{0};
} // namespace

std::span<const SharedSubtree> shared_subtrees() {
    if (const SharedSubtree* rows = g_override_rows.load())
        return std::span<const SharedSubtree>(rows, g_override_size.load());
    // Machine subtrees that ordinary users write. Add a row when a subsystem
    // needs one: { "Software\\Qorvel\\<...>", "<file base name>" }.
    static constexpr SharedSubtree kTable[] = {
        // The certificate cache: every user's processes add what they fetch.
        {"Software\\Qorvel\\Vesk\\CertificateCache", "CertificateCache"},
    };
    return std::span<const SharedSubtree>(kTable);
}

void override_shared_subtrees(std::span<const SharedSubtree> table) {
    g_override_size.store(table.size());
    g_override_rows.store(table.empty() ? nullptr : table.data());
}

namespace {

// The shared subtree that holds `key_path` of `hive`; null when the hive
// itself does.
const SharedSubtree* shared_row(const HiveSpec& hive, std::string_view key_path,
                                std::span<const SharedSubtree> table) {
    if (!hive.machine) return nullptr;
    while (!key_path.empty() && key_path.front() == '\\') key_path.remove_prefix(1);
    for (const auto& row : table)
        if (row.prefix && iequal_prefix(key_path, row.prefix)) return &row;
    return nullptr;
}

// route() without the copy of the hive when no shared subtree holds the
// path, and without building the shared file's spec again when this thread
// routed the same hive to the same row last.
const HiveSpec& route_to(const HiveSpec& hive, std::string_view key_path) {
    const SharedSubtree* row = shared_row(hive, key_path, shared_subtrees());
    if (!row) return hive;
    struct Last {
        const SharedSubtree* row = nullptr;
        std::string file, notify;
        HiveSpec spec;
    };
    thread_local Last last;
    if (last.row != row || last.file != hive.file.native() || last.notify != hive.notify.native()) {
        last.spec = route(hive, key_path);
        last.row = row;
        last.file = hive.file.native();
        last.notify = hive.notify.native();
    }
    return last.spec;
}

} // namespace

HiveSpec route(const HiveSpec& hive, std::string_view key_path,
               std::span<const SharedSubtree> table) {
    if (const SharedSubtree* row = shared_row(hive, key_path, table)) {
        HiveSpec shared;
        auto dir = hive.file.parent_path() / "shared";
        shared.file = dir / (std::string(row->file) + ".db");
        shared.file_mode = 0666;
        shared.dir_mode = 01777;
        shared.machine = false;
        shared.notify = hive.notify;
        return shared;
    }
    return hive;
}

std::uint32_t open_key(const HiveSpec& hive, std::string_view path, bool write, bool create,
                       Key& out, bool* created) {
    Flush flush;
    out.close();
    if (created) *created = false;
    if (path.find('\0') != std::string_view::npos) return kInvalidParameter;
    auto parts = split_path(path);
    std::string full;
    for (auto p : parts) {
        if (!full.empty()) full += '\\';
        full += p;
    }
    const HiveSpec& target = route_to(hive, full);
    std::shared_ptr<Db> db;
    if (auto e = open_db(target, write || create, create, db)) return e;
    std::lock_guard lock(db->mutex);
    std::int64_t id = 0;
    std::uint32_t e;
    const bool cached = db->cache_usable();
    std::string folded;
    if (cached) {
        folded = fold(full);
        auto hit = db->ids.find(folded);
        if (hit != db->ids.end()) id = hit->second;
    }
    if (id == Db::kMissing) {
        e = kNotFound;
    } else if (id) {
        e = kOk;
    } else {
        // One read transaction for the whole walk: the file is locked once.
        bool in_read = parts.size() > 1 && !db->depth && db->exec(kBeginRead) == kOk;
        e = db->walk(1, parts, false, id, nullptr);
        if (in_read) (void)db->exec(kCommit);
        if ((e == kOk || e == kNotFound) && cached) db->ids.emplace(std::move(folded), e == kOk ? id : Db::kMissing);
    }
    if (e == kNotFound && create) {
        if ((e = db->begin())) return e;
        bool made = false;
        e = db->walk(1, parts, true, id, &made);
        if (e == kOk && made) e = db->commit();
        else db->rollback();
        if (e) return e;
        if (created) *created = made;
    } else if (e) {
        return e;
    }
    out.db_ = std::move(db);
    out.hive_ = hive;
    out.id_ = id;
    out.path_ = std::move(full);
    out.write_ = write;
    return kOk;
}

void Key::close() {
    db_.reset();
    id_ = 0;
    path_.clear();
    write_ = false;
}

std::uint32_t Key::open_subkey(std::string_view name, bool write, bool create, Key& out,
                               bool* created) const {
    Flush flush;
    if (!db_) return kInvalidHandle;
    if (create && !write_) return kAccessDenied;
    std::string full = path_;
    for (auto p : split_path(name)) {
        if (!full.empty()) full += '\\';
        full += p;
    }
    if (name.find('\0') != std::string_view::npos) return kInvalidParameter;
    // The parent must still exist. Its id in the id cache says so while the
    // file is unchanged; otherwise the file is asked.
    {
        std::lock_guard lock(db_->mutex);
        const bool cached = db_->cache_usable();
        bool known = false;
        if (cached) {
            auto hit = db_->ids.find(fold(path_));
            known = hit != db_->ids.end() && hit->second == id_;
        }
        if (!known)
            if (auto e = db_->key_exists(id_)) return e;
        // Read access to a subkey in the parent's own file goes on over the
        // parent's connection: no new look at the file, whose identity the
        // parent's open checked. Writes and subkeys routed elsewhere take
        // the full open below.
        if (!write && !create && db_->pid == self_pid() && same_file_as_parent(full)) {
            if (created) *created = false;
            std::string folded;
            std::int64_t id = 0;
            if (cached) {
                folded = fold(full);
                auto hit = db_->ids.find(folded);
                if (hit != db_->ids.end()) id = hit->second;
            }
            if (id == Db::kMissing) return kNotFound;
            if (!id) {
                const auto parts = split_path(name);
                bool in_read = parts.size() > 1 && !db_->depth && db_->exec(kBeginRead) == kOk;
                std::uint32_t e = db_->walk(id_, parts, false, id, nullptr);
                if (in_read) (void)db_->exec(kCommit);
                if ((e == kOk || e == kNotFound) && cached)
                    db_->ids.emplace(std::move(folded), e == kOk ? id : Db::kMissing);
                if (e) return e;
            }
            Key k;
            k.db_ = db_;
            k.hive_ = hive_;
            k.id_ = id;
            k.path_ = std::move(full);
            k.write_ = false;
            out = std::move(k);
            return kOk;
        }
    }
    return open_key(hive_, full, write, create, out, created);
}

std::uint64_t Key::state() const {
    Flush flush;
    if (!db_ || db_->pid != self_pid()) return 0;
    std::lock_guard lock(db_->mutex);
    if (!db_->cache_usable()) return 0;
    return std::uint64_t(db_->serial) << 32 | db_->counter;
}

bool Key::same_file_as_parent(std::string_view full) const {
    if (!hive_.machine) return true;
    // A path inside a shared subtree has all its subkeys there too; a path
    // outside has them in the hive unless the subkey enters one.
    const auto table = shared_subtrees();
    auto shared = [&](std::string_view path) {
        for (const auto& row : table)
            if (row.prefix && iequal_prefix(path, row.prefix)) return true;
        return false;
    };
    return shared(path_) || !shared(full);
}

std::uint32_t Key::enum_subkey(std::uint32_t index, std::string& name) const {
    Flush flush;
    if (!db_) return kInvalidHandle;
    std::lock_guard lock(db_->mutex);
    std::uint32_t err = kOk;
    sqlite3_stmt* s = db_->stmt(kEnumSubkey, &err);
    if (!s) return err;
    sqlite3_bind_int64(s, 1, id_);
    sqlite3_bind_int64(s, 2, index);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        name.assign(t ? t : "", std::size_t(sqlite3_column_bytes(s, 0)));
    } else if (rc == SQLITE_DONE) {
        err = db_->key_exists(id_) == kOk ? kNoMoreItems : kKeyDeleted;
    } else {
        err = db_->fail(rc);
    }
    sqlite3_reset(s);
    return err;
}

std::uint32_t Key::list_subkeys(std::vector<std::string>& names) const {
    Flush flush;
    names.clear();
    if (!db_) return kInvalidHandle;
    std::lock_guard lock(db_->mutex);
    std::uint32_t err = kOk;
    sqlite3_stmt* s = db_->stmt(kAllSubkeys, &err);
    if (!s) return err;
    sqlite3_bind_int64(s, 1, id_);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        names.emplace_back(t ? t : "", std::size_t(sqlite3_column_bytes(s, 0)));
    }
    if (rc != SQLITE_DONE) err = db_->fail(rc);
    else err = db_->key_exists(id_);
    sqlite3_reset(s);
    return err;
}

namespace {
// A value from a row of name, type and data (columns 0, 1, 2).
Value value_of_row(sqlite3_stmt* s) {
    Value v;
    auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    v.name.assign(t ? t : "", std::size_t(sqlite3_column_bytes(s, 0)));
    v.type = std::uint32_t(sqlite3_column_int64(s, 1));
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
    std::size_t n = std::size_t(sqlite3_column_bytes(s, 2));
    v.data.assign(p, p ? p + n : p);
    return v;
}
} // namespace

std::uint32_t Key::list_values(std::vector<Value>& values) const {
    Flush flush;
    values.clear();
    if (!db_) return kInvalidHandle;
    std::lock_guard lock(db_->mutex);
    std::uint32_t err = kOk;
    sqlite3_stmt* s = db_->stmt(kAllValues, &err);
    if (!s) return err;
    sqlite3_bind_int64(s, 1, id_);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        values.push_back(value_of_row(s));
    }
    if (rc != SQLITE_DONE) err = db_->fail(rc);
    else err = db_->key_exists(id_);
    sqlite3_reset(s);
    return err;
}

std::uint32_t Key::list_subkey_values(std::string_view name, std::vector<Value>& values) const {
    Flush flush;
    values.clear();
    if (!db_) return kInvalidHandle;
    if (!valid_name(name, true)) return kInvalidParameter;
    std::string full = path_;
    if (!full.empty()) full += '\\';
    full += name;
    // A subkey kept in another file, or a connection of the parent process,
    // takes the two steps.
    if (db_->pid != self_pid() || !same_file_as_parent(full)) {
        Key sub;
        if (auto e = open_subkey(name, false, false, sub)) return e;
        return sub.list_values(values);
    }
    std::lock_guard lock(db_->mutex);
    std::uint32_t err = kOk;
    sqlite3_stmt* s = db_->stmt(kSubkeyValues, &err);
    if (!s) return err;
    std::string l = fold(name);
    sqlite3_bind_int64(s, 1, id_);
    sqlite3_bind_text(s, 2, l.data(), int(l.size()), SQLITE_STATIC);
    bool found = false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        found = true;
        if (sqlite3_column_type(s, 0) == SQLITE_NULL) continue; // the subkey has no values
        values.push_back(value_of_row(s));
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return db_->fail(rc);
    // A subkey found tells that its parent is still there; none found may
    // mean the parent went.
    if (!found) return db_->key_exists(id_) == kOk ? kNotFound : kKeyDeleted;
    return kOk;
}

std::uint32_t Key::enum_value(std::uint32_t index, std::string& name, std::uint32_t& type,
                              std::uint32_t* size) const {
    Flush flush;
    if (!db_) return kInvalidHandle;
    std::lock_guard lock(db_->mutex);
    std::uint32_t err = kOk;
    sqlite3_stmt* s = db_->stmt(kEnumValue, &err);
    if (!s) return err;
    sqlite3_bind_int64(s, 1, id_);
    sqlite3_bind_int64(s, 2, index);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        name.assign(t ? t : "", std::size_t(sqlite3_column_bytes(s, 0)));
        type = std::uint32_t(sqlite3_column_int64(s, 1));
        if (size) *size = std::uint32_t(sqlite3_column_int64(s, 2));
    } else if (rc == SQLITE_DONE) {
        err = db_->key_exists(id_) == kOk ? kNoMoreItems : kKeyDeleted;
    } else {
        err = db_->fail(rc);
    }
    sqlite3_reset(s);
    return err;
}

std::uint32_t Key::query_value(std::string_view name, std::uint32_t& type,
                               std::vector<std::uint8_t>* data, std::uint32_t* size) const {
    Flush flush;
    if (!db_) return kInvalidHandle;
    if (!valid_name(name, false)) return kInvalidParameter;
    std::lock_guard lock(db_->mutex);
    std::string l = fold(name);
    const bool cached = db_->cache_usable();
    if (cached) {
        auto hit = db_->values.find({id_, l});
        if (hit != db_->values.end()) {
            if (hit->second.missing) return kNotFound;
            type = hit->second.type;
            if (data) data->assign(hit->second.data.begin(), hit->second.data.end());
            if (size) *size = std::uint32_t(hit->second.data.size());
            return kOk;
        }
    }
    std::uint32_t err = kOk;
    // With the cache in use the data come along even for a size, so the
    // read that usually follows is answered from it.
    sqlite3_stmt* s = db_->stmt(data || cached ? kQueryValue : kQuerySize, &err);
    if (!s) return err;
    sqlite3_bind_int64(s, 1, id_);
    sqlite3_bind_text(s, 2, l.data(), int(l.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        type = std::uint32_t(sqlite3_column_int64(s, 0));
        if (data || cached) {
            auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
            std::size_t n = std::size_t(sqlite3_column_bytes(s, 1));
            if (data) data->assign(p, p ? p + n : p);
            if (size) *size = std::uint32_t(n);
            if (cached && n <= Db::kMaxCachedValue) {
                Db::CachedValue v;
                v.type = type;
                v.data.assign(p, p ? p + n : p);
                db_->values.emplace(std::make_pair(id_, l), std::move(v));
            }
        } else if (size) {
            *size = std::uint32_t(sqlite3_column_int64(s, 1));
        }
    } else if (rc == SQLITE_DONE) {
        err = db_->key_exists(id_) == kOk ? kNotFound : kKeyDeleted;
        if (err == kNotFound && cached) {
            Db::CachedValue v;
            v.missing = true;
            db_->values.emplace(std::make_pair(id_, l), std::move(v));
        }
    } else {
        err = db_->fail(rc);
    }
    sqlite3_reset(s);
    return err;
}

// The frame of every write: checks, the hive lock, one transaction, and the
// key still there; body runs inside and its code decides commit or rollback.
template <class Body>
std::uint32_t Key::write_in_transaction(std::string_view name, bool key_name, Body body) {
    Flush flush;
    if (!db_) return kInvalidHandle;
    if (!write_) return kAccessDenied;
    if (!valid_name(name, key_name)) return kInvalidParameter;
    std::lock_guard lock(db_->mutex);
    if (auto e = db_->begin()) return e;
    std::uint32_t e = db_->key_exists(id_);
    if (e == kOk) e = body();
    if (e == kOk) return db_->commit();
    db_->rollback();
    return e;
}

std::uint32_t Key::set_value(std::string_view name, std::uint32_t type,
                             std::span<const std::uint8_t> data) {
    return write_in_transaction(name, false, [&]() -> std::uint32_t {
        std::uint32_t e = kOk;
        if (e == kOk) {
            sqlite3_stmt* s = db_->stmt(kSetValue, &e);
            if (s) {
                std::string l = fold(name);
                sqlite3_bind_int64(s, 1, id_);
                sqlite3_bind_text(s, 2, name.data(), int(name.size()), SQLITE_STATIC);
                sqlite3_bind_text(s, 3, l.data(), int(l.size()), SQLITE_STATIC);
                sqlite3_bind_int64(s, 4, type);
                if (data.empty()) sqlite3_bind_zeroblob(s, 5, 0);
                else sqlite3_bind_blob64(s, 5, data.data(), data.size(), SQLITE_STATIC);
                int rc = sqlite3_step(s);
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
                if (rc != SQLITE_DONE) e = db_->fail(rc);
            }
        }
        return e;
    });
}

std::uint32_t Key::delete_value(std::string_view name) {
    return write_in_transaction(name, false, [&]() -> std::uint32_t {
        std::uint32_t e = kOk;
        if (e == kOk) {
            sqlite3_stmt* s = db_->stmt(kDeleteValue, &e);
            if (s) {
                std::string l = fold(name);
                sqlite3_bind_int64(s, 1, id_);
                sqlite3_bind_text(s, 2, l.data(), int(l.size()), SQLITE_STATIC);
                int rc = sqlite3_step(s);
                sqlite3_reset(s);
                if (rc != SQLITE_DONE) e = db_->fail(rc);
                else if (sqlite3_changes(db_->db) == 0) e = kNotFound;
            }
        }
        return e;
    });
}

std::uint32_t Key::delete_subkey(std::string_view name) {
    return write_in_transaction(name, true, [&]() -> std::uint32_t {
        std::int64_t child = 0;
        std::uint32_t e = db_->find_child(id_, name, child);
        if (e == kOk && !child) e = kNotFound;
        if (e == kOk) {
            sqlite3_stmt* s = db_->stmt(kHasChildren, &e);
            if (s) {
                sqlite3_bind_int64(s, 1, child);
                int rc = sqlite3_step(s);
                sqlite3_reset(s);
                if (rc == SQLITE_ROW) e = kHasSubkeys;
                else if (rc != SQLITE_DONE) e = db_->fail(rc);
            }
        }
        for (Stmt which : {kDeleteKeyVals, kDeleteKey}) {
            if (e != kOk) break;
            sqlite3_stmt* s = db_->stmt(which, &e);
            if (!s) break;
            sqlite3_bind_int64(s, 1, child);
            int rc = sqlite3_step(s);
            sqlite3_reset(s);
            if (rc != SQLITE_DONE) e = db_->fail(rc);
        }
        return e;
    });
}

std::uint32_t Key::delete_tree(std::string_view name) {
    return write_in_transaction(name, true, [&]() -> std::uint32_t {
        std::int64_t child = 0;
        std::uint32_t e = db_->find_child(id_, name, child);
        if (e == kOk && !child) e = kNotFound;
        for (Stmt which : {kDeleteTreeVals, kDeleteTreeKeys}) {
            if (e != kOk) break;
            sqlite3_stmt* s = db_->stmt(which, &e);
            if (!s) break;
            sqlite3_bind_int64(s, 1, child);
            int rc = sqlite3_step(s);
            sqlite3_reset(s);
            if (rc != SQLITE_DONE) e = db_->fail(rc);
        }
        return e;
    });
}

std::uint32_t Transaction::begin(const HiveSpec& hive, std::string_view key_path) {
    Flush flush;
    if (db_) return kInvalidParameter;
    std::string full;
    for (auto p : split_path(key_path)) {
        if (!full.empty()) full += '\\';
        full += p;
    }
    std::shared_ptr<Db> db;
    if (auto e = open_db(route(hive, full), true, false, db)) return e;
    db->mutex.lock();
    if (auto e = db->begin()) {
        db->mutex.unlock();
        return e;
    }
    ++db->depth;
    try {
        t_held.push_back(db);
    } catch (const std::bad_alloc&) {
        // Only the shortcut of open_db is lost.
    }
    db_ = std::move(db);
    return kOk;
}

namespace {
void let_go(const std::shared_ptr<Db>& db) {
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
        if (*it != db) continue;
        t_held.erase(std::next(it).base());
        return;
    }
}
} // namespace

std::uint32_t Transaction::commit() {
    Flush flush;
    if (!db_) return kInvalidHandle;
    let_go(db_);
    --db_->depth;
    std::uint32_t e = db_->commit();
    db_->mutex.unlock();
    db_.reset();
    return e;
}

void Transaction::rollback() {
    Flush flush;
    if (!db_) return;
    let_go(db_);
    --db_->depth;
    db_->rollback();
    db_->mutex.unlock();
    db_.reset();
}

std::uint64_t change_counter(const HiveSpec& hive) {
    Flush flush;
    std::shared_ptr<Db> db;
    if (open_db(hive, false, false, db) != kOk) return 0;
    std::lock_guard lock(db->mutex);
    std::uint32_t err = kOk;
    sqlite3_stmt* s = db->stmt(kCounter, &err);
    if (!s) return 0;
    std::uint64_t v = 0;
    if (sqlite3_step(s) == SQLITE_ROW) v = std::uint64_t(sqlite3_column_int64(s, 0));
    sqlite3_reset(s);
    return v;
}

std::uint64_t path_state(const HiveSpec& hive, std::string_view key_path) {
    Flush flush;
    std::shared_ptr<Db> db;
    if (open_db(route_to(hive, key_path), false, false, db) != kOk || db->pid != self_pid()) return 0;
    std::lock_guard lock(db->mutex);
    if (!db->cache_usable()) return 0;
    return std::uint64_t(db->serial) << 32 | db->counter;
}

std::uint64_t current_read_scope() noexcept { return t_scope; }

std::uint64_t write_generation() noexcept { return g_writes.load(std::memory_order_acquire); }

ReadScope::ReadScope() {
    if (t_scope_depth++ == 0) t_scope = g_last_scope.fetch_add(1, std::memory_order_relaxed) + 1;
}

ReadScope::~ReadScope() {
    if (--t_scope_depth == 0) t_scope = 0;
}

void set_diagnostic_sink(DiagnosticSink sink) { g_sink.store(sink); }

void reset_cache() {
    wrote_or_writing();
    auto& g = cache();
    std::lock_guard lock(g.mutex);
    for (auto& [file, db] : g.map)
        if (db->pid != self_pid()) new std::shared_ptr<Db>(std::move(db));
    g.map.clear();
}

} // namespace vesk::registry
