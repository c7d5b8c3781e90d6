// kvcpl: the suite's control panel on the Qt host. Shows nothing and ends
// with 0 while DisableControlPanel is set.
#include "core/runtime/startup/startup.h"
#include "cpl/applet.h"
#include "platform/ui/qt/qt_host.h"

int main() {
    using namespace vesk::cpl;
    if (!CPlApplet(nullptr, CPL_INIT, 0, 0)) return 1;
    if (CPlApplet(nullptr, CPL_GETCOUNT, 0, 0) == 0) return 0;
    NewCplInfo info;
    (void)CPlApplet(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<std::intptr_t>(&info));
    const bool started = VeskInitialize(0) == 0;
    const int rc = vesk::ui::run_with_qt_host("kvcpl", [](vesk::ui::IUiHost&) {
        return int(CPlApplet(nullptr, CPL_DBLCLK, 0, 0));
    });
    (void)CPlApplet(nullptr, CPL_EXIT, 0, 0);
    if (started) VeskShutdown();
    return rc;
}
