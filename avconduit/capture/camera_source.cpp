/*
 * Adapts the platform's V4L2 camera to the capture interfaces and keeps the switch that picks the
 * backend. A caller takes cameraBackend(), lists names, then opens one by index and name; the
 * source it gets owns its camera and forwards waits and sizes to it. The switch is an atomic
 * pointer, where null means the static V4L2 backend.
 */
#include "avconduit/capture/camera_source.h"

#include <atomic>

#include "platform/capture/v4l2_camera.h"

namespace RVMediaLibrary {

namespace {

class V4l2Source : public ICameraSource {
public:
    vlplatform::V4l2Camera camera;
    bool native = false;
    Wait waitFrame(std::vector<uint8_t>& out, int timeoutMs) override {
        switch (camera.waitFrame(out, timeoutMs)) {
        case vlplatform::V4l2Camera::Wait::Frame:
            return Wait::Frame;
        case vlplatform::V4l2Camera::Wait::Timeout:
            return Wait::Timeout;
        default:
            return Wait::Failed;
        }
    }
    int width() const override { return camera.width(); }
    int height() const override { return camera.height(); }
    // Follows the pixel choice made in open: 4 for a Bgr24 request, 0 for a native one, whose
    // layout the caller then takes from fourcc().
    int format() const override { return native ? 0 : 4; }
    uint32_t fourcc() const override { return camera.fourcc(); }
};

class V4l2Backend : public ICameraBackend {
public:
    std::vector<std::string> listDevices(size_t maxDevices) override {
        std::vector<std::string> names;
        for (auto& node : vlplatform::listCaptureNodes(maxDevices)) names.push_back(node.card);
        return names;
    }
    std::unique_ptr<ICameraSource> open(int index, const std::string& name, int width, int height,
                                        int fps, bool native, std::string* error) override {
        // Listed again: the path is taken only from a node that still carries
        // the name the caller matched, never built from the caller's text.
        const auto nodes = vlplatform::listCaptureNodes(kMaxCameraDevices);
        // The sign is tested before the cast, since a negative index would turn into a huge
        // size_t. If the caller matched slot 1 and the device in slot 0 has gone since, the list
        // holds one node and 1 >= 1 refuses the open.
        if (index < 0 || size_t(index) >= nodes.size() || nodes[size_t(index)].card != name) {
            if (error) *error = "device list changed";
            return nullptr;
        }
        auto source = std::make_unique<V4l2Source>();
        source->native = native;
        if (!source->camera.open(nodes[size_t(index)].path, width, height, fps,
                                 native ? vlplatform::V4l2Camera::Pixels::Native
                                        : vlplatform::V4l2Camera::Pixels::Bgr24,
                                 error)) {
            return nullptr;
        }
        return source;
    }
};

V4l2Backend g_v4l2Backend;
std::atomic<ICameraBackend*> g_testBackend{nullptr};

}  // namespace

ICameraBackend& cameraBackend() {
    // Pairs with the release store in setCameraBackendForTest: a thread that sees the new pointer
    // also sees the backend object as it was built before.
    ICameraBackend* backend = g_testBackend.load(std::memory_order_acquire);
    return backend ? *backend : g_v4l2Backend;
}

void setCameraBackendForTest(ICameraBackend* backend) {
    g_testBackend.store(backend, std::memory_order_release);
}

}  // namespace RVMediaLibrary
