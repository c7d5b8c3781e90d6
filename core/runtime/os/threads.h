#pragma once
// Threads, thread-local slots, wake-ups, spin locks, named locks and a
// condition variable.
//
// Wake-ups: every thread has an eventfd (ThApcEventFd). ThQueueApc makes the
// target's fd readable; an alertable wait polls it beside whatever else it
// waits for and ends early when it fires (ThApcConsume clears it). A wake-up
// sent while the thread is not waiting stays pending until its next
// alertable wait.
#include <cstdint>
#include <mutex>

namespace vyx {

struct ThThreadRec;
// A counted reference to a thread; close with ThClose.
using ThHandle = ThThreadRec*;
using ThThreadFunc = std::uint32_t (*)(void* arg);
using ThTlsDestructor = void (*)(void* value);

// Starts fn(arg) on a new thread; the thread runs the TLS destructors when fn
// returns. Returns the handle (also stored in *out), or null on failure.
ThHandle ThCreate(ThHandle* out, ThThreadFunc fn, void* arg);
// A new handle to the calling thread (any thread, however it was started).
ThHandle ThSelf();
// Drops a handle; the thread runs on.
void ThClose(ThHandle thread);
// 1 when the thread ended within timeout_ms (exit code stored), 0 on time-out
// or failure. 0xFFFFFFFF waits for ever. Only threads made by ThCreate can be
// joined.
[[nodiscard]] int ThJoin(ThHandle thread, std::uint32_t timeout_ms, std::uint32_t* exit_code);
// Wakes the thread's alertable wait; non-zero on success.
int ThQueueApc(ThHandle thread, std::uint32_t datum);
// The calling thread's wake-up eventfd (non-blocking; owned by the thread).
int ThApcEventFd();
// Clears the calling thread's pending wake-ups; true when there was one.
bool ThApcConsume();
// Sleeps up to timeout_ms; with `alertable` a wake-up ends it early.
// Returns 1 when woken by a wake-up, else 0.
int ThSleep(std::uint32_t timeout_ms, bool alertable);

// Thread-local slots: 64 with destructors, run at the end of threads made by
// ThCreate. A slot beyond the 64th works but has no destructor.
inline constexpr int kThTlsSlots = 64;
[[nodiscard]] int ThTlsAlloc(std::uint32_t* slot, ThTlsDestructor destructor);
[[nodiscard]] int ThTlsGet(std::uint32_t slot, void** value);
[[nodiscard]] int ThTlsSet(std::uint32_t slot, void* value);
void ThRunTlsDestructors();

// Spin lock on one 32-bit word (0 free, 1 held); the word may live in memory
// shared by two processes.
int ThSpinLock(std::uint32_t* word);
// 1 acquired, 0 not (after about 1000 reads and one yield).
[[nodiscard]] int ThSpinTryLock(std::uint32_t* word);
void ThSpinUnlock(std::uint32_t* word);

// Machine-wide named lock: a file in the machine's shared folder
// (paths::shared_dir(), the same for every user) under flock(2), so that
// processes of different users exclude each other. The kernel drops the lock
// of a holder that dies; the next waiter acquires it.
struct ThNamedLockRec;
using ThNamedLock = ThNamedLockRec*;
// Any local user can open and hold such a file, so a machine-wide lock is
// waited on with a bound by whoever takes it.
[[nodiscard]] int ThOpenNamedLock(ThNamedLock* out, const char* name);
// A lock that only the calling user's processes take: a file in that user's
// own lock folder (paths::user_lock_dir()), which no other user (root
// aside) can open, so no one else can hold it.
[[nodiscard]] int ThOpenUserLock(ThNamedLock* out, const char* name);
// 0 acquired (also when the previous holder died holding it), 1 time-out,
// else -1. 0xFFFFFFFF waits for ever. Recursive for the holding thread.
[[nodiscard]] int ThWaitNamedLock(ThNamedLock lock, std::uint32_t timeout_ms);
int ThReleaseNamedLock(ThNamedLock lock);
int ThCloseNamedLock(ThNamedLock lock);

// Condition variable over a caller's std::mutex.
struct ThCondRec;
using ThCond = ThCondRec*;
void ThCondCreate(ThCond* out);
void ThCondDestroy(ThCond cond);
// The caller holds `mutex`. 1 signalled, 0 timed out or woken by ThQueueApc;
// the mutex is held again on return either way.
int ThCondWait(ThCond cond, std::mutex& mutex, std::uint32_t timeout_ms);
void ThCondBroadcast(ThCond cond);

inline constexpr std::uint32_t kThInfinite = 0xFFFFFFFFu;

} // namespace vyx
