// Shared main for test programs whose tests need a QApplication (widgets,
// event loops, queued signals). The offscreen platform is the default so no
// X server is needed; a test run under xvfb-run may choose xcb instead.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/temp_data_dir.h"

int main(int argc, char** argv) {
    vltest::setDefaultTestEnvironment();
    QApplication app(argc, argv);
    // A program run whole (the sanitizer builds) has threads of earlier tests
    // by the time a death test forks, and a forked child inherits their locks
    // and waiters but not the threads: it can hang on exit. The threadsafe
    // style runs the program again for that one test instead.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
