// The StatusNotifierItem shell: the tray icon as an org.kde.StatusNotifierItem
// at /StatusNotifierItem with its menu as com.canonical.dbusmenu at /MenuBar,
// registered with org.kde.StatusNotifierWatcher (again whenever the
// watcher's name gets a new owner: the desktop's tray came back), and
// balloons as org.freedesktop.Notifications Notify calls, all on the
// session bus. Menu items are known by their command numbers.
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent/shell/agent_shell.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Frees the error on each way out of a scope; an error that was never set is fine to free.
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};
// Owns one message reference. Unref accepts null, so a scope may be left before the message was
// created.
struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

// One class serves two uses. With item_ true it exports the tray icon and its menu; with item_
// false start is not called, the registration and signal helpers do nothing, and balloons are what
// is left. A bus connection must not be used by two threads at once, so calls need one lock around
// them, as Tray provides.
class SniShell final : public IAgentShell {
public:
    SniShell(sd_bus* bus, bool item) : bus_(bus), item_(item) {}
    ~SniShell() override {
        // The slots go first, because their handlers hold `this` as user data; releasing them
        // removes the objects and the match while the bus is still open. Slots that were never
        // filled are null, which unref accepts. The flush then sends what is still queued before
        // the connection closes.
        sd_bus_slot_unref(item_slot_);
        sd_bus_slot_unref(menu_slot_);
        sd_bus_slot_unref(watch_slot_);
        sd_bus_flush_close_unref(bus_);
    }

    // Exports the item and its menu and registers them: false when the bus
    // refuses.
    bool start() {
        // The name carries the process id, so two agents on one bus do not collide: process 4242
        // asks for org.kde.StatusNotifierItem-4242-1. With flags 0 the request fails, and does not
        // queue, when another connection owns the name.
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        if (sd_bus_request_name(bus_, name_.c_str(), 0) < 0) return false;
        if (sd_bus_add_object_vtable(bus_, &item_slot_, kItemPath, kItemInterface, kItemVtable, this) < 0 ||
            sd_bus_add_object_vtable(bus_, &menu_slot_, kMenuPath, kMenuInterface, kMenuVtable, this) < 0)
            return false;
        // The match delivers owner changes of all names on the bus; on_owner_changed picks out the
        // watcher's.
        if (sd_bus_match_signal(bus_, &watch_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, this) < 0)
            return false;
        // Registration comes last: the watcher may read the item's properties as soon as it learns
        // the name, so the objects must already answer.
        register_item();
        return true;
    }

    void add_icon(int picture, const std::string& tool_tip) override {
        // The fields are set before the signals go out. NewIcon and NewToolTip carry no value, so
        // the desktop reads the properties back and item_property answers from these fields.
        icon_ = icon_name(picture);
        tool_tip_ = tool_tip;
        shown_ = true;
        emit("NewIcon");
        emit("NewToolTip");
        emit_status();
    }
    void remove_icon() override {
        // The icon is hidden by status alone. The objects and the bus name stay, so add_icon can
        // show it again without another registration.
        shown_ = false;
        emit_status();
    }
    void set_picture(int picture) override {
        const std::string name = icon_name(picture);
        // A picture without a name keeps the icon that is shown, and an unchanged icon sends no
        // signal.
        if (name.empty() || name == icon_) return;
        icon_ = name;
        emit("NewIcon");
    }
    void show_balloon(bool error, const std::string& text, const std::string& title) override {
        // A new balloon takes the place of the previous one.
        Message call;
        if (sd_bus_message_new_method_call(bus_, &call.m, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                           "Notify") < 0)
            return;
        // Urgency 2 is critical and 1 is normal. The variable is one byte wide to fit the type "y"
        // it is appended with.
        const std::uint8_t urgency = error ? 2 : 1;
        // Notify's arguments are appended in the order the method expects: application, id to
        // replace, icon, title, text, then no actions, one hint, and -1 to leave the display time
        // to the notification server.
        if (sd_bus_message_append(call.m, "susss", "kvapp", replaces_, error ? "dialog-error" : "kvapp-idle",
                                  title.c_str(), text.c_str()) < 0 ||
            sd_bus_message_append(call.m, "as", 0) < 0 ||
            sd_bus_message_append(call.m, "a{sv}", 1, "urgency", "y", urgency) < 0 ||
            sd_bus_message_append(call.m, "i", -1) < 0)
            return;
        // The call below blocks for up to 5,000,000 microseconds, that is 5 seconds, and the
        // caller's thread waits with it. After a failure replaces_ keeps its value, so the next
        // balloon still names the last one that was answered.
        Message reply;
        BusError err;
        // The id answered is the one the next balloon replaces.
        if (sd_bus_call(bus_, call.m, 5 * 1000 * 1000, &err.e, &reply.m) >= 0) {
            std::uint32_t id = 0;
            if (sd_bus_message_read(reply.m, "u", &id) > 0) replaces_ = id;
        } else {
            VESK_TRACE(TRC_ERROR, "KVAPP: no notification shown: %s\n", err.e.message ? err.e.message : "");
        }
    }

    int fd() const override { return sd_bus_get_fd(bus_); }
    short events() const override { return short(sd_bus_get_events(bus_)); }
    // sd-bus gives an absolute time in microseconds on the monotonic clock, while the main loop
    // wants milliseconds from now. UINT64_MAX means no deadline and becomes -1, as does an error.
    int timeout_ms() const override {
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
        // Rounds up, so the loop does not wake before the deadline and spin: 1500 microseconds
        // left give (1500 + 999) / 1000 = 2 ms, and 1 microsecond gives 1 ms. A deadline already
        // passed gives 0.
        return until <= now_us ? 0 : int((until - now_us + 999) / 1000);
    }
    void process() override {
        // One call handles at most one message, so it is repeated until nothing is left (0) or an
        // error comes back. The bus handlers below, and with them the menu commands, run inside
        // this loop.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }

private:
    void register_item() {
        if (!item_) return;
        // The call is queued without a callback, so the watcher's answer is not looked at and the
        // trace covers just a failure to send. Since a bus name is passed and not a path, the
        // watcher looks for the item at the standard path, which kItemPath must therefore keep.
        if (sd_bus_call_method_async(bus_, nullptr, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                                     nullptr, nullptr, "s", name_.c_str()) < 0)
            VESK_TRACE(TRC_ERROR, "KVAPP: the tray icon cannot be registered\n");
    }
    void emit(const char* signal) {
        if (item_) (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, signal, nullptr);
    }
    // Unlike the other signals, NewStatus carries its new value, so shown_ must be set before this
    // is called.
    void emit_status() {
        if (item_) (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewStatus", "s", status());
    }
    const char* status() const { return shown_ ? "Active" : "Passive"; }

    static SniShell* self(void* data) { return static_cast<SniShell*>(data); }

    // Registers again after the watcher returns. When it goes away new_owner is "" and nothing
    // happens; when it starts again new_owner is a name such as ":1.93" and the item is
    // registered. Returning 0 lets other handlers see the signal too.
    static int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (std::strcmp(name, kWatcher) == 0 && new_owner && *new_owner) self(data)->register_item();
        return 0;
    }

    // The one getter behind all entries of kItemVtable, told apart by property name. A property
    // added to the table needs a branch here, or reading it fails with -EINVAL.
    static int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* data, sd_bus_error*) {
        SniShell* s = self(data);
        if (std::strcmp(property, "Category") == 0) return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (std::strcmp(property, "Id") == 0) return sd_bus_message_append(reply, "s", "kvapp");
        if (std::strcmp(property, "Title") == 0) return sd_bus_message_append(reply, "s", kStringTitle);
        if (std::strcmp(property, "Status") == 0) return sd_bus_message_append(reply, "s", s->status());
        if (std::strcmp(property, "IconName") == 0) return sd_bus_message_append(reply, "s", s->icon_.c_str());
        // False tells the desktop that the item is more than a menu, so a plain click is sent to
        // Activate.
        if (std::strcmp(property, "ItemIsMenu") == 0) return sd_bus_message_append(reply, "b", 0);
        if (std::strcmp(property, "Menu") == 0) return sd_bus_message_append(reply, "o", kMenuPath);
        // The structure is icon name, pixmaps, title and text. The 0 is the length of an empty
        // pixmap array and takes no further arguments; the tool tip goes into the title and the
        // text stays "".
        if (std::strcmp(property, "ToolTip") == 0)
            return sd_bus_message_append(reply, "(sa(iiay)ss)", s->icon_.c_str(), 0, s->tool_tip_.c_str(), "");
        return -EINVAL;
    }
    // A click on the icon opens the configuration, as a double click does.
    static int on_activate(sd_bus_message* m, void* data, sd_bus_error*) {
        // The command runs before the reply is sent, so the desktop's call stays open until it
        // returns. The click's coordinates are not read.
        self(data)->command(kCommandConfig);
        return sd_bus_reply_method_return(m, nullptr);
    }
    // Answers with an empty reply, so the desktop does not get an unknown method error.
    // ContextMenu can end here because the desktop draws the menu itself from the object at
    // kMenuPath.
    static int on_ignored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, nullptr); }

    static int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void*, sd_bus_error*) {
        if (std::strcmp(property, "Version") == 0) return sd_bus_message_append(reply, "u", 3u);
        if (std::strcmp(property, "TextDirection") == 0) return sd_bus_message_append(reply, "s", "ltr");
        if (std::strcmp(property, "Status") == 0) return sd_bus_message_append(reply, "s", "normal");
        if (std::strcmp(property, "IconThemePath") == 0) return sd_bus_message_append(reply, "as", 0);
        return -EINVAL;
    }
    // Shared by GetLayout and GetGroupProperties so that both describe an item alike. The 3 counts
    // the key, type and value groups that follow; it must change with them, since variable
    // arguments are not checked against it.
    static int append_item_properties(sd_bus_message* reply, const MenuItem& item) {
        return sd_bus_message_append(reply, "a{sv}", 3, "label", "s", item.label, "enabled", "b", 1, "visible", "b",
                                     1);
    }
    // GetLayout: the root (id 0) with the three items as its children.
    static int on_get_layout(sd_bus_message* m, void*, sd_bus_error*) {
        Message reply;
        // Each step runs only while r is not negative, so the first error skips the rest and is
        // returned; the Message destructor then drops the half-built reply.
        int r = sd_bus_message_new_method_return(m, &reply.m);
        // The layout revision is always 1 and LayoutUpdated is not emitted here. A menu that
        // changes at run time would need a growing revision and that signal.
        if (r >= 0) r = sd_bus_message_append(reply.m, "u", 1u);
        if (r >= 0) r = sd_bus_message_open_container(reply.m, 'r', "ia{sv}av");
        if (r >= 0) r = sd_bus_message_append(reply.m, "ia{sv}", 0, 1, "children-display", "s", "submenu");
        if (r >= 0) r = sd_bus_message_open_container(reply.m, 'a', "v");
        for (const MenuItem& item : kMenu) {
            // The children are an array of variants, so each item's structure is wrapped in a
            // variant of its own. The two closes at the end of the loop body undo this from the
            // inside out, structure first.
            if (r >= 0) r = sd_bus_message_open_container(reply.m, 'v', "(ia{sv}av)");
            if (r >= 0) r = sd_bus_message_open_container(reply.m, 'r', "ia{sv}av");
            if (r >= 0) r = sd_bus_message_append(reply.m, "i", item.command);
            if (r >= 0) r = append_item_properties(reply.m, item);
            // An empty child array: the items have no submenus.
            if (r >= 0) r = sd_bus_message_append(reply.m, "av", 0);
            if (r >= 0) r = sd_bus_message_close_container(reply.m);
            if (r >= 0) r = sd_bus_message_close_container(reply.m);
        }
        // Closes the array of children, then the root structure opened before it.
        if (r >= 0) r = sd_bus_message_close_container(reply.m);
        if (r >= 0) r = sd_bus_message_close_container(reply.m);
        // With a null bus the reply goes out on the connection it was made for. A negative r makes
        // sd-bus answer the caller with an error.
        return r < 0 ? r : sd_bus_send(nullptr, reply.m, nullptr);
    }
    // The ids and property names in the request are not read: the answer lists the items of kMenu
    // with their full properties, and the root is not among them.
    static int on_get_group_properties(sd_bus_message* m, void*, sd_bus_error*) {
        Message reply;
        int r = sd_bus_message_new_method_return(m, &reply.m);
        if (r >= 0) r = sd_bus_message_open_container(reply.m, 'a', "(ia{sv})");
        for (const MenuItem& item : kMenu) {
            if (r >= 0) r = sd_bus_message_open_container(reply.m, 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append(reply.m, "i", item.command);
            if (r >= 0) r = append_item_properties(reply.m, item);
            if (r >= 0) r = sd_bus_message_close_container(reply.m);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply.m);
        return r < 0 ? r : sd_bus_send(nullptr, reply.m, nullptr);
    }
    // A chosen item: "clicked" on one of the three commands.
    void menu_event(std::int32_t id, const char* event) {
        // Desktops also report events such as "opened" and "hovered", which must not run a
        // command.
        if (std::strcmp(event, "clicked") != 0) return;
        // The id comes from another process, so it is compared with the menu's own commands; an id
        // without an entry does nothing.
        for (const MenuItem& item : kMenu)
            if (item.command == id) command(id);
    }
    static int on_event(sd_bus_message* m, void* data, sd_bus_error*) {
        std::int32_t id = 0;
        const char* event = nullptr;
        // Reads the first two of the four arguments; the event's data and time stamp are of no use
        // here and stay unread.
        int r = sd_bus_message_read(m, "is", &id, &event);
        if (r < 0) return r;
        self(data)->menu_event(id, event);
        return sd_bus_reply_method_return(m, nullptr);
    }
    static int on_event_group(sd_bus_message* m, void* data, sd_bus_error*) {
        int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
        if (r < 0) return r;
        // Returns 0 at the end of the array, which ends the loop. The event string points into the
        // message, so it is used before the message is let go.
        while (sd_bus_message_enter_container(m, 'r', "isvu") > 0) {
            std::int32_t id = 0;
            const char* event = nullptr;
            // The variant and the time stamp have to be skipped, because a container with unread
            // content cannot be left.
            if (sd_bus_message_read(m, "is", &id, &event) < 0 || sd_bus_message_skip(m, "vu") < 0) break;
            self(data)->menu_event(id, event);
            if (sd_bus_message_exit_container(m) < 0) break;
        }
        // The array returned is for ids that were not found; it stays empty even when an event
        // matched no item.
        return sd_bus_reply_method_return(m, "ai", 0);
    }
    // False means the menu needs no refresh before it opens.
    static int on_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "b", 0);
    }
    static int on_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
        // Two empty arrays: no menu needs an update, and no id is reported as unknown.
        return sd_bus_reply_method_return(m, "aiai", 0, 0);
    }

    // The bus keeps a pointer to this table, so it must live as long as the object; hence static.
    // The 0 after each getter is an offset added to the user data, so `this` arrives unchanged.
    // Status, IconName and ToolTip lack the constant flag because add_icon, remove_icon and
    // set_picture change what they return.
    static constexpr sd_bus_vtable kItemVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", item_property, 0, 0),
        SD_BUS_PROPERTY("IconName", "s", item_property, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("Activate", "ii", "", on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ContextMenu", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    // The signature strings must agree with what the handlers append: GetLayout promises
    // u(ia{sv}av), a revision and one root structure, and on_get_layout builds just that.
    static constexpr sd_bus_vtable kMenuVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", on_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", on_get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", on_event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", on_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", on_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", on_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_VTABLE_END,
    };

    // Owned: the destructor closes it, so whoever passes a bus to the constructor must not close
    // it as well.
    sd_bus* bus_;
    const bool item_;
    sd_bus_slot* item_slot_ = nullptr;
    sd_bus_slot* menu_slot_ = nullptr;
    sd_bus_slot* watch_slot_ = nullptr;
    std::string name_;
    // The icon and tool tip have values from the start, so properties read before add_icon get an
    // answer; shown_ is false until then and the status reads Passive.
    std::string icon_ = icon_name(kPictureIdle);
    std::string tool_tip_ = kStringToolTip;
    bool shown_ = false;
    // The id of the last balloon; 0 asks for a new one and replaces nothing.
    std::uint32_t replaces_ = 0;
};

// The caller owns the bus it gets. sd-bus returns errors as negative errno values, hence the -r in
// the trace.
sd_bus* open_session_bus() {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) {
        VESK_TRACE(TRC_ERROR, "KVAPP: no session bus: %s\n", std::strerror(-r));
        return nullptr;
    }
    return bus;
}

} // namespace

// The watcher must be present at this moment, otherwise the result is null; a watcher that
// restarts later is handled by on_owner_changed.
std::unique_ptr<IAgentShell> make_sni_shell() {
    sd_bus* bus = open_session_bus();
    if (!bus) return nullptr;
    BusError err;
    // An int and not a bool, because sd-bus writes a whole int for the type "b".
    int has = 0;
    Message reply;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &err.e, &reply.m, "s", kWatcher) < 0 ||
        sd_bus_message_read(reply.m, "b", &has) < 0 || !has) {
        VESK_TRACE(TRC_ERROR, "KVAPP: no StatusNotifierWatcher on the session bus: no tray icon\n");
        // No SniShell owns the bus yet, so it is closed by hand.
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    // From here the shell owns the bus, and a failed start needs no more than dropping the shell.
    auto shell = std::make_unique<SniShell>(bus, true);
    if (!shell->start()) {
        VESK_TRACE(TRC_ERROR, "KVAPP: the tray icon cannot be exported\n");
        return nullptr;
    }
    return shell;
}

std::unique_ptr<IAgentShell> make_notification_shell() {
    sd_bus* bus = open_session_bus();
    if (!bus) return nullptr;
    // start is not called, so this shell takes no bus name, exports no objects and needs no
    // watcher.
    return std::make_unique<SniShell>(bus, false);
}

} // namespace vesk::agent
