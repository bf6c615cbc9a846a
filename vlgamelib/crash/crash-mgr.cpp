/*
 * Describes the client, the machine and the process as key/value annotations and gives them to two
 * crash capture mechanisms. Reading the machine (collectCrashSources) and turning the readings
 * into text (buildCrashAnnotations) are separate steps joined by a plain CrashSources value, so
 * the text rules can run on hand-filled data. initCrashpad drives the whole path: it collects,
 * adds the stored uid, merges the result into the process-wide map, installs the in-process
 * handler and then tries to start the handler program. That program gets the annotations on its
 * command line, so entries must be in the map before initCrashpad runs to reach it.
 */
#include "crash/crash-mgr.h"

#include <glog/logging.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils-win.h"
#include "common/utils.h"
#include "platform/crash_handler.h"
#include "platform/process_spawner.h"
#include "service/data-service.h"

namespace crash {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kMiB = 1048576;

// x64 in the processor-architecture codes the crash endpoint groups reports by.
constexpr int kArchitectureAmd64 = 9;

// fmt must hold exactly two floating-point conversions. Output longer than 127 characters is cut,
// not overrun, because snprintf is given the buffer size.
std::string format(const char* fmt, double a, double b) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

std::string localTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

Annotations& crashAnnotations() {
    // Built at the first call, so it can be filled before initCrashpad runs. The map has no lock
    // of its own.
    static Annotations annotations;
    return annotations;
}

std::string fileTimeNowText() { return std::to_string(instance_context::nowFileTime()); }

std::string getCrashDir() {
    std::string configured = AppConfig::instance().getCrashPath();
    if (!configured.empty()) return configured;
    return instance_context::getProfileDir(instance_context::currentUid()) + "/crash";
}

std::string osDescription(const std::optional<vlplatform::OsVersion>& os) {
    // A missing reading still yields text, so the "os" annotation is always present. "(64-bit)" is
    // fixed text, not a probed value.
    if (!os) return "Unknown OS";
    std::string name = os->prettyName.empty() ? std::string("Linux") : os->prettyName;
    return name + " (64-bit) Build " + os->release;
}

std::string cpuDescription(const std::string& brandRaw, int processorCount) {
    std::string brand = brandRaw;
    // Each pass removes one blank of the first double blank and searches again, so a run of three
    // shrinks to two and then to one.
    for (size_t pos; (pos = brand.find("  ")) != std::string::npos;) brand.erase(pos, 1);
    size_t first = brand.find_first_not_of(" \t");
    size_t last = brand.find_last_not_of(" \t");
    // A brand that is empty or all blanks gives npos, and substr(npos) would throw; the check
    // turns it into an empty string instead.
    brand = first == std::string::npos ? std::string() : brand.substr(first, last - first + 1);
    return brand + " (" + std::to_string(processorCount) + " cores)";
}

std::string memoryDescription(const std::optional<vlplatform::MemoryStatus>& memory) {
    if (!memory) return "Unknown Memory";
    // The unit is 2^30 bytes: 17179869184 bytes print as "16.0 GB". Dividing by the double kGiB
    // keeps the fraction.
    return format("%.1f GB Total, %.1f GB Available", memory->totalPhysical / kGiB, memory->availablePhysical / kGiB);
}

std::string diskDescription(const std::vector<vlplatform::DiskSpace>& disks) {
    std::string text;
    for (const auto& d : disks) {
        if (!text.empty()) text += "; ";
        text += d.mountPoint + ": " + format("%.1f GB Total, %.1f GB Free", d.total / kGiB, d.freeToCaller / kGiB);
    }
    return text.empty() ? std::string("Unknown Disk") : text;
}

CrashSources collectCrashSources() {
    // uid stays unset here; initCrashpad fills it from readStoredUid. The process and thread ids
    // are those of the caller, not of a thread that crashes later.
    CrashSources s;
    s.fullVersion = AppConfig::instance().getFullVersion();
    s.buildNumber = AppConfig::instance().buildNumber;
    s.os = vlplatform::osVersion();
    s.cpuBrandRaw = vlplatform::cpuBrandRaw();
    s.processorCount = vlplatform::logicalProcessorCount();
    s.memory = vlplatform::memoryStatus();
    s.disks = vlplatform::fixedDisks();
    s.process = vlplatform::processMemory();
    s.localTime = localTimeText();
    s.processId = ::getpid();
    s.threadId = utils::getCurrentThreadId();
    return s;
}

std::optional<int64_t> readStoredUid() {
    const std::string tokenPath = instance_context::getProfileDir(instance_context::currentUid()) + "/token";
    // Without a token file DataService is not asked at all. Of the loaded login data only the uid
    // leaves this function.
    if (!utils::fileExists(tokenPath)) return std::nullopt;
    RESULT_AUTH_LOGIN login;
    if (!DataService::instance().loadLoginDataFromLocal(login)) return std::nullopt;
    return login.uid;
}

Annotations buildCrashAnnotations(const CrashSources& s) {
    Annotations a;
    // Zero and negative uids are left out, so a missing "uid" key means that no user is known.
    if (s.uid && *s.uid > 0) a["uid"] = std::to_string(*s.uid);
    a["ver_str"] = s.fullVersion;
    a["ver_val"] = std::to_string(s.buildNumber);
    a["os"] = osDescription(s.os);
    a["cpu"] = cpuDescription(s.cpuBrandRaw, s.processorCount);
    a["mem"] = memoryDescription(s.memory);
    a["disk"] = diskDescription(s.disks);
    // Readings that failed leave their numeric keys out instead of reporting zeros; only the text
    // keys above say "Unknown".
    if (s.os) {
        a["os_major_version"] = std::to_string(s.os->major);
        a["os_minor_version"] = std::to_string(s.os->minor);
        a["os_build_number"] = std::to_string(s.os->build);
        a["os_platform_id"] = "2";  // the NT family, as the crash endpoint knows it
        a["os_version_detection_method"] = "uname";
    }
    a["system_architecture"] = std::to_string(kArchitectureAmd64);
    a["processor_count"] = std::to_string(s.processorCount);
    if (s.memory) {
        a["total_physical_memory_mb"] = std::to_string(s.memory->totalPhysical / kMiB);
        a["available_physical_memory_mb"] = std::to_string(s.memory->availablePhysical / kMiB);
        a["total_virtual_memory_mb"] = std::to_string(s.memory->totalVirtual / kMiB);
        a["available_virtual_memory_mb"] = std::to_string(s.memory->availableVirtual / kMiB);
    }
    if (s.process) {
        a["process_working_set_mb"] = std::to_string(s.process->workingSet / kMiB);
        a["process_private_usage_mb"] = std::to_string(s.process->privateUsage / kMiB);
    }
    a["crash_time"] = s.localTime;
    a["process_id"] = std::to_string(s.processId);
    a["thread_id"] = std::to_string(s.threadId);
    return a;
}

bool initCrashpad() {
    const std::string uploadUrl = AppConfig::instance().getCrashUploadUrl();
    const std::string handlerPath = utils::getAppDir() + "/crashpad_handler";
    const std::string database = getCrashDir();
    utils::createDirectories(database);

    CrashSources sources = collectCrashSources();
    sources.uid = readStoredUid();
    // Overwrites equal keys and keeps the others, so entries stored earlier, such as
    // "startup_time", reach both handlers.
    for (auto& [key, value] : buildCrashAnnotations(sources)) crashAnnotations()[key] = value;
    const Annotations& annotations = crashAnnotations();

    // Our own report writer is always in place; the handler program, where it
    // exists, adds minidumps and uploads.
    if (!vlplatform::installCrashHandler(database, annotations))
        LOG(WARNING) << "in-process crash handler could not be installed";

    bool started = false;
    // X_OK fails for a missing file as well as for one that may not be executed; both simply leave
    // started false.
    if (::access(handlerPath.c_str(), X_OK) == 0) {
        vlplatform::SpawnRequest request;
        request.program = handlerPath;
        request.args = {"--database=" + database, "--metrics-dir=" + database, "--url=" + uploadUrl};
        for (const auto& [key, value] : annotations) request.args.push_back("--annotation=" + key + "=" + value);
        request.args.push_back("--no-rate-limit");
        started = vlplatform::spawnDetached(request) > 0;
    }
    LOG(INFO) << "init crash pad client rs :" << (started ? 1 : 0);
    // False means only that the handler program was not started; the in-process handler may still
    // be in place.
    return started;
}

}  // namespace crash
