/*
 * Finds V4L2 capture nodes, tests whether one can stream, and reads frames from a camera through
 * memory-mapped buffers. listCaptureNodes and tryStreamOn use the replaceable V4l2SysCalls, while
 * V4l2Camera goes through libv4l2, which can convert pixel formats. open negotiates the format,
 * maps and queues the buffers and starts the stream; waitFrame then takes filled buffers, copies
 * out the newest and queues each one again. close undoes open and also cleans up after an open
 * that failed halfway.
 */
#include "platform/capture/v4l2_camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vlplatform {

namespace {

constexpr unsigned kBufferCount = 4;

// ioctl through libv4l2, retried on EINTR (a signal must not look like a
// device failure).
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = v4l2_ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

int rawIoctl(const V4l2SysCalls& sys, int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = sys.ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

// N of "video<N>", or -1 for any other name.
long videoIndex(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') return -1;
    long n = 0;
    for (const char* p = name + 5; *p; ++p) {
        // The limit is tested before the multiplication, so n stays near ten million at most and
        // cannot overflow; "video12" goes 1, then 12.
        if (*p < '0' || *p > '9' || n > 1000000) return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

bool isCaptureNode(const V4l2SysCalls& sys, int fd, std::string* card) {
    v4l2_capability cap{};
    if (rawIoctl(sys, fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
    // capabilities covers the whole device, device_caps just this node. A camera's metadata node
    // would otherwise pass as a capture node.
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
    const char* text = reinterpret_cast<const char*>(cap.card);
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end.
    card->assign(text, strnlen(text, sizeof cap.card));
    return true;
}

}  // namespace

const V4l2SysCalls& kernelV4l2Calls() {
    static const V4l2SysCalls calls{
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
        [](int fd) { return ::close(fd); }};
    return calls;
}

std::vector<V4l2Node> listCaptureNodes(size_t maxNodes, const std::string& devDir,
                                       const V4l2SysCalls& sys) {
    std::vector<std::pair<long, std::string>> candidates;
    if (DIR* dir = opendir(devDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const long n = videoIndex(entry->d_name);
            if (n >= 0) candidates.emplace_back(n, devDir + "/" + entry->d_name);
        }
        closedir(dir);
    }
    // Sorted by number, so video2 comes before video10, which plain name order would reverse.
    std::sort(candidates.begin(), candidates.end());
    std::vector<V4l2Node> nodes;
    for (const auto& candidate : candidates) {
        if (nodes.size() >= maxNodes) break;
        const int fd = sys.open(candidate.second.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // A node that cannot be opened is skipped and does not use up a place in maxNodes.
        if (fd < 0) continue;
        std::string card;
        if (isCaptureNode(sys, fd, &card)) nodes.push_back({candidate.second, card});
        sys.close(fd);
    }
    return nodes;
}

// Starts and at once stops a one-buffer stream to learn whether the device can be used now. On
// failure the probe carries the step and its errno; a clean run leaves it as constructed.
StreamOnProbe tryStreamOn(const std::string& path, const V4l2SysCalls& sys) {
    StreamOnProbe probe;
    auto failed = [&probe](const char* step) {
        probe.failedStep = step;
        // Read right after the failing call, before the clean-up calls can overwrite errno.
        probe.error = errno;
    };
    const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failed("open");
        return probe;
    }
    v4l2_requestbuffers req{};
    req.count = 1;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (rawIoctl(sys, fd, VIDIOC_REQBUFS, &req) < 0) {
        failed("VIDIOC_REQBUFS");
    } else {
        // Drivers built on videobuf2 may want a queued buffer before they
        // start; a buffer that can't be queued is left to STREAMON to judge.
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = 0;
        if (req.count > 0) rawIoctl(sys, fd, VIDIOC_QBUF, &buf);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (rawIoctl(sys, fd, VIDIOC_STREAMON, &type) < 0) {
            failed("VIDIOC_STREAMON");
        } else {
            rawIoctl(sys, fd, VIDIOC_STREAMOFF, &type);
        }
        // Requesting zero buffers frees the one allocated above.
        req.count = 0;
        rawIoctl(sys, fd, VIDIOC_REQBUFS, &req);
    }
    sys.close(fd);
    return probe;
}

V4l2Camera::~V4l2Camera() { close(); }

bool V4l2Camera::open(const std::string& path, int width, int height, int fps, Pixels pixels,
                      std::string* error) {
    // Reopening drops the earlier device first, so its buffers and descriptor are not leaked.
    close();
    auto fail = [&](const char* step) {
        // The message is built before close, whose own calls may change errno.
        if (error) *error = std::string(step) + ": " + std::strerror(errno);
        close();
        return false;
    };
    const int raw = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return fail("open");
    m_fd = v4l2_fd_open(raw, pixels == Pixels::Native ? V4L2_DISABLE_CONVERSION : 0);
    // libv4l2 takes over the descriptor only on success; until then it must be closed directly.
    if (m_fd < 0) {
        ::close(raw);
        return fail("v4l2_fd_open");
    }

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starting from the current format keeps the fields not set below, which in Native mode
    // includes the pixel format.
    if (xioctl(m_fd, VIDIOC_G_FMT, &fmt) < 0) return fail("VIDIOC_G_FMT");
    fmt.fmt.pix.width = static_cast<uint32_t>(width);
    fmt.fmt.pix.height = static_cast<uint32_t>(height);
    if (pixels == Pixels::Bgr24) fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(m_fd, VIDIOC_S_FMT, &fmt) < 0) return fail("VIDIOC_S_FMT");
    // S_FMT may succeed with a different format than the one asked for, so the returned one is
    // checked.
    if (pixels == Pixels::Bgr24 && fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24) {
        errno = EINVAL;
        return fail("BGR24 not offered");
    }
    // The driver may have adjusted the size too, so callers get what it returned, not what they
    // requested.
    m_width = static_cast<int>(fmt.fmt.pix.width);
    m_height = static_cast<int>(fmt.fmt.pix.height);
    m_fourcc = fmt.fmt.pix.pixelformat;
    m_frameBytes = fmt.fmt.pix.sizeimage;
    m_pixels = pixels;
    if (pixels == Pixels::Bgr24) {
        // Rows are handed on packed (width x 3); a padded stride is not.
        m_frameBytes = size_t(m_width) * m_height * 3;
        // A width of 638 needs 1914 bytes a row, but the driver may pad it to 1920. The maximum
        // also covers a driver that reports 0.
        m_bytesPerLine = std::max<size_t>(fmt.fmt.pix.bytesperline, size_t(m_width) * 3);
    }

    // The frame rate is a wish: many drivers have no S_PARM, which is no failure.
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(fps > 0 ? fps : 30);
    xioctl(m_fd, VIDIOC_S_PARM, &parm);

    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_fd, VIDIOC_REQBUFS, &req) < 0) return fail("VIDIOC_REQBUFS");
    if (req.count == 0) {
        errno = ENOMEM;
        return fail("VIDIOC_REQBUFS");
    }
    // The driver may grant more or fewer buffers than requested, so the loop follows the returned
    // count.
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(m_fd, VIDIOC_QUERYBUF, &buf) < 0) return fail("VIDIOC_QUERYBUF");
        void* start =
            v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
        if (start == MAP_FAILED) return fail("mmap");
        // Recorded before queuing, so that close unmaps this buffer if the next call fails.
        m_buffers.push_back({start, buf.length});
        if (xioctl(m_fd, VIDIOC_QBUF, &buf) < 0) return fail("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd, VIDIOC_STREAMON, &type) < 0) return fail("VIDIOC_STREAMON");
    m_streaming = true;
    return true;
}

// The stream stops before the buffers are unmapped, and the descriptor goes last because both
// steps belong to it. Setting m_fd to -1 makes a second call do nothing.
void V4l2Camera::close() {
    if (m_fd < 0) return;
    if (m_streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(m_fd, VIDIOC_STREAMOFF, &type);
        m_streaming = false;
    }
    for (const Mapped& m : m_buffers) v4l2_munmap(m.start, m.length);
    m_buffers.clear();
    v4l2_close(m_fd);
    m_fd = -1;
}

// Waits up to timeoutMs and copies the newest frame into out. Timeout also covers a signal, a
// damaged frame and a short one, so the caller may simply call again; out changes only when Frame
// is returned.
V4l2Camera::Wait V4l2Camera::waitFrame(std::vector<uint8_t>& out, int timeoutMs) {
    if (m_fd < 0) return Wait::Failed;
    pollfd pfd{m_fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Wait::Timeout;
    if (ready < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return Wait::Failed;

    // Take every frame that is ready and keep the newest.
    v4l2_buffer newest{};
    bool have = false;
    for (;;) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(m_fd, VIDIOC_DQBUF, &buf) < 0) {
            // The descriptor is non-blocking, so EAGAIN means that no more filled buffers are
            // waiting.
            if (errno == EAGAIN) break;
            // The held buffer goes back to the driver before the failure is reported, and its
            // frame is dropped.
            if (have) xioctl(m_fd, VIDIOC_QBUF, &newest);
            return Wait::Failed;
        }
        // With three frames ready, the first two are queued again unread and the third is kept, so
        // a slow caller does not fall behind.
        if (have) xioctl(m_fd, VIDIOC_QBUF, &newest);
        newest = buf;
        have = true;
    }
    if (!have) return Wait::Timeout;
    Wait result = Wait::Timeout;
    if (newest.index < m_buffers.size() && !(newest.flags & V4L2_BUF_FLAG_ERROR)) {
        const auto* start = static_cast<const uint8_t*>(m_buffers[newest.index].start);
        // Limited to the mapped length, so a wrong bytesused cannot lead the copy outside the
        // buffer.
        const size_t n = std::min<size_t>(newest.bytesused, m_buffers[newest.index].length);
        if (m_pixels == Pixels::Native) {
            out.assign(start, start + n);
            result = Wait::Frame;
        } else if (m_height > 0 && n >= m_bytesPerLine * size_t(m_height - 1) + size_t(m_width) * 3) {
            // The last row needs no padding: 638 x 480 with a stride of 1920 needs 1920 x 479 +
            // 1914 = 921594 bytes.
            copyBottomRowFirst(start, out);
            result = Wait::Frame;
        }
    }
    // Queued only after the copy, since the driver may refill the buffer from here on. Rejected
    // frames go back as well, or the driver would run out of buffers.
    xioctl(m_fd, VIDIOC_QBUF, &newest);
    return result;
}

// Flips the picture and drops the row padding. The caller has checked that the frame holds all the
// rows.
void V4l2Camera::copyBottomRowFirst(const uint8_t* frame, std::vector<uint8_t>& out) const {
    const size_t row = size_t(m_width) * 3;
    out.resize(row * size_t(m_height));
    for (int y = 0; y < m_height; ++y) {
        // With a height of 480, output row 0 comes from frame row 479 and output row 479 from
        // frame row 0.
        std::memcpy(out.data() + row * size_t(y), frame + m_bytesPerLine * size_t(m_height - 1 - y),
                    row);
    }
}

}  // namespace vlplatform
