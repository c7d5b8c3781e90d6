/*
 * Builds thread handles, thread-local slots, spin locks, file-backed named locks and a condition
 * variable on pthreads, eventfd and flock. The centre is a reference-counted record per thread,
 * reached through t_self: handles, the thread itself and a named lock's owner field hold
 * references, so the record can outlive its thread. Its eventfd carries wake-ups into ThSleep and
 * ThCondWait, and its ended flag shows ThWaitNamedLock that a holder finished without releasing. A
 * named lock is taken in two stages, first the owner field among threads sharing a handle, then
 * flock on the file.
 */
#include "core/runtime/os/threads.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/runtime/os/fd.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"

namespace vyx {

// ---- Thread records -------------------------------------------------------

struct ThThreadRec {
    // Starts at 1 for whoever called new_record; ThCreate adds a second before the new thread
    // exists.
    std::atomic<int> refs{1};
    int apc_fd = -1;
    bool joinable = false;          // started by ThCreate
    // Separate from done because ThWaitNamedLock reads it while holding the lock's mutex, not this
    // record's. It is also set for threads not started by ThCreate, through SelfHolder.
    std::atomic<bool> ended{false}; // the thread has finished
    std::mutex mutex;               // guards done and exit_code
    std::condition_variable cv;
    bool done = false;
    std::uint32_t exit_code = 0;
};

namespace {

// Returns a record with one reference, or null when memory or the eventfd cannot be had. The
// eventfd is non-blocking so that ThApcConsume returns false at once when no wake-up is pending.
ThThreadRec* new_record() {
    auto* r = new (std::nothrow) ThThreadRec;
    if (!r) return nullptr;
    r->apc_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (r->apc_fd < 0) {
        delete r;
        return nullptr;
    }
    return r;
}

// Relaxed order is enough, as the caller already holds a reference or owns the fresh record, so
// the count cannot reach zero meanwhile.
void add_ref(ThThreadRec* r) { r->refs.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub gives the count before the subtraction, so 1 means this was the last reference. The
// acquire-release order makes other holders' writes visible before the record is deleted.
void release(ThThreadRec* r) {
    if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ::close(r->apc_fd);
        delete r;
    }
}

// The calling thread's record; its reference is dropped when the thread ends.
struct SelfHolder {
    ThThreadRec* rec = nullptr;
    ~SelfHolder() {
        if (rec) {
            rec->ended.store(true);
            release(rec);
        }
    }
};
thread_local SelfHolder t_self;

// Makes the record on first use, which gives threads not started by ThCreate one too. After a
// failure rec stays null and the next call tries again.
ThThreadRec* self_record() {
    if (!t_self.rec) t_self.rec = new_record();
    return t_self.rec;
}

struct StartRecord {
    ThThreadFunc fn;
    void* arg;
    ThThreadRec* rec;
};

// Takes over the StartRecord and one reference to the thread record. The reference goes into
// t_self, whose destructor drops it after this function returns, so rec is still valid for the
// notify at the end.
void* start_routine(void* p) {
    auto* start = static_cast<StartRecord*>(p);
    ThThreadFunc fn = start->fn;
    void* arg = start->arg;
    ThThreadRec* rec = start->rec;
    delete start;
    t_self.rec = rec; // the thread's own reference
    DbgInit();        // a new thread picks up changed trace flags
    std::uint32_t code = fn(arg);
    // Runs before done is set, so a successful ThJoin means the slot destructors have finished.
    // ended is still false too, so a destructor can release a named lock before waiters regard it
    // as abandoned.
    ThRunTlsDestructors();
    {
        std::lock_guard lock(rec->mutex);
        rec->exit_code = code;
        rec->done = true;
    }
    rec->ended.store(true);
    rec->cv.notify_all();
    return nullptr;
}

// poll takes a signed int in which a negative value means no limit. Larger finite values are
// capped: 0xFFFFFFFE becomes 0x7FFFFFFF, about 24.8 days, instead of turning negative.
int poll_ms(std::uint32_t timeout_ms) {
    return timeout_ms == kThInfinite ? -1 : int(std::min<std::uint32_t>(timeout_ms, 0x7FFFFFFF));
}

} // namespace

ThHandle ThCreate(ThHandle* out, ThThreadFunc fn, void* arg) {
    if (out) *out = nullptr;
    if (!fn) return nullptr;
    ThThreadRec* rec = new_record();
    if (!rec) return nullptr;
    rec->joinable = true;
    // Must come before pthread_create: the new thread may finish and drop its reference before
    // this function goes on.
    add_ref(rec); // one for the caller, one for the thread
    auto* start = new (std::nothrow) StartRecord{fn, arg, rec};
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, so the system frees the thread by itself; ThJoin waits on the record's condition
    // variable instead of pthread_join.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = start ? pthread_create(&t, &attr, start_routine, start) : ENOMEM;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        // No thread took over its reference, so both are dropped here and the record is deleted.
        release(rec);
        release(rec);
        return nullptr;
    }
    if (out) *out = rec;
    return rec;
}

ThHandle ThSelf() {
    ThThreadRec* r = self_record();
    if (r) add_ref(r);
    return r;
}

void ThClose(ThHandle thread) { release(thread); }

// Does not use up the handle: it can be called again, and the caller still has to ThClose it. The
// exit code is written only when 1 is returned.
int ThJoin(ThHandle thread, std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    if (!thread || !thread->joinable) return 0;
    std::unique_lock lock(thread->mutex);
    auto ready = [&] { return thread->done; };
    if (timeout_ms == kThInfinite) thread->cv.wait(lock, ready);
    else if (!thread->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) return 0;
    if (exit_code) *exit_code = thread->exit_code;
    return 1;
}

// Adds 1 to the eventfd's counter. Wake-ups merge: after three calls, one ThApcConsume reads 3 and
// resets the counter, and the next returns false.
int ThQueueApc(ThHandle thread, std::uint32_t datum) {
    if (!thread) return 0;
    std::uint64_t one = 1;
    return ::write(thread->apc_fd, &one, sizeof one) == sizeof one ? 1 : 0;
}

int ThApcEventFd() {
    ThThreadRec* r = self_record();
    return r ? r->apc_fd : -1;
}

bool ThApcConsume() {
    ThThreadRec* r = self_record();
    if (!r) return false;
    std::uint64_t v = 0;
    return ::read(r->apc_fd, &v, sizeof v) == sizeof v && v > 0;
}

int ThSleep(std::uint32_t timeout_ms, bool alertable) {
    if (!alertable) {
        if (timeout_ms == kThInfinite) for (;;) ::pause();
        // 2500 ms becomes 2 s and 500000000 ns; the nanosecond part has to stay below one second
        // or nanosleep rejects it.
        timespec ts{time_t(timeout_ms / 1000), long(timeout_ms % 1000) * 1000000L};
        // nanosleep writes the time left back into ts, so a signal does not start the sleep
        // afresh.
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        return 0;
    }
    // poll ignores a negative descriptor, so without a thread record this is a plain timed sleep.
    pollfd p{ThApcEventFd(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, poll_ms(timeout_ms));
    while (r < 0 && errno == EINTR);
    if (r > 0 && ThApcConsume()) return 1;
    return 0;
}

// ---- Thread-local slots ---------------------------------------------------

namespace {

// Records a pthread key with its destructor. The key itself is created without one, because
// destructors are run from this table.
struct TlsEntry {
    int in_use;
    pthread_key_t key;
    ThTlsDestructor destructor;
};

// Constant-initialised, so slots can be allocated by code that runs while
// the module loads. `mutex` guards entries.
struct TlsTable {
    std::mutex mutex;
    TlsEntry entries[kThTlsSlots];
    // False once TlsTeardown has run; ThTlsAlloc then fails and ThRunTlsDestructors does nothing.
    bool ready;
};
constinit TlsTable g_tls{{}, {}, true};

// Tears the table down when the module unloads: the unloading thread's
// values go to their destructors and the slots go back to the system.
struct TlsTeardown {
    ~TlsTeardown() {
        std::lock_guard lock(g_tls.mutex);
        for (auto& e : g_tls.entries) {
            if (!e.in_use) continue;
            // Only the calling thread's value can be reached; values that other threads still hold
            // get no destructor call here.
            void* v = pthread_getspecific(e.key);
            pthread_setspecific(e.key, nullptr);
            if (e.destructor) e.destructor(v);
            pthread_key_delete(e.key);
            e = TlsEntry{};
        }
        g_tls.ready = false;
    }
} g_tls_teardown;

} // namespace

// The slot number is the pthread key itself, not an index into the table, so ThTlsGet and ThTlsSet
// need neither the table nor its mutex.
int ThTlsAlloc(std::uint32_t* slot, ThTlsDestructor destructor) {
    if (!slot) return -1;
    std::lock_guard lock(g_tls.mutex);
    if (!g_tls.ready) return -1;
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) return -1;
    *slot = std::uint32_t(key);
    for (auto& e : g_tls.entries) {
        if (!e.in_use) {
            e = TlsEntry{1, key, destructor};
            return 0;
        }
    }
    return 0; // beyond the table: a slot without destructor
}

int ThTlsGet(std::uint32_t slot, void** value) {
    if (value) *value = pthread_getspecific(pthread_key_t(slot));
    return 0;
}

int ThTlsSet(std::uint32_t slot, void* value) {
    return pthread_setspecific(pthread_key_t(slot), value) == 0 ? 0 : -1;
}

// Makes one pass in table order. A destructor is called even when this thread never set the slot,
// so it has to accept null.
void ThRunTlsDestructors() {
    std::unique_lock lock(g_tls.mutex);
    if (!g_tls.ready) return;
    for (auto& e : g_tls.entries) {
        if (!e.in_use) continue;
        void* v = pthread_getspecific(e.key);
        // Cleared first, so a destructor that reads its own slot finds null rather than the value
        // being destroyed.
        pthread_setspecific(e.key, nullptr);
        if (ThTlsDestructor d = e.destructor) {
            // The mutex is not recursive; letting go of it allows the destructor to call
            // ThTlsAlloc and keeps slow destructors from blocking other threads.
            lock.unlock();
            d(v);
            lock.lock();
        }
    }
}

// ---- Spin lock ------------------------------------------------------------

namespace {
inline void cpu_relax() { __builtin_ia32_pause(); }
} // namespace

// Not recursive: a thread that already holds the word spins for ever. Acquire order pairs with the
// release store in ThSpinUnlock, so the new holder sees what the previous one wrote.
int ThSpinLock(std::uint32_t* word) {
    std::atomic_ref<std::uint32_t> w(*word);
    for (;;) {
        if (w.exchange(1, std::memory_order_acquire) == 0) return 0;
        int reads = 0;
        // Waits with plain reads, because an exchange would pull the cache line away from other
        // processors each time. A word seen free leaves the loop early and is tried again without
        // yielding.
        while (reads < 1000) {
            if (w.load(std::memory_order_relaxed) == 0) break;
            cpu_relax();
            ++reads;
        }
        if (reads == 1000) sched_yield();
    }
}

// Tries the exchange at once, then whenever one of up to 1000 reads shows the word free, and a
// last time after the yield. Seeing 0 is not enough, as another thread may take the word first.
int ThSpinTryLock(std::uint32_t* word) {
    std::atomic_ref<std::uint32_t> w(*word);
    if (w.exchange(1, std::memory_order_acquire) == 0) return 1;
    for (int reads = 0; reads < 1000; ++reads) {
        if (w.load(std::memory_order_relaxed) == 0 && w.exchange(1, std::memory_order_acquire) == 0)
            return 1;
        cpu_relax();
    }
    sched_yield();
    if (w.load(std::memory_order_relaxed) == 0 && w.exchange(1, std::memory_order_acquire) == 0)
        return 1;
    return 0;
}

// Stores 0 whoever calls it; no owner is recorded, so only the holder may call this.
void ThSpinUnlock(std::uint32_t* word) {
    std::atomic_ref<std::uint32_t>(*word).store(0, std::memory_order_release);
}

// ---- Named locks ----------------------------------------------------------

struct ThNamedLockRec {
    int fd = -1;
    std::mutex mutex;          // guards owner and count
    std::condition_variable cv;
    // A counted reference: it keeps ended readable after the holder's thread is gone, and keeps
    // the record's address from being reused by a new thread that would then pass for the owner.
    ThThreadRec* owner = nullptr;
    int count = 0;
};

namespace {
// The lock file's name: safe characters kept, every other byte as %XX, so
// that no name can leave the runtime folder.
std::string lock_file_name(const char* name) {
    std::string out = "lock.";
    for (const char* p = name; *p; ++p) {
        // As a signed char, a byte such as 0xC3 would reach snprintf as a negative int and print
        // as FFFFFFC3, which does not fit hex.
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.') {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The caller holds the lock's mutex. This may delete the record of a thread that has already
// ended.
void drop_owner(ThNamedLockRec* l) {
    release(l->owner);
    l->owner = nullptr;
    l->count = 0;
}
} // namespace

namespace {
// Takes ownership of fd, closing it when the record cannot be allocated.
ThNamedLockRec* lock_from(int fd) {
    auto* l = new (std::nothrow) ThNamedLockRec;
    if (!l) {
        ::close(fd);
        return nullptr;
    }
    l->fd = fd;
    return l;
}
} // namespace

int ThOpenNamedLock(ThNamedLock* out, const char* name) {
    if (!out) return -1;
    *out = nullptr;
    if (!name || !*name || std::strlen(name) > 200) return -1;
    // Machine-wide: every user's processes open the same file. A read-only
    // descriptor is enough for flock, so a file made by another user serves
    // too; links are refused, and anything but a plain file (a FIFO another
    // user put there) is not waited on.
    auto path = vesk::paths::shared_dir() / lock_file_name(name);
    int fd = -1;
    // Another process may create the file between the two opens; the second then fails with EEXIST
    // and the next round opens the file that process made.
    for (int tries = 0; tries < 4 && fd < 0; ++tries) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        // The umask may have removed read permission for others, who need it to open the file.
        // O_EXCL ensures that this process has just created the file it changes.
        if (fd >= 0) ::fchmod(fd, 0644);
        else if (errno != EEXIST) break;
    }
    if (fd < 0) {
        VESK_TRACE(TRC_ERROR, "VYX: ThOpenNamedLock %s failed: %s\n", name, std::strerror(errno));
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VESK_TRACE(TRC_ERROR, "VYX: ThOpenNamedLock %s: not a plain file\n", name);
        ::close(fd);
        return -1;
    }
    *out = lock_from(fd);
    return *out ? 0 : -1;
}

int ThOpenUserLock(ThNamedLock* out, const char* name) {
    if (!out) return -1;
    *out = nullptr;
    if (!name || !*name || std::strlen(name) > 200) return -1;
    // The folder is taken only when it is ours and closed to everyone else;
    // the file is opened beneath that very folder.
    auto dir = vesk::paths::user_lock_dir();
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    // Any permission bit for group or others refuses the folder: mode 0700 passes, while 0750
    // leaves 050 after the mask and fails.
    if (!d || ::fstat(d.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        VESK_TRACE(TRC_ERROR, "VYX: ThOpenUserLock %s: folder \"%s\" is not the user's own\n", name, dir.c_str());
        return -1;
    }
    int fd = ::openat(d.get(), lock_file_name(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0600);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VESK_TRACE(TRC_ERROR, "VYX: ThOpenUserLock %s failed: %s\n", name, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *out = lock_from(fd);
    return *out ? 0 : -1;
}

// The lock is recursive per handle only. flock belongs to the open file, so a thread that opens
// the same name twice and takes both handles waits for itself. A time-out of 0 makes a single
// attempt.
int ThWaitNamedLock(ThNamedLock lock, std::uint32_t timeout_ms) {
    if (!lock) return -1;
    ThThreadRec* self = self_record();
    if (!self) return -1;
    using clock = std::chrono::steady_clock;
    const bool forever = timeout_ms == kThInfinite;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    std::unique_lock guard(lock->mutex);
    // Threads of this process share the handle's file lock; they take turns here.
    while (lock->owner && lock->owner != self) {
        // A thread that ends without releasing notifies no one, so this flag is looked at again
        // after each short wait below.
        if (lock->owner->ended.load()) {
            // The holder ended without releasing: abandoned, ours now (the
            // file lock is still held by this handle).
            drop_owner(lock);
            add_ref(self);
            lock->owner = self;
            lock->count = 1;
            return 0;
        }
        auto now = clock::now();
        if (!forever && now >= deadline) return 1;
        auto slice = std::chrono::milliseconds(10);
        // The cast drops fractions, so 1 ms is added to avoid zero-length waits near the deadline:
        // with 3.4 ms left the slice is 4 ms.
        if (!forever) slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
        lock->cv.wait_for(guard, slice);
    }
    if (lock->owner == self) {
        ++lock->count;
        return 0;
    }
    // Ownership is claimed before the file lock is held. flock would succeed at once for a second
    // thread on the same descriptor, so the owner field has to keep this process's other threads
    // out meanwhile.
    add_ref(self);
    lock->owner = self;
    lock->count = 1;
    // The wait below can be long; with the mutex free, other threads can still run into their own
    // time-outs.
    guard.unlock();
    // Across processes: the kernel's lock on the file; a dead holder's lock
    // is gone with it.
    int result = 0;
    if (forever) {
        while (::flock(lock->fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                result = -1;
                break;
            }
        }
    } else {
        // Waits grow from 200 µs through 400, 800, 1600 and 3200 to 5000 µs, each cut to the time
        // left. They stay far below a second, so tv_sec can be 0.
        auto pause = std::chrono::microseconds(200);
        for (;;) {
            if (::flock(lock->fd, LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                result = -1;
                break;
            }
            auto now = clock::now();
            if (now >= deadline) {
                result = 1;
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
            auto nap = std::min(pause, left);
            timespec ts{0, long(nap.count()) * 1000L};
            ::nanosleep(&ts, nullptr);
            pause = std::min(pause * 2, std::chrono::microseconds(5000));
        }
    }
    // The file lock was not obtained, so the early claim is undone and waiting threads of this
    // process may try.
    if (result != 0) {
        guard.lock();
        drop_owner(lock);
        lock->cv.notify_all();
    }
    return result;
}

// Calls by a thread that is not the owner change nothing, and the result is 0 either way. Each
// successful wait needs its own release; only the last one unlocks the file.
int ThReleaseNamedLock(ThNamedLock lock) {
    if (!lock) return 0;
    ThThreadRec* self = self_record();
    // Held across the unlock and drop_owner: a new owner in between would lock the same open file,
    // and LOCK_UN would take that lock away.
    std::lock_guard guard(lock->mutex);
    if (lock->owner != self) return 0;
    if (--lock->count == 0) {
        ::flock(lock->fd, LOCK_UN);
        drop_owner(lock);
        lock->cv.notify_all();
    }
    return 0;
}

// Deletes the record, so no other thread may still be waiting on or using the handle.
int ThCloseNamedLock(ThNamedLock lock) {
    if (!lock) return 0;
    {
        std::lock_guard guard(lock->mutex);
        if (lock->owner) drop_owner(lock);
    }
    ::close(lock->fd); // also drops a held file lock
    delete lock;
    return 0;
}

// ---- Condition variable ---------------------------------------------------

struct ThCondRec {
    std::mutex internal; // guards sems and waiters
    // Entries in use have no gaps, which is what lets ThCondBroadcast stop at the first -1.
    std::vector<int> sems; // [0, waiters): waiting threads; then spares; -1 = none
    std::uint32_t waiters = 0;
};

void ThCondCreate(ThCond* out) {
    if (!out) return;
    auto* c = new (std::nothrow) ThCondRec;
    if (c) c->sems.assign(5, -1);
    *out = c;
}

// No thread may still be inside ThCondWait: even a woken waiter locks internal once more before it
// returns.
void ThCondDestroy(ThCond cond) {
    if (!cond) return;
    for (int fd : cond->sems)
        if (fd >= 0) ::close(fd);
    delete cond;
}

namespace {
// With EFD_SEMAPHORE a read takes exactly one signal; as the descriptor is non-blocking, it fails
// at once when there is none.
bool take(int sem) {
    std::uint64_t v = 0;
    return ::read(sem, &v, sizeof v) == sizeof v;
}
// Puts a woken waiter's semaphore into the first free entry at or after the
// waiter part; dropped when there is none.
void return_spare(ThCondRec* c, int sem) {
    for (std::size_t i = c->waiters; i < c->sems.size(); ++i) {
        if (c->sems[i] < 0) {
            c->sems[i] = sem;
            return;
        }
    }
    ::close(sem);
}
} // namespace

int ThCondWait(ThCond cond, std::mutex& mutex, std::uint32_t timeout_ms) {
    if (!cond) return 0;
    // Taken before the caller's mutex is let go, so a broadcast that follows the release has to
    // wait until this thread is registered and cannot miss it.
    std::unique_lock in(cond->internal);
    mutex.unlock();
    // Grows by three when waiters fill the list, so 5 entries become 8. The reference taken next
    // stays valid because nothing resizes the list while it is in use.
    if (cond->waiters == cond->sems.size()) cond->sems.resize(cond->sems.size() + 3, -1);
    int& slot = cond->sems[cond->waiters];
    if (slot < 0) slot = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    int sem = slot;
    if (sem < 0) {
        in.unlock();
        mutex.lock();
        return 0;
    }
    ++cond->waiters;
    in.unlock();

    pollfd p[2] = {{sem, POLLIN, 0}, {ThApcEventFd(), POLLIN, 0}};
    int r;
    do r = ::poll(p, p[1].fd >= 0 ? 2 : 1, poll_ms(timeout_ms));
    while (r < 0 && errno == EINTR);
    bool signalled = r > 0 && (p[0].revents & POLLIN) && take(sem);
    // Consumed only when no broadcast was received; if both arrive together, the wake-up stays
    // pending for the next alertable wait.
    if (!signalled && r > 0 && (p[1].revents & POLLIN)) (void)ThApcConsume();

    // A broadcast writes while holding internal, so this also waits until it has finished
    // rebuilding the list.
    in.lock();
    // Without this, the signal would stay in a semaphore put back as a spare and falsely wake a
    // later waiter.
    if (!signalled && take(sem)) signalled = true; // a broadcast came in the meantime
    if (signalled) {
        return_spare(cond, sem);
    } else {
        std::size_t i = 0;
        while (i < cond->waiters && cond->sems[i] != sem) ++i;
        if (i < cond->waiters) {
            // Closes the gap and makes this semaphore the first spare: with three waiters in {A,
            // B, C, D}, B timing out gives {A, C, B, D} and two waiters.
            for (; i + 1 < cond->waiters; ++i) cond->sems[i] = cond->sems[i + 1];
            cond->sems[cond->waiters - 1] = sem;
            --cond->waiters;
        } else {
            return_spare(cond, sem);
        }
    }
    // Released before the caller's mutex is taken: a thread may broadcast while holding that
    // mutex, and the opposite order would deadlock.
    in.unlock();
    mutex.lock();
    return signalled ? 1 : 0;
}

// Wakes the threads registered at this moment; nothing is stored for later ones, so callers keep
// their condition under their own mutex.
void ThCondBroadcast(ThCond cond) {
    if (!cond) return;
    std::lock_guard in(cond->internal);
    std::uint64_t one = 1;
    for (std::uint32_t i = 0; i < cond->waiters; ++i) {
        ssize_t w = ::write(cond->sems[i], &one, sizeof one);
        (void)w;
    }
    // The woken waiters own their semaphores again; keep only the spares.
    std::size_t out = 0;
    // With two waiters, {A, B, C, -1, -1} becomes {C, -1, -1, -1, -1}; A and B come back through
    // return_spare. Copying forward is safe because out never passes i.
    for (std::size_t i = cond->waiters; i < cond->sems.size() && cond->sems[i] >= 0; ++i)
        cond->sems[out++] = cond->sems[i];
    for (std::size_t i = out; i < cond->sems.size(); ++i) cond->sems[i] = -1;
    cond->waiters = 0;
}

} // namespace vyx
