#pragma once
// The process-wide handle table and the readiness wait.
//
// Endpoints of the operating-system layer are small integers that are real
// file descriptors of the process, so their numbers never clash with other
// descriptors. Each carries a state record (reference counted, with its own
// recursive mutex) and a poll function that says whether it is ready and, if
// not, which descriptors to wait on. IoSelect waits for readiness on any
// number of them with poll(2); the calling thread's wake-up (ThQueueApc) ends
// the wait with -1 and errno kIoWokenByApc.
//
// Sets are arrays of u32 words: descriptor d is bit (d % 32) of word d / 32;
// a set for n descriptors has (n + 31) / 32 words (IoFdSet makes one).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyx {

inline constexpr int kIoRead = 1;
inline constexpr int kIoWrite = 2;
inline constexpr int kIoExcept = 4;

// errno after IoSelect was ended by a queued wake-up.
inline constexpr int kIoWokenByApc = 10037;

// Adds a descriptor to wait on (events as for poll(2)).
using HandleRegisterFn = void (*)(void* waiter, int fd, short events);
// Readiness of one handle: > 0 ready (*flags keeps only the conditions that
// hold), 0 not ready (after registering what to wait on when `reg` is
// given), -1 failure. With `reg`, a condition that only the kernel can tell
// may be registered without looking: the waiter's poll(2) of what was
// registered looks, and the handle is then polled again without `reg`.
using HandlePollFn = int (*)(void* state, int* flags, HandleRegisterFn reg, void* waiter);
// Runs when the last reference to a state record goes.
using HandleStateDtor = void (*)(void* state);

struct HandleList;
// Attaches the module to the process's table (made on first use). Runs when
// the module is loaded; later calls only hand out the table.
void HandleListInit(HandleList** out);

// A zero-filled state record with room for `size` bytes; none on failure.
void* _HandleAllocState(std::size_t size, HandleStateDtor dtor = nullptr);
// Frees a record that was never saved.
void _HandleFreeState(void* state);
// Enters a handle: `fd` is a descriptor the table takes over, or -1 for a
// fresh one. Returns the descriptor, or -1.
[[nodiscard]] int _HandleSave(int fd, void* state, HandlePollFn poll);
// The record with its mutex held and a reference taken, or none when the
// descriptor is unknown or closed (or its mutex is not had in 30 s).
void* _HandleGetState(int fd);
// Gives back what _HandleGetState took.
void _HandleReleaseState(void* state);
// Frees the descriptor and marks its record closed; holders keep a valid
// record until they release it. 0, or -1 for an unknown descriptor.
int _HandleClose(int fd);
// As the poll function; -1 for an unknown or closed descriptor.
[[nodiscard]] int _HandlePoll(int fd, int* flags, HandleRegisterFn reg, void* waiter);

struct IoTimeval {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

// Waits until a descriptor below n of the given sets is ready. Returns the
// number of ready descriptors with the sets rewritten to hold only them; 0
// on time-out (sets cleared); -1 on failure, when no descriptor is of
// interest, or when woken (errno kIoWokenByApc).
[[nodiscard]] int IoSelect(int n, std::uint32_t* read, std::uint32_t* write, std::uint32_t* except,
                           const IoTimeval* timeout);

// A descriptor set that grows as descriptors are added.
class IoFdSet {
public:
    void set(int fd) {
        std::size_t w = std::size_t(fd) / 32;
        if (words_.size() <= w) words_.resize(w + 1, 0);
        words_[w] |= 1u << (fd % 32);
    }
    void clear(int fd) {
        std::size_t w = std::size_t(fd) / 32;
        if (w < words_.size()) words_[w] &= ~(1u << (fd % 32));
    }
    bool is_set(int fd) const {
        std::size_t w = std::size_t(fd) / 32;
        return w < words_.size() && (words_[w] >> (fd % 32)) & 1u;
    }
    void zero() { words_.assign(words_.size(), 0); }
    // Makes room for descriptors below n; returns the words for IoSelect.
    std::uint32_t* data(int n) {
        std::size_t need = (std::size_t(n) + 31) / 32;
        if (words_.size() < need) words_.resize(need, 0);
        return words_.data();
    }

private:
    std::vector<std::uint32_t> words_;
};

} // namespace vyx
