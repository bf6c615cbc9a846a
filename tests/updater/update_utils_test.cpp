// The update program's file helpers: the package digest and the unpacking,
// against real files and archives made with minizip's writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "update_utils.h"
#include "zip_builder.h"

namespace {

using ziptest::Entry;

// GoogleTest allows one stderr capture at a time, so calls must not nest, and `fn` must not throw,
// or the capture stays open.
std::string captureStderr(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Uses lstat, so a link reports its own mode and not its target's. A path that is missing gives 0,
// which matches none of the modes expected below. The mask 07777 keeps the set-id and sticky bits,
// so one that slipped through unpacking would show.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A link to a folder is not a folder here, because lstat does not follow it; listTree then lists
// it without the trailing "/".
bool isDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of everything below `root`, sorted, folders with a trailing "/".
std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> out;
    // "-mindepth 1" leaves out the root itself. A root that does not exist gives no output and so
    // an empty list, the same as an empty folder; the exit code is not looked at.
    vltest::ProcessResult r = vltest::runProcess("/usr/bin/find", vltest::withArgs({root, "-mindepth", "1"}));
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        // Cuts off the root and the slash after it: with root "/t/out" (6 characters) the line
        // "/t/out/a/b" is taken from offset 7 and gives "a/b". The root must therefore be passed
        // without a trailing slash.
        std::string line = r.out.substr(start + root.size() + 1, end - start - root.size() - 1);
        if (isDir(root + "/" + line)) line += "/";
        out.push_back(line);
        start = end + 1;
    }
    // find reports names in directory order, which varies between file systems; sorting makes the
    // list comparable with a fixed one.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileMd5Hex, EmptyFileGivesTheDigestOfNothing) {
    vltest::TempDir dir;
    vltest::writeFile(dir.file("empty"), "");
    // The MD5 of zero bytes is a real digest, which keeps an empty file apart from a failure,
    // reported as an empty string.
    EXPECT_EQ(fileMd5Hex(dir.file("empty")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FileMd5Hex, LargeFileMatchesTheOpensslCommand) {
    vltest::TempDir dir;
    // 3 MiB plus an odd tail: many read blocks and a partial last one.
    vltest::writeFile(dir.file("big"), ziptest::patternBytes(3 * 1024 * 1024 + 17, 7));
    // With "-r" openssl prints the digest first and the file name after it, so the first 32
    // characters are the hex digest.
    vltest::ProcessResult r = vltest::runProcess("/usr/bin/openssl", vltest::withArgs({"md5", "-r", dir.file("big")}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileMd5Hex(dir.file("big")), r.out.substr(0, 32));
}

TEST(FileMd5Hex, MissingFileGivesEmptyAndOneErrorLine) {
    // Starts as "x" so that the empty result must come from fileMd5Hex and not from the initial
    // value.
    std::string digest = "x";
    const std::string err = captureStderr([&] { digest = fileMd5Hex("/nonexistent/vl/update.zip"); });
    EXPECT_EQ(digest, "");
    EXPECT_EQ(err, "MD5 calc err:can't open file\n");
}

TEST(FileMd5Hex, FolderIsAnErrorNotADigest) {
    vltest::TempDir dir;
    std::string digest = "x";
    // On Linux a folder can be opened for reading and fail only at the read, so just the common
    // prefix of the error line is checked, not its cause.
    const std::string err = captureStderr([&] { digest = fileMd5Hex(dir.path()); });
    EXPECT_EQ(digest, "");
    EXPECT_NE(err.find("MD5 calc err:"), std::string::npos);
}

// A ".." is judged against the path built so far: "a/../b" steps back to the root and gives "b",
// while the second ".." of "a/../../x" would climb above it and is refused. "./" and "a/.." name
// the destination itself, which is accepted as an empty relative path, but an empty name is
// refused. "..." is an ordinary file name.
TEST(SafeEntryPath, ResolvesOrRefuses) {
    struct Case {
        const char* name;
        bool ok;
        const char* relative;
    } cases[] = {
        {"a/b.txt", true, "a/b.txt"},         {"a/./b/", true, "a/b"},   {"a//b", true, "a/b"},
        {"a/../b", true, "b"},                {"./", true, ""},          {"../x", false, ""},
        {"../../x", false, ""},               {"a/../../x", false, ""},  {"/abs", false, ""},
        {"C:/Windows/x", false, ""},          {"c:x", false, ""},        {"", false, ""},
        {"a/..", true, ""},                   {"..", false, ""},         {"...", true, "..."},
    };
    for (const Case& c : cases) {
        // "unset" shows that an accepted name which resolves to "" really had its result written.
        // After a refusal the value is not checked.
        std::string relative = "unset";
        EXPECT_EQ(safeEntryPath(c.name, &relative), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(relative, c.relative) << c.name;
        }
    }
    std::string relative;
    // The explicit length 3 keeps the NUL inside the name; built from the bare literal, the string
    // would end at "a" and be accepted.
    EXPECT_FALSE(safeEntryPath(std::string("a\0b", 3), &relative));
}

TEST(Cp437, HighBytesBecomeTheirLetters) {
    EXPECT_EQ(cp437ToUtf8("plain.txt"), "plain.txt");
    // The literal is split because a hex escape takes in every hex digit after it, and "b" and "e"
    // are hex digits.
    EXPECT_EQ(cp437ToUtf8("\x81" "ber"), "über");
    EXPECT_EQ(cp437ToUtf8("\xE1"), "ß");
    EXPECT_EQ(cp437ToUtf8("\xC9"), "╔");
}

// Unpacking table: each row an archive, whether it unpacks, and what the
// destination then holds.
struct UnzipCase {
    const char* label;
    // Kept in archive order, which matters where a good entry comes before a bad one.
    std::vector<Entry> entries;
    bool ok;
    // Compared as a whole with listTree's result, so it must be sorted, name implied parent
    // folders too, and end folders with "/".
    std::vector<std::string> tree;  // the destination's contents afterwards
};

// Each label becomes part of a test name, so labels must be unique and hold only letters, digits
// and underscores.
class UnzipArchiveTest : public ::testing::TestWithParam<UnzipCase> {};

TEST_P(UnzipArchiveTest, UnpacksOrRefusesWithoutEscaping) {
    const UnzipCase& c = GetParam();
    vltest::TempDir root;
    // The destination sits two levels down, so "../x" and "../../x" would
    // land in folders of this test, beside a canary that must stay as it is.
    const std::string dest = root.file("inst/dest");
    // Only the parent is made here; creating "dest" is left to unzipArchive.
    ASSERT_EQ(::mkdir(root.file("inst").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.file("canary").c_str(), 0755), 0);
    vltest::writeFile(root.file("canary/keep"), "canary");
    const std::string zip = root.file("package.zip");
    std::string error;
    ASSERT_TRUE(ziptest::writeZip(zip, c.entries, &error)) << error;

    bool ok = false;
    // The messages are dropped, since this table checks only the result and the files.
    captureStderr([&] { ok = unzipArchive(zip, dest); });
    EXPECT_EQ(ok, c.ok);
    // The 5 added below stands for inst/, inst/dest/, canary/, canary/keep and package.zip. It
    // counts inst/dest/ for refused archives too, so the destination must exist even when nothing
    // was unpacked into it.
    EXPECT_EQ(listTree(dest), c.tree);
    // Nothing outside the destination: the root holds exactly what the test made.
    EXPECT_EQ(listTree(root.path()).size(), listTree(dest).size() + 5) << "something was written outside";
    EXPECT_EQ(vltest::readFile(root.file("canary/keep")), "canary");
}

// Backslashes count as separators, so "..\x" is refused just like "../x". In SymlinkEntry the link
// would lead from inst/dest to the canary folder and "link/keep" would overwrite the canary; the
// empty tree shows that the link itself is not created. GoodThenBad shows that there is no
// rollback: files unpacked before the refused entry stay. The last two rows sit on either side of
// the 255-byte limit Linux file systems commonly set for one name.
INSTANTIATE_TEST_SUITE_P(
    Table, UnzipArchiveTest,
    ::testing::Values(
        UnzipCase{"FolderAndFile", {Entry::folder("bin/"), Entry::file("bin/vlgame", "client")}, true,
                  {"bin/", "bin/vlgame"}},
        UnzipCase{"ImplicitParents", {Entry::file("a/b/c.txt", "deep")}, true, {"a/", "a/b/", "a/b/c.txt"}},
        UnzipCase{"BackslashSeparators", {Entry::file("lib\\x.so", "so")}, true, {"lib/", "lib/x.so"}},
        UnzipCase{"DotDot", {Entry::file("../x", "evil")}, false, {}},
        UnzipCase{"DotDotTwice", {Entry::file("../../x", "evil")}, false, {}},
        UnzipCase{"Absolute", {Entry::file("/abs", "evil")}, false, {}},
        UnzipCase{"DriveLetter", {Entry::file("C:\\abs", "evil")}, false, {}},
        UnzipCase{"NormalisesOutside", {Entry::file("a/../../x", "evil")}, false, {}},
        UnzipCase{"BackslashDotDot", {Entry::file("..\\x", "evil")}, false, {}},
        UnzipCase{"SymlinkEntry", {Entry::symlink("link", "../../canary"), Entry::file("link/keep", "evil")}, false,
                  {}},
        UnzipCase{"GoodThenBad", {Entry::file("ok.txt", "fine"), Entry::file("../x", "evil")}, false,
                  {"ok.txt"}},
        UnzipCase{"LongName", {Entry::file(std::string(300, 'n'), "long")}, false, {}},
        UnzipCase{"NameAtTheLimit", {Entry::file(std::string(255, 'n'), "ok")}, true, {std::string(255, 'n')}}),
    [](const ::testing::TestParamInfo<UnzipCase>& info) { return std::string(info.param.label); });

TEST(UnzipArchive, EmptyArchiveIsAFailure) {
    vltest::TempDir dir;
    ASSERT_TRUE(ziptest::writeZip(dir.file("empty.zip"), {}));
    bool ok = true;
    const std::string err = captureStderr([&] { ok = unzipArchive(dir.file("empty.zip"), dir.file("out")); });
    EXPECT_FALSE(ok);
    // minizip may already refuse to open it; either way one error line.
    EXPECT_EQ(err.rfind("Error: Could not", 0), 0u) << err;
}

TEST(UnzipArchive, SecondUnpackOverwritesEveryFile) {
    vltest::TempDir dir;
    ASSERT_TRUE(ziptest::writeZip(dir.file("p.zip"), {Entry::file("a.txt", "new"), Entry::file("d/b.txt", "newer")}));
    // The old text is longer than the new, so a file overwritten without being truncated would
    // keep a tail of it and fail the comparison.
    vltest::writeFile(dir.file("out/a.txt"), "old old old");
    ASSERT_TRUE(unzipArchive(dir.file("p.zip"), dir.file("out")));
    ASSERT_TRUE(unzipArchive(dir.file("p.zip"), dir.file("out")));
    EXPECT_EQ(vltest::readFile(dir.file("out/a.txt")), "new");
    EXPECT_EQ(vltest::readFile(dir.file("out/d/b.txt")), "newer");
}

TEST(UnzipArchive, DestinationThatIsAFile) {
    vltest::TempDir dir;
    ASSERT_TRUE(ziptest::writeZip(dir.file("p.zip"), {Entry::file("a.txt", "x")}));
    vltest::writeFile(dir.file("plain"), "i am a file");
    bool ok = true;
    const std::string err = captureStderr([&] { ok = unzipArchive(dir.file("p.zip"), dir.file("plain")); });
    EXPECT_FALSE(ok);
    // Compares the whole output, so a second message would fail the test as well.
    EXPECT_EQ(err, "Error: Destination path is not a directory: " + dir.file("plain") + "\n");
    EXPECT_EQ(vltest::readFile(dir.file("plain")), "i am a file");
}

TEST(UnzipArchive, MissingAndTruncatedArchivesFailWithoutCrashing) {
    vltest::TempDir dir;
    bool ok = true;
    std::string err = captureStderr([&] { ok = unzipArchive(dir.file("none.zip"), dir.file("out")); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Zip file does not exist: " + dir.file("none.zip") + "\n");

    const std::string whole =
        ziptest::zipBytes({Entry::file("a.bin", ziptest::patternBytes(100000, 3)), Entry::file("b.txt", "tail")});
    // Besides catching a failed build, this keeps size() - 30 below from wrapping round to a huge
    // value on an empty string.
    ASSERT_FALSE(whole.empty());
    // Cut inside the first entry's header, inside its data, inside the directory.
    for (size_t keep : {size_t(30), whole.size() / 2, whole.size() - 30}) {
        // Keeping 30 bytes leaves just the fixed part of the first local header, without the name.
        // Dropping the last 30 removes the 22-byte end record of an archive without a comment, and
        // 8 bytes of the directory before it.
        vltest::writeFile(dir.file("cut.zip"), whole.substr(0, keep));
        captureStderr([&] { ok = unzipArchive(dir.file("cut.zip"), dir.file("cut_out")); });
        EXPECT_FALSE(ok) << keep << " of " << whole.size();
    }
}

// A small package that unpacks far past its size (a zip bomb), or past the
// free space, is refused before anything is written.
TEST(UnzipArchive, UnpackedSizeMustFitTheLimitsAndTheFreeSpace) {
    vltest::TempDir dir;
    // 80 MiB of zeros deflate to well under 1 MiB.
    vltest::writeFile(dir.file("bomb.zip"), ziptest::zipBytes({Entry::file("big.bin", std::string(80u << 20, '\0'))}));
    vltest::writeFile(dir.file("small.zip"),
                      ziptest::zipBytes({Entry::file("vlgame", ziptest::patternBytes(300000, 5))}));
    // A row with a null `line` is one that must unpack; the others must print a message that
    // starts with `line`.
    struct Row {
        const char* name;
        const char* archive;
        UnpackLimits limits;
        bool ok;
        const char* line;  // the refusal's start, or null
    };
    // Replaces the free-space query, so the result does not depend on the disk the test runs on:
    // 1000 bytes free against 300000 needed.
    UnpackLimits noRoom;
    noRoom.freeBytes = [](const std::string&) { return uint64_t{1000}; };
    // Here only the cap is lowered, so the refusal has to name the cap and not the free space.
    UnpackLimits tightCap;
    tightCap.maxBytes = 1000;
    // The figures in the messages are unpacked sizes, not archive sizes: 80 << 20 is 83886080, and
    // the small package holds one file of 300000 bytes.
    const Row rows[] = {
        {"bomb, default limits", "bomb.zip", UnpackLimits{}, false, "Error: The archive unpacks to 83886080 bytes"},
        {"ordinary package", "small.zip", UnpackLimits{}, true, nullptr},
        {"ordinary package, no room", "small.zip", noRoom, false, "Error: Not enough free space to unpack: 300000"},
        {"ordinary package over the cap", "small.zip", tightCap, false, "Error: The archive unpacks to 300000 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's index makes each folder unique. Three rows share small.zip, and the "vlgame"
        // unpacked by the second row would otherwise be found by the refused rows after it.
        const std::string out = dir.file(std::string("out_") + row.archive + std::to_string(&row - rows));
        // Starts as the opposite of what is expected, so the check passes only if the call sets
        // it.
        bool ok = !row.ok;
        const std::string err = captureStderr([&] { ok = unzipArchive(dir.file(row.archive), out, row.limits); });
        EXPECT_EQ(ok, row.ok) << err;
        if (row.line) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(err.rfind(row.line, 0), 0u) << err;
            EXPECT_FALSE(vltest::fileExists(out + "/big.bin"));
            EXPECT_FALSE(vltest::fileExists(out + "/vlgame"));
        } else {
            EXPECT_EQ(vltest::readFile(out + "/vlgame").size(), 300000u);
        }
    }
}

// When the directory of entries cannot be walked to its end, the size of what
// the package would write is unknown: it is refused before anything is written,
// not unpacked up to the broken entry.
TEST(UnzipArchive, PackageWhoseEntriesCannotAllBeListedIsRefused) {
    vltest::TempDir dir;
    std::string bytes = ziptest::zipBytes(
        {Entry::file("vlgame", ziptest::patternBytes(3000, 2)), Entry::file("big.bin", std::string(80u << 20, '\0'))});
    // The second central directory header loses its signature.
    const std::string header("PK\x01\x02", 4);
    const size_t first = bytes.find(header);
    ASSERT_NE(first, std::string::npos);
    // Searching from first + 1 steps past the first header, whose entry stays readable.
    const size_t second = bytes.find(header, first + 1);
    ASSERT_NE(second, std::string::npos);
    // Changes one byte in place, so the archive keeps its length and every recorded offset still
    // holds; only the walk from the first entry to the second breaks.
    bytes[second + 3] = '\x7f';
    vltest::writeFile(dir.file("broken.zip"), bytes);

    bool ok = true;
    const std::string err = captureStderr([&] { ok = unzipArchive(dir.file("broken.zip"), dir.file("out")); });
    EXPECT_FALSE(ok);
    // The exact message tells this refusal apart from the one for size, which the 80 MiB entry
    // could cause if it were listed.
    EXPECT_EQ(err, "Error: Could not list the entries of the zip file: " + dir.file("broken.zip") + "\n");
    // Not even "vlgame" may appear, although its own directory entry is intact.
    EXPECT_EQ(listTree(dir.file("out")), std::vector<std::string>{});
}

TEST(UnzipArchive, CorruptedEntryFailsItsChecksum) {
    vltest::TempDir dir;
    Entry e = Entry::file("data.txt", std::string(4000, 'q'));
    e.store = true;  // stored bytes: flipping one changes the data, not the format
    std::string bytes = ziptest::zipBytes({e});
    // Finds the stored data by its content: the entry's name has no "q", so a run of 100 can only
    // be the data, and offset 50 lies well inside its 4000 bytes.
    const size_t at = bytes.find(std::string(100, 'q'));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 50] = 'Z';
    vltest::writeFile(dir.file("bad.zip"), bytes);
    bool ok = true;
    captureStderr([&] { ok = unzipArchive(dir.file("bad.zip"), dir.file("out")); });
    EXPECT_FALSE(ok);
}

TEST(UnzipArchive, NamesAreUtf8OrCp437) {
    vltest::TempDir dir;
    Entry utf8 = Entry::file("云电脑.txt", "u");
    // Only this entry is marked as UTF-8. The name of the other is read as CP437, where byte 0x81
    // is "ü".
    utf8.utf8Name = true;
    Entry dos = Entry::file("\x81" "ber.txt", "d");  // CP437 "über"
    ASSERT_TRUE(ziptest::writeZip(dir.file("names.zip"), {utf8, dos}));
    ASSERT_TRUE(unzipArchive(dir.file("names.zip"), dir.file("out")));
    EXPECT_EQ(vltest::readFile(dir.file("out/云电脑.txt")), "u");
    EXPECT_EQ(vltest::readFile(dir.file("out/über.txt")), "d");
}

TEST(UnzipArchive, UnixModesAreRestored) {
    vltest::TempDir dir;
    ::umask(022);
    // The last three entries are given no mode, yet "vlgame" and "updater" must come out
    // executable and "readme" must not. The updater sits in a subfolder, so its folder must not
    // matter.
    ASSERT_TRUE(ziptest::writeZip(dir.file("modes.zip"),
                                  {Entry::file("tool", "#!/bin/sh\n", 0750), Entry::file("secret", "s", 0600),
                                   Entry::file("suid", "s", 04755), Entry::file("vlgame", "client"),
                                   Entry::file("sub/updater", "updater"), Entry::file("readme", "r")}));
    ASSERT_TRUE(unzipArchive(dir.file("modes.zip"), dir.file("out")));
    EXPECT_EQ(modeOf(dir.file("out/tool")), 0750u);
    EXPECT_EQ(modeOf(dir.file("out/secret")), 0600u);
    EXPECT_EQ(modeOf(dir.file("out/suid")), 0755u) << "set-id bits never come from a package";
    EXPECT_EQ(modeOf(dir.file("out/vlgame")), 0755u);
    EXPECT_EQ(modeOf(dir.file("out/sub/updater")), 0755u);
    EXPECT_EQ(modeOf(dir.file("out/readme")), 0644u);
}

TEST(UnzipArchive, ExistingLinkAtAnEntryPathIsNotWrittenThrough) {
    vltest::TempDir dir;
    vltest::writeFile(dir.file("outside"), "untouched");
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    // The link is in place before unpacking and points at a file outside the destination; opening
    // "out/a.txt" in the usual way would follow it and overwrite that file.
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("out/a.txt").c_str()), 0);
    ASSERT_TRUE(ziptest::writeZip(dir.file("p.zip"), {Entry::file("a.txt", "evil")}));
    bool ok = true;
    captureStderr([&] { ok = unzipArchive(dir.file("p.zip"), dir.file("out")); });
    // The link makes the whole unpack fail; replacing it with a regular file and reporting success
    // would not pass.
    EXPECT_FALSE(ok);
    EXPECT_EQ(vltest::readFile(dir.file("outside")), "untouched");
}

}  // namespace
