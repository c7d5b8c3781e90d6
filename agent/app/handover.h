#pragma once
// Private to the agent: the two sides of the hand-over socket.
#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/os/fd.h"

namespace vesk::agent {

inline constexpr std::uint32_t kKindConfigUpdate = 0;

// The agent's single-instance lock and its listening socket.
class Instance {
public:
    Instance() = default;
    ~Instance(); // the socket file goes with the listener
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    // True when another agent of this user holds the lock; the first call
    // that finds it free takes it and starts listening.
    bool other_agent_runs();
    int listener() const { return listener_.get(); }

private:
    void listen_now();
    enum class State { Unknown, Ours, Other };
    vyx::Fd lock_, listener_;
    State state_ = State::Unknown;
};

// Sends a message to the running agent and waits for its answer: 0 when it
// answered, non-zero otherwise (traced).
std::uint32_t hand_over(const std::string& message);

struct Handover {
    std::string kind;
    std::string record;
};
// Accepts one connection and reads its message; nullopt (traced) for a
// peer of another uid, an overlong, unfinished or kind-less message.
std::optional<Handover> receive_handover(int listener);

} // namespace vesk::agent
