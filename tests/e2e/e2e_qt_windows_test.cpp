// The client's own top-level windows on the real X server, made as in the
// program (main's Qt settings): their first showing loads no GL driver. Only SDL's play surface draws with OpenGL. The GL
// driver (Mesa with LLVM) loaded on the UI thread mid-start held a loaded
// machine's start for seconds, past the start's watchdog.
#include <QWidget>

#include <dlfcn.h>
#include <link.h>

#include <memory>
#include <string>

#include "e2e/e2e_fixture.h"

namespace e2etest {
namespace {

int loadedGlDrivers() {
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("_dri.so") != std::string::npos || name.find("libGLX_mesa") != std::string::npos)
                ++*static_cast<int*>(data);
            return 0;
        },
        &count);
    return count;
}

TEST(QtWindows, FirstShowingOfTopLevelWindowsLoadsNoGlDriver) {
    // A program run whole (the sanitizer builds) may have played before:
    // SDL's play surface has loaded the driver then, and nothing is left to see.
    const int before = loadedGlDrivers();
    if (before > 0) GTEST_SKIP() << "a GL driver is loaded already (an earlier case played)";
    // A plain window and one like the play window's statistics overlay (a
    // translucent tool window), each shown for the first time.
    QWidget plain;
    plain.resize(200, 100);
    auto overlay = std::make_unique<QWidget>(&plain, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    overlay->setAttribute(Qt::WA_TranslucentBackground);
    overlay->resize(80, 40);
    overlay->show();
    plain.show();
    ASSERT_NE(plain.windowHandle(), nullptr);
    ASSERT_NE(overlay->windowHandle(), nullptr);
    EXPECT_EQ(loadedGlDrivers(), 0);
    // The setting stays out of what the client's child programs inherit.
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"));
}

}  // namespace
}  // namespace e2etest
