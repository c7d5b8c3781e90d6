/*
 * Puts error codes into words and shows messages through a UI host when there is one.
 * ShowErrorCode stores its code and hands over to ShowErrorMessage, which takes it back, words it
 * with error_text and passes it to KvMessageBox. The atomic error slot is the shared state, so a
 * code has to be stored before ShowErrorMessage runs.
 */
#include "clientapi/frame/frame.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "clientapi/frame/message_table.h"
#include "clientapi/routines/library_strings.h"
#include "clientapi/routines/text.h"
#include "core/runtime/os/last_error.h"
#include "platform/ui/message_box.h"

namespace vesk::kvapi {

namespace {

std::atomic<std::uint32_t> g_last_api_error{0};

ui::Buttons buttons_of_type(std::uint32_t type) {
    switch (type & 0xF) {
    case kMbOkCancel: return ui::Buttons::OkCancel;
    case kMbAbortRetryIgnore: return ui::Buttons::AbortRetryIgnore;
    case kMbYesNoCancel: return ui::Buttons::YesNoCancel;
    case kMbYesNo: return ui::Buttons::YesNo;
    case kMbRetryCancel: return ui::Buttons::RetryCancel;
    default: return ui::Buttons::Ok;
    }
}

ui::Icon icon_of_type(std::uint32_t type) {
    switch (type & 0xF0) {
    case kMbIconError: return ui::Icon::Error;
    case kMbIconQuestion: return ui::Icon::Question;
    case kMbIconWarning: return ui::Icon::Warning;
    case kMbIconInformation: return ui::Icon::Information;
    default: return ui::Icon::None;
    }
}

std::u16string_view text_of(const UiText& t) {
    if (const int* id = std::get_if<int>(&t)) return library_string(*id);
    return std::get<std::u16string_view>(t);
}

} // namespace

void SetLastApiError(std::uint32_t code) { g_last_api_error.store(code); }
std::uint32_t TakeLastApiError() { return g_last_api_error.exchange(0); }

std::u16string error_text(std::uint32_t code) {
    if (auto stored = stored_message(code)) return format_message(*stored, {}, true);
    // strerrordesc_np takes an int, so larger codes skip it rather than turn negative: 2 gives the
    // system's text for ENOENT, 0x80004005 gives Error: 80004005.
    if (code <= 0x7FFFFFFF)
        if (const char* text = strerrordesc_np(int(code))) return to_wide(text);
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "Error: %08x", code);
    return to_wide(fallback);
}

ui::MessageBoxRequest message_box_request(std::u16string_view text, std::u16string_view caption,
                                          std::uint32_t type) {
    ui::MessageBoxRequest r;
    r.text = to_utf8(text);
    r.caption = to_utf8(caption);
    r.buttons = buttons_of_type(type);
    r.icon = icon_of_type(type);
    const std::vector<int> buttons = ui::buttons_of(r.buttons);
    // The higher flag wins if both are set. A Yes/No box with kMbDefButton3 asks for index 2 of
    // two buttons, so the first becomes the default.
    const std::size_t def = (type & kMbDefButton3) ? 2 : (type & kMbDefButton2) ? 1 : 0;
    r.default_button = def < buttons.size() ? buttons[def] : buttons.front();
    r.task_modal = (type & kMbTaskModal) != 0;
    return r;
}

int KvMessageBox(const ui::Page* owner, UiText text, UiText caption, std::uint32_t type) {
    ui::MessageBoxRequest r = message_box_request(text_of(text), text_of(caption), type);
    ui::IUiHost* host = owner && owner->host() ? owner->host() : ui::current_host();
    if (host) return host->message_box(r);
    ui::message_box(r.text, r.caption);
    // Nobody was asked, so the answer is the one that goes no further.
    const std::vector<int> buttons = ui::buttons_of(r.buttons);
    // The order matters for a Yes/No/Cancel box, where Cancel is returned before No is tried.
    for (int cautious : {ui::kIdCancel, ui::kIdNo, ui::kIdAbort})
        if (std::find(buttons.begin(), buttons.end(), cautious) != buttons.end()) return cautious;
    return ui::kIdOk;
}

int ShowErrorMessage(const ui::Page* owner, std::u16string_view caption, std::uint32_t type) {
    // Taking the code empties the slot even when it is the cancellation code, so a canceled step
    // leaves nothing for the next call to show.
    std::uint32_t code = TakeLastApiError();
    if (code == 0) code = vyx::GetLastError();
    if (code == 0 || code == kQoapiCanceled) return 0;
    // The UiText passed on holds only a view, so this string has to live until the box returns.
    const std::u16string text = error_text(code);
    return KvMessageBox(owner, std::u16string_view(text), caption, type);
}

int ShowErrorCode(std::uint32_t code, const ui::Page* owner, std::u16string_view caption, std::uint32_t type) {
    SetLastApiError(code);
    return ShowErrorMessage(owner, caption, type);
}

} // namespace vesk::kvapi
