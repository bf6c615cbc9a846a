/*
 * Pins down the text Log::log produces and where it ends up: stderr by default, an installed
 * logger, or debug_unity.txt in the working directory. The tests capture descriptor 2, install a
 * RecordingLogger or read the file back, then compare the text. Sink, level and file flag belong
 * to the whole process, so the fixture resets them on both sides of each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "keelbase/log.h"
#include "support/temp_data_dir.h"
#include "test_helpers.h"

using namespace RV;

namespace {

// Restores the process-wide log state every test changes.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { kbtest::resetLogState(); }
    void TearDown() override { kbtest::resetLogState(); }
};

// Drops the newlines; a final newline adds no empty entry, while an unfinished last line is still
// returned. "a\n\nb" gives three entries, the middle one empty.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST_F(LogTest, DefaultSinkWritesHeaderDashAndTextToStderr) {
    kbtest::CaptureFd capture(2);
    Log::log("RV_TEST", LOG_LEVEL_INFO, "hello %d %s", 42, "world");
    const std::string out = capture.finish();
    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (\d+) I/RV_TEST -hello 42 world\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(out, match, line)) << out;
    // The number after the time is the id of the thread that logged, which here is the test's own
    // thread.
    EXPECT_EQ(std::stol(match[1]), Thread::getCurrentThreadID());
}

TEST_F(LogTest, HeaderIsCutAt58Characters) {
    kbtest::CaptureFd capture(2);
    // Sixty characters of tag alone exceed the 58 allowed, so the cut falls inside the tag however
    // long the thread id is.
    const std::string tag(60, 'T');
    Log::log(tag.c_str(), LOG_LEVEL_WARN, "text");
    const std::string out = capture.finish();
    ASSERT_GE(out.size(), 58u);
    // The space that normally stands before the dash is cut off as well, so the dash follows the
    // 58 characters directly.
    EXPECT_EQ(out.substr(58), "-text\n") << out;
    EXPECT_NE(out.substr(0, 58).find(" W/TTTT"), std::string::npos);
}

TEST_F(LogTest, MessagesAreCutToTheBuffer) {
    const std::string longText(20000, 'x');
    {
        kbtest::CaptureFd capture(2);
        Log::log("RV_TEST", LOG_LEVEL_INFO, "%s", longText.c_str());
        const std::string out = capture.finish();
        const size_t dash = out.find(" -");
        ASSERT_NE(dash, std::string::npos);
        // Adding 2 to the dash position skips the separator and the 1 is the final newline, so
        // only the message length is compared. The dashes in the date do not match, as no space
        // precedes them.
        EXPECT_EQ(out.size() - (dash + 2) - 1, 10189u);
    }
    kbtest::RecordingLogger logger;
    Log::log("RV_TEST", LOG_LEVEL_INFO, "%s", longText.c_str());
    ASSERT_EQ(logger.lines().size(), 1u);
    // A custom logger receives 50 more characters of the same message than stderr does, 10239
    // against 10189.
    EXPECT_EQ(logger.lines()[0].text.size(), 10239u);
}

TEST_F(LogTest, LevelFilterAndLetters) {
    struct Case {
        const char* name;
        int current;
        int level;
        bool written;
        const char* letter;
    };
    // A message passes when its level number is not above the current one: 1 passes under 1, 2
    // does not. Numbers without a letter of their own print "?", and -1 passes even at 0.
    const Case cases[] = {
        {"debug at default", 3, 3, true, "D"},
        {"error under warn", 1, 0, true, "E"},
        {"warn under warn", 1, 1, true, "W"},
        {"info dropped under warn", 1, 2, false, ""},
        {"debug dropped under warn", 1, 3, false, ""},
        {"unknown level passes under 7", 7, 5, true, "?"},
        {"negative level always passes", 0, -1, true, "?"},
    };
    for (const Case& c : cases) {
        Log::setLogLevel(c.current);
        kbtest::CaptureFd capture(2);
        Log::log("LVL", c.level, "case");
        const std::string out = capture.finish();
        if (!c.written) {
            // A dropped message leaves no trace, not even a header.
            EXPECT_EQ(out, "") << c.name;
            continue;
        }
        EXPECT_NE(out.find(std::string(" ") + c.letter + "/LVL -case\n"), std::string::npos)
            << c.name << ": " << out;
    }
}

TEST_F(LogTest, CustomSinkGetsTheWholeBufferAndDefaultStaysQuiet) {
    // Opened before the logger is installed, so a line that leaked to stderr alongside the logger
    // would raise the count checked at the end.
    kbtest::CaptureFd capture(2);
    {
        kbtest::RecordingLogger logger;
        Log::log("RV_TEST", LOG_LEVEL_ERROR, "value=%d", 7);
        const auto lines = logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].tag, "RV_TEST");
        EXPECT_EQ(lines[0].level, 0);
        EXPECT_EQ(lines[0].text, "value=7");
        EXPECT_EQ(lines[0].headerLength, 0u);
        EXPECT_EQ(lines[0].bufferSize, Log::LOG_BUFFER_LENGTH);

        // With the log-file flag off the default sink takes over.
        Log::enableLogFile(false);
        Log::log("RV_TEST", LOG_LEVEL_INFO, "to default");
        EXPECT_EQ(logger.lines().size(), 1u);
    }
    const std::string out = capture.finish();
    EXPECT_EQ(splitLines(out).size(), 1u) << out;
    EXPECT_NE(out.find("I/RV_TEST -to default"), std::string::npos);
}

TEST_F(LogTest, FileSinkAppendsFlushedLines) {
    vltest::TempDir dir("kblog");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    vltest::writeFile(dir.file("debug_unity.txt"), "earlier line\n");

    // Switched off and on after chdir, because the file is expected in the directory that is
    // current when it is opened.
    Log::enableLogFile(false);
    Log::enableLogFile(true);
    // The percent signs arrive through an argument and must come out unchanged; formatting the
    // finished text a second time would treat "%d" as a conversion.
    Log::log("RV_FILE", LOG_LEVEL_INFO, "%s", "100% sure, %d stays");
    // Flushed line by line: readable before the file is closed.
    const std::string whileOpen = vltest::readFile(dir.file("debug_unity.txt"));
    Log::log("RV_FILE", LOG_LEVEL_WARN, "second %d", 2);
    Log::enableLogFile(false);
    Log::log("RV_FILE", LOG_LEVEL_WARN, "after close");  // to stderr, not the file
    ASSERT_EQ(chdir(old), 0);

    EXPECT_NE(whileOpen.find("100% sure, %d stays"), std::string::npos);
    const auto lines = splitLines(vltest::readFile(dir.file("debug_unity.txt")));
    // Three lines show that opening appended to the existing file instead of emptying it, and that
    // the line logged after closing went elsewhere.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find(" I/RV_FILE -100% sure, %d stays"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" W/RV_FILE -second 2"), std::string::npos) << lines[2];
}

TEST_F(LogTest, UnopenableFileKeepsLinesOnStderr) {
    vltest::TempDir dir("kblog");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    // A folder where the file should be: fopen fails.
    ASSERT_EQ(mkdir(dir.file("debug_unity.txt").c_str(), 0700), 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Capture starts before the file is enabled, so the output may hold more than the logged line;
    // the check therefore searches for the text.
    kbtest::CaptureFd capture(2);
    Log::enableLogFile(false);
    Log::enableLogFile(true);
    Log::log("RV_FILE", LOG_LEVEL_INFO, "still here");
    const std::string out = capture.finish();
    ASSERT_EQ(chdir(old), 0);
    EXPECT_NE(out.find("-still here"), std::string::npos);
}
