// Crash reporting: the crash folder, the annotations that describe the user,
// the client, the machine and the process, and the start of the crash handler.
//
// The handler program "crashpad_handler" is started from the client's folder
// when it is there; on Linux it usually is not, so an in-process handler
// (platform/crash_handler.h) writes a text report with the same annotations
// into the crash folder. The login token never enters the annotations.
//
// Threads: initCrashpad runs once on the main thread during start-up, before
// other threads; crashAnnotations() is filled there and not changed later.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace crash {

using Annotations = std::map<std::string, std::string>;

// The process-wide annotations map; main stores "startup_time" in it.
Annotations& crashAnnotations();

// FILETIME ticks (100 ns since 1601-01-01 UTC) of the current time, as a decimal text.
std::string fileTimeNowText();

// The "crash_path" setting when set, else the current profile's "crash" folder.
// Does not create it.
std::string getCrashDir();

// Everything the annotations are computed from; collectCrashSources() reads
// the real machine, tests fill it by hand.
struct CrashSources {
    std::optional<int64_t> uid;  // from the profile's token file, when it loads
    std::string fullVersion;     // "1.3.0.242"
    int32_t buildNumber = 0;
    std::optional<vlplatform::OsVersion> os;
    std::string cpuBrandRaw;
    int processorCount = 1;
    std::optional<vlplatform::MemoryStatus> memory;
    std::vector<vlplatform::DiskSpace> disks;
    std::optional<vlplatform::ProcessMemory> process;
    std::string localTime;  // "%04d-%02d-%02d %02d:%02d:%02d"
    int64_t processId = 0;
    uint32_t threadId = 0;
};

CrashSources collectCrashSources();

// The uid of the current profile's token file, when the file exists and loads.
std::optional<int64_t> readStoredUid();

// The annotations computed from `sources`, keys as the crash endpoint expects.
Annotations buildCrashAnnotations(const CrashSources& sources);

// Text pieces of the annotations (exposed for tests).
std::string osDescription(const std::optional<vlplatform::OsVersion>& os);
std::string cpuDescription(const std::string& brandRaw, int processorCount);
std::string memoryDescription(const std::optional<vlplatform::MemoryStatus>& memory);
std::string diskDescription(const std::vector<vlplatform::DiskSpace>& disks);

// Starts crash capture: creates the crash folder, adds the annotations to
// crashAnnotations(), installs the in-process handler and starts the handler
// program when it is present. Logs "init crash pad client rs :" + 1 or 0 and
// returns whether the handler program was started.
bool initCrashpad();

}  // namespace crash
