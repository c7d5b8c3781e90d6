/*
 * Maps picture numbers to icon names, and keeps a shell that shows nothing but writes its calls
 * down as text lines. The shell's methods go through note, while set_picture also collects the
 * bare numbers for take_pictures, which empties that list as it returns it.
 */
#include <fstream>
#include <utility>

#include "agent/shell/agent_shell.h"

namespace vesk::agent {

// Each range is half open: with 105 as the first busy picture, 105 to 117 give kvapp-busy-0 to
// kvapp-busy-12, and 118 gives "".
std::string icon_name(int picture) {
    auto in = [&](int first, int count) { return picture >= first && picture < first + count; };
    if (picture == kPictureIdle) return "kvapp-idle";
    if (picture == kPictureRacIdle) return "kvapp-rac-idle";
    if (in(kPictureBusyFirst, 13)) return "kvapp-busy-" + std::to_string(picture - kPictureBusyFirst);
    if (in(kPictureRacBusyFirst, 13)) return "kvapp-rac-busy-" + std::to_string(picture - kPictureRacBusyFirst);
    if (in(kPictureRacEnterFirst, 4)) return "kvapp-rac-enter-" + std::to_string(picture - kPictureRacEnterFirst);
    if (in(kPictureRacExitFirst, 4)) return "kvapp-rac-exit-" + std::to_string(picture - kPictureRacExitFirst);
    return "";
}

void RecordingShell::note(const std::string& line) {
    std::lock_guard g(lock_);
    calls_.push_back(line);
    if (!file_.empty()) std::ofstream(file_, std::ios::app) << line << "\n";
}

void RecordingShell::add_icon(int picture, const std::string& tool_tip) {
    note("add " + std::to_string(picture) + " " + tool_tip);
}
void RecordingShell::remove_icon() { note("remove"); }
void RecordingShell::set_picture(int picture) {
    {
        // The inner block releases the lock before note takes it again, so the lock need not be
        // recursive.
        std::lock_guard g(lock_);
        pictures_.push_back(picture);
    }
    note("picture " + std::to_string(picture));
}
void RecordingShell::show_balloon(bool error, const std::string& text, const std::string& title) {
    note(std::string(error ? "error " : "info ") + title + "|" + text);
}

std::vector<std::string> RecordingShell::calls() const {
    std::lock_guard g(lock_);
    return calls_;
}

std::vector<int> RecordingShell::take_pictures() {
    std::lock_guard g(lock_);
    return std::exchange(pictures_, {});
}

} // namespace vesk::agent
