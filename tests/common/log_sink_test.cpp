// The log file sink: line bytes, byte-order mark, rotation into zip archives,
// archive pruning, start-up clean-up, and the glog set-up of both programs.
#include "common/log_sink.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <locale>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "common/instance_context.h"
#include "support/temp_data_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The UTF-8 byte-order mark. Its three bytes count towards the file size, so they enter the size
// arithmetic of the rotation tests.
const std::string kBom = "\xEF\xBB\xBF";

// 2024-01-05 14:03:07 UTC; the tests run with TZ=UTC so local time is UTC.
constexpr std::time_t kStamp = 1704463387;

// A message time as glog builds it, at kStamp + seconds + millis.
google::LogMessageTime messageTime(int millis, int plusSeconds = 0) {
    // Whole seconds go in as a time_t and the same moment goes in again as a double with its
    // fraction. For 42 ms the fraction is 0.0425, which cuts down to 42 even if the double is
    // slightly off.
    std::time_t ts = kStamp + plusSeconds;
    // Half a millisecond on top keeps the double arithmetic off the boundary.
    return google::LogMessageTime(ts, static_cast<double>(ts) + (millis + 0.5) / 1000.0);
}

// Clock values for the sink's now hook, on the same base as messageTime. Archive names and the
// retry delay follow this clock, while a line's stamp follows the message.
system_clock::time_point clockAt(int plusSeconds, int millis = 0) {
    return system_clock::from_time_t(kStamp + plusSeconds) + milliseconds(millis);
}

// Every entry of a zip archive: name -> bytes.
std::vector<std::pair<std::string, std::string>> readZip(const std::string& path) {
    // An archive that cannot be opened gives an empty list, just like one without entries, so the
    // tests assert the entry count before they index into the result.
    std::vector<std::pair<std::string, std::string>> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return entries;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info;
        // A failing header ends the walk but keeps the entries read so far; the archive is still
        // closed below.
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
        std::string data;
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char buf[65536];
            // unzReadCurrentFile returns the bytes read, 0 at the end and a negative value on
            // error. Both of the latter stop the loop, so a read error shows up as data that is
            // too short.
            int n;
            while ((n = unzReadCurrentFile(zip, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
            unzCloseCurrentFile(zip);
        }
        entries.emplace_back(name, data);
    }
    unzClose(zip);
    return entries;
}

// Entry names and uncompressed sizes, without reading the data.
std::vector<std::pair<std::string, uint64_t>> zipEntrySizes(const std::string& path) {
    // The size comes from the entry's header, so checking an archive of a 100 MiB log needs no
    // unpacking and no buffer of that size.
    std::vector<std::pair<std::string, uint64_t>> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return entries;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
        entries.emplace_back(name, info.uncompressed_size);
    }
    unzClose(zip);
    return entries;
}

// Lists subfolders as well as files, without descending. The set makes the result independent of
// the order in which the directory is read, and a comparison with it also catches unexpected
// leftovers.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Moves the modification time back by whole hours. The tests give the older archive names the
// older times, so both ways of ordering them agree on which one is oldest.
void setAge(const std::string& path, int hoursOld) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - hours(hoursOld));
}

// Digit grouping for every number a stream prints, like en_US.UTF-8 would give.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The string holds one char of value 3, meaning groups of three digits: 1234567 would print as
    // 1,234,567.
    std::string do_grouping() const override { return "\3"; }
};

// Fixture for tests that drive a sink directly, without glog's set-up. Each test gets its own log
// folder, a fixed thread id and a clock that moves only when the test changes m_now, so whole
// lines and archive names can be compared byte by byte.
class LogSinkTest : public ::testing::Test {
protected:
    LogSinkTest() : m_tz("TZ", std::string("UTC")) {
        // The TZ member is already set when the constructor body runs; tzset makes the C library
        // take up the new value before the first time conversion.
        tzset();
        fs::create_directories(m_folder);
    }
    ~LogSinkTest() override { tzset(); }

    // Hooks with everything fixed except packing, which stays the real one unless a test replaces
    // it. The default limit is the sink's own; tests pass a small one to reach rotation after a
    // line or two.
    Logger::LogSinkHooks hooks(uint64_t rotateBytes = Logger::kLogRotateBytes) {
        Logger::LogSinkHooks h;
        // The lambda reads m_now through this at each call, so changing m_now also moves the clock
        // of a sink that already exists. The fixture must outlive the sink.
        h.now = [this] { return m_now; };
        h.threadId = [] { return 1234u; };
        h.rotateBytes = rotateBytes;
        return h;
    }

    // Calls send as glog would, with a pointer and a length. The defaults give the prefix
    // "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] ", which is 56 bytes; a line in the
    // client's log is that plus the text plus one byte for the line end. Static, so threads can
    // call it without the fixture.
    static void log(google::LogSink& sink, const std::string& message, int millis = 42,
                    google::LogSeverity severity = google::GLOG_INFO, int line = 7) {
        sink.send(severity, "/src/net.cpp", "net.cpp", line, messageTime(millis), message.data(),
                  message.size());
    }

    std::string path(const std::string& name) const { return m_folder + "/" + name; }
    std::string logPath() const { return path("vlgame.log"); }

    // Must stay declared before m_folder, whose initialiser calls m_tmp.path(): members are
    // initialised in order of declaration.
    vltest::TempDir m_tmp{"vllogsink"};
    vltest::ScopedEnv m_tz;
    std::string m_folder = m_tmp.path() + "/log";
    system_clock::time_point m_now = clockAt(0);
};

// ---------------------------------------------------------------------------
// Line format

struct LineCase {
    const char* name;
    // A plain int, so that a row can pass a severity glog does not define, such as 7.
    int severity;
    const char* base;
    int line;
    int millis;
    std::string message;
    std::string expected;  // without the line end
};

// Each row fixes one rule of the client's line: how severities are named, milliseconds padded to
// three digits, line ends stripped from the end of the message only, and UTF-8 bytes left alone.
// An empty message still leaves the space after the last bracket.
TEST_F(LogSinkTest, WritesExactLineBytes) {
    const std::vector<LineCase> cases = {
        {"warning_crlf_stripped", 1, "net", 42, 42, "abc\r\n",
         "[2024-01-05 14:03:07.042] [WARNING] [TID:1234] [net:42] abc"},
        {"info", 0, "main.cpp", 1, 0, "start", "[2024-01-05 14:03:07.000] [INFO] [TID:1234] [main.cpp:1] start"},
        {"error_last_ms", 2, "a.cpp", 9, 999, "x", "[2024-01-05 14:03:07.999] [ERROR] [TID:1234] [a.cpp:9] x"},
        {"fatal", 3, "a.cpp", 9, 5, "y", "[2024-01-05 14:03:07.005] [FATAL] [TID:1234] [a.cpp:9] y"},
        {"unknown_severity", 7, "a.cpp", 9, 5, "z", "[2024-01-05 14:03:07.005] [UNKNOWN] [TID:1234] [a.cpp:9] z"},
        {"large_line_no_grouping", 0, "big.cpp", 1234567, 1, "m",
         "[2024-01-05 14:03:07.001] [INFO] [TID:1234] [big.cpp:1234567] m"},
        {"mixed_trailing_ends", 0, "a.cpp", 3, 1, "two\nlines\n\r\n\r",
         "[2024-01-05 14:03:07.001] [INFO] [TID:1234] [a.cpp:3] two\nlines"},
        {"empty_message", 0, "a.cpp", 3, 1, "", "[2024-01-05 14:03:07.001] [INFO] [TID:1234] [a.cpp:3] "},
        {"only_line_ends", 0, "a.cpp", 3, 1, "\r\n\n", "[2024-01-05 14:03:07.001] [INFO] [TID:1234] [a.cpp:3] "},
        {"utf8_kept", 0, "a.cpp", 3, 1, "\xE4\xBA\x91 ok", "[2024-01-05 14:03:07.001] [INFO] [TID:1234] [a.cpp:3] \xE4\xBA\x91 ok"},
    };
    // A grouping global locale must not reach the line numbers.
    std::locale old = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the next row would append to the old file, and the comparison with one mark
        // and one line would fail.
        fs::remove(logPath());
        {
            // The inner scope destroys the sink before the file is read.
            Logger::VLCustomLogSink sink(logPath(), hooks());
            sink.send(c.severity, "/full/path/x", c.base, c.line, messageTime(c.millis), c.message.data(),
                      c.message.size());
        }
        EXPECT_EQ(vltest::readFile(logPath()), kBom + c.expected + "\n");
    }
    // The global locale belongs to the whole process, so it is put back for the tests that follow.
    std::locale::global(old);
}

TEST_F(LogSinkTest, MillisecondsComeFromTheMessageNotTheClock) {
    // The clock is set five seconds and 777 ms past the stamp, so any part of a line taken from it
    // can be recognised.
    m_now = clockAt(5, 777);
    Logger::VLCustomLogSink sink(logPath(), hooks());
    log(sink, "a", 42);
    // The form without sub-seconds takes them from the clock.
    std::tm t{};
    std::time_t ts = kStamp;
    gmtime_r(&ts, &t);
    const std::string msg = "b";
    // A std::tm has no field for fractions. The expected stamp 14:03:07.777 mixes both sources:
    // the seconds come from the tm, where the clock would say 12, and the milliseconds from the
    // clock.
    sink.send(google::GLOG_INFO, "f", "f.cpp", 2, &t, msg.data(), msg.size());
    // The sink is still open here, so a line has to be in the file by the time send returns, not
    // only once the sink is destroyed.
    EXPECT_EQ(vltest::readFile(logPath()), kBom +
                                               "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] a\n"
                                               "[2024-01-05 14:03:07.777] [INFO] [TID:1234] [f.cpp:2] b\n");
}

TEST_F(LogSinkTest, ByteOrderMarkOnlyInANewFile) {
    {
        Logger::VLCustomLogSink sink(logPath(), hooks());
        log(sink, "one");
    }
    {
        Logger::VLCustomLogSink sink(logPath(), hooks());
        log(sink, "two");
    }
    const std::string content = vltest::readFile(logPath());
    // rfind looks for the last mark; finding it at position 0 means that the second sink added
    // none.
    EXPECT_EQ(content.rfind(kBom), 0u) << "exactly one mark, at the start";
    EXPECT_NE(content.find("] one\n"), std::string::npos);
    EXPECT_NE(content.find("] two\n"), std::string::npos);

    // A file someone else started gets no mark in the middle.
    vltest::writeFile(path("other.log"), "old\n");
    {
        Logger::VLCustomLogSink sink(path("other.log"), hooks());
        log(sink, "new");
    }
    EXPECT_EQ(vltest::readFile(path("other.log")), "old\n[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] new\n");
}

TEST_F(LogSinkTest, RealThreadIdByDefault) {
    Logger::LogSinkHooks h = hooks();
    // An empty hook makes the sink ask for the real thread id, which the fixture otherwise
    // replaces by 1234.
    h.threadId = nullptr;
    Logger::VLCustomLogSink sink(logPath(), h);
    log(sink, "main");
    // Joined at once, so the worker's line is written and the thread is gone before the fork
    // below.
    std::thread([&] { log(sink, "worker"); }).join();
    // A forked child's thread has an id of its own, though the parent's
    // thread had already logged (and the sink asks once per thread).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        log(sink, "child");
        // _exit leaves without running destructors or exit handlers, so the child neither tears
        // down the fixture's folder nor goes on with the parent's tests.
        _exit(0);
    }
    int status = 0;
    // Waiting ensures that the child's line is in the shared file before the content is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A second line from the parent after the fork. Its id falls into the same set as the first
    // one, so the check on "main" also shows that the parent's id did not change.
    log(sink, "main");
    const std::string content = vltest::readFile(logPath());
    std::regex tid(R"(\[TID:(\d+)\] \[net.cpp:7\] (\w+)\n)");
    std::map<std::string, std::set<std::string>> idsByName;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), tid); it != std::sregex_iterator(); ++it) {
        // Ids are gathered as a set per message text: two "main" lines with one id leave one
        // element, and a differing id would leave two.
        idsByName[(*it)[2]].insert((*it)[1]);
    }
    using Ids = std::set<std::string>;
    EXPECT_EQ(idsByName["main"], Ids{std::to_string(getpid())}) << "the main thread's kernel id is the process id";
    EXPECT_EQ(idsByName["child"], Ids{std::to_string(child)}) << content;
    ASSERT_EQ(idsByName["worker"].size(), 1u) << content;
    EXPECT_NE(*idsByName["worker"].begin(), std::to_string(getpid()));
}

TEST_F(LogSinkTest, UnopenableFileThrows) {
    fs::create_directories(logPath());  // a folder where the file should be
    try {
        Logger::VLCustomLogSink sink(logPath(), hooks());
        // Reached only if the constructor returns, which would leave a sink without a file to
        // write to.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can't open log file");
    }
}

// ---------------------------------------------------------------------------
// Rotation

TEST_F(LogSinkTest, RotatesAtExactly100MiB) {
    // 100 * 1024 * 1024. The sizes in the rows below are written out, so this stops the test early
    // should the limit change.
    ASSERT_EQ(Logger::kLogRotateBytes, 104857600u);
    struct Case {
        const char* name;
        uint64_t size;
        bool rotates;
    };
    const std::string fill = "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] fill\n";
    // The two sizes on either side of the boundary. The size is compared before a line is written,
    // so a file that has just reached the limit stays until the next line arrives.
    for (const Case& c : {Case{"one_below", 104857599, false}, Case{"exactly", 104857600, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        // Sparse, so no 100 MiB are written; the sink's own line brings the
        // file to the size under test, as a long run of lines would.
        vltest::writeFile(logPath(), "");
        // The fill line is 61 bytes, so for the exact case the file is stretched to 104857539
        // bytes and the line brings it to 104857600. The sink must find it below the limit when it
        // opens, or it would rotate right there.
        fs::resize_file(logPath(), c.size - fill.size());
        Logger::VLCustomLogSink sink(logPath(), hooks());  // the real limit
        log(sink, "fill");
        ASSERT_EQ(fs::file_size(logPath()), c.size);
        // This line finds the file at c.size. At the limit it goes into a fresh log after the
        // mark; one byte below, it is appended and the file ends up past the limit.
        log(sink, "next");
        const std::string line = "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] next\n";
        const std::string archive = path("vlgame_20240105_140307.log.zip");
        if (c.rotates) {
            EXPECT_EQ(vltest::readFile(logPath()), kBom + line);
            // Only the header is read: the entry holds the whole 100 MiB, almost all of it zero
            // bytes.
            auto entries = zipEntrySizes(archive);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].first, "vlgame.log");
            EXPECT_EQ(entries[0].second, c.size);
        } else {
            EXPECT_FALSE(vltest::fileExists(archive));
            EXPECT_EQ(fs::file_size(logPath()), c.size + line.size());
        }
    }
}

// Lines are counted, not measured on disk: what another writer adds to the
// file is seen when the file is next opened, and nothing written in between
// is lost.
TEST_F(LogSinkTest, FileThatGrewBehindTheSinksBackRotatesAtTheNextOpen) {
    const std::string line = "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] meanwhile\n";
    struct Case {
        const char* name;
        uint64_t grownTo;  // size another writer gives the file
        bool rotates;      // at the next open, after the sink's own line
    };
    // The line is 66 bytes, so growing the file to 104857534 bytes makes it 104857600 in total,
    // exactly the limit. The other row ends one byte short and must stay as it is.
    for (const Case& c : {Case{"reaches_the_limit", 104857600 - line.size(), true},
                          Case{"stays_one_below", 104857599 - line.size(), false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        {
            Logger::VLCustomLogSink sink(logPath(), hooks());  // the real limit
            // Done while the sink is open: it has counted only the three bytes of the mark, and
            // the file is suddenly close to the limit.
            fs::resize_file(logPath(), c.grownTo);
            log(sink, "meanwhile");
        }
        const uint64_t total = c.grownTo + line.size();
        ASSERT_EQ(fs::file_size(logPath()), total);
        // The file may already be at the limit, but the sink has counted just 69 bytes of its own,
        // so it has had no reason to rotate.
        EXPECT_EQ(namesIn(m_folder), std::set<std::string>{"vlgame.log"});

        // Opening measures the real file. At the limit, the constructor alone packs it, which is
        // why the new log then holds nothing but the mark.
        Logger::VLCustomLogSink reopened(logPath(), hooks());
        const std::string archive = path("vlgame_20240105_140307.log.zip");
        if (c.rotates) {
            EXPECT_EQ(vltest::readFile(logPath()), kBom);
            auto entries = zipEntrySizes(archive);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].second, total);
        } else {
            EXPECT_FALSE(vltest::fileExists(archive));
            EXPECT_EQ(fs::file_size(logPath()), total);
        }
    }
}

// The count only says when to look: a file emptied or removed behind the
// sink's back is not packed, and rotation follows the file's real size.
TEST_F(LogSinkTest, FileEmptiedBehindTheSinksBackIsNotPackedEarly) {
    Logger::VLCustomLogSink sink(logPath(), hooks(200));
    // By length the line is 67 bytes: 56 of prefix, 10 of text and the line end. With the mark,
    // two of them make 137 counted bytes and a third brings the count to 204.
    const std::string line = "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] 0123456789\n";  // 68 bytes
    log(sink, "0123456789");
    log(sink, "0123456789");
    fs::resize_file(logPath(), 0);  // 139 bytes counted, none left
    log(sink, "0123456789");        // counted past 200, 68 bytes on disk
    log(sink, "0123456789");
    EXPECT_EQ(namesIn(m_folder), std::set<std::string>{"vlgame.log"});
    // The fourth line came with the count past 200, but the disk held only 67 bytes, so nothing
    // was packed. The size of exactly two lines also shows that writing goes on at the file's new
    // end, not at the old offset.
    EXPECT_EQ(fs::file_size(logPath()), 2 * line.size());
    log(sink, "0123456789");  // 204 bytes on disk: the next line rotates
    log(sink, "rotated");
    EXPECT_TRUE(vltest::fileExists(path("vlgame_20240105_140307.log.zip")));
    // The third line after the emptying brought the file to 201 bytes, so this one triggered the
    // rotation and stands first in the new log.
    EXPECT_EQ(vltest::readFile(logPath()), kBom + "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] rotated\n");

    // Removed: nothing to pack, and the lines go on into the open file.
    log(sink, "0123456789");
    log(sink, "0123456789");  // 204 bytes counted
    // Removing the name leaves the sink's open file usable. The count of 201 makes the sink look
    // at the path, where there is nothing to pack.
    fs::remove(logPath());
    for (int i = 0; i < 4; ++i) log(sink, "0123456789");
    // The sink does not create the log again while it runs: the old archive is the only name left.
    EXPECT_EQ(namesIn(m_folder), std::set<std::string>{"vlgame_20240105_140307.log.zip"});
}

TEST_F(LogSinkTest, RotationPacksTheFullLogAndStartsAFreshOne) {
    Logger::VLCustomLogSink sink(logPath(), hooks(100));
    // 3 bytes of mark plus an 87-byte line make 90, still under the limit of 100. The second line
    // therefore joins the same file and takes it to 183.
    log(sink, "first line that is long enough");
    log(sink, "second line pushes it past the limit");
    const std::string full = vltest::readFile(logPath());
    ASSERT_GE(full.size(), 100u);

    // Only the clock moves. The archive is named 14:04:07, while the line that triggers the
    // rotation keeps its own stamp of 14:03:07.001.
    m_now = clockAt(60);  // the archive is named by the time of rotation
    log(sink, "after", 1, google::GLOG_INFO, 8);

    EXPECT_EQ(vltest::readFile(logPath()),
              kBom + "[2024-01-05 14:03:07.001] [INFO] [TID:1234] [net.cpp:8] after\n");
    auto entries = readZip(path("vlgame_20240105_140407.log.zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "vlgame.log");
    EXPECT_EQ(entries[0].second, full);
    // The exact set rules out a temporary file or a set-aside log left behind by a successful
    // rotation.
    EXPECT_EQ(namesIn(m_folder), (std::set<std::string>{"vlgame.log", "vlgame_20240105_140407.log.zip"}));
}

TEST_F(LogSinkTest, TwoRotationsInOneSecondKeepBothArchives) {
    Logger::VLCustomLogSink sink(logPath(), hooks(100));
    // With the mark this line makes 121 bytes, so one line fills a file and every further line
    // starts with a rotation.
    log(sink, "batch one, long enough to pass the limit of one hundred bytes");
    log(sink, "batch two, long enough to pass the limit of one hundred bytes");  // rotates batch one
    log(sink, "y");  // rotates batch two, in the same clock second

    const std::string first = path("vlgame_20240105_140307.log.zip");
    // The second archive of a second gets _1 before the extension. Reusing the first name would
    // overwrite or mix up batch one.
    const std::string second = path("vlgame_20240105_140307_1.log.zip");
    auto a = readZip(first);
    auto b = readZip(second);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].second.find("batch one"), std::string::npos);
    EXPECT_EQ(a[0].second.find("batch two"), std::string::npos);
    EXPECT_NE(b[0].second.find("batch two"), std::string::npos);
    // The numbered form must be recognised as an archive too, as the name check is what tells
    // archives from other files.
    EXPECT_TRUE(Logger::isArchiveName("vlgame_20240105_140307_1.log.zip"));
}

TEST_F(LogSinkTest, KeepsTheThreeNewestArchives) {
    const std::vector<std::pair<std::string, int>> old = {
        {"vlgame_20230101_000000.log.zip", 40}, {"vlgame_20230102_000000.log.zip", 30}, {"vlgame_20230103_000000.log.zip", 20}};
    for (const auto& [name, age] : old) {
        vltest::writeFile(path(name), "zip");
        setAge(path(name), age);
    }
    Logger::VLCustomLogSink sink(logPath(), hooks(50));
    // Three archives plus the new log. Pruning starts only above three.
    EXPECT_EQ(namesIn(m_folder).size(), 4u) << "three archives are not pruned";
    log(sink, "enough text to reach the limit of fifty bytes");
    // This line adds a fourth archive, and the one from 20230101, aged 40 hours, has to go. The
    // new one must be among the three that stay.
    log(sink, "rotates");
    EXPECT_EQ(namesIn(m_folder),
              (std::set<std::string>{"vlgame.log", "vlgame_20230102_000000.log.zip", "vlgame_20230103_000000.log.zip",
                                     "vlgame_20240105_140307.log.zip"}));
}

TEST_F(LogSinkTest, FailedPackingKeepsTheFullLog) {
    Logger::LogSinkHooks h = hooks(50);
    int packs = 0;
    // Replaces the packing step: it leaves a damaged zip behind and reports failure. The sources
    // are checked to be the full log alone.
    h.pack = [&](const std::vector<std::string>& sources, const std::string& zipPath) {
        ++packs;
        EXPECT_EQ(sources, std::vector<std::string>{logPath()});
        vltest::writeFile(zipPath, "PK partial");  // as a pack that died half way leaves it
        return false;
    };
    // Three good archives must survive: a partial one may not push one out.
    for (int i = 0; i < 3; ++i) {
        std::string name = "vlgame_2023010" + std::to_string(i + 1) + "_000000.log.zip";
        vltest::writeFile(path(name), "good");
        setAge(path(name), 10 - i);
    }
    Logger::VLCustomLogSink sink(logPath(), h);
    log(sink, "precious text that must not be lost on a failed pack");
    // Taken before the failing rotation, to compare with the file that is set aside afterwards.
    const std::string full = vltest::readFile(logPath());
    log(sink, "after");

    EXPECT_EQ(packs, 1);
    // After a failed pack the log is renamed to the archive's name without .zip. Its bytes are
    // unchanged and a fresh log can start in its place.
    EXPECT_EQ(vltest::readFile(path("vlgame_20240105_140307.log")), full);
    EXPECT_FALSE(vltest::fileExists(path("vlgame_20240105_140307.log.zip")));
    EXPECT_EQ(vltest::readFile(logPath()), kBom + "[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] after\n");
    // The three good archives, the log set aside and the new log. Neither the partial zip nor a
    // pruned archive may change this number.
    EXPECT_EQ(namesIn(m_folder).size(), 5u);
}

TEST_F(LogSinkTest, RotationThatCanNeitherPackNorSetAsideWaitsBeforeTryingAgain) {
    Logger::LogSinkHooks h = hooks(50);
    int packs = 0;
    h.pack = [&](const std::vector<std::string>&, const std::string&) {
        ++packs;
        return false;
    };
    // Every name the full log could be set aside under is taken by a folder,
    // so the rename fails too and the sink has to keep appending.
    fs::create_directories(path("vlgame_20240105_140307.log"));
    // Together with the plain name above, the suffixes _1 to _999 are taken as well.
    for (int n = 1; n < 1000; ++n) fs::create_directories(path("vlgame_20240105_140307_" + std::to_string(n) + ".log"));

    Logger::VLCustomLogSink sink(logPath(), h);
    log(sink, "fills the file past its limit of fifty bytes");
    for (int i = 0; i < 5; ++i) log(sink, "line " + std::to_string(i));
    EXPECT_EQ(packs, 1) << "a failed rotation must not be retried for every line";
    const std::string kept = vltest::readFile(logPath());
    EXPECT_NE(kept.find("fills the file"), std::string::npos);
    EXPECT_NE(kept.find("line 4"), std::string::npos);

    // Advances the clock by exactly the delay, which is already enough for the next line to try
    // again.
    m_now += Logger::kRotationRetryDelay;
    log(sink, "a minute later");
    EXPECT_EQ(packs, 2);
}

TEST_F(LogSinkTest, OversizedFileAtStartIsRotatedBeforeWriting) {
    // 3 bytes of mark, 200 letters and a line end make 204 bytes, over the limit of 100.
    vltest::writeFile(logPath(), kBom + std::string(200, 'o') + "\n");
    Logger::VLCustomLogSink sink(logPath(), hooks(100));
    // Nothing has been logged yet, so it is the constructor that packed the old file and began a
    // new one.
    EXPECT_EQ(vltest::readFile(logPath()), kBom);
    auto entries = readZip(path("vlgame_20240105_140307.log.zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.size(), 204u);
}

TEST_F(LogSinkTest, ConcurrentWritersAcrossRotationsLoseNoLine) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    // The messages are 5 to 7 characters long, which makes 31890 bytes per thread and 255120 in
    // all: two full files and a rest. A much smaller limit would produce more than three archives,
    // and pruning would then drop lines this test wants to find.
    Logger::VLCustomLogSink sink(logPath(), hooks(100000));  // about two rotations, within the three kept
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < kLines; ++i) log(sink, "t" + std::to_string(t) + " n" + std::to_string(i));
        });
    }
    // All writers must be done before the files are gathered, or lines still to come would count
    // as lost.
    for (auto& th : threads) th.join();

    std::string all;
    size_t archives = 0;
    for (const auto& name : namesIn(m_folder)) {
        if (!Logger::isArchiveName(name)) continue;
        ++archives;
        // Each packed log begins with its own mark; cutting it off keeps those three bytes from
        // spoiling the match of the first line.
        for (const auto& entry : readZip(path(name))) all += entry.second.substr(kBom.size());
    }
    all += vltest::readFile(logPath()).substr(kBom.size());
    EXPECT_GE(archives, 1u);
    EXPECT_LE(archives, 3u);

    // Matches one whole line, so two writers' output mixed within a line cannot pass.
    const std::regex lineRe(R"(\[2024-01-05 14:03:07\.042\] \[INFO\] \[TID:1234\] \[net\.cpp:7\] t(\d) n(\d+))");
    std::set<std::string> seen;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, lineRe)) << "torn line: " << line;
        // insert reports false for a pair already present, which catches a line that was written
        // both before and after a rotation.
        EXPECT_TRUE(seen.insert(m[1].str() + ":" + m[2].str()).second) << line;
    }
    // 8 * 500 = 4000 different pairs. As duplicates are ruled out above, a lower number means lost
    // lines.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// ---------------------------------------------------------------------------
// Start-up clean-up

TEST_F(LogSinkTest, StartupRemovesStaleGlogFilesAndKeepsOurs) {
    struct Case {
        std::string name;
        bool kept;
    };
    // Names with an upper-case severity after a dot go, as do vllib.txt and vlgame.log.old. The
    // log, archives with or without a number, and logs set aside stay. info.txt shows that the
    // lower-case word is no reason to delete a file.
    const std::vector<Case> cases = {
        {"vlgame.exe.host.user.log.INFO.20240105-140307.1234", false},
        {"vllib.txt", false},
        {"x.ERROR.y", false},
        {"a.WARNING", false},
        {"b.FATAL.1", false},
        {"vlgame.log.old", false},
        {"vlgame.log", true},
        {"vlgame_20240101_000000.log.zip", true},
        {"vlgame_20240101_000000_2.log.zip", true},
        {"vlgame_20240101_000000.log", true},  // a log set aside by a failed pack
        {"notes.txt", true},
        {"info.txt", true},
    };
    for (const auto& c : cases) vltest::writeFile(path(c.name), "data");
    fs::create_directories(path("vlgame.d"));  // folders are never touched
    // The name would match inside the log folder itself; that it survives shows that the clean-up
    // does not descend.
    vltest::writeFile(path("vlgame.d/x.INFO"), "inner");

    Logger::VLCustomLogSink sink(logPath(), hooks());
    for (const auto& c : cases) EXPECT_EQ(vltest::fileExists(path(c.name)), c.kept) << c.name;
    EXPECT_TRUE(vltest::fileExists(path("vlgame.d/x.INFO")));
    EXPECT_EQ(vltest::readFile(logPath()), "data") << "an existing log is appended to, not replaced";
}

TEST_F(LogSinkTest, StartupPrunesFourArchivesToThreeBeforeOpening) {
    const std::vector<std::pair<std::string, int>> archives = {
        {"vlgame_20240104_000000.log.zip", 1},   // newest
        {"vlgame_20240101_000000.log.zip", 50},  // oldest
        {"vlgame_20240103_000000.log.zip", 10},
        {"vlgame_20240102_000000.log.zip", 20},
    };
    // The rows are not in order of age, so neither the first nor the last file created happens to
    // be the right one to remove.
    for (const auto& [name, age] : archives) {
        vltest::writeFile(path(name), "zip");
        setAge(path(name), age);
    }
    // Nothing is logged, so the pruning is the constructor's work: the archive aged 50 hours goes
    // and the log is created.
    Logger::VLCustomLogSink sink(logPath(), hooks());
    EXPECT_EQ(namesIn(m_folder),
              (std::set<std::string>{"vlgame.log", "vlgame_20240102_000000.log.zip", "vlgame_20240103_000000.log.zip",
                                     "vlgame_20240104_000000.log.zip"}));
}

// ---------------------------------------------------------------------------
// The update program's sink

TEST_F(LogSinkTest, UpdaterSinkWritesTextModeLinesWithoutMark) {
    // This sink strips nothing and turns each \n into \r\n. The message "abc\r\n" becomes
    // "abc\r\r\n", and the line's own end adds another "\r\n"; the client's sink would write
    // "abc\n".
    Logger::LogSinkHooks h = hooks();
    {
        Logger::VLUpdaterLogSink sink(logPath(), h);
        log(sink, "abc\r\n", 42, google::GLOG_WARNING, 1234);
        log(sink, "plain", 3);
    }
    EXPECT_EQ(vltest::readFile(logPath()),
              "[2024-01-05 14:03:07.042] [WARNING] [TID:1234] [net.cpp:1234] abc\r\r\n\r\n"
              "[2024-01-05 14:03:07.003] [INFO] [TID:1234] [net.cpp:7] plain\r\n");
}

TEST_F(LogSinkTest, UpdaterSinkEmptiesOnlyAFileLargerThan100MiB) {
    struct Case {
        const char* name;
        uint64_t size;
        bool emptied;
    };
    // The comparison is strict here: a file of exactly 104857600 bytes is kept, whereas the
    // client's sink rotates at that size.
    for (const Case& c : {Case{"exactly_limit_kept", 104857600, false}, Case{"one_over_emptied", 104857601, true}}) {
        SCOPED_TRACE(c.name);
        // Cuts the file back to nothing between rows, as the first row leaves it above the limit.
        vltest::writeFile(logPath(), "");
        fs::resize_file(logPath(), c.size);
        {
            Logger::VLUpdaterLogSink sink(logPath(), hooks());  // the real limit
            log(sink, "x");
        }
        // 59 bytes with the two-byte line end. The emptied file holds just these, with no mark;
        // the kept one grows to 104857659.
        const uint64_t lineSize = std::string("[2024-01-05 14:03:07.042] [INFO] [TID:1234] [net.cpp:7] x\r\n").size();
        EXPECT_EQ(fs::file_size(logPath()), c.emptied ? lineSize : c.size + lineSize);
    }
}

TEST_F(LogSinkTest, UpdaterSinkUnopenableFileThrows) {
    fs::create_directories(logPath());
    EXPECT_THROW(Logger::VLUpdaterLogSink(logPath(), hooks()), std::runtime_error);
}

// ---------------------------------------------------------------------------
// glog set-up, each in a child process: glog is set up once per process.

class LogInitTest : public vltest::DataDirTest {};

// Ends a forked child once its log is on disk, without the exit-time
// destructors: in a program run whole, earlier tests' threads exist only in
// the parent, and a destructor waiting on their condition variables would
// hang the child.
[[noreturn]] void endChild(int code) {
    // _Exit flushes nothing by itself, so glog's files and the stdio buffers are written out
    // first. Without that the parent could read incomplete files.
    google::FlushLogFiles(google::GLOG_INFO);
    std::fflush(nullptr);
    std::_Exit(code);
}

// Everything that sets up glog or the current uid runs inside EXPECT_EXIT, in a child process. The
// parent sees none of that state and judges only the exit code and the files left on disk.
TEST_F(LogInitTest, ClientLogsIntoTheProfileFolderOnly) {
    const std::string folder = dataDir() + "/profiles/77/log";
    vltest::writeFile(dataDir() + "/keep", "");
    fs::create_directories(folder);
    // Named like one of glog's own files, so the start-up clean-up has to remove it. The folder
    // listing below would show it otherwise.
    vltest::writeFile(folder + "/vlgame.exe.h.u.log.INFO.20240105-140307.1", "stale");
    EXPECT_EXIT(
        {
            instance_context::setCurrentUid(77);
            Logger::initLogging("log_init_child");
            LOG(INFO) << "hello from INFO";
            LOG(WARNING) << "line two\r\n";
            endChild(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"vlgame.log"})) << "glog wrote no files of its own";
    const std::string content = vltest::readFile(folder + "/vlgame.log");
    // The child runs on the real clock and thread id, so the pattern fixes only their form.
    // regex_match covers the whole file, so an additional line would fail the test as well.
    const std::regex expected(
        "\xEF\xBB\xBF"
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] \[TID:\d+\] \[log_sink_test\.cpp:\d+\] hello from INFO\n)"
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[WARNING\] \[TID:\d+\] \[log_sink_test\.cpp:\d+\] line two\n)");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
}

// A sign-in makes the user's profile current, a sign-out the guest's: the
// log goes on in that profile's folder, each file naming the other.
TEST_F(LogInitTest, TheLogFollowsTheCurrentProfile) {
    // Uid 0 logs under the folder named guest, other uids under their number.
    const std::string guest = dataDir() + "/profiles/guest/log/vlgame.log";
    const std::string user = dataDir() + "/profiles/10001/log/vlgame.log";
    EXPECT_EXIT(
        {
            instance_context::setCurrentUid(0);
            Logger::initLogging("log_init_child");
            LOG(INFO) << "as guest";
            instance_context::setCurrentUid(10001);
            LOG(INFO) << "as 10001";
            if (Logger::currentLogFile() != user) endChild(2);
            instance_context::setCurrentUid(10001);  // no change, no move
            instance_context::setCurrentUid(0);
            LOG(INFO) << "guest again";
            endChild(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Both files are read after the child has ended, so they show the whole sequence of guest,
    // user and guest again.
    const std::string guestLog = vltest::readFile(guest);
    const std::string userLog = vltest::readFile(user);
    struct Row {
        const char* line;
        bool inGuest;
        bool inUser;
    };
    // Each text must be in one file and absent from the other. The last two rows are the handover:
    // the file being left says where the log goes on, and the one being joined says where it came
    // from.
    for (const Row& row : {Row{"as guest", true, false}, Row{"as 10001", false, true},
                           Row{"guest again", true, false},
                           Row{"Profile uid=10001: the log goes on in ", true, false},
                           Row{"Profile uid=10001: log continued from ", false, true}}) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(guestLog.find(row.line) != std::string::npos, row.inGuest) << guestLog;
        EXPECT_EQ(userLog.find(row.line) != std::string::npos, row.inUser) << userLog;
    }
    // Coming back to the guest appends to the earlier file; a replaced file would have lost "as
    // guest".
    EXPECT_LT(guestLog.find("as guest"), guestLog.find("guest again"));
    EXPECT_EQ(userLog.rfind("\xEF\xBB\xBF", 0), 0u) << "a new file starts with its byte-order mark";
    // The log made the user's profile folder: private, as a sign-in makes it.
    struct stat info {};
    ASSERT_EQ(::stat((dataDir() + "/profiles/10001").c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for anybody else.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A profile whose log cannot be opened leaves the log where it was.
TEST_F(LogInitTest, AProfileLogThatCannotOpenKeepsTheLogWhereItWas) {
    fs::create_directories(dataDir() + "/profiles/10002/log/vlgame.log");  // a folder blocks the file
    const std::string guest = dataDir() + "/profiles/guest/log/vlgame.log";
    // The child itself compares the current path and reports a move as exit code 2, as this state
    // cannot be seen from the parent.
    EXPECT_EXIT(
        {
            instance_context::setCurrentUid(0);
            Logger::initLogging("log_init_child");
            instance_context::setCurrentUid(10002);
            LOG(INFO) << "still here";
            endChild(Logger::currentLogFile() == guest ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string log = vltest::readFile(guest);
    // The reason for staying is written to the log that remains in use, with the full path that
    // could not be opened.
    EXPECT_NE(log.find("cannot open " + dataDir() + "/profiles/10002/log/vlgame.log"), std::string::npos) << log;
    EXPECT_NE(log.find("still here"), std::string::npos) << log;
}

// Lines logged before the profile is chosen wait for its log file and go in
// first, with the times they were logged at; the terminal gets only the
// warnings among them, as it does afterwards.
TEST_F(LogInitTest, LinesBeforeTheLogFileGoIntoItAndOnlyWarningsToTheTerminal) {
    const std::string folder = dataDir() + "/profiles/guest/log";
    fs::create_directories(dataDir());
    // The child points its standard error at this file, so the parent can also check what did not
    // reach the terminal. EXPECT_EXIT only matches for text that is present.
    const std::string terminal = dataDir() + "/stderr.txt";
    EXPECT_EXIT(
        {
            const int fd = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0) endChild(2);
            Logger::holdLinesUntilLogFile("log_init_child");
            LOG(INFO) << "early info";
            LOG(WARNING) << "early warning";
            instance_context::setCurrentUid(0);
            Logger::initLogging("log_init_child");
            LOG(INFO) << "after the file";
            endChild(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"vlgame.log"})) << "glog wrote no files of its own";
    const std::string content = vltest::readFile(folder + "/vlgame.log");
    // The order is part of the check: the held lines stand directly after the mark, before the
    // first line logged with the file open.
    const std::regex expected(
        "\xEF\xBB\xBF"
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] \[TID:\d+\] \[log_sink_test\.cpp:\d+\] early info\n)"
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[WARNING\] \[TID:\d+\] \[log_sink_test\.cpp:\d+\] early warning\n)"
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] \[TID:\d+\] \[log_sink_test\.cpp:\d+\] after the file\n)");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    const std::string err = vltest::readFile(terminal);
    // Of the three lines only the warning may appear here; the INFO lines stay away both before
    // and after the file is opened.
    EXPECT_NE(err.find("early warning"), std::string::npos) << err;
    EXPECT_EQ(err.find("early info"), std::string::npos) << err;
    EXPECT_EQ(err.find("after the file"), std::string::npos) << err;
}

TEST_F(LogInitTest, ClientGoesOnWithoutTheFileWhenItCannotOpen) {
    const std::string folder = dataDir() + "/profiles/guest/log";
    fs::create_directories(folder + "/vlgame.log");  // a folder blocks the file
    // Exit code 3 is reached only if initLogging returns despite the failure. The pattern wants
    // the sink's error first and the logged line after it on standard error, with (.|\n)* spanning
    // the lines between.
    EXPECT_EXIT(
        {
            instance_context::setCurrentUid(0);
            Logger::initLogging("log_init_child");
            LOG(ERROR) << "still alive";
            endChild(3);
        },
        ::testing::ExitedWithCode(3), "can't open log file(.|\n)*still alive");
}

TEST_F(LogInitTest, UpdaterLogsIntoTheDataFolderBesideGlogFiles) {
    // The update program logs into the data folder itself, not into a profile, so no uid is set
    // beforehand.
    const std::string folder = dataDir() + "/log";
    EXPECT_EXIT(
        {
            Logger::initUpdaterLogging("updater_child");
            LOG(INFO) << "update started";
            endChild(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string content = vltest::readFile(folder + "/vlgame.log");
    // No mark at the start and \r\n at the end, as its sink writes them.
    const std::regex expected(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] \[TID:\d+\] \[log_sink_test\.cpp:\d+\] update started\r\n)");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    bool glogFile = false;
    // The folder may hold several files here, so it is enough that one name has glog's severity
    // part in it.
    for (const auto& name : namesIn(folder)) glogFile = glogFile || name.find(".INFO.") != std::string::npos;
    EXPECT_TRUE(glogFile) << "glog's own files stay on in the update program";
}

// The client names its zone file only where TZ is unset: a zone the user
// chose (an empty TZ is UTC) still decides the stamps.
TEST(LocalTimeZonePin, NamesTheZoneFileOnlyWhenTzIsUnset) {
    struct Case {
        const char* name;
        // nullopt means that TZ is not in the environment at all; a string, even an empty one,
        // means that it is set and must be left alone.
        std::optional<std::string> before;
        std::string after;
    };
    const Case cases[] = {
        {"unset", std::nullopt, ":/etc/localtime"},
        {"user zone", std::string("Asia/Shanghai"), "Asia/Shanghai"},
        {"empty means UTC", std::string(), ""},
    };
    for (const Case& c : cases) {
        vltest::ScopedEnv env("TZ", c.before);
        Logger::pinLocalTimeZone();
        const char* tz = std::getenv("TZ");
        // getenv returns null for an unset variable, which must not reach the string comparison
        // below.
        ASSERT_NE(tz, nullptr) << c.name;
        EXPECT_EQ(tz, c.after) << c.name;
    }
}

}  // namespace
