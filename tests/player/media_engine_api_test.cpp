// The media library's table: the session loads libavconduit.so only from the
// program's own folder and by its absolute path, and a missing library or
// export is reported by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "player/media_engine_api.h"
#include "support/temp_data_dir.h"

namespace {

TEST(MediaEngineApiTest, TheLibraryIsTheOneBesideTheProgram) {
    EXPECT_EQ(vlplayer::mediaLibraryPath(), vltest::binDir() + "/libavconduit.so");
}

TEST(MediaEngineApiTest, OpensOnlyAnAbsolutePathAndNamesWhatIsMissing) {
    struct Case {
        const char* name;
        std::string path;
        const char* error;  // null: opens
    };
    const Case cases[] = {
        {"beside the program", vlplayer::mediaLibraryPath(), nullptr},
        // Both would be found (the library path, the working folder) and
        // neither names a file the client chose.
        {"a bare name", "libavconduit.so", "not absolute"},
        {"a relative path", "./libavconduit.so", "not absolute"},
        {"no path", "", "not absolute"},
        {"a missing file", vltest::binDir() + "/libavconduit-missing.so", "cannot load"},
        {"a library without the exports", vltest::binDir() + "/libkeelbase.so", "has no media_engine_create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<vlplayer::MediaEngineApi> api = vlplayer::openMediaEngineApi(c.path, &error);
        if (c.error) {
            EXPECT_FALSE(api);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(api) << error;
        // The bound exports are the library's: an engine is made and ended.
        MediaEngineHandle engine = api->create(nullptr, 0);
        ASSERT_NE(engine, nullptr);
        api->destroy(engine);
    }
}

// This process's standard error, into a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(std::string path) : m_path(std::move(path)) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Ends the capture; what was written.
    std::string take() {
        restore();
        return vltest::readFile(m_path);
    }

private:
    void restore() {
        if (m_saved < 0) return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    std::string m_path;
    int m_saved = -1;
};

// The level the client sets reaches the library's own log: its default sink
// (standard error here) drops the lines below it. Making an engine logs two
// INFO lines; an unreadable event an ERROR line.
TEST(MediaEngineApiTest, TheLevelSetThroughTheTableHoldsTheLibrarysLog) {
    std::string error;
    const std::optional<vlplayer::MediaEngineApi> api =
        vlplayer::openMediaEngineApi(vlplayer::mediaLibraryPath(), &error);
    ASSERT_TRUE(api) << error;
    ASSERT_NE(api->setLogLevel, nullptr);
    vltest::TempDir dir("vlmlog");
    const struct {
        const char* name;
        int level;
        bool infoShown;
    } rows[] = {{"warnings", vlplayer::kMediaLogWarn, false}, {"every line", vlplayer::kMediaLogDebug, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        api->setLogLevel(row.level);
        StderrCapture capture(dir.file("stderr.txt"));
        MediaEngineHandle engine = api->create(nullptr, 0);
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(api->sendEvent(engine, MEDIA_ENGINE_EVENT_SAVE_ENCODED_H264, nullptr, 0), 0);
        api->destroy(engine);
        const std::string err = capture.take();
        EXPECT_EQ(err.find("RTC_VERSION") != std::string::npos, row.infoShown) << err;
        EXPECT_NE(err.find("unmarshal ERROR"), std::string::npos) << err;
    }
}

TEST(MediaEngineApiTest, TheLibraryIsHeldToTheTerminalRuleUnlessItsLinesGoElsewhere) {
    const struct {
        bool debug;
        bool streamLog;
        int level;
    } rows[] = {{false, false, vlplayer::kMediaLogWarn},
                {true, false, vlplayer::kMediaLogDebug},
                {false, true, vlplayer::kMediaLogDebug},
                {true, true, vlplayer::kMediaLogDebug}};
    for (const auto& row : rows)
        EXPECT_EQ(vlplayer::mediaLibraryLogLevel(row.debug, row.streamLog), row.level)
            << "debug " << row.debug << ", stream log " << row.streamLog;
}

}  // namespace
