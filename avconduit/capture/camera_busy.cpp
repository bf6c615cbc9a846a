/*
 * Tests whether a named camera can be started by actually trying it, and looks up the process that
 * holds a capture node open. Both queries copy the test overrides out under g_seamLock and release
 * it before they list, probe or scan, so a setter never waits for device work. An override set
 * during a query takes effect from the next one.
 */
#include "avconduit/capture/camera_busy.h"

#include <cstring>
#include <mutex>

#include "avconduit/capture/camera_source.h"
#include "keelbase/log.h"
#include "platform/capture/device_occupancy.h"
#include "platform/capture/v4l2_camera.h"

namespace RVMediaLibrary {

namespace {

constexpr const char* kTag = "RV_MEDIA";

std::mutex g_seamLock;
std::vector<std::string> g_testNodes;                   // guarded by g_seamLock
std::string g_testDevDir;                               // guarded by g_seamLock
const vlplatform::V4l2SysCalls* g_testCalls = nullptr;  // guarded by g_seamLock

}  // namespace

bool isCameraBusy(const char* deviceName) {
    if (!deviceName) return false;
    std::string devDir = "/dev";
    const vlplatform::V4l2SysCalls* calls = &vlplatform::kernelV4l2Calls();
    {
        std::lock_guard<std::mutex> lock(g_seamLock);
        // Folder and calls switch together, with g_testCalls as the only test. The pointer is used
        // after the lock is released, so clearing the seam does not end a probe already under way.
        if (g_testCalls) {
            devDir = g_testDevDir;
            calls = g_testCalls;
        }
    }
    for (const vlplatform::V4l2Node& node :
         vlplatform::listCaptureNodes(kMaxCameraDevices, devDir, *calls)) {
        if (node.card != deviceName) continue;
        // The first node whose card equals the name decides, as both outcomes return. With two
        // cameras of the same name, the second is never tried.
        const vlplatform::StreamOnProbe probe = vlplatform::tryStreamOn(node.path, *calls);
        if (probe.started()) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "isCameraBusy %s: %s starts, not busy",
                         deviceName, node.path.c_str());
            return false;
        }
        // Whatever keeps the device from starting keeps a capture from
        // starting too: busy, with what was found for the user's report.
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "isCameraBusy %s: busy, %s of %s failed: %s",
                     deviceName, probe.failedStep, node.path.c_str(), std::strerror(probe.error));
        return true;
    }
    return false;
}

void setCameraBusyProbeForTest(const std::string& devDir, const vlplatform::V4l2SysCalls* calls) {
    std::lock_guard<std::mutex> lock(g_seamLock);
    g_testDevDir = calls ? devDir : std::string();
    g_testCalls = calls;
}

void setOccupancyNodesForTest(const std::vector<std::string>& nodes) {
    std::lock_guard<std::mutex> lock(g_seamLock);
    g_testNodes = nodes;
}

std::string GetDeviceOccupyProcessName() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "Register GetDeviceOccupyProcessName");
    std::vector<std::string> nodes;
    {
        std::lock_guard<std::mutex> lock(g_seamLock);
        nodes = g_testNodes;
    }
    // This listing passes no folder or calls, so the overrides of setCameraBusyProbeForTest have
    // no effect here.
    if (nodes.empty()) {
        for (const auto& node : vlplatform::listCaptureNodes(kMaxCameraDevices)) {
            nodes.push_back(node.path);
        }
    }
    const std::string name = vlplatform::findProcessHolding(nodes);
    if (!name.empty()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "Register current user thirdApp %s", name.c_str());
    }
    return name;
}

}  // namespace RVMediaLibrary
