#pragma once
// Dialogs, property pages and wizard pages as toolkit-neutral classes. A page
// keeps its controls by number and has the handlers its dialog overrides; a
// container (Dialog, Wizard, PropertySheet, TabbedFrame) is a Modal a host
// runs. Hosts call the user_* functions for what the user does; handlers run
// only on the host's UI thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/base/export.h"
#include "platform/ui/model/host.h"

namespace vesk::ui {

// The UTF-16 form of UTF-8 text for a toolkit: surrogate pairs for planes
// above the first, U+FFFD for each invalid sequence (nothing is cut).
VESK_EXPORT std::u16string to_ui_text(std::string_view utf8);

enum class ControlKind { Static, Edit, CheckBox, Radio, Button, DropDown, List, Tree, Progress, Link };

struct Item {
    std::string text;
    int parent = -1; // tree views: the index of the parent item
    std::uintptr_t data = 0;
};

struct Control {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    std::string text; // never used by a password edit
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    bool is_default = false; // the push button Enter presses
    int group = 0;           // radio buttons of one group exclude each other
    std::vector<Item> items;
    int selection = -1;
    int position = 0; // progress bar, 0..100
    // Edits.
    bool password = false;
    SecureBuffer secret;         // a password edit's text, UTF-8
    std::size_t max_length = 0;  // characters; 0 = no limit
    std::function<bool(char32_t)> accepts; // refused at entry when false
    // Statics: a heading's point size (0 = the dialog's font) and weight 700,
    // or a picture the host draws in place of the text ("watermark").
    int font_points = 0;
    bool bold = false;
    std::string picture;
    // Lists in columns: each item's text holds its cells split by tabs.
    struct Column {
        std::vector<std::string> sizing_texts; // as wide as the widest of these
        int percent = 100;                     // in the list's font, times this
    };
    std::vector<Column> columns;
};

// The numbers of the frame buttons of wizards and sheets.
inline constexpr int kIdBack = 0x3023;
inline constexpr int kIdNext = 0x3024;
inline constexpr int kIdFinish = 0x3025;
inline constexpr int kIdApply = 0x3021;
inline constexpr int kIdBanner = 0x3030;

class VESK_EXPORT Page {
public:
    Page() = default;
    virtual ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    std::string title;

    Control& add(ControlKind kind, int id, std::string text = {});
    Control& add_edit(int id, std::size_t max_length = 0, bool password = false);
    Control* control(int id);
    const Control* control(int id) const;
    const std::map<int, Control>& controls() const { return controls_; }

    // For handlers.
    void set_text(int id, std::string_view text);
    std::string text(int id) const;
    const SecureBuffer* secret(int id) const;
    void enable(int id, bool on);
    void show(int id, bool on);
    void set_check(int id, bool on);
    bool checked(int id) const;
    void set_items(int id, std::vector<Item> items);
    void set_selection(int id, int index);
    int selection(int id) const;
    void set_focus(int id) { focus_ = id; }
    int focus() const { return focus_; }
    void set_timer(int id, std::uint64_t period_ms);
    void kill_timer(int id);
    // Marks a property page as changed: its sheet's Apply is enabled.
    void set_modified(bool on);
    bool modified() const { return modified_; }
    // Ends the container with `result` (a dialog's EndDialog).
    void end(int result);
    Modal* owner() const { return owner_; }
    IUiHost* host() const;

    // The handlers. The bool ones refuse by returning false.
    virtual void on_init() {}
    virtual void on_change(int /*id*/) {}
    virtual void on_command(int /*id*/) {}
    virtual void on_notify(int /*id*/, int /*code*/) {}
    virtual void on_timer(int /*id*/) {}
    virtual void on_card_event(const CardEvent& /*event*/) {}
    virtual bool on_ok() { return true; }
    virtual bool on_cancel() { return true; }
    virtual bool on_apply() { return true; }
    virtual bool on_set_active() { return true; }
    virtual bool on_kill_active() { return true; }
    virtual bool on_wizard_back() { return true; }
    virtual bool on_wizard_next() { return true; }
    virtual bool on_wizard_finish() { return true; }

    // What the user does (hosts and scripts). Typing returns the number of
    // characters refused at entry.
    std::size_t user_type(int id, std::string_view text);
    void user_clear(int id);
    void user_click(int id);
    void user_check(int id, bool on);
    void user_select(int id, int index);
    // Enter: the enabled default button; false when there is none.
    bool user_enter();

    // Overwrites every password edit's text.
    void wipe_secrets();

private:
    friend class Modal;
    std::map<int, Control> controls_;
    Modal* owner_ = nullptr;
    int focus_ = 0;
    bool modified_ = false;
    bool initialised_ = false;
};

enum class Nav { Back, Next, Finish, Apply, Ok, Cancel };

class VESK_EXPORT Modal {
public:
    Modal() = default;
    virtual ~Modal();
    Modal(const Modal&) = delete;
    Modal& operator=(const Modal&) = delete;

    std::string caption;

    virtual Page& current() = 0;
    // The frame's own buttons (Back/Next/Finish/Apply/OK/Cancel of sheets
    // and wizards, the banner of a frame).
    Control* frame_control(int id);
    const std::map<int, Control>& frame_controls() const { return frame_; }
    // A control of the current page or of the frame.
    Control* find(int id);

    // Host side.
    void start(IUiHost* host);
    void finish(); // after the end: secrets wiped, timers gone
    bool ended() const { return ended_; }
    int result() const { return result_; }
    void end(int result);
    IUiHost* host() const { return host_; }
    // Back/Next/Finish/Apply/OK/Cancel of the frame; false when the frame
    // has no such button or it is disabled or hidden.
    virtual bool navigate(Nav nav);
    // Page selection by tab (sheets, frames); false where there are no tabs.
    virtual bool select_page(std::size_t /*index*/) { return false; }
    virtual std::vector<Page*> pages() = 0;
    // A frame button clicked: Cancel and OK end a plain dialog through its page.
    // A click on a control of the current page or a frame button; false
    // when there is no such control.
    bool user_click(int id);
    // A page reported set_modified.
    virtual void page_modified() {}
    // A frame button of the container's own (a property frame's Help).
    virtual void frame_command(int /*id*/) {}

protected:
    virtual void begin() { init_page(current()); }
    void adopt(Page& page) { page.owner_ = this; }
    bool activate(Page& page);
    Control& add_frame(int id, std::string text);
    void init_page(Page& page);

private:
    std::map<int, Control> frame_;
    IUiHost* host_ = nullptr;
    bool ended_ = false;
    int result_ = 0;
};

// A plain modal dialog: one page, which ends it through OK/Cancel (ids 1, 2)
// or end().
class VESK_EXPORT Dialog : public Modal, public Page {
public:
    Dialog() { adopt(*this); }
    using Page::end;
    using Page::host;
    using Modal::user_click; // the page's controls first, then the frame
    Page& current() override { return *this; }
    std::vector<Page*> pages() override { return {this}; }
};

class VESK_EXPORT Wizard : public Modal {
public:
    Wizard();
    // Pages run in the order they are added; the wizard owns them.
    Page& add_page(std::unique_ptr<Page> page, std::string finish_text = {});
    Page& current() override { return *pages_[index_].page; }
    std::size_t index() const { return index_; }
    bool navigate(Nav nav) override;
    std::vector<Page*> pages() override;
    // Shows page `index` (a handler choosing where the user goes; a Next or
    // Back handler that calls it then refuses the step of its own). The
    // frame's buttons are set before the page's activation, which may
    // change them. False for an index past the pages.
    bool go_to(std::size_t index);

protected:
    void begin() override;

private:
    struct Entry {
        std::unique_ptr<Page> page;
        std::string finish_text;
    };
    void update_buttons();
    bool go(std::size_t to);
    std::vector<Entry> pages_;
    std::size_t index_ = 0;
    bool started_ = false;
};

class VESK_EXPORT PropertySheet : public Modal {
public:
    PropertySheet();
    Page& add_page(std::unique_ptr<Page> page);
    Page& current() override { return *pages_[index_]; }
    std::size_t index() const { return index_; }
    bool navigate(Nav nav) override;
    bool select_page(std::size_t index) override;
    std::vector<Page*> pages() override;
    // Apply is enabled while a page is modified.
    void update_buttons();
    void page_modified() override { update_buttons(); }

protected:
    void begin() override;
    // Applies every modified page; false (and that page shown) when one refuses.
    bool apply_all();
    std::vector<std::unique_ptr<Page>> pages_;
    std::size_t index_ = 0;
};

// The control panel's frame: tabs of pages under a banner, closed by Cancel
// (labelled "Close") after an Apply of the modified pages.
class VESK_EXPORT TabbedFrame : public PropertySheet {
public:
    explicit TabbedFrame(std::string banner);
    bool navigate(Nav nav) override;
};

// A program's texts by number, read from its resource file: one
// "<number> <text>" per line, "\n" and "\\" escapes in the text, "#" comments.
class VESK_EXPORT StringTable {
public:
    [[nodiscard]] std::uint32_t load(const std::string& path);
    [[nodiscard]] std::uint32_t parse(std::string_view content);
    // The text of `id`; empty when it has none.
    std::string get(int id) const;
    bool has(int id) const { return texts_.count(id) != 0; }

private:
    std::map<int, std::string> texts_;
};

} // namespace vesk::ui
