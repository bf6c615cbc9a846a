// V4L2 cameras in place of DirectShow's video input category.
//
// Listing: the capture nodes /dev/video<N> in the order of N, each named by
// its VIDIOC_QUERYCAP card (the "FriendlyName" a camera list shows). Metadata
// and output nodes are left out, as DirectShow's category holds only capture
// filters. Callers open a node only by an index into such a listing, so text
// from outside never becomes a path.
//
// Capture: through libv4l2, which converts whatever the camera streams (YUYV,
// MJPEG, ...) to BGR24, or with conversion off in the camera's own FOURCC.
// BGR24 frames are copied out bottom row first, as DirectShow's 24-bit RGB
// comes: the media library hands them on with rotation 180, and its encoder's
// turn then gives the picture upright and mirrored left to right, as a
// camera preview shows it. Frames come from mmap buffers; waitFrame blocks
// in poll(), never spins.
//
// Threads: a V4l2Camera belongs to one thread at a time (the capture thread
// after open). listCaptureNodes and tryStreamOn may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlplatform {

struct V4l2Node {
    std::string path;  // "/dev/video0"
    std::string card;  // VIDIOC_QUERYCAP card, as the driver gives it (UTF-8)
};

// The system calls of the listing and the start probe (each returns -1 with
// errno set on failure, as the kernel's). Tests put fakes in place: a
// machine without a camera has no node that could answer or fail.
struct V4l2SysCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<int(int fd, unsigned long request, void* arg)> ioctl;
    std::function<int(int fd)> close;
};
const V4l2SysCalls& kernelV4l2Calls();

// Capture nodes below `devDir`, at most `maxNodes`.
std::vector<V4l2Node> listCaptureNodes(size_t maxNodes, const std::string& devDir = "/dev",
                                       const V4l2SysCalls& sys = kernelV4l2Calls());

// What the start probe found: the first step that failed and its errno, or
// nothing when the device started.
struct StreamOnProbe {
    const char* failedStep = nullptr;  // "open", "VIDIOC_REQBUFS" or "VIDIOC_STREAMON"
    int error = 0;
    bool started() const { return failedStep == nullptr; }
};

// Opens the node and tries VIDIOC_REQBUFS (one mmap buffer) and
// VIDIOC_STREAMON, undoing both and closing the node whatever happened.
// EBUSY is the usual failure while another handle owns the device; any
// other (no bandwidth left on the bus, a driver error) also means it can't
// be started now.
StreamOnProbe tryStreamOn(const std::string& path, const V4l2SysCalls& sys = kernelV4l2Calls());

class V4l2Camera {
public:
    enum class Pixels {
        Bgr24,   // libv4l2 converts to BGR24 (B, G, R bytes), copied out bottom row first
        Native,  // the camera's own FOURCC, no conversion
    };
    enum class Wait { Frame, Timeout, Failed };

    V4l2Camera() = default;
    ~V4l2Camera();
    V4l2Camera(const V4l2Camera&) = delete;
    V4l2Camera& operator=(const V4l2Camera&) = delete;

    // Sets the size (S_FMT; the driver may pick the closest), the frame rate
    // (S_PARM, where the driver supports it), maps four buffers and starts
    // streaming. False with `error` set when any required step fails.
    bool open(const std::string& path, int width, int height, int fps, Pixels pixels,
              std::string* error);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Waits up to timeoutMs for a frame and copies the newest one that is
    // ready into `out` (older ready frames are returned to the driver
    // unread: a capture that fell behind takes the latest picture). A BGR24
    // frame comes as packed rows, bottom row first; one shorter than its
    // rows is not handed out.
    Wait waitFrame(std::vector<uint8_t>& out, int timeoutMs);

    int width() const { return m_width; }
    int height() const { return m_height; }
    uint32_t fourcc() const { return m_fourcc; }
    // Bytes per frame as the driver reports them (sizeimage).
    size_t frameBytes() const { return m_frameBytes; }

private:
    void copyBottomRowFirst(const uint8_t* frame, std::vector<uint8_t>& out) const;

    struct Mapped {
        void* start = nullptr;
        size_t length = 0;
    };
    int m_fd = -1;
    bool m_streaming = false;
    Pixels m_pixels = Pixels::Bgr24;
    size_t m_bytesPerLine = 0;
    std::vector<Mapped> m_buffers;
    int m_width = 0;
    int m_height = 0;
    uint32_t m_fourcc = 0;
    size_t m_frameBytes = 0;
};

}  // namespace vlplatform
