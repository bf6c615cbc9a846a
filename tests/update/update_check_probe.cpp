// Runs one update check as the client does, from wherever the test has copied
// this program (the update program is looked for beside it), and reports on
// standard output what the user was shown, one line per toast or dialog.
//
//   update_check_probe <api base URL> <manual 0|1> <confirm 0|1> <ui 0|1>
//
// Exit codes: 0 only through the update check's own exit (forced update);
// 7 when the answer was handled and the client kept running; 2 bad usage;
// 3 when no answer was handled in time.
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/utils-win.h"
#include "support/api_settings.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"
#include "update/update-mgr.h"
#include "update_test_support.h"

namespace {

constexpr int kKeptRunning = 7;

bool flag(const char* text) { return std::strcmp(text, "1") == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <api base URL> <manual 0|1> <confirm 0|1> <ui 0|1>\n", argv[0]);
        return 2;
    }
    if (!utils::initUiMessageWindow()) {
        return 2;
    }
    QCoreApplication app(argc, argv);
    vltest::writeApiSettings({argv[1], argv[1], false, {}, {}});
    const bool manual = flag(argv[2]);

    vltest::LogCapture log;
    // A function-local static, as the client's UI service is; the update check
    // gets a handle that does not own it.
    static updatetest::RecordingUIService ui;
    ui.confirmAnswer = flag(argv[3]);
    ui.onCall = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    if (flag(argv[4])) {
        UpdateMgr::instance().setUIService(std::shared_ptr<IUIService>(&ui, [](IUIService*) {}));
    }

    UpdateMgr::instance().queryUpdateInfo(manual);
    const bool handled = vltest::pumpUntil(
        [&log] { return log.count(updatetest::kSuccessLine) + log.count(updatetest::kFailureLine) > 0; }, 10000);
    return handled ? kKeptRunning : 3;
}
