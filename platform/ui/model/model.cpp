#include "platform/ui/model/model.h"

#include <charconv>
#include <fstream>
#include <cstring>
#include <sstream>

#include "core/runtime/base/errors.h"

namespace vesk::ui {

namespace {

// One code point of `s` at `i` (advanced); U+FFFD for the longest invalid
// start of a sequence, so that the byte after it is read again.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t n;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return 0xFFFD;
    }
    ++i;
    for (std::size_t k = 0; k < n; ++k) {
        if (i >= s.size()) return 0xFFFD;
        unsigned char t = b(i);
        if (t < lo || t > hi) return 0xFFFD;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (t & 0x3F);
        ++i;
    }
    return cp;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        next_code_point(s, i);
        ++n;
    }
    return n;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::u16string to_ui_text(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = next_code_point(utf8, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// --- Page

Page::~Page() { wipe_secrets(); }

Control& Page::add(ControlKind kind, int id, std::string text) {
    Control& c = controls_[id];
    c.id = id;
    c.kind = kind;
    c.text = std::move(text);
    return c;
}

Control& Page::add_edit(int id, std::size_t max_length, bool password) {
    Control& c = add(ControlKind::Edit, id);
    c.max_length = max_length;
    c.password = password;
    return c;
}

Control* Page::control(int id) {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}
const Control* Page::control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}

void Page::set_text(int id, std::string_view text) {
    Control* c = control(id);
    if (!c) return;
    if (c->password)
        c->secret.assign(text.data(), text.size());
    else
        c->text.assign(text);
}

std::string Page::text(int id) const {
    const Control* c = control(id);
    // A password edit's text is read only through secret().
    return c && !c->password ? c->text : std::string();
}

const SecureBuffer* Page::secret(int id) const {
    const Control* c = control(id);
    return c && c->password ? &c->secret : nullptr;
}

void Page::enable(int id, bool on) {
    if (Control* c = control(id)) c->enabled = on;
}
void Page::show(int id, bool on) {
    if (Control* c = control(id)) c->visible = on;
}
void Page::set_check(int id, bool on) {
    Control* c = control(id);
    if (!c) return;
    if (c->kind == ControlKind::Radio && on)
        for (auto& [other_id, other] : controls_)
            if (other.kind == ControlKind::Radio && other.group == c->group) other.checked = false;
    c->checked = on;
}
bool Page::checked(int id) const {
    const Control* c = control(id);
    return c && c->checked;
}
void Page::set_items(int id, std::vector<Item> items) {
    Control* c = control(id);
    if (!c) return;
    c->items = std::move(items);
    c->selection = -1;
}
void Page::set_selection(int id, int index) {
    Control* c = control(id);
    if (!c) return;
    c->selection = index >= 0 && std::size_t(index) < c->items.size() ? index : -1;
}
int Page::selection(int id) const {
    const Control* c = control(id);
    return c ? c->selection : -1;
}

IUiHost* Page::host() const { return owner_ ? owner_->host() : nullptr; }

void Page::set_timer(int id, std::uint64_t period_ms) {
    if (IUiHost* h = host()) h->set_timer(*this, id, period_ms);
}
void Page::kill_timer(int id) {
    if (IUiHost* h = host()) h->kill_timer(*this, id);
}
void Page::set_modified(bool on) {
    modified_ = on;
    if (owner_) owner_->page_modified();
}
void Page::end(int result) {
    if (owner_) owner_->end(result);
}

std::size_t Page::user_type(int id, std::string_view text) {
    Control* c = control(id);
    if (!c || c->kind != ControlKind::Edit || !c->enabled || !c->visible) return code_points(text);
    std::string current = c->password ? std::string() : c->text;
    std::size_t length =
        c->password ? code_points({reinterpret_cast<const char*>(c->secret.data()), c->secret.size()})
                    : code_points(current);
    std::size_t refused = 0;
    SecureBuffer added;
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        if ((c->max_length && length >= c->max_length) || (c->accepts && !c->accepts(cp))) {
            ++refused;
            continue;
        }
        piece.clear();
        append_utf8(piece, cp);
        if (c->password) {
            std::size_t at = c->secret.size();
            c->secret.resize(at + piece.size());
            std::memcpy(c->secret.data() + at, piece.data(), piece.size());
            secure_wipe(piece.data(), piece.size());
        } else {
            c->text += piece;
        }
        ++length;
    }
    if (refused < code_points(text)) on_change(id);
    return refused;
}

void Page::user_clear(int id) {
    Control* c = control(id);
    if (!c || c->kind != ControlKind::Edit || !c->enabled) return;
    c->secret.clear();
    c->text.clear();
    on_change(id);
}

void Page::user_click(int id) {
    Control* c = control(id);
    if (!c || !c->enabled || !c->visible) return;
    switch (c->kind) {
    case ControlKind::CheckBox:
        c->checked = !c->checked;
        on_command(id);
        break;
    case ControlKind::Radio:
        set_check(id, true);
        on_command(id);
        break;
    case ControlKind::Button:
        if (owner_ && id == kIdOk)
            owner_->navigate(Nav::Ok);
        else if (owner_ && id == kIdCancel)
            owner_->navigate(Nav::Cancel);
        else
            on_command(id);
        break;
    case ControlKind::Link: on_notify(id, 0); break;
    default: break;
    }
}

void Page::user_check(int id, bool on) {
    Control* c = control(id);
    if (!c || !c->enabled || !c->visible || c->checked == on) return;
    if (c->kind != ControlKind::CheckBox && c->kind != ControlKind::Radio) return;
    set_check(id, on);
    on_command(id);
}

void Page::user_select(int id, int index) {
    Control* c = control(id);
    if (!c || !c->enabled || !c->visible) return;
    set_selection(id, index);
    on_change(id);
}

bool Page::user_enter() {
    for (auto& [id, c] : controls_)
        if (c.kind == ControlKind::Button && c.is_default && c.enabled && c.visible) {
            user_click(id);
            return true;
        }
    return false;
}

void Page::wipe_secrets() {
    for (auto& [id, c] : controls_)
        if (c.password) c.secret.clear();
}

// --- Modal

Modal::~Modal() = default;

Control* Modal::frame_control(int id) {
    auto it = frame_.find(id);
    return it == frame_.end() ? nullptr : &it->second;
}

Control* Modal::find(int id) {
    if (Control* c = current().control(id)) return c;
    return frame_control(id);
}

Control& Modal::add_frame(int id, std::string text) {
    Control& c = frame_[id];
    c.id = id;
    c.kind = ControlKind::Button;
    c.text = std::move(text);
    return c;
}

void Modal::start(IUiHost* host) {
    host_ = host;
    ended_ = false;
    result_ = 0;
    begin();
}

void Modal::finish() {
    for (Page* p : pages()) p->wipe_secrets();
}

void Modal::end(int result) {
    if (ended_) return;
    ended_ = true;
    result_ = result;
}

void Modal::init_page(Page& page) {
    if (page.initialised_) return;
    page.initialised_ = true;
    page.on_init();
}

bool Modal::activate(Page& page) {
    init_page(page);
    return page.on_set_active();
}

bool Modal::navigate(Nav nav) {
    switch (nav) {
    case Nav::Ok:
        if (current().on_ok()) end(kIdOk);
        return true;
    case Nav::Cancel:
        if (current().on_cancel()) end(kIdCancel);
        return true;
    default: return false;
    }
}

bool Modal::user_click(int id) {
    Page& page = current();
    if (page.control(id)) {
        page.user_click(id);
        return true;
    }
    Control* c = frame_control(id);
    if (!c) return false;
    if (!c->enabled || !c->visible) return true;
    switch (id) {
    case kIdBack: navigate(Nav::Back); break;
    case kIdNext: navigate(Nav::Next); break;
    case kIdFinish: navigate(Nav::Finish); break;
    case kIdApply: navigate(Nav::Apply); break;
    case kIdOk: navigate(Nav::Ok); break;
    case kIdCancel: navigate(Nav::Cancel); break;
    default: frame_command(id); break;
    }
    return true;
}

// --- Wizard

Wizard::Wizard() {
    add_frame(kIdBack, "< Back");
    add_frame(kIdNext, "Next >");
    add_frame(kIdFinish, "Finish");
    add_frame(kIdCancel, "Cancel");
}

Page& Wizard::add_page(std::unique_ptr<Page> page, std::string finish_text) {
    adopt(*page);
    pages_.push_back({std::move(page), std::move(finish_text)});
    return *pages_.back().page;
}

std::vector<Page*> Wizard::pages() {
    std::vector<Page*> out;
    for (auto& e : pages_) out.push_back(e.page.get());
    return out;
}

void Wizard::begin() {
    index_ = 0;
    if (pages_.empty()) {
        end(kIdCancel);
        return;
    }
    // The frame's buttons first: a page's activation may change them.
    update_buttons();
    activate(current());
}

void Wizard::update_buttons() {
    bool last = index_ + 1 == pages_.size();
    frame_control(kIdBack)->enabled = index_ > 0;
    frame_control(kIdNext)->visible = !last;
    frame_control(kIdFinish)->visible = last;
    // The last page's work is done by Finish; there is nothing left to cancel.
    frame_control(kIdCancel)->visible = !last;
    const std::string& text = pages_[index_].finish_text;
    frame_control(kIdFinish)->text = text.empty() ? "Finish" : text;
}

bool Wizard::go(std::size_t to) {
    if (!current().on_kill_active()) return true;
    index_ = to;
    update_buttons();
    activate(current());
    return true;
}

bool Wizard::go_to(std::size_t index) {
    if (index >= pages_.size()) return false;
    return go(index);
}

bool Wizard::navigate(Nav nav) {
    if (pages_.empty()) return false;
    bool last = index_ + 1 == pages_.size();
    switch (nav) {
    case Nav::Back:
        if (index_ == 0) return false;
        if (!current().on_wizard_back()) return true;
        return go(index_ - 1);
    case Nav::Next:
        if (last) return false;
        if (!current().on_wizard_next()) return true;
        return go(index_ + 1);
    case Nav::Finish:
        if (!last) return false;
        if (current().on_wizard_finish()) end(kIdOk);
        return true;
    case Nav::Cancel:
        if (last) return false;
        if (current().on_cancel()) end(kIdCancel);
        return true;
    default: return false;
    }
}

// --- PropertySheet

PropertySheet::PropertySheet() {
    add_frame(kIdOk, "OK");
    add_frame(kIdCancel, "Cancel");
    add_frame(kIdApply, "Apply").enabled = false;
}

Page& PropertySheet::add_page(std::unique_ptr<Page> page) {
    adopt(*page);
    pages_.push_back(std::move(page));
    return *pages_.back();
}

std::vector<Page*> PropertySheet::pages() {
    std::vector<Page*> out;
    for (auto& p : pages_) out.push_back(p.get());
    return out;
}

void PropertySheet::begin() {
    index_ = 0;
    if (pages_.empty()) {
        end(kIdCancel);
        return;
    }
    activate(current());
    update_buttons();
}

void PropertySheet::update_buttons() {
    bool dirty = false;
    for (auto& p : pages_) dirty = dirty || p->modified();
    if (Control* apply = frame_control(kIdApply)) apply->enabled = dirty;
}

bool PropertySheet::apply_all() {
    if (!current().on_kill_active()) return false;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        Page& p = *pages_[i];
        if (!p.modified()) continue;
        if (!p.on_apply()) {
            // The refusing page stays modified and is shown.
            if (i != index_) {
                index_ = i;
                activate(p);
            }
            update_buttons();
            return false;
        }
        p.set_modified(false);
    }
    update_buttons();
    return true;
}

bool PropertySheet::select_page(std::size_t index) {
    if (index >= pages_.size()) return false;
    if (index == index_) return true;
    if (!current().on_kill_active()) return true;
    index_ = index;
    activate(current());
    return true;
}

bool PropertySheet::navigate(Nav nav) {
    if (pages_.empty()) return false;
    switch (nav) {
    case Nav::Apply:
        if (!frame_control(kIdApply)->enabled) return false;
        (void)apply_all();
        return true;
    case Nav::Ok:
        if (apply_all()) end(kIdOk);
        return true;
    case Nav::Cancel:
        if (current().on_cancel()) end(kIdCancel);
        return true;
    default: return false;
    }
}

TabbedFrame::TabbedFrame(std::string banner) {
    Control& b = add_frame(kIdBanner, std::move(banner));
    b.kind = ControlKind::Static;
    frame_control(kIdOk)->visible = false;
    frame_control(kIdCancel)->text = "Close";
}

bool TabbedFrame::navigate(Nav nav) {
    if (nav == Nav::Ok) return false;
    if (nav == Nav::Cancel) {
        if (apply_all()) end(kIdCancel);
        return true;
    }
    return PropertySheet::navigate(nav);
}

// --- StringTable

std::uint32_t StringTable::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return VeskReportError(E_NOT_FOUND, "string table %s", path.c_str());
    std::ostringstream all;
    all << in.rdbuf();
    return parse(all.str());
}

std::uint32_t StringTable::parse(std::string_view content) {
    std::map<int, std::string> texts;
    std::size_t line_no = 0;
    while (!content.empty()) {
        std::size_t nl = content.find('\n');
        std::string_view line = content.substr(0, nl);
        content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        int id = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec != std::errc() || end == line.data() + line.size() || (*end != ' ' && *end != '\t'))
            return VeskReportError(E_DATA_ERROR, "string table line %zu", line_no);
        std::string_view rest(end + 1, std::size_t(line.data() + line.size() - end - 1));
        std::string text;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '\\') {
                text += rest[i];
                continue;
            }
            if (i + 1 == rest.size())
                return VeskReportError(E_DATA_ERROR, "string table line %zu", line_no);
            char e = rest[++i];
            if (e == 'n')
                text += '\n';
            else if (e == '\\')
                text += '\\';
            else
                return VeskReportError(E_DATA_ERROR, "string table line %zu", line_no);
        }
        if (!texts.emplace(id, std::move(text)).second)
            return VeskReportError(E_ALREADY_EXISTS, "string table id %d twice", id);
    }
    texts_ = std::move(texts);
    return 0;
}

std::string StringTable::get(int id) const {
    auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
}

} // namespace vesk::ui
