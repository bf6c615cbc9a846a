#include "avconduit/capture/camera_busy.h"

#include <cerrno>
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
std::vector<std::string> g_testNodes;

}  // namespace

bool isCameraBusy(const char* deviceName) {
    if (!deviceName) return false;
    for (const vlplatform::V4l2Node& node : vlplatform::listCaptureNodes(kMaxCameraDevices)) {
        if (node.card != deviceName) continue;
        const int err = vlplatform::tryStreamOn(node.path);
        if (err != 0 && err != EBUSY) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "isCameraBusy %s: %s", deviceName,
                         std::strerror(err));
        }
        return err == EBUSY;
    }
    return false;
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
