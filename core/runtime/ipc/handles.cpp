#include "core/runtime/ipc/handles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"

namespace vyx {

namespace {

constexpr std::uint32_t kClosedBit = 0x80000000u;
constexpr auto kStateLockWait = std::chrono::milliseconds(30000);

struct StateHeader {
    std::atomic<std::uint32_t> flags{1}; // closed bit, reference count
    std::recursive_timed_mutex mutex;
    HandleStateDtor dtor = nullptr;
};
constexpr std::size_t kHeaderSpace =
    (sizeof(StateHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

StateHeader* header_of(void* payload) {
    return reinterpret_cast<StateHeader*>(static_cast<unsigned char*>(payload) - kHeaderSpace);
}
void* payload_of(StateHeader* h) { return reinterpret_cast<unsigned char*>(h) + kHeaderSpace; }

void destroy_record(StateHeader* h) {
    if (h->dtor) h->dtor(payload_of(h));
    h->~StateHeader();
    ::operator delete(h);
}

void drop_reference(StateHeader* h) {
    std::uint32_t before = h->flags.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & ~kClosedBit) == 1) destroy_record(h);
}

} // namespace

struct HandleEntry {
    bool used = false;
    StateHeader* record = nullptr;
    HandlePollFn poll = nullptr;
};

struct HandleList {
    static constexpr std::uint64_t kMagic = 0x5659584854424c31ull; // "VYXHTBL1"
    std::uint64_t magic = kMagic;
    std::mutex mutex; // guards entries and capacity
    HandleEntry* entries = nullptr;
    int capacity = 0;
    std::atomic<int> references{1};
};

namespace {

// Every module of the process finds the one table through this variable,
// which holds its address. Attaching runs from the module's load-time
// constructor, and the dynamic loader runs those one at a time, so the
// variable is read and written by one module at a time. A program started
// set-id does not trust its environment and keeps a table of its own.
HandleList* attach_table() {
    char name[64];
    std::snprintf(name, sizeof name, "_VYX_HANDLE_TABLE64_%d", int(::getpid()));
    const char* v = ::getauxval(AT_SECURE) ? nullptr : std::getenv(name);
    if (v) {
        char* end = nullptr;
        if (std::strlen(v) <= 16) {
            unsigned long long addr = std::strtoull(v, &end, 10);
            if (end && *end == 0 && addr != 0) {
                auto* t = reinterpret_cast<HandleList*>(static_cast<std::uintptr_t>(addr));
                if (t->magic == HandleList::kMagic) {
                    t->references.fetch_add(1);
                    return t;
                }
            }
        }
        VESK_TRACE(TRC_ERROR, " VYX: HandelList can't get environment variable!\n");
        std::abort();
    }
    auto* t = new HandleList;
    char value[32];
    std::snprintf(value, sizeof value, "%" PRIuPTR, reinterpret_cast<std::uintptr_t>(t));
    if (::setenv(name, value, 1) != 0) {
        VESK_TRACE(TRC_ERROR, " VYX: HandleList can't create mutex!\n");
        std::abort();
    }
    return t;
}

HandleList* table() {
    static HandleList* t = attach_table();
    return t;
}

// Attach when the module is loaded.
[[maybe_unused]] const bool g_attached = (table(), true);

HandleEntry* entry_locked(HandleList* t, int fd) {
    if (fd < 0 || fd >= t->capacity || !t->entries[fd].used) return nullptr;
    return &t->entries[fd];
}

bool grow_locked(HandleList* t, int fd) {
    if (fd < t->capacity) return true;
    int cap = (fd / 16 + 1) * 16;
    auto* fresh = new (std::nothrow) HandleEntry[cap];
    if (!fresh) return false;
    for (int i = 0; i < t->capacity; ++i) fresh[i] = t->entries[i];
    delete[] t->entries;
    t->entries = fresh;
    t->capacity = cap;
    return true;
}

// Takes a record's mutex, waiting at most kStateLockWait. A free one is
// taken without the timed wait, which reads the clock.
bool lock_state(StateHeader* h) { return h->mutex.try_lock() || h->mutex.try_lock_for(kStateLockWait); }

// Waits for a record's mutex with a reference already taken.
bool lock_record(StateHeader* h, const char* failure) {
    if (!lock_state(h)) {
        VESK_TRACE(TRC_ERROR, "%s", failure);
        return false;
    }
    if (h->flags.load(std::memory_order_acquire) & kClosedBit) {
        h->mutex.unlock();
        return false;
    }
    return true;
}

} // namespace

void HandleListInit(HandleList** out) {
    if (out) *out = table();
}

void* _HandleAllocState(std::size_t size, HandleStateDtor dtor) {
    void* mem = ::operator new(kHeaderSpace + size, std::nothrow);
    if (!mem) {
        VESK_TRACE(TRC_ERROR, " VYX: _HandleAllocState failed to alloc memory\n");
        return nullptr;
    }
    auto* h = new (mem) StateHeader;
    h->dtor = dtor;
    void* payload = payload_of(h);
    std::memset(payload, 0, size);
    return payload;
}

void _HandleFreeState(void* state) {
    if (state) destroy_record(header_of(state));
}

int _HandleSave(int fd, void* state, HandlePollFn poll) {
    HandleList* t = table();
    if (fd < 0) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EMFILE || e == ENFILE)
                VESK_TRACE(TRC_ERROR, " VYX: _HandleSave too many open files (cannot allocate fd)\n");
            else
                VESK_TRACE(TRC_ERROR, " VYX: _HandleSave CreateFile(NUL): %x\n", e);
            errno = e;
            return -1;
        }
    }
    {
        std::lock_guard guard(t->mutex);
        if (!grow_locked(t, fd) || t->entries[fd].used) {
            VESK_TRACE(TRC_ERROR, " VYX: _HandleSave failed to open/create handle (%d)\n", fd);
            errno = EBADF;
            return -1;
        }
        t->entries[fd] = HandleEntry{true, state ? header_of(state) : nullptr, poll};
    }
    VESK_TRACE(TRC_DFLOW, " VYX: _HandleSave fd %d\n", fd);
    return fd;
}

void* _HandleGetState(int fd) {
    HandleList* t = table();
    StateHeader* h = nullptr;
    {
        std::lock_guard guard(t->mutex);
        HandleEntry* e = entry_locked(t, fd);
        if (!e || !e->record) return nullptr;
        h = e->record;
        h->flags.fetch_add(1, std::memory_order_acq_rel);
    }
    if (!lock_record(h, " VYX: _HandleGetState lock failed\n")) {
        drop_reference(h);
        return nullptr;
    }
    return payload_of(h);
}

void _HandleReleaseState(void* state) {
    if (!state) return;
    StateHeader* h = header_of(state);
    h->mutex.unlock();
    drop_reference(h);
}

int _HandleClose(int fd) {
    HandleList* t = table();
    StateHeader* h = nullptr;
    {
        std::lock_guard guard(t->mutex);
        HandleEntry* e = entry_locked(t, fd);
        if (!e) return -1;
        h = e->record;
        *e = HandleEntry{};
        ::close(fd);
    }
    if (h) {
        h->mutex.lock();
        h->flags.fetch_or(kClosedBit, std::memory_order_acq_rel);
        h->mutex.unlock();
        drop_reference(h);
    }
    return 0;
}

int _HandlePoll(int fd, int* flags, HandleRegisterFn reg, void* waiter) {
    HandleList* t = table();
    StateHeader* h = nullptr;
    HandlePollFn poll = nullptr;
    {
        std::lock_guard guard(t->mutex);
        HandleEntry* e = entry_locked(t, fd);
        if (!e) return -1;
        if (!e->poll) {
            // A plain descriptor: writable always, readable when poll says so.
            // With a waiter it only registers: the waiter's poll looks.
            int f = *flags;
            if (f & kIoRead) {
                if (reg) {
                    reg(waiter, fd, POLLIN);
                    f &= ~kIoRead;
                } else {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) f &= ~kIoRead;
                }
            }
            f &= ~kIoExcept;
            *flags = f;
            return f != 0 ? 1 : 0;
        }
        if (!e->record) {
            VESK_TRACE(TRC_ERROR, " VYX: _HandlePoll FD %d is closed (no state)\n", fd);
            return -1;
        }
        h = e->record;
        poll = e->poll;
        h->flags.fetch_add(1, std::memory_order_acq_rel);
    }
    if (!lock_state(h)) {
        VESK_TRACE(TRC_ERROR, " VYX: _HandlePoll lock failed\n");
        drop_reference(h);
        return -1;
    }
    int rc = -1;
    if (h->flags.load(std::memory_order_acquire) & kClosedBit)
        VESK_TRACE(TRC_ERROR, " VYX: _HandlePoll FD is closed\n");
    else
        rc = poll(payload_of(h), flags, reg, waiter);
    h->mutex.unlock();
    drop_reference(h);
    return rc;
}

// ---- IoSelect ---------------------------------------------------------------

namespace {

// An open descriptor of the table without a poll function.
bool plain_handle(int fd) {
    HandleList* t = table();
    std::lock_guard guard(t->mutex);
    HandleEntry* e = entry_locked(t, fd);
    return e && !e->poll;
}

// The descriptors one thread's IoSelect waits on and the handle that asked
// for each; kept per thread so that repeated waits reuse the memory.
struct SelectWaiter {
    std::vector<pollfd> list;
    std::vector<int> owner;
    int current = -1;
    // The copies of the sets and the poll(2) array of the wait.
    std::vector<std::uint32_t> in_copy, out_local;
    std::vector<pollfd> fds;
};

// poll(2) takes a descriptor twice as well as once, so no search for one
// already listed.
void waiter_add(void* w, int fd, short events) {
    auto* sw = static_cast<SelectWaiter*>(w);
    sw->list.push_back(pollfd{fd, events, 0});
    sw->owner.push_back(sw->current);
}

struct PollPass {
    int count = 0;
    bool failed = false;
    bool any = false;
};

// Polls one handle of interest and puts it into the result sets when ready.
// With a waiter, a handle may register what to wait on instead of looking
// through the kernel at once: the caller's poll(2) of the registered
// descriptors looks for it.
bool poll_one(int fd, const std::uint32_t* const in[3], std::uint32_t* const out[3], SelectWaiter* w,
              PollPass* pass) {
    int wi = fd / 32, bit = fd % 32;
    int f = 0;
    for (int k = 0; k < 3; ++k)
        if (in[k] && (in[k][wi] >> bit) & 1u) f |= 1 << k;
    if (!f) return true;
    pass->any = true;
    if (w) w->current = fd;
    int rc = _HandlePoll(fd, &f, w ? waiter_add : nullptr, w);
    if (rc < 0) {
        pass->failed = true;
        return false;
    }
    if (rc > 0) {
        // Counted once, also when a second look adds a condition.
        bool before = false, counted = false;
        for (int k = 0; k < 3; ++k) {
            if (!in[k]) continue;
            before |= (out[k][wi] >> bit) & 1u;
            if ((f >> k) & 1 && (in[k][wi] >> bit) & 1u) {
                out[k][wi] |= 1u << bit;
                counted = true;
            }
        }
        if (counted && !before) ++pass->count;
    }
    return true;
}

// Polls every descriptor of interest; ready ones go into the result sets.
PollPass poll_all(int n, const std::uint32_t* const in[3], std::uint32_t* const out[3], SelectWaiter* w) {
    PollPass pass;
    int words = (n + 31) / 32;
    for (int k = 0; k < 3; ++k)
        if (out[k]) std::memset(out[k], 0, std::size_t(words) * 4);
    for (int wi = 0; wi < words; ++wi) {
        std::uint32_t any_bits = 0;
        for (int k = 0; k < 3; ++k)
            if (in[k]) any_bits |= in[k][wi];
        while (any_bits) {
            int bit = __builtin_ctz(any_bits);
            any_bits &= any_bits - 1;
            int fd = wi * 32 + bit;
            if (fd >= n) break;
            if (!poll_one(fd, in, out, w, &pass)) return pass;
        }
    }
    return pass;
}

// After poll(2): polls again, without registering, the handles whose
// descriptors it found ready, adding to the result sets and the count.
bool poll_woken(const std::vector<pollfd>& fds, const SelectWaiter& w, const std::uint32_t* const in[3],
                std::uint32_t* const out[3], PollPass* pass) {
    // A handle's descriptors are listed one after the other; it is looked at
    // once however many of them are ready.
    int last = -1;
    for (std::size_t i = 0; i < w.list.size() && i < fds.size(); ++i) {
        int fd = w.owner[i];
        if (!fds[i].revents || fd < 0 || fd == last) continue;
        last = fd;
        // A plain descriptor registered itself: what poll(2) found is its
        // readiness, with no second look.
        if (fds[i].fd == fd && plain_handle(fd)) {
            int wi = fd / 32, bit = fd % 32;
            if (in[0] && (in[0][wi] >> bit) & 1u && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !((out[0][wi] >> bit) & 1u)) {
                out[0][wi] |= 1u << bit;
                ++pass->count;
            }
            continue;
        }
        if (!poll_one(fd, in, out, nullptr, pass)) return false;
    }
    return true;
}

} // namespace

int IoSelect(int n, std::uint32_t* read, std::uint32_t* write, std::uint32_t* except, const IoTimeval* timeout) {
    if (n < 0 || (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
        errno = EINVAL;
        return -1;
    }
    thread_local SelectWaiter waiter;
    waiter.list.clear();
    waiter.owner.clear();
    std::size_t words = (std::size_t(n) + 31) / 32;
    std::vector<std::uint32_t>& in_copy = waiter.in_copy;
    std::vector<std::uint32_t>& out_local = waiter.out_local;
    in_copy.assign(words * 3, 0);
    out_local.assign(words * 3, 0);
    std::uint32_t* user[3] = {read, write, except};
    const std::uint32_t* in[3] = {nullptr, nullptr, nullptr};
    std::uint32_t* out[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < 3; ++k)
        if (user[k]) {
            std::memcpy(in_copy.data() + k * words, user[k], words * 4);
            in[k] = in_copy.data() + k * words;
            out[k] = out_local.data() + k * words;
        }
    auto finish = [&](int count) {
        for (int k = 0; k < 3; ++k)
            if (user[k]) std::memcpy(user[k], out[k], words * 4);
        return count;
    };
    auto clear_sets = [&] {
        for (int k = 0; k < 3; ++k)
            if (user[k]) std::memset(user[k], 0, words * 4);
    };

    PollPass pass = poll_all(n, in, out, &waiter);
    if (pass.failed) return -1;
    if (!pass.any) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pollfd>& fds = waiter.fds;
    if (pass.count > 0) {
        // Handles that only registered get one look through the kernel
        // without waiting, so that none is passed over while others are
        // ready each time.
        if (!waiter.list.empty()) {
            fds = waiter.list;
            int r;
            do r = ::poll(fds.data(), fds.size(), 0);
            while (r < 0 && errno == EINTR);
            if (r > 0 && !poll_woken(fds, waiter, in, out, &pass)) return -1;
        }
        return finish(pass.count);
    }

    using clock = std::chrono::steady_clock;
    const bool forever = timeout == nullptr;
    const std::int64_t timeout_ms = forever ? 0 : std::int64_t(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    const auto deadline = forever ? clock::time_point{} : clock::now() + std::chrono::milliseconds(timeout_ms);

    const int apc = ThApcEventFd();
    // The first wait is the whole time-out; only a later one reads the clock.
    bool first = true;
    for (;;) {
        fds = waiter.list;
        if (apc >= 0) fds.push_back(pollfd{apc, POLLIN, 0});
        int wait_ms = -1;
        if (!forever) {
            std::int64_t left =
                first ? timeout_ms
                      : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait_ms = left > 0 ? int(std::min<std::int64_t>(left, 0x7fffffff)) : 0;
        }
        first = false;
        int r = ::poll(fds.data(), fds.size(), wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (apc >= 0 && (fds.back().revents & POLLIN)) {
            ThApcConsume();
            clear_sets();
            errno = kIoWokenByApc;
            return -1;
        }
        if (r == 0) {
            clear_sets();
            return 0;
        }
        if (!poll_woken(fds, waiter, in, out, &pass)) return -1;
        if (pass.count > 0) return finish(pass.count);
        if (!forever && clock::now() >= deadline) {
            clear_sets();
            return 0;
        }
    }
}

} // namespace vyx
