// Where camera frames come from: the V4L2 cameras of the machine, or, for
// tests and the stand-in media host, synthetic cameras. The capture classes
// see only these interfaces; the backend is chosen through a test seam and
// never by anything a caller of the library passes.
//
// Threads: a backend is used from any thread (listings and opens are
// stateless or lock themselves); an opened ICameraSource belongs to the
// capture thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RVMediaLibrary {

class ICameraSource {
public:
    enum class Wait { Frame, Timeout, Failed };
    virtual ~ICameraSource() = default;
    // Waits up to timeoutMs; on Frame `out` holds the newest frame.
    virtual Wait waitFrame(std::vector<uint8_t>& out, int timeoutMs) = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The raw video format code of the frames, or 0 when they are in a
    // FOURCC without one (see fourcc()). Format 4 is packed BGR24 with the
    // bottom row first, as DirectShow's 24-bit RGB: the capture hands it on
    // with rotation 180, and the encoder's turn shows it mirrored left to
    // right, as a camera preview is.
    virtual int format() const = 0;
    virtual uint32_t fourcc() const = 0;
};

class ICameraBackend {
public:
    virtual ~ICameraBackend() = default;
    // Device names in enumeration order, at most maxDevices.
    virtual std::vector<std::string> listDevices(size_t maxDevices) = 0;
    // Opens the device listed at `index` under `name` (both must still hold):
    // BGR24 frames, or the camera's own FOURCC when `native`. Null with
    // `error` set when it can't be opened.
    virtual std::unique_ptr<ICameraSource> open(int index, const std::string& name, int width,
                                                int height, int fps, bool native,
                                                std::string* error) = 0;
};

// The backend in use: the V4L2 one unless a test has put another in place.
ICameraBackend& cameraBackend();
// Null restores the V4L2 backend. The backend must outlive every capture
// that opened a device through it. Meant for tests and the stand-in host.
void setCameraBackendForTest(ICameraBackend* backend);

// The most cameras listed or opened, as the video input library's 20 slots.
constexpr size_t kMaxCameraDevices = 20;

}  // namespace RVMediaLibrary
