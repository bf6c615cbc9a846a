// Camera-busy check: is a camera in use, and by which program.
//
// isCameraBusy tries to start the named device (found only among the listed
// capture nodes) with VIDIOC_REQBUFS and VIDIOC_STREAMON: a device that
// can't be started, whatever the reason (held by another handle, no
// bandwidth left on its bus, a driver error), is busy, and the log line
// names the step that failed and its error. A name no device has is not
// busy. GetDeviceOccupyProcessName names the first process, by pid, holding
// a capture node open.
//
// Threads: both run on the caller's thread and keep no state; the test
// seams are guarded by one lock.
#pragma once

#include <string>
#include <vector>

#include "avconduit/avconduit_export.h"

namespace vlplatform {
struct V4l2SysCalls;
}

namespace RVMediaLibrary {

AVCONDUIT_API bool isCameraBusy(const char* deviceName);
AVCONDUIT_API std::string GetDeviceOccupyProcessName();

// Test seam: the files the /proc scan looks for in place of the capture
// nodes (empty restores the nodes).
void setOccupancyNodesForTest(const std::vector<std::string>& nodes);
// Test seam: the folder isCameraBusy lists and the system calls it makes in
// place of /dev and the kernel's (null restores both). `calls` must outlive
// its use.
void setCameraBusyProbeForTest(const std::string& devDir, const vlplatform::V4l2SysCalls* calls);

}  // namespace RVMediaLibrary
