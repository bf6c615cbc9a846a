// Paths, files and the zip packer. Archives are read back with the standard
// `unzip` tool and with minizip's reader, never with our own code.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <random>
#include <string>
#include <vector>

#include "common/utils.h"
#include "platform/known_folders.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

using vltest::TempDir;

// The tests need unzip installed at this path. The result carries the exit code and both output
// streams, which the tests examine separately.
vltest::ProcessResult runUnzip(std::vector<std::string> args) {
    return vltest::runProcess("/usr/bin/unzip", vltest::withArgs(std::move(args)));
}

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned method = 0;
    unsigned long dosDate = 0;
};

// Every entry of the archive, in order, through minizip's reader.
std::vector<ZipEntry> readArchive(const std::string& path) {
    // Problems inside are recorded as non-fatal failures, since gtest's ASSERT macros cannot be
    // used in a function that returns a value. An unreadable archive comes back as an empty list,
    // so callers must assert the size before they index it.
    std::vector<ZipEntry> entries;
    unzFile uf = unzOpen64(path.c_str());
    if (!uf) {
        ADD_FAILURE() << "cannot open " << path;
        return entries;
    }
    // Stops at the end of the list and on an error alike, so a damaged directory shows up as too
    // few entries.
    for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        unz_file_info64 info{};
        // minizip ends the name with a NUL only if it fits with room to spare; the test names are
        // far shorter than 512 characters.
        char name[512] = {};
        unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        ZipEntry e;
        e.name = name;
        e.method = static_cast<unsigned>(info.compression_method);
        e.dosDate = info.dosDate;
        e.data.resize(static_cast<size_t>(info.uncompressed_size));
        EXPECT_EQ(unzOpenCurrentFile(uf), UNZ_OK);
        if (!e.data.empty()) {
            // Returns the number of bytes read, or a negative value on error. The buffer has the
            // size given in the directory, so one call should fetch the whole entry.
            EXPECT_EQ(unzReadCurrentFile(uf, &e.data[0], static_cast<unsigned>(e.data.size())),
                      static_cast<int>(e.data.size()));
        }
        // minizip compares the CRC on closing, and only when all the data was read, so the full
        // read above is what gives this check its meaning.
        EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK) << "CRC check of " << name;
        entries.push_back(std::move(e));
    }
    unzClose(uf);
    return entries;
}

// std::mt19937 yields the same sequence on every platform, so a seed always names the same data.
// Such bytes hardly compress, which keeps the archived data about as large as the source.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// ---------------------------------------------------------------------------
// Folders

TEST(AppDataDir, FollowsTheRoamingFolderAndFallsBackToTmp) {
    {
        // The inner block ends this override before the same variable is overridden again below.
        vltest::ScopedEnv appData("APPDATA", std::string("/some/where"));
        EXPECT_EQ(utils::getAppDataDir(), "/some/where/vlgame");
    }
    // All three variables are cleared, since one left over from the machine could decide the
    // folder instead of the /tmp fallback.
    vltest::ScopedEnv appData("APPDATA", std::nullopt);
    vltest::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    vltest::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(utils::getAppDataDir(), "/tmp/vlgame");
}

TEST(AppDir, IsTheFolderOfTheRunningProgram) {
    std::string dir = utils::getAppDir();
    ASSERT_FALSE(dir.empty());
    // The result has no trailing slash; callers put their own "/" in front of a file name.
    EXPECT_NE(dir.back(), '/');
    EXPECT_TRUE(vltest::fileExists(vlplatform::executablePath()));
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(vlplatform::executablePath().rfind(dir + "/", 0), 0u);
}

TEST(CreateDirectories, CreatesMissingLevelsAndAcceptsExistingFolders) {
    TempDir tmp;
    const std::string deep = tmp.file("a/b/c/d");
    EXPECT_TRUE(utils::createDirectories(deep));
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // True means that the folder is there afterwards, not that this call made it.
    EXPECT_TRUE(utils::createDirectories(deep));        // already there
    EXPECT_TRUE(utils::createDirectories(tmp.path()));  // already there
    // On this platform it makes one folder whose name contains the backslash, not two levels.
    EXPECT_TRUE(utils::createDirectories(tmp.file("x\\y")));  // '\' is a name char here
}

TEST(CreateDirectories, FailsWhereAFileBlocksThePath) {
    TempDir tmp;
    vltest::writeFile(tmp.file("plain"), "x");
    // A file at the last level does not pass as "already there"; the next line has the file in the
    // middle of the path.
    EXPECT_FALSE(utils::createDirectories(tmp.file("plain")));
    EXPECT_FALSE(utils::createDirectories(tmp.file("plain/sub")));
    EXPECT_FALSE(utils::createDirectories(""));
}

TEST(FileExists, OnlyForThingsThatAreNotFolders) {
    TempDir tmp;
    vltest::writeFile(tmp.file("f"), "data");
    vltest::writeFile(tmp.file("empty"), "");
    struct Case {
        const char* name;
        std::string path;
        bool expected;
    };
    // "Below a file" fails in the system with another error than "missing" (not a directory,
    // rather than no such file); both must simply give false.
    const std::vector<Case> cases = {
        {"file", tmp.file("f"), true},
        {"empty file", tmp.file("empty"), true},
        {"folder", tmp.path(), false},
        {"missing", tmp.file("missing"), false},
        {"below a file", tmp.file("f/x"), false},
        {"empty path", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::fileExists(c.path), c.expected) << c.name;
}

TEST(DeleteFile, DeletesFilesQuietlySkipsMissingOnesAndReportsEverythingElse) {
    TempDir tmp;
    vltest::writeFile(tmp.file("f"), "data");
    EXPECT_TRUE(utils::deleteFile(tmp.file("f")));
    EXPECT_FALSE(vltest::fileExists(tmp.file("f")));

    // A file that is not there (the legacy token at sign-out) is no error.
    testing::internal::CaptureStderr();
    // False means that nothing was deleted. Whether that was a problem shows only on stderr, which
    // has to stay empty here, also when the parent folder is missing.
    EXPECT_FALSE(utils::deleteFile(tmp.file("f")));
    EXPECT_FALSE(utils::deleteFile(tmp.file("missing/below")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(utils::deleteFile(tmp.path()));
    std::string err = testing::internal::GetCapturedStderr();
    // Only the beginning is compared; the text after the bracket is left open.
    EXPECT_EQ(err.rfind("Error deleting file: " + tmp.path() + " (", 0), 0u) << err;
    // This is the helper from the test support, which accepts a folder; utils::fileExists would
    // return false here.
    EXPECT_TRUE(vltest::fileExists(tmp.path()));
}

TEST(ToUtf8, ConvertsUtf16UpToTheFirstNul) {
    struct Case {
        const char* name;
        std::u16string input;
        std::string expected;
    };
    // U+1F600 is two UTF-16 units and must become one four-byte sequence. A surrogate without its
    // partner becomes U+FFFD (ef bf bd), and the character after it is kept. The NUL rows pass
    // their length so that the NUL gets into the string. "b" is a literal of its own because \xbd
    // would otherwise swallow it as a further hex digit.
    const std::vector<Case> cases = {
        {"empty", u"", ""},
        {"ascii", u"C:/temp/log.txt", "C:/temp/log.txt"},
        {"two and three bytes", u"\u00e9 Velaro\u4e91\u7535\u8111", "\xc3\xa9 Velaro云电脑"},
        {"surrogate pair", u"\U0001F600!", "\xf0\x9f\x98\x80!"},
        {"stops at NUL", std::u16string(u"ab\0cd", 5), "ab"},
        {"leading NUL", std::u16string(u"\0x", 2), ""},
        {"lone high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xef\xbf\xbd" "b"},
        {"lone low surrogate", std::u16string{char16_t(0xDC00)}, "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::toUtf8(c.input), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Zip

TEST(ZipFiles, WritesFlatDeflatedEntriesDatedJanuary1980) {
    TempDir tmp;
    // The 17 bytes beyond 3 MiB make the last read a short one.
    const std::string big = randomBytes(3 * 1048576 + 17, 7);  // spans several buffer fills
    vltest::writeFile(tmp.file("logs/vlgame.log"), "line one\nline two\n");
    vltest::writeFile(tmp.file("crash/report.dmp"), big);
    vltest::writeFile(tmp.file("empty.txt"), "");

    const std::string archive = tmp.file("out/feedback.zip");
    // Four paths go in and two entries come out: missing and empty files are skipped without
    // making the call fail. The "out" folder does not exist yet and is made on the way.
    ASSERT_TRUE(utils::zipFiles({tmp.file("logs/vlgame.log"), tmp.file("missing.log"),
                                 tmp.file("empty.txt"), tmp.file("crash/report.dmp")},
                                archive, true));

    // The standard tool sees two entries at the top level, deflated, dated 1980-01-01.
    auto info = runUnzip({"-Z", "-T", archive});
    // -Z lists the archive instead of extracting it, and -T prints dates as sortable digits, which
    // gives the fixed text searched for below.
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("number of entries: 2"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("19800101.000000 vlgame.log"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("19800101.000000 report.dmp"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("empty.txt"), std::string::npos);
    EXPECT_EQ(info.out.find("missing.log"), std::string::npos);
    // -t unpacks each entry in memory and checks its CRC; q keeps it quiet.
    EXPECT_EQ(runUnzip({"-tq", archive}).exitCode, 0);
    auto printed = runUnzip({"-p", archive, "vlgame.log"});
    EXPECT_EQ(printed.out, "line one\nline two\n");

    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 2u);
    // Entries keep the order of the list and lose their folders.
    EXPECT_EQ(entries[0].name, "vlgame.log");
    EXPECT_EQ(entries[1].name, "report.dmp");
    EXPECT_EQ(entries[1].data, big);
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, 8u) << e.name;
        // A DOS date holds the year since 1980 from bit 25, the month from bit 21 and the day from
        // bit 16. 0, 1 and 1 give 0x210000, and the low 16 bits, the time, stay 0 for midnight.
        EXPECT_EQ(e.dosDate, (0ul << 25 | 1ul << 21 | 1ul << 16)) << e.name;  // 1980-01-01 00:00:00
    }
}

TEST(ZipFiles, EmptyListIsAFailureAndWritesNothing) {
    TempDir tmp;
    const std::string archive = tmp.file("sub/none.zip");
    EXPECT_FALSE(utils::zipFiles({}, archive, true));
    EXPECT_FALSE(vltest::fileExists(archive));
    // The empty list is refused before the archive's folder is made, so not even that is left
    // behind.
    EXPECT_FALSE(vltest::fileExists(tmp.file("sub")));
}

TEST(ZipFiles, OnlyMissingOrEmptySourcesGiveAnArchiveWithoutEntries) {
    TempDir tmp;
    vltest::writeFile(tmp.file("empty"), "");
    const std::string archive = tmp.file("nothing.zip");
    // True does not promise any contents: with all sources skipped the archive is still written.
    EXPECT_TRUE(utils::zipFiles({tmp.file("gone"), tmp.file("empty")}, archive, false));
    // minizip's own reader cannot find a directory record at offset 0, so only the
    // standard tool reads this one: a bare 22-byte end record.
    EXPECT_EQ(vltest::readFile(archive).size(), 22u);
    auto info = runUnzip({"-Z", archive});
    EXPECT_NE(info.out.find("number of entries: 0"), std::string::npos) << info.out << info.err;
}

TEST(ZipFiles, SameFileNameFromTwoFoldersGivesTwoEntries) {
    TempDir tmp;
    vltest::writeFile(tmp.file("a/vlgame.log"), "first");
    vltest::writeFile(tmp.file("b/vlgame.log"), "second");
    const std::string archive = tmp.file("twice.zip");
    ASSERT_TRUE(utils::zipFiles({tmp.file("a/vlgame.log"), tmp.file("b/vlgame.log")}, archive,
                                false));
    // Names are not made unique. readArchive goes by position, so it can tell the two entries
    // apart where a lookup by name could not.
    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "vlgame.log");
    EXPECT_EQ(entries[0].data, "first");
    EXPECT_EQ(entries[1].name, "vlgame.log");
    EXPECT_EQ(entries[1].data, "second");
}

TEST(ZipFiles, ReplacesAnExistingArchive) {
    TempDir tmp;
    vltest::writeFile(tmp.file("old.txt"), "old contents");
    vltest::writeFile(tmp.file("new.txt"), "new contents");
    const std::string archive = tmp.file("a.zip");
    ASSERT_TRUE(utils::zipFiles({tmp.file("old.txt")}, archive, false));
    ASSERT_TRUE(utils::zipFiles({tmp.file("new.txt")}, archive, false));
    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "new.txt");

    // Also over a file that is no archive at all, and larger than the new one.
    vltest::writeFile(archive, randomBytes(200000, 3));
    // The old file must be cut off, not just overwritten from the start. minizip looks for the end
    // record only in about the last 64 KiB, so with the rest of 200000 old bytes behind it the new
    // archive could not be opened.
    ASSERT_TRUE(utils::zipFiles({tmp.file("new.txt")}, archive, false));
    EXPECT_EQ(readArchive(archive).size(), 1u);
    EXPECT_EQ(runUnzip({"-tq", archive}).exitCode, 0);
}

TEST(ZipFiles, FailsWhenTheArchiveFolderCannotBeMade) {
    TempDir tmp;
    vltest::writeFile(tmp.file("blocker"), "x");
    vltest::writeFile(tmp.file("src.txt"), "x");
    // Here the folder would have to be made below a plain file; in the next line the plain file
    // itself stands where the folder should be.
    EXPECT_FALSE(utils::zipFiles({tmp.file("src.txt")}, tmp.file("blocker/sub/a.zip"), true));
    EXPECT_FALSE(utils::zipFiles({tmp.file("src.txt")}, tmp.file("blocker/a.zip"), true));
}

TEST(ZipFiles, UnopenableSourceFailsAndLeavesThePartialArchive) {
    TempDir tmp;
    vltest::writeFile(tmp.file("first.txt"), "readable");
    vltest::writeFile(tmp.file("after.txt"), "never reached");
    // A socket exists and is no folder, but cannot be opened as a file (even by root).
    const std::string socketPath = tmp.file("s.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array, so a long temp path must stop the test before the memcpy,
    // which also copies the closing NUL.
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // bind creates the socket's entry in the folder, and that entry stays after the descriptor is
    // closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const std::string archive = tmp.file("partial.zip");
    // A missing source is skipped, but one that exists and cannot be opened ends the whole call,
    // so after.txt is not packed.
    EXPECT_FALSE(utils::zipFiles({tmp.file("first.txt"), socketPath, tmp.file("after.txt")},
                                 archive, true));
    ::close(fd);
    EXPECT_TRUE(vltest::fileExists(archive));
    // The archive is closed properly on this failure too, so the entries written before it can be
    // read. A caller that gets false may still find a file at the archive path.
    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "first.txt");
}

}  // namespace
