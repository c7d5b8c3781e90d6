/*
 * Drives the agent's loop from Qt's event loop: a ready descriptor or the expired timer runs one
 * turn, and a turn that continues queues a refresh of the watched descriptors and the timer.
 */
#include "agent/ui/qt/qt_main_loop.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <set>

#include "platform/ui/qt/qt_host.h"

namespace vesk::agent::dialogs {

int RunMainLoopOnQt(const MainLoop& loop) {
    return vesk::ui::run_with_qt_host("kvapp", [&](vesk::ui::IUiHost& ui) {
        auto& host = static_cast<vesk::ui::QtUiHost&>(ui);
        QObject context;
        QTimer due;
        due.setSingleShot(true);
        std::set<int> watched;
        bool done = false;
        std::function<void()> turn;
        // Outside the notifiers' own signals: one of them may go.
        auto refresh = [&] {
            if (done) return;
            std::set<int> wanted;
            for (int fd : loop.fds())
                if (fd >= 0) wanted.insert(fd);
            // With 5 and 7 watched and 7 and 9 wanted, 5 is dropped, 9 is added and 7 stays
            // watched untouched.
            for (int fd : watched)
                if (!wanted.count(fd)) host.unwatch_fd(fd);
            for (int fd : wanted)
                if (!watched.count(fd)) host.watch_fd(fd, [&] { turn(); });
            watched = std::move(wanted);
            // Negative means no deadline, so a timer still running from an earlier turn is
            // stopped.
            const int wait = loop.timeout_ms();
            if (wait >= 0) due.start(wait);
            else due.stop();
        };
        turn = [&] {
            if (done) return;
            if (!loop.turn()) {
                done = true;
                QCoreApplication::quit();
                return;
            }
            QTimer::singleShot(0, &context, refresh);
        };
        QObject::connect(&due, &QTimer::timeout, &context, [&] { turn(); });
        turn();
        // The first turn may already have ended the loop; a quit before exec has no effect, so
        // exec would then not return.
        if (!done) QCoreApplication::exec();
        for (int fd : watched) host.unwatch_fd(fd);
        return 0;
    });
}

} // namespace vesk::agent::dialogs
