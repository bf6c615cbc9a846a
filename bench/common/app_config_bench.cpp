// Cost of one settings getter on a realistic 2 KiB "config.json": every call
// opens and parses the whole file, so this is what a page pays per read.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/app_config.h"
#include "common/instance_context.h"

namespace {

// A data folder of its own with a guest "config.json" of about 2 KiB.
class BenchDataDir {
public:
    BenchDataDir() {
        // mkdtemp fills in the X's in place and returns a pointer into this array, so the template
        // must be writable and m_dir copies the result.
        char templ[] = "/tmp/vlcfgbench.XXXXXX";
        const char* dir = mkdtemp(templ);
        if (!dir) std::abort();
        m_dir = dir;
        ::setenv("APPDATA", m_dir.c_str(), 1);
        instance_context::setCurrentUid(0);

        Json::Value root(Json::objectValue);
        root["video_width"] = 2560;
        root["video_height"] = 1440;
        root["fps"] = 120;
        root["video_bitrate"] = 20000000;
        root["debug"] = false;
        root["audio_device"] = "Speakers (Realtek High Definition Audio)";
        root["brand"] = "Dell Inc.";
        root["imei"] = "0123456789abcdef0123456789abcdef";
        // Phone entries are added until the styled text reaches 2048 bytes; the first is uid 10000
        // with "138100000000".
        for (int uid = 10000; root.toStyledString().size() < 2048; ++uid)
            root["login_mobile_phones"][std::to_string(uid)] = "138" + std::to_string(uid) + "0000";
        const std::string path = getConfigPath();
        std::string text = Json::writeString(Json::StreamWriterBuilder(), root);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        // Taken from the text written, since the loop above measured a different JSON layout.
        m_bytes = text.size();
    }
    ~BenchDataDir() {
        // With an error code, a folder that cannot be removed does not throw out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    size_t bytes() const { return m_bytes; }

private:
    std::string m_dir;
    size_t m_bytes = 0;
};

void BM_ConfigGetterBool(benchmark::State& state) {
    // Built before AppConfig is touched here, so APPDATA already names the temporary folder, and
    // outside the loop, so its cost is not timed.
    BenchDataDir data;
    AppConfig& config = AppConfig::instance();
    for (auto _ : state) benchmark::DoNotOptimize(config.isDebug());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.bytes()));
}
BENCHMARK(BM_ConfigGetterBool);

void BM_ConfigGetterVideoSettings(benchmark::State& state) {
    BenchDataDir data;
    AppConfig& config = AppConfig::instance();
    for (auto _ : state) benchmark::DoNotOptimize(config.getVideoSettings());
    // The file size is counted once per iteration, whatever the getter does inside.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.bytes()));
}
BENCHMARK(BM_ConfigGetterVideoSettings);

void BM_ConfigSetter(benchmark::State& state) {
    BenchDataDir data;
    AppConfig& config = AppConfig::instance();
    int32_t value = 0;
    // The value runs 1, 2, 0, 1 and so on, so no call repeats the value set just before it.
    for (auto _ : state) config.setCloseExitGame(++value % 3);
}
BENCHMARK(BM_ConfigSetter);

}  // namespace
