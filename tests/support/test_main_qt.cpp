// Shared main for test programs whose tests need a QApplication (widgets,
// event loops, queued signals). The offscreen platform is the default so no
// X server is needed; a test run under xvfb-run may choose xcb instead.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/temp_data_dir.h"

int main(int argc, char** argv) {
    vltest::setDefaultTestEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
