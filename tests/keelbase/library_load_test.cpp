/*
 * Checks the background thread named stc_thread in two settings: linked into this test process,
 * and in a child process that loads and unloads the shared library and prints what it saw at each
 * stage.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "keelbase/scheduled_task_center.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "test_helpers.h"

TEST(LibraryLoadTest, LinkedLibraryRunsStcThread) {
    // The thread names itself just after start-up, which may trail the
    // library's load on a busy machine.
    auto stcThreads = [] {
        const auto names = vltest::threadNames();
        return std::count(names.begin(), names.end(), "stc_thread");
    };
    EXPECT_TRUE(kbtest::eventually([&] { return stcThreads() > 0; }));
    // The wait above ends at any count over zero, so the exact count is checked on its own to
    // catch a second thread.
    EXPECT_EQ(stcThreads(), 1);
    EXPECT_NE(RV::ScheduledTaskCenter::getInstance(), nullptr);
}

TEST(LibraryLoadTest, DlopenStartsStcThreadAndDlcloseJoinsIt) {
    const std::string probe = vltest::binDir() + "/keelbase_dlopen_probe";
    const std::string library = vltest::binDir() + "/libkeelbase.so";
    vltest::ProcessOptions options;
    options.args = {library};
    const auto result = vltest::runProcess(probe, options);
    ASSERT_FALSE(result.timedOut) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("before: stc_thread=0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("loaded: stc_thread=1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("timer fired on stc_thread"), std::string::npos) << result.out;
    // Both values matter: a thread that outlived the unload would be running code that is no
    // longer mapped.
    EXPECT_NE(result.out.find("unloaded: stc_thread=0 mapped=0"), std::string::npos) << result.out;
}
