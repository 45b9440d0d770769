// The host for the bridge round-trip benchmark: the application's own shell, page and bridge
// transport, with the real rc_screen and, as the floor, a bare "echo" command over the same
// transport. Every arrival of either command is stamped on the native side with the monotonic
// clock: in a loop where the page makes the next call as soon as the last one answered, the gap
// between two arrivals is one whole round trip as the page sees it, measured far finer than a
// page's own timer allows.
//
// Extra commands for the driving script: "bench_reset" forgets the stamps, "bench_gaps" answers
// the gaps between consecutive stamps in nanoseconds, "bench_work" the time each call spent in
// its native handler.
#include <QApplication>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "control/control_commands.h"
#include "lib/app_config.h"
#include "lib/command_registry.h"
#include "lib/page_scheme.h"
#include "lib/shell.h"
#include "rc/input_injector.h"

// The shell's resources (the bridge script) live in a static library and are registered by hand.
static void initShellResources() {
    Q_INIT_RESOURCE(shell_resources);
}

namespace {

class Stamps {
public:
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // Stamps the arrival, runs the handler and notes how long it took.
    template <typename F>
    brivana::CommandOutcome around(F&& handler) {
        const int64_t at = now();
        stamps_.push_back(at);
        brivana::CommandOutcome outcome = handler();
        work_.push_back(now() - at);
        return outcome;
    }
    void reset() {
        stamps_.clear();
        work_.clear();
    }
    std::string workJson() const {
        std::string out = "[";
        for (size_t i = 0; i < work_.size(); ++i) {
            if (i > 0) out += ',';
            out += std::to_string(work_[i]);
        }
        return out + "]";
    }
    std::string gapsJson() const {
        std::string out = "[";
        for (size_t i = 1; i < stamps_.size(); ++i) {
            if (i > 1) out += ',';
            out += std::to_string(stamps_[i] - stamps_[i - 1]);
        }
        return out + "]";
    }

private:
    std::vector<int64_t> stamps_;
    std::vector<int64_t> work_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace brivana;
    registerPageScheme();
    QCoreApplication::setApplicationName(QStringLiteral("brivana-bench-bridge"));
    QApplication app(argc, argv);
    initShellResources();

    CommandRegistry commands;
    Shell shell(commands);
    CommandRegistry real;
    ControlCommands control(shell, std::make_unique<rc::InputInjector>());
    control.registerWith(real);

    // Both measured commands run on the UI thread, as every bridge call does; only the stamps'
    // vector is shared, and only there.
    Stamps stamps;
    commands.add("rc_screen", [&](const std::string& args) {
        return stamps.around([&] { return real.call("rc_screen", args); });
    });
    commands.add("echo", [&](const std::string& args) {
        return stamps.around([&] { return CommandOutcome::value(args); });
    });
    commands.add("bench_reset", [&](const std::string&) {
        stamps.reset();
        return CommandOutcome::null();
    });
    commands.add("bench_gaps",
                 [&](const std::string&) { return CommandOutcome::value(stamps.gapsJson()); });
    commands.add("bench_work",
                 [&](const std::string&) { return CommandOutcome::value(stamps.workJson()); });

    if (!shell.createWindow(config::mainWindow())) {
        std::fprintf(stderr, "cannot create the window\n");
        return 1;
    }
    return app.exec();
}
