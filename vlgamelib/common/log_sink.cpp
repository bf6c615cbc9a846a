#include "common/log_sink.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/utils.h"
#include "platform/main_thread_dispatcher.h"

namespace fs = std::filesystem;

namespace Logger {

namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr size_t kUtf8BomLen = 3;

// glog's own file names ("vlgame.exe.host.user.log.INFO.20240105-140307.1234")
// and those of the media library, left behind by earlier set-ups.
constexpr const char* kStaleMarkers[] = {".INFO", ".WARNING", ".ERROR", ".FATAL"};
constexpr const char* kStalePrefixes[] = {"vlgame.", "vllib."};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bumped in the child of every fork: its threads have new ids, while the
// thread-local copies below still hold the parent's.
std::atomic<uint32_t> g_forkGeneration{0};

void onForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// The kernel id of the calling thread, asked for once per thread (and again
// after a fork) instead of one system call per line.
uint32_t cachedThreadId() {
    static const bool forkHandlerInstalled = pthread_atfork(nullptr, nullptr, &onForkChild) == 0;
    (void)forkHandlerInstalled;
    thread_local uint32_t id = 0;
    thread_local uint32_t generation = 0;
    const uint32_t now = g_forkGeneration.load(std::memory_order_relaxed);
    if (id == 0 || generation != now) {
        id = vlplatform::currentThreadId();
        generation = now;
    }
    return id;
}

LogSinkHooks withDefaults(LogSinkHooks hooks) {
    if (!hooks.now) hooks.now = [] { return std::chrono::system_clock::now(); };
    if (!hooks.threadId) hooks.threadId = [] { return cachedThreadId(); };
    if (!hooks.pack) {
        hooks.pack = [](const std::vector<std::string>& sources, const std::string& zipPath) {
            return utils::zipFiles(sources, zipPath, false);
        };
    }
    return hooks;
}

std::string parentFolder(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos) return ".";
    if (pos == 0) return path.substr(0, 1);
    return path.substr(0, pos);
}

int millisOf(const google::LogMessageTime& time) {
    return std::clamp(static_cast<int>(time.usec() / 1000), 0, 999);
}

int millisOf(std::chrono::system_clock::time_point now) {
    auto sinceEpoch = now.time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    return static_cast<int>(ms < 0 ? ms + 1000 : ms);
}

// Local time of `now` as "%Y%m%d_%H%M%S".
std::string archiveStamp(std::chrono::system_clock::time_point now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    if (std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local) == 0) return "00000000_000000";
    return text;
}

bool pathExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::atomic<bool> VLCustomLogSink::s_rotating{false};

const char* severityName(int severity) {
    switch (severity) {
        case 0: return "INFO";
        case 1: return "WARNING";
        case 2: return "ERROR";
        case 3: return "FATAL";
        default: return "UNKNOWN";
    }
}

bool isArchiveName(const std::string& fileName) {
    return startsWith(fileName, kArchivePrefix) && endsWith(fileName, kArchiveSuffix);
}

namespace {

// "%Y-%m-%d %H:%M:%S" of `time`. Many lines share a second, so each thread
// keeps the last text it made: the text depends on these six fields only.
const char* secondsText(const std::tm& time) {
    thread_local bool made = false;
    thread_local int key[6] = {};
    thread_local char text[64] = "";
    const int now[6] = {time.tm_year, time.tm_mon, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec};
    if (!made || !std::equal(std::begin(now), std::end(now), std::begin(key))) {
        if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &time) == 0) text[0] = '\0';
        std::copy(std::begin(now), std::end(now), std::begin(key));
        made = true;
    }
    return text;
}

}  // namespace

void appendLogLine(std::string& out, int severity, const char* baseFilename, int line, const std::tm& time,
                   int millis, uint32_t threadId, const char* message, size_t messageLen) {
    out += '[';
    out += secondsText(time);
    if (millis >= 0 && millis <= 999) {
        const char fraction[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                                  static_cast<char>('0' + millis % 10)};
        out.append(fraction, sizeof(fraction));
    } else {
        char fraction[32];
        std::snprintf(fraction, sizeof(fraction), ".%03lld", static_cast<long long>(millis));
        out += fraction;
    }
    // std::to_string never groups digits, whatever the global or stream locale.
    out += "] [";
    out += severityName(severity);
    out += "] [TID:";
    out += std::to_string(threadId);
    out += "] [";
    out += baseFilename ? baseFilename : "";
    out += ':';
    out += std::to_string(line);
    out += "] ";
    if (message) out.append(message, messageLen);
}

std::string formatLogLine(int severity, const char* baseFilename, int line, const std::tm& time,
                          int millis, uint32_t threadId, const char* message, size_t messageLen) {
    std::string out;
    out.reserve(80 + messageLen);
    appendLogLine(out, severity, baseFilename, line, time, millis, threadId, message, messageLen);
    return out;
}

// ---------------------------------------------------------------------------
// VLCustomLogSink

// ---------------------------------------------------------------------------
// LineLogSink

LineLogSink::LineLogSink(LogSinkHooks hooks) : m_hooks(withDefaults(std::move(hooks))) {}

void LineLogSink::send(google::LogSeverity severity, const char* /*fullFilename*/, const char* baseFilename,
                       int line, const google::LogMessageTime& time, const char* message, size_t messageLen) {
    writeLine(severity, baseFilename, line, time.tm(), millisOf(time), message, messageLen);
}

void LineLogSink::send(google::LogSeverity severity, const char* /*fullFilename*/, const char* baseFilename,
                       int line, const std::tm* time, const char* message, size_t messageLen) {
    std::tm when = time ? *time : std::tm{};
    writeLine(severity, baseFilename, line, when, millisOf(m_hooks.now()), message, messageLen);
}

VLCustomLogSink::VLCustomLogSink(const std::string& path, LogSinkHooks hooks)
    : LineLogSink(std::move(hooks)), m_path(path), m_folder(parentFolder(path)) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    removeStaleFiles();
    pruneArchives();
    openLogFile();
}

std::string VLCustomLogSink::path() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_path;
}

std::string VLCustomLogSink::folder() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_folder;
}

bool VLCustomLogSink::moveTo(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (path == m_path) return true;
    const std::string oldPath = m_path;
    const std::string oldFolder = m_folder;
    if (m_file.is_open()) {
        m_file.flush();
        m_file.close();
    }
    m_file.clear();
    m_path = path;
    m_folder = parentFolder(path);
    removeStaleFiles();
    pruneArchives();
    try {
        openLogFile();
        if (m_file.is_open()) return true;
    } catch (const std::exception&) {
    }
    // The caller logs the failure once the old file is open again.
    m_file.close();
    m_file.clear();
    m_path = oldPath;
    m_folder = oldFolder;
    openForAppend();
    return false;
}

VLCustomLogSink::~VLCustomLogSink() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_file.is_open()) {
        m_file.flush();
        m_file.close();
    }
}

void VLCustomLogSink::writeLine(int severity, const char* baseFilename, int line,
                                const std::tm& time, int millis, const char* message,
                                size_t messageLen) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!s_rotating.load()) rotateIfNeeded();
    // A file that could not be reopened after a rotation is tried again here,
    // so one failed open does not silence the log for the rest of the run.
    if (!m_file.is_open() && !openForAppend()) return;

    while (message && messageLen > 0 &&
           (message[messageLen - 1] == '\n' || message[messageLen - 1] == '\r')) {
        --messageLen;
    }
    // One buffer for every line: its capacity stays, so a line costs no allocation.
    std::string& text = m_lineBuffer;
    text.clear();
    appendLogLine(text, severity, baseFilename, line, time, millis, m_hooks.threadId(), message, messageLen);
    text += '\n';
    m_file.write(text.data(), static_cast<std::streamsize>(text.size()));
    m_file.flush();
    if (m_file) {
        m_fileBytes += text.size();
    } else {
        m_file.clear();  // a full disk loses this line, not every later one
        resyncFileBytes();  // how much of it reached the file is unknown
    }
}

void VLCustomLogSink::removeStaleFiles() {
    std::error_code ec;
    fs::directory_iterator it(m_folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        const std::string name = it->path().filename().string();
        if (name == kLogFileName || isArchiveName(name)) continue;
        bool stale = false;
        for (const char* marker : kStaleMarkers) stale = stale || name.find(marker) != std::string::npos;
        for (const char* prefix : kStalePrefixes) stale = stale || startsWith(name, prefix);
        if (!stale) continue;
        std::error_code removeEc;
        if (!fs::remove(it->path(), removeEc) || removeEc) break;  // the folder is not ours to clean
    }
}

void VLCustomLogSink::pruneArchives() {
    struct Archive {
        fs::path path;
        fs::file_time_type written;
        std::string name;
    };
    std::vector<Archive> archives;
    std::error_code ec;
    fs::directory_iterator it(m_folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        std::string name = it->path().filename().string();
        if (!isArchiveName(name)) continue;
        std::error_code timeEc;
        fs::file_time_type written = fs::last_write_time(it->path(), timeEc);
        // An archive whose time cannot be read counts as the oldest.
        if (timeEc) written = fs::file_time_type::min();
        archives.push_back({it->path(), written, std::move(name)});
    }
    if (archives.size() <= kMaxLogArchives) return;
    std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
        if (a.written != b.written) return a.written < b.written;
        return a.name < b.name;
    });
    for (size_t i = 0; i + kMaxLogArchives < archives.size(); ++i) {
        std::error_code removeEc;
        fs::remove(archives[i].path, removeEc);
    }
}

bool VLCustomLogSink::sizeAtLeastLimit() const {
    std::error_code ec;
    uintmax_t size = fs::file_size(m_path, ec);
    return !ec && size >= m_hooks.rotateBytes;
}

void VLCustomLogSink::resyncFileBytes() {
    std::error_code ec;
    uintmax_t size = fs::file_size(m_path, ec);
    // A file that is gone or unreadable is not rotated; counting from zero
    // asks the file system again only after another limit's worth of lines.
    m_fileBytes = ec ? 0 : static_cast<uint64_t>(size);
}

void VLCustomLogSink::openLogFile() {
    if (sizeAtLeastLimit()) {
        rotate();
        return;
    }
    if (!openForAppend()) throw std::runtime_error("can't open log file");
}

bool VLCustomLogSink::openForAppend() {
    const bool existed = pathExists(m_path);
    m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
    if (!m_file.is_open()) {
        m_file.clear();
        return false;
    }
    if (!existed) {
        m_file.write(kUtf8Bom, kUtf8BomLen);
        m_file.flush();
    }
    resyncFileBytes();
    return true;
}

void VLCustomLogSink::openFresh() {
    m_file.open(m_path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!m_file.is_open()) {
        m_file.clear();
        std::fprintf(stderr, "log sink: cannot reopen %s after rotation\n", m_path.c_str());
        return;
    }
    m_file.write(kUtf8Bom, kUtf8BomLen);
    m_file.flush();
    resyncFileBytes();
}

void VLCustomLogSink::rotateIfNeeded() {
    if (m_fileBytes < m_hooks.rotateBytes) return;
    // Without this pause a file that can be neither packed nor set aside would
    // be packed again for every line, stalling each thread that logs.
    if (m_rotationRetryAt != std::chrono::system_clock::time_point{} && m_hooks.now() < m_rotationRetryAt) return;
    // The file system decides, as it always has: a file someone emptied or
    // removed behind the sink's back is not packed.
    if (sizeAtLeastLimit()) {
        rotate();
    } else {
        resyncFileBytes();
    }
}

std::string VLCustomLogSink::freeSiblingPath(const std::string& stem,
                                             const std::string& suffix) const {
    // A second rotation within the same second must not replace the first
    // one's archive: "vlgame_<stamp>_1.log.zip" still reads as an archive.
    std::string candidate = m_folder + utils::kPathSeparator + stem + suffix;
    for (int n = 1; n < 1000 && pathExists(candidate); ++n) {
        candidate = m_folder + utils::kPathSeparator + stem + "_" + std::to_string(n) + suffix;
    }
    return candidate;
}

void VLCustomLogSink::rotate() {
    if (m_file.is_open()) {
        m_file.flush();
        m_file.close();
    }
    m_file.clear();

    const std::string stem = kArchivePrefix + archiveStamp(m_hooks.now());
    const std::string archive = freeSiblingPath(stem, kArchiveSuffix);

    s_rotating.store(true);
    bool packed = false;
    try {
        packed = m_hooks.pack({m_path}, archive);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "log sink: packing %s failed: %s\n", m_path.c_str(), e.what());
    }
    s_rotating.store(false);

    std::error_code ec;
    if (packed) {
        fs::remove(m_path, ec);  // when this fails, the reopen below truncates it
    } else {
        // The full log must survive a failed pack: a partial archive would
        // only push a good one out of the three kept, so it goes, and the log
        // is set aside unpacked ("vlgame_<stamp>.log") before a fresh one starts.
        fs::remove(archive, ec);
        const std::string aside = freeSiblingPath(stem, ".log");
        std::error_code renameEc;
        fs::rename(m_path, aside, renameEc);
        if (renameEc) {
            std::fprintf(stderr, "log sink: cannot pack or set aside %s (%s); appending to it\n",
                         m_path.c_str(), renameEc.message().c_str());
            m_rotationRetryAt = m_hooks.now() + kRotationRetryDelay;
            openForAppend();
            return;
        }
        std::fprintf(stderr, "log sink: packing %s failed; kept it as %s\n", m_path.c_str(),
                     aside.c_str());
    }

    m_rotationRetryAt = {};
    pruneArchives();
    openFresh();
}

// ---------------------------------------------------------------------------
// VLUpdaterLogSink

VLUpdaterLogSink::VLUpdaterLogSink(const std::string& path, LogSinkHooks hooks)
    : LineLogSink(std::move(hooks)) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    const bool empty = !ec && size > m_hooks.rotateBytes;
    m_file.open(path, std::ios::out | std::ios::binary | (empty ? std::ios::trunc : std::ios::app));
    if (!m_file.is_open()) throw std::runtime_error("can't open log file");
}

VLUpdaterLogSink::~VLUpdaterLogSink() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file.flush();
    m_file.close();
}

void VLUpdaterLogSink::writeLine(int severity, const char* baseFilename, int line,
                                 const std::tm& time, int millis, const char* message,
                                 size_t messageLen) {
    std::string line8 = formatLogLine(severity, baseFilename, line, time, millis,
                                      m_hooks.threadId(), message, messageLen);
    line8 += '\n';
    // The file keeps its text-mode form: every LF, the message's own included,
    // is written as CR LF.
    std::string text;
    text.reserve(line8.size() + 4);
    for (char c : line8) {
        if (c == '\n') text += '\r';
        text += c;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file.write(text.data(), static_cast<std::streamsize>(text.size()));
    m_file.flush();
    if (!m_file) m_file.clear();
}

}  // namespace Logger
