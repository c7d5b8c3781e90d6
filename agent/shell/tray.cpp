/*
 * Puts a lock, a busy animation and a filter for info balloons in front of a shell. The owner's
 * timer drives animation_step, show_balloon and stop_animation switch it on and off, and the main
 * loop reaches the shell through fd, events, timeout_ms and process.
 */
#include "agent/shell/tray.h"

#include "core/runtime/os/trace.h"

namespace vesk::agent {

namespace {
constexpr std::uint32_t kFrames = 14; // 13 pictures and one held tick
} // namespace

void Tray::add() {
    VESK_TRACE(TRC_LOGIC, "QOAPP:TrayAdd\n");
    std::lock_guard g(lock_);
    shell_.add_icon(kPictureIdle, kStringToolTip);
}

void Tray::remove() {
    VESK_TRACE(TRC_LOGIC, "QOAPP:TrayDel\n");
    std::lock_guard g(lock_);
    shell_.remove_icon();
}

void Tray::set_picture(int picture) {
    VESK_TRACE(TRC_LOGIC, "QOAPP:TraySetIcon\n");
    std::lock_guard g(lock_);
    // Picture 0 stands for the idle one.
    shell_.set_picture(picture ? picture : kPictureIdle);
}

void Tray::show_balloon(const std::string& text, const std::string& title, bool error, bool animate) {
    std::lock_guard g(lock_);
    // The limits count bytes: a text of 300 loses its last 44.
    if (error || !suppress_info_) shell_.show_balloon(error, text.substr(0, 256), title.substr(0, 64));
    if (animate && !animating_) {
        animating_ = true;
        // Runs with the lock held; as the lock is recursive, the hook may call the tray on this
        // thread.
        if (on_start_) on_start_();
    }
}

void Tray::stop_animation() {
    std::lock_guard g(lock_);
    animating_ = false;
    shell_.set_picture(rac_queued_() ? kPictureRacIdle : kPictureIdle);
}

void Tray::animation_step() {
    std::lock_guard g(lock_);
    if (!animating_) return;
    const std::uint32_t frame = tick_ % kFrames;
    // Ticks 0 to 12 show pictures and tick 13 shows none. The queue is asked at each step, so the
    // sequence can change colour mid-cycle without losing its frame.
    if (frame < kFrames - 1) shell_.set_picture(int(frame) + (rac_queued_() ? kPictureRacBusyFirst : kPictureBusyFirst));
    ++tick_;
}

bool Tray::animating() const {
    std::lock_guard g(lock_);
    return animating_;
}

int Tray::fd() const {
    std::lock_guard g(lock_);
    return shell_.fd();
}
short Tray::events() const {
    std::lock_guard g(lock_);
    return shell_.events();
}
int Tray::timeout_ms() const {
    std::lock_guard g(lock_);
    return shell_.timeout_ms();
}
void Tray::process() {
    std::lock_guard g(lock_);
    shell_.process();
}

} // namespace vesk::agent
