// The update program's package path on a 200 MB package (VL_UPDATER_BENCH_MB
// changes the size) and the uninstaller on 20,000 files, each beside its bare
// baseline measured in the same run:
//   BM_FileMd5Hex          vs BM_Md5InMemory          (goal >= 0.9x, >= 500 MB/s)
//   BM_UnzipArchive        vs BM_MinizipReadLoop      (goal >= 0.8x)
//   BM_UpdaterEndToEnd     vs BM_PlainDownloadDigestUnzip (goal <= 1.2x time; the window repaints)
//   BM_Uninstall           vs BM_RmRecursive          (goal <= 1.5x time)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/utils-win.h"
#include "main_window.h"
#include "network/HttpClient.h"
#include "network/HttpMgr.h"
#include "standin/standin_server.h"
#include "standin/update_api.h"
#include "support/qt_pump.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "update_utils.h"
#include "version_query.h"
#include "zip_builder.h"

namespace {

// The value counts units of 2^20 bytes, so the default 200 gives 209,715,200. Text that is no
// number reads as 0 through atol and, like a negative value, falls back to 200.
size_t packageBytes() {
    const char* mb = std::getenv("VL_UPDATER_BENCH_MB");
    const long value = mb ? std::atol(mb) : 200;
    return static_cast<size_t>(value > 0 ? value : 200) << 20;
}

// The package's contents and files, made once per run.
struct Fixture {
    vltest::TempDir dir{"vlupdbench"};
    std::string raw;      // the bytes the digest benchmarks read
    std::string rawPath;  // the same bytes in a file
    std::string zipPath;  // a deflated archive of about packageBytes() unpacked
    std::string zip;      // its bytes (served by the stand-in)
    std::string zipMd5;

    Fixture() {
        raw = ziptest::patternBytes(packageBytes(), 11);
        rawPath = dir.file("raw.bin");
        vltest::writeFile(rawPath, raw);
        // Sizes are whole multiples of 2^20, so four quarters cover raw without a remainder. The
        // unpacked archive is then raw plus the 10-byte vlgame script, which is why the unzip
        // benchmarks may report raw.size() as their bytes.
        const size_t quarter = raw.size() / 4;
        std::vector<ziptest::Entry> entries;
        for (int i = 0; i < 4; ++i) {
            entries.push_back(ziptest::Entry::file("data/part" + std::to_string(i), raw.substr(i * quarter, quarter)));
        }
        entries.push_back(ziptest::Entry::file("vlgame", "#!/bin/sh\n"));
        zipPath = dir.file("package.zip");
        ziptest::writeZip(zipPath, entries);
        zip = vltest::readFile(zipPath);
        // Taken from the finished archive. The version answer announces this digest and the plain
        // path compares its download with it.
        zipMd5 = fileMd5Hex(zipPath);
    }
};

// Built on the first call. Each benchmark calls it ahead of its timed loop, so making the package
// is not measured, and the later ones share the same files.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The error_code overload reports failure without throwing, and a missing path is no error, so the
// first round can call it before anything exists.
void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void BM_FileMd5Hex(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(fileMd5Hex(f.rawPath));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}
BENCHMARK(BM_FileMd5Hex)->Unit(benchmark::kMillisecond);

void BM_Md5InMemory(benchmark::State& state) {
    Fixture& f = fixture();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        // Digests the same bytes that BM_FileMd5Hex reads from rawPath, so the gap between the two
        // is the cost of getting them out of the file.
        EVP_Digest(f.raw.data(), f.raw.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}
BENCHMARK(BM_Md5InMemory)->Unit(benchmark::kMillisecond);

void BM_UnzipArchive(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string dest = f.dir.file("unzipped");
    for (auto _ : state) {
        state.PauseTiming();
        // Clearing the target off the clock makes each round create its files anew instead of
        // overwriting those of the round before.
        removeTree(dest);
        state.ResumeTiming();
        if (!unzipArchive(f.zipPath, dest)) state.SkipWithError("unzip failed");
    }
    // The loop clears the folder only at the start of a round, so the last round's output is still
    // there.
    removeTree(dest);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}
BENCHMARK(BM_UnzipArchive)->Unit(benchmark::kMillisecond);

// Inflate every entry through minizip into a buffer and drop it.
void BM_MinizipReadLoop(benchmark::State& state) {
    Fixture& f = fixture();
    char buffer[8192];
    for (auto _ : state) {
        unzFile uf = unzOpen64(f.zipPath.c_str());
        // Moving past the last entry returns a code other than UNZ_OK, which ends the walk.
        for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
            unzOpenCurrentFile(uf);
            // The call returns the number of bytes inflated, 0 at the end of the entry and a
            // negative value on error, so the last two both end the loop. Nothing is written to
            // disk, unlike in unzipArchive.
            while (unzReadCurrentFile(uf, buffer, sizeof(buffer)) > 0) {
            }
            unzCloseCurrentFile(uf);
        }
        unzClose(uf);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}
BENCHMARK(BM_MinizipReadLoop)->Unit(benchmark::kMillisecond);

// The stand-in serving the package and the version answer for the updater.
struct Service {
    standin::StandinServer server;
    // Declared after server so that it is destroyed first, as it was built on a reference to it.
    std::unique_ptr<standin::UpdateApi> api;
    Service() {
        server.start();
        api = std::make_unique<standin::UpdateApi>(server, "/api/");
        api->addPackage("2.5.0.zip", fixture().zip);
        standin::VersionInfo info;
        info.md5 = fixture().zipMd5;
        info.strVersion = "2.5.0";
        info.intVersion = 250;
        info.downloadUrl = api->packageUrl("2.5.0.zip");
        // Registered under the same build number that the updater's query sends in
        // BM_UpdaterEndToEnd.
        api->setVersion(info, updater_identity::kBuildNumber);
    }
};

// The constructor calls fixture(), so the fixture is complete before this object is and, by the
// rule for function statics, is destroyed after it.
Service& service() {
    static Service s;
    return s;
}

void BM_UpdaterEndToEnd(benchmark::State& state) {
    Fixture& f = fixture();
    Service& s = service();
    const std::string app = f.dir.file("app");
    const std::string data = f.dir.file("data");
    // Lives outside the loop because each round's query callback holds a reference to it.
    HttpMgr http(HttpMgrConfig{1, 1, 1});
    for (auto _ : state) {
        state.PauseTiming();
        removeTree(app);
        removeTree(data);
        // Each round starts from an empty program folder and a data folder with an empty JSON
        // object as its config, so nothing of the previous update is left.
        std::filesystem::create_directories(app);
        std::filesystem::create_directories(data);
        vltest::writeFile(data + "/config.json", "{}");
        UpdaterConfig config;
        config.appDir = app;
        config.dataDir = data;
        config.rootConfigPath = data + "/config.json";
        const std::string base = s.server.url("/api/");
        // base is copied because it belongs to this round's scope, while http is shared by
        // reference with all rounds.
        config.query = [&http, base](HttpCallback callback) {
            sendVersionQuery(http, VersionQuerySettings{base, ""}, updater_identity::kBuildNumber,
                             std::move(callback));
        };
        auto window = std::make_unique<MainWindow>(config);
        window->show();
        state.ResumeTiming();
        // The window starts the flow after its 100 ms delay: that wait is part
        // of what a user sees, so it is timed too. The loop blocks between
        // events as the program's does (a spinning pump would steal the
        // download's CPU).
        QEventLoop loop;
        // The end of the update is found by polling the finish button every 5 ms, which can add
        // about that much to the measured time. The timer is declared after loop and so is
        // destroyed before the loop its callback uses.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (window->finishButton()->isEnabled()) loop.quit();
        });
        poll.start(5);
        // Ends a stuck update after 120 s. With loop as the receiver, a timer still pending from a
        // finished round is dropped when that loop is destroyed.
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        loop.exec();
        // The loop may have ended through the time limit, so the button is checked again. Being
        // enabled is not enough either: its text must offer to restart the program.
        const bool done = window->finishButton()->isEnabled();
        state.PauseTiming();
        if (!done || window->finishButton()->text() != QString::fromUtf8("重启程序")) {
            state.SkipWithError("the update did not complete");
        }
        // Destroyed off the clock, and before the next round removes the folders the window was
        // given.
        window.reset();
        state.ResumeTiming();
    }
    // Counts the compressed bytes downloaded, not the unpacked size; BM_PlainDownloadDigestUnzip
    // does the same, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.zip.size()));
}
// The main thread spends much of a round blocked in its event loop, so its CPU time would
// understate the update; wall time is what counts.
BENCHMARK(BM_UpdaterEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainDownloadDigestUnzip(benchmark::State& state) {
    Fixture& f = fixture();
    Service& s = service();
    const std::string zip = f.dir.file("plain.zip");
    const std::string dest = f.dir.file("plain_out");
    for (auto _ : state) {
        state.PauseTiming();
        removeTree(dest);
        // Removes the last download so that each round writes a new file.
        std::remove(zip.c_str());
        state.ResumeTiming();
        CWinHttp http;
        // The steps run in order and stop at the first failure: nothing is unpacked unless the
        // digest matches.
        const bool ok = http.downloadFile(s.api->packageUrl("2.5.0.zip").c_str(), zip.c_str()) &&
                        fileMd5Hex(zip) == f.zipMd5 && unzipArchive(zip, dest);
        if (!ok) state.SkipWithError("plain path failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.zip.size()));
}
BENCHMARK(BM_PlainDownloadDigestUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20,000 files in 100 folders, the client program and the uninstaller.
void makeInstallation(const std::string& root) {
    std::filesystem::create_directories(root);
    for (int d = 0; d < 100; ++d) {
        const std::string folder = root + "/lib" + std::to_string(d);
        ::mkdir(folder.c_str(), 0755);
        // 200 empty files in each of 100 folders make 20,000. With no contents, removing them
        // costs work per directory entry rather than per byte.
        for (int i = 0; i < 200; ++i) {
            const int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    vltest::writeFile(root + "/vlgame", "client");
}

void BM_Uninstall(benchmark::State& state) {
    const std::string root = fixture().dir.file("inst_vlgame");
    vltest::ProcessOptions options;
    // Home and XDG folders point into the fixture's directory, so whatever the uninstaller looks
    // up through these variables stays away from the user's own settings.
    options.env["HOME"] = fixture().dir.file("home");
    options.env["XDG_CONFIG_HOME"] = fixture().dir.file("config");
    options.env["XDG_CONFIG_DIRS"] = fixture().dir.file("etcxdg");
    options.env["XDG_DATA_HOME"] = fixture().dir.file("share");
    options.env["XDG_DATA_DIRS"] = fixture().dir.file("share");
    for (auto _ : state) {
        state.PauseTiming();
        removeTree(root);
        makeInstallation(root);
        // copy_file throws when its target exists, so this relies on removeTree having cleared the
        // root. The copy is run from inside the installation.
        std::filesystem::copy_file(vltest::binDir() + "/uninstall", root + "/uninstall");
        ::chmod((root + "/uninstall").c_str(), 0755);
        state.ResumeTiming();
        // Starting the process and waiting for it are timed, just as they are for rm in the
        // baseline.
        vltest::ProcessResult r = vltest::runProcess(root + "/uninstall", options);
        if (r.exitCode != 0) state.SkipWithError("uninstall failed");
    }
    removeTree(root);
}
BENCHMARK(BM_Uninstall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RmRecursive(benchmark::State& state) {
    const std::string root = fixture().dir.file("inst_rm");
    for (auto _ : state) {
        state.PauseTiming();
        removeTree(root);
        makeInstallation(root);
        state.ResumeTiming();
        // Without -f, rm exits with an error when the path is missing or an entry cannot be
        // removed, so exit code 0 means the whole tree went. That leaves nothing to clean up after
        // the loop.
        vltest::ProcessResult r = vltest::runProcess("/bin/rm", vltest::withArgs({"-r", root}));
        if (r.exitCode != 0) state.SkipWithError("rm failed");
    }
}
BENCHMARK(BM_RmRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Comes before the application object, because Qt reads environment variables such as
    // QT_QPA_PLATFORM while that is constructed.
    vltest::setDefaultTestEnvironment();
    // A full QApplication is needed here, since BM_UpdaterEndToEnd creates and shows widgets.
    QApplication app(argc, argv);
    utils::initUiMessageWindow();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
