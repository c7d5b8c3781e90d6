// vesk-ui-demo scripted | qt
//   scripted: every sample runs headless from its script; one line per
//             sample with its result, and exit status 1 if a script failed.
//   qt:       every sample is shown as Qt widgets for a person to answer.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/qt/qt_host.h"
#include "platform/ui/script/samples.h"
#include "platform/ui/script/scripted_host.h"

namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
namespace samples = vesk::ui::testing;

struct Sample {
    const char* name;
    std::function<std::unique_ptr<Modal>()> make;
    std::vector<Step> script;
};

std::vector<Sample> all_samples() {
    return {
        {"dialog", [] { return std::make_unique<samples::PinDialog>(); },
         {type(samples::kPin, "1234"), enter(), expect_end(kIdOk)}},
        {"wizard", [] {
             samples::TextPage* last = nullptr;
             return samples::sample_wizard(&last);
         }, samples::wizard_cases().front().script},
        {"property sheet",
         [] {
             auto sheet = std::make_unique<PropertySheet>();
             sheet->caption = "Settings";
             sheet->add_page(std::make_unique<samples::ValuePage>("General"));
             sheet->add_page(std::make_unique<samples::ValuePage>("Advanced"));
             return sheet;
         },
         samples::sheet_cases().front().script},
        {"tabbed frame",
         [] {
             auto frame = std::make_unique<TabbedFrame>("Qorvel Vesk");
             frame->caption = "Control panel";
             frame->add_page(std::make_unique<samples::ValuePage>("Cards"));
             frame->add_page(std::make_unique<samples::ValuePage>("Certificates"));
             return frame;
         },
         {select_page(1), cancel(), expect_end(kIdCancel)}},
        {"file dialog", [] { return std::make_unique<samples::BrowseDialog>(true); },
         {click(samples::kBrowse), expect_file_dialog({"/tmp/a.cer", "/tmp/b.crt"}), ok(), expect_end(kIdOk)}},
        {"timer", [] { return std::make_unique<samples::CountdownDialog>(); }, {advance(1000), expect_end(kIdOk)}},
    };
}

MessageBoxRequest sample_box() {
    MessageBoxRequest r;
    r.text = "Delete the key?";
    r.caption = "Question";
    r.buttons = Buttons::YesNoCancel;
    r.icon = Icon::Question;
    return r;
}

int scripted() {
    int failed = 0;
    for (const Sample& s : all_samples()) {
        ScriptedUiHost host(s.script);
        auto model = s.make();
        int result = host.run_modal(*model);
        std::string verdict = host.verdict();
        std::printf("%s: %s%s%s\n", s.name, button_name(result), verdict.empty() ? "" : " - ", verdict.c_str());
        failed += !verdict.empty();
    }
    ScriptedUiHost host({expect_message_box("Delete the key", kIdNo)});
    int answer = host.message_box(sample_box());
    std::printf("message box: %s%s%s\n", button_name(answer), host.verdict().empty() ? "" : " - ",
                host.verdict().c_str());
    failed += !host.verdict().empty();
    return failed ? 1 : 0;
}

int shown(int argc, char** argv) {
    QApplication app(argc, argv);
    QtUiHost host;
    set_current_host(&host);
    for (const Sample& s : all_samples()) {
        auto model = s.make();
        std::printf("%s: %s\n", s.name, button_name(host.run_modal(*model)));
    }
    std::printf("message box: %s\n", button_name(host.message_box(sample_box())));
    set_current_host(nullptr);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "scripted") == 0) return scripted();
    if (argc == 2 && std::strcmp(argv[1], "qt") == 0) return shown(argc, argv);
    std::fprintf(stderr, "usage: vesk-ui-demo scripted | qt\n");
    return 2;
}
