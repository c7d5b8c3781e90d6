// The wait-for-card and reader selection dialogs.
#include <algorithm>

#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/frame/frame.h"
#include "clientapi/qoapi.h"
#include "clientapi/routines/text.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

// --- wait for a card

CWaitCardDlg::CWaitCardDlg(std::u16string_view message, ICardReader* reader, int wanted)
    : reader_(reader), wanted_(wanted) {
    caption = wanted == 0 ? to_utf8(kStrRemoveCardCaption) : "Insert card....";
    add(ui::ControlKind::Static, kIdcWaitText, to_utf8(message));
    add(ui::ControlKind::Static, kIdcWaitAnimation);
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

void CWaitCardDlg::on_init() {
    set_timer(kWaitCardTimer, kWaitCardPeriodMs);
}

void CWaitCardDlg::on_timer(int id) {
    if (id != kWaitCardTimer) return;
    std::uint32_t present = 0;
    if (std::uint32_t rc = reader_ ? reader_->card_present(present) : E_INVALID_PARAMETER) {
        kill_timer(kWaitCardTimer);
        end(int(rc));
        return;
    }
    if (int(present != 0) == wanted_) {
        kill_timer(kWaitCardTimer);
        end(ui::kIdOk);
    }
}

std::uint32_t WaitCard(ICardReader* reader, const char* reader_name, int wanted, std::u16string_view text) {
    if (!reader) return kQoapiNoCardAccess;
    std::u16string message(text);
    message += u' ';
    message += to_wide(reader_name ? reader_name : "");
    message += u'.';
    std::uint32_t present = 0;
    if (std::uint32_t rc = reader->card_present(present)) {
        VESK_TRACE(TRC_VERBOSE, "WaitCard: Error %d\n", int(rc));
        return kQoapiNoCardAccess;
    }
    if (int(present != 0) == wanted) return 0;
    CWaitCardDlg dialog(message, reader, wanted);
    return RunDialog(dialog) == ui::kIdOk ? 0 : kQoapiCanceled;
}

// --- reader selection

CSelectReaderDlg::CSelectReaderDlg() {
    caption = "Select reader";
    add(ui::ControlKind::Static, -1, "Select a reader from the list below:");
    add(ui::ControlKind::DropDown, kIdcReaders);
    add(ui::ControlKind::Button, ui::kIdOk, "OK").is_default = true;
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

void CSelectReaderDlg::SetUpReaderList() {
    std::uint16_t count = 0;
    if (VeskReaderCount(&count) != 0 || count == 0) {
        VESK_TRACE(TRC_INFO, "Error. There is no reader installed in this system!");
        KvMessageBox(this, kStrNoReader, u"Error", kMbIconInformation);
        return;
    }
    std::vector<ui::Item> items;
    IBase* iterator = nullptr;
    std::uint32_t type = 0;
    char* name = nullptr;
    while (VeskListReaders(&iterator, &type, &name) == 0) {
        LibString held(name);
        name = nullptr;
        if (type == kReaderSoft) {
            VESK_TRACE(TRC_ERROR, "CSelectReaderDlg::SetUpReaderList():: Card_READER_SOFT!");
            continue;
        }
        if (held) items.push_back({held.c_str()});
    }
    if (iterator) iterator->release();
    // The list keeps its entries sorted, as the combo box does.
    std::sort(items.begin(), items.end(), [](const ui::Item& a, const ui::Item& b) { return a.text < b.text; });
    set_items(kIdcReaders, std::move(items));
    set_selection(kIdcReaders, 0);
}

void CSelectReaderDlg::on_init() {
    SetUpReaderList();
    set_focus(kIdcReaders);
}

bool CSelectReaderDlg::on_ok() {
    const ui::Control* list = control(kIdcReaders);
    if (!list || list->selection < 0 || std::size_t(list->selection) >= list->items.size()) {
        KvMessageBox(this, kStrSelectReaderFailed, u"Error", kMbIconWarning);
        return false;
    }
    selected_ = list->items[std::size_t(list->selection)].text;
    chosen_ = true;
    return true;
}

char* CSelectReaderDlg::GetSelectedReader() const { return chosen_ ? VeskStringDup(selected_.c_str()) : nullptr; }

} // namespace vesk::kvapi
