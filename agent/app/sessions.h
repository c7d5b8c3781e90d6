#pragma once
// The two kinds of session the request thread runs: a challenge session and
// a remote administration session. The agent fills their fields from a
// request record and runs them one at a time; the sessions themselves come
// from the agent's session factories (the program's or a test's).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk::agent {

class COOBChallange {
public:
    virtual ~COOBChallange() = default;
    // 0 on success, else an error code (only traced).
    [[nodiscard]] virtual std::uint32_t run() = 0;

    std::u16string HOST;
    std::uint32_t PORT = 443;
    std::u16string LOCATION;
    std::u16string COOKIE;
    std::u16string OPT;
};

class COOBRac {
public:
    virtual ~COOBRac() = default;
    // The session's exit code.
    [[nodiscard]] virtual std::uint32_t run() = 0;
    // Called from another thread while run runs: makes the session end.
    virtual void stop() = 0;

    std::u16string HOST;
    std::uint32_t PORT = 443;
    std::u16string LOCATION;
    std::u16string COOKIE;
    std::u16string OPT;
};

using ChallengeFactory = std::function<std::unique_ptr<COOBChallange>()>;
// A remote administration session is shared: the reset thread stops it
// through a weak reference, so a stop never meets a deleted session.
using RacFactory = std::function<std::shared_ptr<COOBRac>()>;

} // namespace vesk::agent
