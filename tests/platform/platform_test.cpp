// The Linux stand-ins for named mutexes, atomic file replacement, known
// folders, process start and the CUDA driver library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <filesystem>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/crash_handler.h"
#include "platform/known_folders.h"
#include "platform/named_lock.h"
#include "platform/process_spawner.h"
#include "platform/system_info.h"
#include "support/sanitizer_build.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using vlplatform::NamedLock;
using namespace std::chrono_literals;

namespace {

// The helper program must lie in the test binary folder; its first argument selects what it does.
std::string probe() { return vltest::binDir() + "/platform_probe"; }

// Backslash, slash and colon each become an underscore, so the object name stays a single file
// name and cannot reach into a subfolder. For example "a/b:c" gives a_b_c, then ".lock" is added.
TEST(NamedLockTest, PathForMapsTheObjectNameIntoTheFolder) {
    EXPECT_EQ(NamedLock::pathFor("/d", "Global\\VLGame_Instance_Uid_42"), "/d/Global_VLGame_Instance_Uid_42.lock");
    EXPECT_EQ(NamedLock::pathFor("/d", "a/b:c"), "/d/a_b_c.lock");
}

TEST(NamedLockTest, HeldLockIsSeenAndCannotBeTakenTwice) {
    vltest::TempDir dir;
    std::string path = NamedLock::pathFor(dir.path(), "Global\\VLGame_Instance_Uid_7");
    EXPECT_FALSE(NamedLock::isHeld(path)) << "a missing lock file is a free lock";

    NamedLock first;
    ASSERT_TRUE(first.tryAcquire(path));
    EXPECT_TRUE(NamedLock::isHeld(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Both locks live in one process, so the lock has to belong to the open file rather than to
    // the process. Classic POSIX record locks would let the second attempt through, as they never
    // conflict within one process.
    NamedLock second;
    int error = 0;
    EXPECT_FALSE(second.tryAcquire(path, &error));
    EXPECT_EQ(error, EWOULDBLOCK);

    // The refused object must stay usable: after the release, the same `second` takes the lock.
    first.release();
    EXPECT_FALSE(NamedLock::isHeld(path));
    EXPECT_TRUE(second.tryAcquire(path));
}

TEST(NamedLockTest, LockOfAnotherProcessIsSeenAndDropsWhenItDies) {
    vltest::TempDir dir;
    std::string path = NamedLock::pathFor(dir.path(), "Global\\VLGame_Instance_Uid_9");
    vltest::ChildProcess child(probe(), vltest::withArgs({"hold-lock", path}));
    // The child prints "locked" only after it has acquired the lock and then pauses forever.
    // Without this wait the checks below would race with its start.
    ASSERT_TRUE(child.waitForStderr("locked", 10s)) << child.stderrSoFar();

    EXPECT_TRUE(NamedLock::isHeld(path));
    NamedLock mine;
    EXPECT_FALSE(mine.tryAcquire(path));

    child.sendSignal(SIGKILL);  // the kernel releases the lock however the holder ends
    // Waiting makes sure the child has really ended; right after the signal is sent, the kernel
    // may not yet have closed its files.
    child.wait();
    EXPECT_FALSE(NamedLock::isHeld(path));
    EXPECT_TRUE(mine.tryAcquire(path));
}

TEST(AtomicFileTest, WritesBytesPrivatelyAndLeavesNoTemporaryFile) {
    vltest::TempDir dir;
    std::string path = dir.file("config.json");
    vltest::writeFile(path, "old");
    // The explicit length keeps the zero byte and what follows it: 7 characters of JSON, the
    // newline, the zero byte and "tail" make 13. Built from the literal alone, the string would
    // stop after 8, and a writer that treats the data as a C string would go unnoticed.
    std::string bytes("{\"a\":1}\n\0tail", 13);
    ASSERT_TRUE(vlplatform::writeFileAtomically(path, bytes));
    EXPECT_EQ(vltest::readFile(path), bytes);
    EXPECT_FALSE(vltest::fileExists(path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The result is readable and writable by the owner alone, although an older file stood at the
    // same path.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileTest, FailureKeepsWhatWasThereAndSaysWhy) {
    vltest::TempDir dir;
    // A folder where the file should be: the final rename fails on every attempt.
    std::string path = dir.file("accounts.json");
    // Writing "keep" below `path` turns `path` into a folder, and a regular file cannot be renamed
    // over a folder.
    vltest::writeFile(path + "/keep", "keep me");
    std::string error;
    vlplatform::AtomicWriteOptions options;
    // Keeps the pauses between attempts short, since here every attempt fails.
    options.retryDelay = 1ms;
    EXPECT_FALSE(vlplatform::writeFileAtomically(path, "new", options, &error));
    EXPECT_EQ(vltest::readFile(path + "/keep"), "keep me");
    EXPECT_NE(error.find("rename"), std::string::npos) << error;
    // No temporary file is left behind.
    size_t entries = 0;
    // Counts whatever lies beside the target folder, such as a temporary file that the failed save
    // forgot.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() != path;
    EXPECT_EQ(entries, 0u);

    // With no parent folder the save fails instead of creating one.
    EXPECT_FALSE(vlplatform::writeFileAtomically(dir.file("missing/dir/file"), "x", options, &error));
}

TEST(AtomicFileTest, NeverWritesIntoAnotherWritersTemporaryFile) {
    vltest::TempDir dir;
    const std::string path = dir.file("accounts.json");
    // "<file>.tmp" stands for a save in progress elsewhere (or left by an old
    // build). A FIFO makes any attempt to open it for writing hang, so the
    // save below only finishes if it uses a temporary file of its own.
    ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
    // Runs on a thread of its own so that this one can notice a hang. The future of std::async
    // blocks in its destructor until the task ends, so a stuck save must be freed before the test
    // can return.
    auto save = std::async(std::launch::async, [&] { return vlplatform::writeFileAtomically(path, "mine"); });
    if (save.wait_for(10s) != std::future_status::ready) {
        // Unblock the stuck writer so the test can end, then fail.
        int fd = ::open((path + ".tmp").c_str(), O_RDONLY | O_NONBLOCK);
        // Opening a FIFO for writing blocks until someone opens it for reading, so the reader
        // opened above lets the stuck save go on. O_NONBLOCK keeps that open from blocking in its
        // turn.
        save.wait();
        if (fd >= 0) ::close(fd);
        FAIL() << "the save opened the shared temporary file";
    }
    EXPECT_TRUE(save.get());
    EXPECT_EQ(vltest::readFile(path), "mine");
}

// A probe that took the lock for even a moment to see whether it is free would now and then make a
// real tryAcquire fail, as if another instance were running.
TEST(NamedLockTest, ProbingNeverTakesTheLock) {
    vltest::TempDir dir;
    std::string path = NamedLock::pathFor(dir.path(), "Global\\VLGame_Instance_Uid_11");
    // The file exists from the start, so the probes do not just answer "free" because it is
    // missing.
    vltest::writeFile(path, "");
    // While probes run in a loop, taking the lock must succeed every time.
    std::atomic<bool> stop{false};
    std::thread prober([&] {
        while (!stop) NamedLock::isHeld(path);
    });
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        // Each round uses a new object whose destructor must give the lock up, or the next round
        // would be refused. The 2000 rounds give the prober many chances to collide.
        NamedLock lock;
        refused += lock.tryAcquire(path) ? 0 : 1;
    }
    stop = true;
    prober.join();
    EXPECT_EQ(refused, 0);
}

// The order is APPDATA, then XDG_DATA_HOME, then HOME with /.local/share added. A variable set to
// an empty string counts as not set, and with none of the three the result is empty.
TEST(KnownFoldersTest, AppDataFolderFollowsTheEnvironment) {
    struct Case {
        const char* name;
        // std::nullopt stands for a variable that is absent, as distinct from one that is set but
        // empty.
        std::optional<std::string> appData, xdg, home;
        std::string expected;
    } cases[] = {
        {"appdata wins", "/a/b", "/x", "/h", "/a/b"},
        {"trailing slash dropped", "/a/b//", std::nullopt, "/h", "/a/b"},
        {"xdg when no appdata", std::nullopt, "/x/y", "/h", "/x/y"},
        {"empty appdata ignored", std::string(), "/x", "/h", "/x"},
        {"home fallback", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        vltest::ScopedEnv a("APPDATA", c.appData), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(vlplatform::roamingAppDataFolder(), c.expected) << c.name;
    }
}

TEST(KnownFoldersTest, ExecutablePathIsThisProgram) {
    std::string exe = vlplatform::executablePath();
    // The name is that of this test binary, so renaming the build target means changing it here
    // too.
    EXPECT_EQ(std::filesystem::path(exe).filename(), "platform_tests");
    EXPECT_EQ(vlplatform::executableDir(), std::filesystem::path(exe).parent_path().string());
}

TEST(ProcessSpawnerTest, StartsProgramInItsWorkingFolderWithArguments) {
    vltest::TempDir dir;
    std::string record = dir.file("record.txt");
    int error = 0;
    int pid = vlplatform::spawnDetached({probe(), {"record", record, "a b", "--uid=5"}, dir.path()}, &error);
    ASSERT_GT(pid, 0) << error;
    // The call returns without waiting for the child, so the test polls for up to 500 x 10 ms = 5
    // s. It looks for the last argument with its newline, so that a half-written record is not
    // compared.
    for (int i = 0; i < 500 && vltest::readFile(record).find("--uid=5\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    // Arguments arrive one by one, untouched by any shell.
    EXPECT_EQ(vltest::readFile(record), dir.path() + "\na b\n--uid=5\n");
}

// Our programs ignore SIGPIPE for themselves; what they start finds it at its
// default action, whichever way it is started.
TEST(ProcessSpawnerTest, ChildrenStartWithSigpipeAtItsDefault) {
    struct sigaction ignore {}, before {};
    // An ignored signal stays ignored across exec, while a handler is reset to the default.
    // Ignoring SIGPIPE is therefore the case in which a child inherits the wrong setting unless
    // the spawner resets it.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    vltest::TempDir dir;
    const std::string record = dir.file("sigpipe.txt");
    const int pid = vlplatform::spawnDetached({probe(), {"sigpipe", record}, ""});
    const vlplatform::ChildOutcome outcome = vlplatform::runChildWithTimeout({probe(), {"sigpipe"}, ""}, 30000);
    struct sigaction after {};
    ::sigaction(SIGPIPE, &before, &after);
    // `after` holds the disposition found just before the old one was put back, that is, what the
    // two starts left behind.
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "starting a child changed this process's own disposition";

    // The fatal checks wait until SIGPIPE is restored; an early return before that would leave it
    // ignored for later tests.
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3000 && vltest::readFile(record).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(vltest::readFile(record), "default\n") << "spawnDetached";
    ASSERT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(outcome.out, "default\n") << "runChildWithTimeout";
}

// A child asked to lead a session of its own is out of this one (a hang-up
// or Ctrl-C of this terminal does not reach it); by default it stays in it.
TEST(ProcessSpawnerTest, ANewSessionOnlyWhenAskedFor) {
    struct Case {
        const char* name;
        bool newSession;
    };
    for (const Case& c : {Case{"default", false}, Case{"new session", true}}) {
        SCOPED_TRACE(c.name);
        vltest::TempDir dir;
        const std::string record = dir.file("session.txt");
        vlplatform::SpawnRequest request{probe(), {"session", record}, ""};
        request.newSession = c.newSession;
        int error = 0;
        const int pid = vlplatform::spawnDetached(request, &error);
        ASSERT_GT(pid, 0) << error;
        // Existence is enough to wait for: the probe writes a ".tmp" file and renames it, so the
        // record appears complete.
        for (int i = 0; i < 3000 && !vltest::fileExists(record); ++i) std::this_thread::sleep_for(10ms);
        long sid = -1, childPid = -1;
        ASSERT_EQ(std::sscanf(vltest::readFile(record).c_str(), "%ld %ld", &sid, &childPid), 2)
            << vltest::readFile(record);
        // The returned pid must be that of the program itself, not of a helper process in between.
        EXPECT_EQ(childPid, pid);
        if (c.newSession) {
            // A session's id is the pid of its leader, so equal numbers mean that the child leads
            // one.
            EXPECT_EQ(sid, pid) << "the child does not lead a session";
            EXPECT_NE(sid, static_cast<long>(::getsid(0)));
        } else {
            EXPECT_EQ(sid, static_cast<long>(::getsid(0)));
        }
    }
}

// The failed start must reach the caller as -1 with the error number, not as the pid of a child
// that dies at once.
TEST(ProcessSpawnerTest, MissingProgramFails) {
    int error = 0;
    EXPECT_EQ(vlplatform::spawnDetached({"/nonexistent/vlgame", {}, ""}, &error), -1);
    EXPECT_EQ(error, ENOENT);
}

TEST(CudaDriverTest, MissingDriverDisablesCudaWithOneDebugLine) {
    // Runs in a child process, so the library is first asked for there and standard error holds
    // nothing from other tests.
    auto r = vltest::runProcess(probe(), vltest::withArgs({"cuda"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (r.out == "loaded=1 same=1 cuInit=1\n") GTEST_SKIP() << "this machine has an NVIDIA driver";
    // Without the library no driver function is found, and the failure is told once.
    EXPECT_EQ(r.out, "loaded=0 same=1 cuInit=0\n");
    // The probe asks for the library twice and for a symbol once, yet the exact match allows a
    // single line. "same=1" holds here too, because both answers are null.
    EXPECT_EQ(r.err, "[CUDA] delay-load library failed (CUDA disabled): libcuda.so.1\n");
}

}  // namespace

namespace {

TEST(SystemInfoTest, KernelReleaseNumbers) {
    struct Case {
        const char* release;
        bool ok;
        int major, minor, build;
    } cases[] = {
        {"6.1.0-18-amd64", true, 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", true, 5, 15, 153},
        {"6.8", true, 6, 8, 0},
        {"4.19.0", true, 4, 19, 0},
        {"", false, 0, 0, 0},
        {"x.y", false, 0, 0, 0},
        {"99999999.1.1", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        vlplatform::OsVersion v;
        EXPECT_EQ(vlplatform::parseKernelRelease(c.release, v), c.ok) << c.release;
        // The numbers are compared only on success; after a failure their contents are left open.
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.release;
            EXPECT_EQ(v.minor, c.minor) << c.release;
            EXPECT_EQ(v.build, c.build) << c.release;
        }
    }
}

// Surrounding quotes are removed when present, and a bare value is taken as it is. A plain NAME
// line is no substitute: without PRETTY_NAME the result is empty.
TEST(SystemInfoTest, OsReleasePrettyName) {
    EXPECT_EQ(vlplatform::osReleasePrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(vlplatform::osReleasePrettyName("PRETTY_NAME=Arch\n"), "Arch");
    EXPECT_EQ(vlplatform::osReleasePrettyName("NAME=x\n"), "");
}

TEST(SystemInfoTest, MemoryAndProcessFiguresFromProcFiles) {
    vltest::TempDir root;
    // The readers take a root folder in front of /proc, so fixed figures can stand in for those of
    // the running machine.
    vltest::writeFile(root.file("proc/meminfo"),
                      "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n");
    vltest::writeFile(root.file("proc/self/status"), "Name: x\nVmSize:  1048576 kB\nVmRSS:  2048 kB\nVmData: 4096 kB\n");
    auto mem = vlplatform::memoryStatus(root.path());
    ASSERT_TRUE(mem);
    // The kernel files count in units of 1024 bytes: 16384000 kB becomes 16777216000 bytes.
    EXPECT_EQ(mem->totalPhysical, 16384000ull * 1024);
    EXPECT_EQ(mem->availablePhysical, 8192000ull * 1024);
    // Only the difference is checked, and it must equal VmSize: 1048576 kB is 1 GiB of address
    // space in use.
    EXPECT_EQ(mem->totalVirtual - mem->availableVirtual, 1048576ull * 1024);
    auto proc = vlplatform::processMemory(root.path());
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->workingSet, 2048ull * 1024);
    // Private usage comes from VmData (4 MiB here) and the working set from VmRSS (2 MiB).
    EXPECT_EQ(proc->privateUsage, 4096ull * 1024);

    vltest::TempDir empty;
    // Without the files there is no value at all, rather than a structure full of zeros.
    EXPECT_FALSE(vlplatform::memoryStatus(empty.path()));
    EXPECT_FALSE(vlplatform::processMemory(empty.path()));
}

// Reads the real machine, so it relies only on what holds everywhere: a root file system of
// non-zero size.
TEST(SystemInfoTest, RootFileSystemIsAlwaysListedFirst) {
    auto disks = vlplatform::fixedDisks();
    ASSERT_FALSE(disks.empty());
    EXPECT_EQ(disks.front().mountPoint, "/");
    EXPECT_GT(disks.front().total, 0u);
}

// Gives an empty string for an empty folder, so callers must check the result before reading it. A
// second entry fails the test but does not stop it, and the entry visited last is returned.
std::string onlyReportIn(const std::string& dir) {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_TRUE(found.empty()) << "more than one report";
        found = entry.path().string();
    }
    return found;
}

TEST(CrashHandlerTest, FatalSignalLeavesReportWithAnnotationsAndStack) {
    vltest::TempDir dir;
    auto r = vltest::runProcess(probe(), vltest::withArgs({"crash", dir.path()}));
    // After writing its report the handler must let the signal end the process, so that a parent
    // sees SIGSEGV and not an ordinary exit.
    EXPECT_EQ(r.termSignal, SIGSEGV) << "the process still dies with its signal; exit " << r.exitCode << r.err;
    std::string report = onlyReportIn(dir.path());
    ASSERT_FALSE(report.empty());
    // rfind with position 0 matches only at the start, so this tests for a prefix; the text check
    // below uses it in the same way.
    EXPECT_EQ(std::filesystem::path(report).filename().string().rfind(vlplatform::kCrashReportPrefix, 0), 0u);
    std::string text = vltest::readFile(report);
    // Annotations come out in the order in which they were passed in, one key=value per line,
    // ahead of the signal line.
    EXPECT_EQ(text.rfind("vlgame crash report\nuid=5\nver_str=1.3.0.242\nsignal=11 (SIGSEGV)\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nbacktrace:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("platform_probe"), std::string::npos) << "stack names the program: " << text;
}

// Once the recursion has used up the thread's stack there is no room left to run a handler on it.
// The report can only be written if the handler runs on separate memory.
TEST(CrashHandlerTest, StackOverflowIsReportedFromTheAlternateStack) {
    if (vltest::kThreadSanitizer) {
        // ThreadSanitizer keeps a call stack of its own beside the thread's, of
        // fixed size and ending in a guard page; the recursion fills it first
        // about half the time. Every instrumented function entry then faults,
        // the handler's first among them, so the probe dies with SIGSEGV
        // before it can write a report. The other builds run this case.
        GTEST_SKIP() << "the sanitizer's own call stack overflows before the thread's";
    }
    vltest::TempDir dir;
    auto r = vltest::runProcess(probe(), vltest::withArgs({"overflow", dir.path()}));
    EXPECT_EQ(r.termSignal, SIGSEGV) << r.err;
    std::string report = onlyReportIn(dir.path());
    ASSERT_FALSE(report.empty());
    // Searched anywhere in the text, as the annotation and the signal line follow the heading.
    EXPECT_NE(vltest::readFile(report).find("ver_val=242\nsignal=11 (SIGSEGV)"), std::string::npos);
}

}  // namespace
