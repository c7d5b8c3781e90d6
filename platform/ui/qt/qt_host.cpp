#include "platform/ui/qt/qt_host.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QEventLoop>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk::ui {

namespace {

QString qs(const std::string& utf8) { return QString::fromStdU16String(to_ui_text(utf8)); }

// Steady clock timers are looked at this often while a dialog is open.
constexpr int kPollMs = 10;

// The pictures a model may name. The wizard's watermark is drawn here, a
// tall band in the suite's blue with a card outline.
QPixmap picture_of(const std::string& name) {
    if (name != "watermark") return {};
    QPixmap pixmap(164, 314);
    QPainter painter(&pixmap);
    QLinearGradient band(0, 0, 0, 314);
    band.setColorAt(0, QColor(0x1F, 0x4E, 0x9A));
    band.setColorAt(1, QColor(0x8F, 0xB4, 0xE8));
    painter.fillRect(pixmap.rect(), band);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawRoundedRect(QRectF(32, 40, 100, 64), 8, 8);
    painter.fillRect(QRectF(46, 60, 22, 18), QColor(0xE8, 0xC4, 0x4A));
    return pixmap;
}

// The font of a heading: the dialog's, at its point size and weight.
void apply_font(const Control& c, QWidget* widget) {
    if (!c.font_points && !c.bold) return;
    QFont font = widget->font();
    if (c.font_points) font.setPointSize(c.font_points);
    font.setWeight(c.bold ? QFont::Bold : QFont::Normal);
    if (widget->font() != font) widget->setFont(font);
}

void apply_columns(const Control& c, QTreeWidget* list) {
    QFontMetrics metrics(list->font());
    for (std::size_t k = 0; k < c.columns.size(); ++k) {
        int width = 0;
        for (const std::string& text : c.columns[k].sizing_texts)
            width = std::max(width, metrics.horizontalAdvance(QString::fromStdU16String(to_ui_text(text))));
        // A character's room for the cell's own margins.
        list->setColumnWidth(int(k), width * c.columns[k].percent / 100 + metrics.averageCharWidth());
    }
}

std::size_t secret_length(const Control& c) {
    return std::size_t(std::count_if(c.secret.data(), c.secret.data() + c.secret.size(),
                                     [](std::uint8_t b) { return (b & 0xC0) != 0x80; }));
}

} // namespace

// A model's window and the widgets of its controls.
struct QtUiHost::Window {
    Modal* model = nullptr;
    std::uint64_t serial = 0;
    std::unique_ptr<QDialog> dialog;
    std::map<Page*, std::map<int, QWidget*>> widgets;
    std::map<int, QWidget*> frame;
    QTabWidget* tabs = nullptr;
    QStackedWidget* stack = nullptr;
    QEventLoop* loop = nullptr;
    bool syncing = false;
};

namespace {

// Closing the window is the frame's Cancel, which the model may refuse.
class ModelDialog final : public QDialog {
public:
    explicit ModelDialog(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    void reject() override { cancel_(); }

private:
    std::function<void()> cancel_;
};

// A password edit keeps the PIN only in the model's zeroising buffer: keys
// are taken before the line edit sees them, and the widget holds one
// placeholder per character. Backspace clears the whole entry.
class SecretKeys final : public QObject {
public:
    SecretKeys(QObject* parent, std::function<void(const QString&)> typed, std::function<void()> cleared)
        : QObject(parent), typed_(std::move(typed)), cleared_(std::move(cleared)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::InputMethod) return true;
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete) {
            cleared_();
            return true;
        }
        if (key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Cut) ||
            key->matches(QKeySequence::Copy))
            return true;
        QString text = key->text();
        if (!text.isEmpty() && text.at(0).isPrint()) {
            typed_(text);
            return true;
        }
        return false;
    }

private:
    std::function<void(const QString&)> typed_;
    std::function<void()> cleared_;
};

} // namespace

QtUiHost::QtUiHost(Clock* clock) : clock_(clock), context_(std::make_unique<QObject>()) {
    if (!clock_) {
        own_clock_ = std::make_unique<SteadyClock>();
        clock_ = own_clock_.get();
    }
    poll_ = std::make_unique<QTimer>();
    poll_->setInterval(kPollMs);
    QObject::connect(poll_.get(), &QTimer::timeout, context_.get(), [this] { run_due_timers(); });
}

QtUiHost::~QtUiHost() {
    if (current_host() == this) set_current_host(nullptr);
}

bool QtUiHost::on_ui_thread() const { return QThread::currentThread() == context_->thread(); }

int QtUiHost::hand_over(std::function<int()> fn) {
    struct Call {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        int result = kIdHostFailed;
    };
    auto call = std::make_shared<Call>();
    QMetaObject::invokeMethod(
        context_.get(),
        [call, fn = std::move(fn)] {
            int r = fn();
            std::lock_guard<std::mutex> g(call->lock);
            call->result = r;
            call->done = true;
            call->done_cv.notify_all();
        },
        Qt::QueuedConnection);
    // A dialog waits for its user as long as it takes.
    std::unique_lock<std::mutex> g(call->lock);
    call->done_cv.wait(g, [&] { return call->done; });
    return call->result;
}

void QtUiHost::touch(Window& w, const std::function<void()>& fn) {
    if (w.syncing) return; // the widgets changing under sync, not the user
    fn();
    if (w.model->ended()) {
        if (w.loop) w.loop->quit();
        return;
    }
    w.syncing = true;
    auto pages = w.model->pages();
    Page* current = &w.model->current();
    auto at = int(std::find(pages.begin(), pages.end(), current) - pages.begin());
    if (w.tabs && w.tabs->currentIndex() != at) w.tabs->setCurrentIndex(at);
    if (w.stack && w.stack->currentIndex() != at) w.stack->setCurrentIndex(at);
    auto update = [](const Control& c, QWidget* widget) {
        QSignalBlocker block(widget);
        widget->setEnabled(c.enabled);
        widget->setHidden(!c.visible);
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            QString shown = c.password ? QString(qsizetype(secret_length(c)), QChar('*')) : qs(c.text);
            if (edit->text() != shown) edit->setText(shown);
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (c.picture.empty())
                label->setText(qs(c.text));
            else if (label->pixmap().isNull()) {
                const QPixmap picture = picture_of(c.picture);
                label->setWordWrap(false);
                label->setFixedSize(picture.size());
                label->setPixmap(picture);
            }
            apply_font(c, label);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            button->setText(qs(c.text));
            if (button->isCheckable()) button->setChecked(c.checked);
            if (auto* push = qobject_cast<QPushButton*>(widget)) push->setDefault(c.is_default);
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            combo->clear();
            for (const Item& i : c.items) combo->addItem(qs(i.text));
            combo->setCurrentIndex(c.selection);
        } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
            list->clear();
            for (const Item& i : c.items) list->addItem(qs(i.text));
            list->setCurrentRow(c.selection);
        } else if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
            tree->clear();
            std::vector<QTreeWidgetItem*> made;
            for (const Item& i : c.items) {
                auto* item = i.parent >= 0 && std::size_t(i.parent) < made.size()
                                 ? new QTreeWidgetItem(made[std::size_t(i.parent)])
                                 : new QTreeWidgetItem(tree);
                if (c.columns.empty()) {
                    item->setText(0, qs(i.text));
                } else {
                    const QStringList cells = qs(i.text).split(QChar('\t'));
                    for (int k = 0; k < cells.size() && k < int(c.columns.size()); ++k) item->setText(k, cells[k]);
                }
                made.push_back(item);
            }
            if (!c.columns.empty()) apply_columns(c, tree);
            tree->expandAll();
            if (c.selection >= 0 && std::size_t(c.selection) < made.size())
                tree->setCurrentItem(made[std::size_t(c.selection)]);
        } else if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
            bar->setValue(c.position);
        }
    };
    for (auto& [page, controls] : w.widgets)
        for (auto& [id, widget] : controls)
            if (const Control* c = page->control(id)) update(*c, widget);
    for (auto& [id, widget] : w.frame)
        if (const Control* c = w.model->frame_control(id)) update(*c, widget);
    w.syncing = false;
}

namespace {

QWidget* make_widget(const Control& c) {
    switch (c.kind) {
    case ControlKind::Static: {
        auto* l = new QLabel;
        l->setWordWrap(true);
        return l;
    }
    case ControlKind::Link: {
        auto* l = new QLabel;
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        return l;
    }
    case ControlKind::Edit: {
        auto* e = new QLineEdit;
        if (c.password) {
            e->setEchoMode(QLineEdit::Password);
            e->setContextMenuPolicy(Qt::NoContextMenu);
            e->setAcceptDrops(false);
        }
        return e;
    }
    case ControlKind::CheckBox: return new QCheckBox;
    case ControlKind::Radio: {
        auto* r = new QRadioButton;
        r->setAutoExclusive(false); // the model keeps its groups
        return r;
    }
    case ControlKind::Button: {
        auto* b = new QPushButton;
        b->setAutoDefault(false); // Enter presses the model's default button only
        return b;
    }
    case ControlKind::DropDown: return new QComboBox;
    case ControlKind::List: {
        if (c.columns.empty()) return new QListWidget;
        auto* t = new QTreeWidget; // a list view in report form
        t->setColumnCount(int(c.columns.size()));
        t->setHeaderHidden(true);
        t->setRootIsDecorated(false);
        return t;
    }
    case ControlKind::Tree: {
        auto* t = new QTreeWidget;
        t->setHeaderHidden(true);
        return t;
    }
    case ControlKind::Progress: {
        auto* p = new QProgressBar;
        p->setRange(0, 100);
        return p;
    }
    }
    return new QLabel;
}

} // namespace

int QtUiHost::run_modal(Modal& model) {
    if (!on_ui_thread()) return hand_over([this, &model] { return run_here(model); });
    return run_here(model);
}

int QtUiHost::run_here(Modal& model) {
    Window w;
    w.model = &model;
    w.serial = next_serial_++;
    Window* self = &w;
    w.dialog = std::make_unique<ModelDialog>([this, self] {
        touch(*self, [self] { (void)self->model->navigate(Nav::Cancel); });
    });
    QDialog& d = *w.dialog;
    d.setWindowTitle(qs(model.caption));
    d.setWindowModality(Qt::ApplicationModal);
    auto* outer = new QVBoxLayout(&d);
    // Dialog units: a quarter of the average character width across, an
    // eighth of the font height down.
    QFontMetrics metrics(d.font());
    outer->setSpacing(metrics.height() / 2);

    auto wire = [this, self](Page* page, int id, const Control& c, QWidget* widget) {
        widget->setObjectName(QString::number(id));
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            if (c.password) {
                edit->installEventFilter(new SecretKeys(
                    edit,
                    [this, self, page, id](const QString& text) {
                        std::string utf8 = text.toStdString();
                        touch(*self, [&] { (void)page->user_type(id, utf8); });
                        secure_wipe(utf8.data(), utf8.size());
                    },
                    [this, self, page, id] { touch(*self, [&] { page->user_clear(id); }); }));
            } else {
                if (c.max_length) edit->setMaxLength(int(c.max_length));
                QObject::connect(edit, &QLineEdit::textEdited, edit, [this, self, page, id](const QString& text) {
                    touch(*self, [&] {
                        page->user_clear(id);
                        (void)page->user_type(id, text.toStdString());
                    });
                });
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            QObject::connect(button, &QAbstractButton::clicked, button, [this, self, page, id](bool) {
                touch(*self, [&] {
                    if (page)
                        page->user_click(id);
                    else
                        (void)self->model->user_click(id);
                });
            });
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            QObject::connect(combo, &QComboBox::currentIndexChanged, combo, [this, self, page, id](int i) {
                touch(*self, [&] { page->user_select(id, i); });
            });
        } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
            QObject::connect(list, &QListWidget::currentRowChanged, list, [this, self, page, id](int i) {
                touch(*self, [&] { page->user_select(id, i); });
            });
        } else if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
            QObject::connect(tree, &QTreeWidget::currentItemChanged, tree,
                             [this, self, page, id, tree](QTreeWidgetItem* item, QTreeWidgetItem*) {
                                 // Items are numbered in the order the model lists them.
                                 int index = -1, n = 0;
                                 for (QTreeWidgetItemIterator it(tree); *it; ++it, ++n)
                                     if (*it == item) index = n;
                                 touch(*self, [&] { page->user_select(id, index); });
                             });
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (c.kind == ControlKind::Link)
                QObject::connect(label, &QLabel::linkActivated, label, [this, self, page, id](const QString&) {
                    touch(*self, [&] { page->user_click(id); });
                });
        }
    };

    // A page's pictures stand at its left (a wizard's watermark), its other
    // controls top to bottom beside them, its push buttons in a row below.
    auto build_page = [&](Page* page) {
        auto* widget = new QWidget;
        auto* row = new QHBoxLayout(widget);
        row->setContentsMargins(0, 0, 0, 0);
        auto* pictures = new QVBoxLayout;
        auto* layout = new QVBoxLayout;
        auto* buttons = new QHBoxLayout;
        for (const auto& [id, c] : page->controls()) {
            QWidget* cw = make_widget(c);
            wire(page, id, c, cw);
            w.widgets[page][id] = cw;
            if (c.kind == ControlKind::Button)
                buttons->addWidget(cw);
            else if (!c.picture.empty())
                pictures->addWidget(cw);
            else
                layout->addWidget(cw);
        }
        buttons->insertStretch(0);
        layout->addLayout(buttons);
        if (pictures->count() == 0) {
            delete pictures;
        } else {
            pictures->addStretch();
            row->addLayout(pictures);
        }
        row->addLayout(layout, 1);
        return widget;
    };

    if (const Control* banner = model.frame_control(kIdBanner)) {
        QWidget* b = make_widget(*banner);
        wire(nullptr, kIdBanner, *banner, b);
        w.frame[kIdBanner] = b;
        outer->addWidget(b);
    }
    auto pages = model.pages();
    if (dynamic_cast<PropertySheet*>(&model)) {
        w.tabs = new QTabWidget;
        w.tabs->setObjectName("tabs");
        for (Page* p : pages) w.tabs->addTab(build_page(p), qs(p->title));
        QObject::connect(w.tabs, &QTabWidget::currentChanged, w.tabs, [this, self](int i) {
            touch(*self, [&] { (void)self->model->select_page(std::size_t(i)); });
        });
        outer->addWidget(w.tabs);
    } else if (pages.size() == 1 && pages[0] == &model.current() && dynamic_cast<Dialog*>(&model)) {
        outer->addWidget(build_page(pages[0]));
    } else {
        w.stack = new QStackedWidget;
        w.stack->setObjectName("pages");
        for (Page* p : pages) w.stack->addWidget(build_page(p));
        outer->addWidget(w.stack);
    }
    auto* frame_buttons = new QHBoxLayout;
    frame_buttons->addStretch();
    for (const auto& [id, c] : model.frame_controls()) {
        if (id == kIdBanner) continue;
        QWidget* b = make_widget(c);
        wire(nullptr, id, c, b);
        w.frame[id] = b;
        frame_buttons->addWidget(b);
    }
    outer->addLayout(frame_buttons);
    d.setMinimumWidth(metrics.averageCharWidth() * 200 / 4);

    {
        std::lock_guard<std::mutex> g(lock_);
        serials_[&model] = w.serial;
    }
    open_.push_back(&w);
    if (!poll_->isActive()) poll_->start();
    touch(w, [&] { model.start(this); });
    if (!model.ended()) {
        d.show();
        QEventLoop loop;
        w.loop = &loop;
        if (!model.ended()) loop.exec();
        w.loop = nullptr;
    }
    d.hide();
    timers_.kill_all(&model);
    model.finish();
    {
        std::lock_guard<std::mutex> g(lock_);
        serials_.erase(&model);
    }
    std::erase(open_, &w);
    if (open_.empty()) poll_->stop();
    return model.result();
}

void QtUiHost::post(const Modal& model, CardEvent event) {
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = serials_.find(&model);
        if (it == serials_.end()) return; // not open: nobody to tell
        serial = it->second;
    }
    QMetaObject::invokeMethod(
        context_.get(),
        [this, serial, event = std::move(event)] {
            auto it = std::find_if(open_.begin(), open_.end(), [&](Window* w) { return w->serial == serial; });
            if (it == open_.end() || (*it)->model->ended()) return;
            Window& w = **it;
            touch(w, [&] { w.model->current().on_card_event(event); });
        },
        Qt::QueuedConnection);
}

void QtUiHost::run_due_timers() {
    std::uint64_t due = 0;
    Page* page = nullptr;
    int id = 0;
    while (timers_.take_due(clock_->now_ms(), &due, &page, &id)) {
        for (Window* w : open_) {
            auto pages = w->model->pages();
            if (std::find(pages.begin(), pages.end(), page) == pages.end()) continue;
            if (!w->model->ended()) touch(*w, [&] { page->on_timer(id); });
            break;
        }
    }
}

void QtUiHost::watch_fd(int fd, std::function<void()> readable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, context_.get(),
                     [readable = std::move(readable)] { readable(); });
    watched_[fd] = std::move(notifier);
}
void QtUiHost::unwatch_fd(int fd) { watched_.erase(fd); }

void QtUiHost::set_timer(Page& page, int id, std::uint64_t period_ms) {
    timers_.set(&page, id, period_ms, clock_->now_ms());
}
void QtUiHost::kill_timer(Page& page, int id) { timers_.kill(&page, id); }

void QtUiHost::begin_wait() {
    if (!on_ui_thread()) {
        QMetaObject::invokeMethod(context_.get(), [this] { begin_wait(); }, Qt::QueuedConnection);
        return;
    }
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}
void QtUiHost::end_wait() {
    if (!on_ui_thread()) {
        QMetaObject::invokeMethod(context_.get(), [this] { end_wait(); }, Qt::QueuedConnection);
        return;
    }
    QApplication::restoreOverrideCursor();
}

int QtUiHost::message_box(const MessageBoxRequest& request) {
    if (!on_ui_thread()) return hand_over([this, &request] { return message_box(request); });
    QMessageBox box;
    box.setObjectName("message-box");
    box.setWindowTitle(qs(request.caption));
    box.setText(qs(request.text));
    switch (request.icon) {
    case Icon::None: break;
    case Icon::Information: box.setIcon(QMessageBox::Information); break;
    case Icon::Warning: box.setIcon(QMessageBox::Warning); break;
    case Icon::Error: box.setIcon(QMessageBox::Critical); break;
    case Icon::Question: box.setIcon(QMessageBox::Question); break;
    }
    box.setWindowModality(Qt::ApplicationModal);
    auto buttons = buttons_of(request.buttons);
    int preferred = default_button_of(request);
    QAbstractButton* escape = nullptr;
    for (int id : buttons) {
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (id == kIdCancel || id == kIdAbort) role = QMessageBox::RejectRole;
        if (id == kIdYes) role = QMessageBox::YesRole;
        if (id == kIdNo) role = QMessageBox::NoRole;
        QPushButton* b = box.addButton(QString::fromLatin1(button_name(id)), role);
        b->setObjectName(QString::number(id));
        if (id == preferred) box.setDefaultButton(b);
        if (id == kIdCancel || (id == kIdNo && !escape)) escape = b;
    }
    // Closing a box with one button answers it; with Cancel, Cancel.
    if (!escape && buttons.size() == 1) escape = box.defaultButton();
    if (escape) box.setEscapeButton(escape);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked) clicked = escape;
    return clicked ? clicked->objectName().toInt() : kIdCancel;
}

int QtUiHost::file_dialog(const FileDialogRequest& request, std::vector<std::string>* paths) {
    if (paths) paths->clear();
    if (!on_ui_thread()) return hand_over([this, &request, paths] { return file_dialog(request, paths); });
    QFileDialog dialog;
    dialog.setObjectName("file-dialog");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(qs(request.title));
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.save ? QFileDialog::AnyFile
                                    : request.multi_select ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QStringList filters;
    for (const FileFilter& f : request.filters)
        filters << qs(f.name) + " (" + qs(f.patterns).replace(';', ' ') + ")";
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (!request.initial_folder.empty()) dialog.setDirectory(qs(request.initial_folder));
    if (!request.file_name.empty()) dialog.selectFile(qs(request.file_name));
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted) return kIdCancel;
    if (paths)
        for (const QString& p : dialog.selectedFiles()) paths->push_back(p.toStdString());
    return kIdOk;
}

void QtUiHost::abort_all() {
    for (Window* w : open_) {
        w->model->end(kIdHostFailed);
        if (w->loop) w->loop->quit();
    }
}

QWidget* QtUiHost::top_window() const { return open_.empty() ? nullptr : open_.back()->dialog.get(); }
Modal* QtUiHost::top_model() const { return open_.empty() ? nullptr : open_.back()->model; }

QWidget* QtUiHost::widget_of(int id) const {
    if (open_.empty()) return nullptr;
    const Window& w = *open_.back();
    auto page = w.widgets.find(&w.model->current());
    if (page != w.widgets.end())
        if (auto it = page->second.find(id); it != page->second.end()) return it->second;
    auto it = w.frame.find(id);
    return it == w.frame.end() ? nullptr : it->second;
}

int run_with_qt_host(const char* program, const std::function<int(IUiHost&)>& body) {
    int argc = 1;
    std::string name = program ? program : "";
    char* argv[] = {name.data(), nullptr};
    QApplication app(argc, argv);
    QtUiHost host;
    set_current_host(&host);
    const int rc = body(host);
    set_current_host(nullptr);
    return rc;
}

} // namespace vesk::ui
