// Camera-busy check: is a camera in use, and by which program.
//
// isCameraBusy tries the named device (found only among the listed capture
// nodes) with VIDIOC_REQBUFS and VIDIOC_STREAMON: EBUSY means busy, and a
// name no device has is not busy. GetDeviceOccupyProcessName names the first
// process, by pid, holding a capture node open.
//
// Threads: both run on the caller's thread and keep no state.
#pragma once

#include <string>
#include <vector>

#include "avconduit/avconduit_export.h"

namespace RVMediaLibrary {

AVCONDUIT_API bool isCameraBusy(const char* deviceName);
AVCONDUIT_API std::string GetDeviceOccupyProcessName();

// Test seam: the files the /proc scan looks for in place of the capture
// nodes (empty restores the nodes).
void setOccupancyNodesForTest(const std::vector<std::string>& nodes);

}  // namespace RVMediaLibrary
