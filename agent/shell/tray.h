#pragma once
// The tray as the agent's threads use it: the icon, the busy animation and
// the balloons, over one shell back end. Calls come from the main thread
// and the request thread; one lock serialises them.
//
// Animation: while running, every step (the 200 ms timer) shows frame
// tick % 14 of the busy sequence, 105 + frame (125 + frame while a remote
// administration request is queued); frame 13 holds the picture. The tick
// counter is never reset.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/shell/agent_shell.h"

namespace vesk::agent {

inline constexpr int kAnimationPeriodMs = 200;

class Tray {
public:
    // `rac_queued` tells whether a remote administration request is queued
    // or running (it picks the busy and idle pictures).
    Tray(IAgentShell& shell, bool suppress_info, std::function<bool()> rac_queued)
        : shell_(shell), suppress_info_(suppress_info), rac_queued_(std::move(rac_queued)) {}

    void add();                                         // TrayAdd: idle picture, tool tip
    void remove();                                      // TrayDel
    void set_picture(int picture);                      // TraySetIcon
    // KvappShowTrayBalloon: an info or error balloon; `animate` starts the
    // animation. Info balloons are left out while suppressed.
    void show_balloon(const std::string& text, const std::string& title, bool error, bool animate);
    // KvappStopTrayAnimation: stops the animation and shows the idle picture.
    void stop_animation();
    // One animation step (timer 1000); nothing while the animation is off.
    void animation_step();
    bool animating() const;

    // The back end's share of the main loop, under the tray's lock (menu
    // commands run from here and may use the tray again).
    int fd() const;
    short events() const;
    int timeout_ms() const;
    void process();
    // Called when the animation starts (the owner arms its timer).
    void on_animation_start(std::function<void()> hook) {
        std::lock_guard g(lock_);
        on_start_ = std::move(hook);
    }

private:
    IAgentShell& shell_;
    const bool suppress_info_;
    std::function<bool()> rac_queued_;
    mutable std::recursive_mutex lock_; // guards the calls to the shell and the two below
    bool animating_ = false;
    std::uint32_t tick_ = 0;
    std::function<void()> on_start_;
};

} // namespace vesk::agent
