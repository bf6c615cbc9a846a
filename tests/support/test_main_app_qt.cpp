// Shared main for the test programs that run the client as the program does
// on a real X server (the end-to-end ones): the QApplication is made with
// main's own Qt settings around it, from the same start-up functions. Made
// without them, Qt's X11 platform loads the GL driver on the UI thread when
// the first top-level window is shown (the play window's statistics overlay,
// mid-start), which the program never does.
#include <gtest/gtest.h>

#include <QApplication>

#include "main/app_startup.h"
#include "support/temp_data_dir.h"

int main(int argc, char** argv) {
    vltest::setDefaultTestEnvironment();
    const bool glSettingSetHere = app_startup::keepQtWidgetsOffOpenGL();
    QApplication app(argc, argv);
    app_startup::forgetQtOpenGLSetting(glSettingSetHere);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
