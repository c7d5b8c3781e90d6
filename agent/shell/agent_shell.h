#pragma once
// The agent's face on the desktop: one tray icon with a picture and a tool
// tip, a three-item menu, and balloons (desktop notifications). A back end
// only draws; what is shown when, and whether info balloons are wanted, is
// the tray's business (tray.h).
//
// Back ends: SniShell (a StatusNotifierItem with a dbusmenu menu on the
// session bus), NullShell (no desktop to draw on) and RecordingShell (tests).
// A back end is called under the tray's lock only (tray.h), from whichever
// agent thread holds it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::agent {

// Menu commands.
inline constexpr int kCommandClose = 40003;
inline constexpr int kCommandConfig = 40004;
inline constexpr int kCommandDisconnectRac = 40005;

struct MenuItem {
    int command;
    const char* label;
};
inline constexpr MenuItem kMenu[] = {
    {kCommandConfig, "Kelvaro Config..."},
    {kCommandDisconnectRac, "Disconnect RAC Session"},
    {kCommandClose, "Close"},
};

// Texts of the string table.
inline constexpr const char* kStringTitle = "Kelvaro";       // 6
inline constexpr const char* kStringStarting = "Starting..."; // 10
inline constexpr const char* kStringToolTip = "Kelvaro";     // 18

// Pictures.
inline constexpr int kPictureIdle = 5;
inline constexpr int kPictureBusyFirst = 105;     // 13 frames
inline constexpr int kPictureRacIdle = 123;
inline constexpr int kPictureRacBusyFirst = 125;  // 13 frames
inline constexpr int kPictureRacEnterFirst = 138; // 4 frames
inline constexpr int kPictureRacExitFirst = 142;  // 4 frames

// The desktop icon name of a picture ("" for an unknown one).
std::string icon_name(int picture);

class IAgentShell {
public:
    virtual ~IAgentShell() = default;
    virtual void add_icon(int picture, const std::string& tool_tip) = 0;
    virtual void remove_icon() = 0;
    virtual void set_picture(int picture) = 0;
    virtual void show_balloon(bool error, const std::string& text, const std::string& title) = 0;

    // For the owner's poll (-1: nothing to watch) and the work of what has
    // arrived there.
    virtual int fd() const { return -1; }
    virtual short events() const { return 0; }
    virtual int timeout_ms() const { return -1; }
    virtual void process() {}

    // Where the chosen menu commands go (called on the owner's thread).
    void on_command(std::function<void(int)> handler) { command_ = std::move(handler); }

protected:
    void command(int id) {
        if (command_) command_(id);
    }

private:
    std::function<void(int)> command_;
};

class NullShell final : public IAgentShell {
public:
    void add_icon(int, const std::string&) override {}
    void remove_icon() override {}
    void set_picture(int) override {}
    void show_balloon(bool, const std::string&, const std::string&) override {}
};

// Notes every call as a line ("add 5 Kelvaro", "picture 105", "remove",
// "info <title>|<text>", "error <title>|<text>"), and appends it to a file
// when one is named.
class RecordingShell final : public IAgentShell {
public:
    explicit RecordingShell(std::string file = "") : file_(std::move(file)) {}
    void add_icon(int picture, const std::string& tool_tip) override;
    void remove_icon() override;
    void set_picture(int picture) override;
    void show_balloon(bool error, const std::string& text, const std::string& title) override;

    std::vector<std::string> calls() const;
    // Pictures set since the last call of this.
    std::vector<int> take_pictures();
    // A menu choice, as the desktop would make it.
    void choose(int id) { command(id); }

private:
    void note(const std::string& line);
    mutable std::mutex lock_; // guards the two lists
    std::vector<std::string> calls_;
    std::vector<int> pictures_;
    std::string file_;
};

// The StatusNotifierItem back end, or null when there is no session bus or
// no StatusNotifierWatcher on it.
std::unique_ptr<IAgentShell> make_sni_shell();
// Balloons only (desktop notifications), for a start that shows one and
// ends; null without a session bus.
std::unique_ptr<IAgentShell> make_notification_shell();

} // namespace vesk::agent
