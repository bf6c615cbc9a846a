// Camera-busy check: the /proc scan finds the process holding a node (a
// plain file stands in for the node), the start probe's verdict for each way
// a device can fail to start (a fake kernel answers the calls), and the V4L2
// probe where a camera exists.
#include "avconduit/capture/camera_busy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include "keelbase/test_helpers.h"
#include "platform/capture/v4l2_camera.h"
#include "support/temp_data_dir.h"

extern char** environ;

using namespace RVMediaLibrary;

namespace {

// A child ("sleep") that holds `path` open on fd 7 until it is killed.
class Holder {
public:
    // The open is a file action, so it takes place in the child and the test process never holds
    // the file itself. The 60 second sleep bounds the child's life should the destructor never
    // run.
    explicit Holder(const std::string& path) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 7, path.c_str(), O_RDONLY, 0);
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        m_ok = posix_spawnp(&m_pid, "sleep", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // After a failed spawn m_pid may still be 0, and kill(0, SIGKILL) would hit the test's own
    // process group, hence the early return. The waitpid reaps the child, so its /proc entry is
    // gone once the destructor returns.
    ~Holder() {
        if (!m_ok) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    bool ok() const { return m_ok; }
    // posix_spawn returns before the exec: wait until the fd shows.
    bool waitHolding(const std::string& path) {
        // Up to 500 tries 10 ms apart, so about 5 seconds before giving up.
        for (int i = 0; i < 500; ++i) {
            char target[4096];
            const std::string link = "/proc/" + std::to_string(m_pid) + "/fd/7";
            // readlink adds no terminating NUL, so the comparison below builds its string from the
            // returned length.
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            std::ifstream comm("/proc/" + std::to_string(m_pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            // Both conditions are needed: fd 7 can already be open while comm still shows the name
            // from before the exec, and the scan would then report that name instead of "sleep".
            if (n > 0 && std::string(target, size_t(n)) == path && name == "sleep") return true;
            usleep(10000);
        }
        return false;
    }

private:
    pid_t m_pid = 0;
    bool m_ok = false;
};

TEST(CameraBusyTest, ProcScanNamesTheHolder) {
    vltest::TempDir dir;
    // The temporary stream closes at the end of this statement, so the test does not count as a
    // holder of its own file.
    std::ofstream(dir.file("video-node")) << "x";
    // /proc links name the file by its resolved path.
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dir.file("video-node").c_str(), resolved));
    const std::string node = resolved;
    setOccupancyNodesForTest({node});
    // The baseline: with the node present but held by nobody, the answer is an empty string.
    EXPECT_EQ("", GetDeviceOccupyProcessName());
    {
        Holder holder(node);
        ASSERT_TRUE(holder.ok());
        ASSERT_TRUE(holder.waitHolding(node));
        EXPECT_EQ("sleep", GetDeviceOccupyProcessName());
    }
    // No waiting is needed, because the Holder's destructor has already reaped the child.
    EXPECT_EQ("", GetDeviceOccupyProcessName());
    setOccupancyNodesForTest({});
}

TEST(CameraBusyTest, UnknownNamesAreNotBusy) {
    EXPECT_FALSE(isCameraBusy(nullptr));
    EXPECT_FALSE(isCameraBusy("no camera has this name"));
    EXPECT_FALSE(isCameraBusy("/dev/video0"));  // a path is never a name
}

// A kernel with one capture device, "Probe Camera", whose start fails at
// one step with one error. The listing's own open always succeeds (a node
// that can't be opened is never listed); `failStep` "open" fails the probe's.
class FakeCameraKernel {
public:
    // Compared by text with the step being answered, and also used by the test to build the
    // expected log message. An empty string matches no step, so everything succeeds.
    std::string failStep;  // "", "open", "VIDIOC_REQBUFS", "VIDIOC_QBUF" or "VIDIOC_STREAMON"
    int failErrno = 0;
    int opened = 0;
    int closed = 0;

    // The three callbacks capture this object by pointer, so the kernel must outlive each use of
    // the returned struct.
    vlplatform::V4l2SysCalls calls() {
        return {[this](const char*, int) { return open(); },
                [this](int, unsigned long request, void* arg) { return ioctl(request, arg); },
                [this](int) {
                    closed += 1;
                    return 0;
                }};
    }

private:
    // Follows the system call convention of -1 with the reason in errno, which is where the
    // probe's error text comes from.
    int fail() {
        errno = failErrno;
        return -1;
    }
    int open() {
        // Once one open has succeeded, later ones are refused, so the listing gets through and the
        // probe does not. A refused open is not counted, which keeps opened comparable with
        // closed.
        if (opened > 0 && failStep == "open") return fail();
        opened += 1;
        return 100 + opened;
    }
    int ioctl(unsigned long request, void* arg) {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            std::strcpy(reinterpret_cast<char*>(cap->card), "Probe Camera");
            // V4L2_CAP_DEVICE_CAPS stays clear, so by the V4L2 rules this field describes the node
            // and device_caps is not to be consulted.
            cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_REQBUFS:
            // Freeing the buffers (count 0) always works.
            if (static_cast<v4l2_requestbuffers*>(arg)->count > 0 && failStep == "VIDIOC_REQBUFS") {
                return fail();
            }
            return 0;
        case VIDIOC_QBUF:
            return failStep == "VIDIOC_QBUF" ? fail() : 0;
        case VIDIOC_STREAMON:
            return failStep == "VIDIOC_STREAMON" ? fail() : 0;
        // Any other request succeeds and leaves its argument as the caller filled it.
        default:
            return 0;
        }
    }
};

TEST(CameraBusyTest, ADeviceThatCannotBeStartedIsBusy) {
    struct Case {
        const char* name;
        const char* failStep;
        int failErrno;
        bool busy;
    } const cases[] = {
        {"starts", "", 0, false},
        {"another handle owns its buffers", "VIDIOC_REQBUFS", EBUSY, true},
        {"buffers refused", "VIDIOC_REQBUFS", EINVAL, true},
        {"another handle streams", "VIDIOC_STREAMON", EBUSY, true},
        {"no bandwidth left on the bus", "VIDIOC_STREAMON", ENOSPC, true},
        {"driver error at start", "VIDIOC_STREAMON", EIO, true},
        {"opened exclusively elsewhere", "open", EBUSY, true},
        {"no buffer queued, starts all the same", "VIDIOC_QBUF", EINVAL, false},
    };
    vltest::TempDir dir;
    // A plain file is enough to give the directory listing an entry; everything asked about it
    // afterwards is answered by the fake.
    std::ofstream(dir.file("video0")) << "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kbtest::RecordingLogger logger;
        FakeCameraKernel kernel;
        kernel.failStep = c.failStep;
        kernel.failErrno = c.failErrno;
        // Held in a local because the probe receives its address. It has to stay alive until the
        // reset below.
        const vlplatform::V4l2SysCalls calls = kernel.calls();
        setCameraBusyProbeForTest(dir.path(), &calls);
        const bool busy = isCameraBusy("Probe Camera");
        const bool unknownBusy = isCameraBusy("Another Camera");
        // Reset before the checks, so the pointers to this round's calls are dropped before the
        // round ends.
        setCameraBusyProbeForTest("", nullptr);
        EXPECT_EQ(c.busy, busy);
        EXPECT_FALSE(unknownBusy);
        EXPECT_EQ(kernel.opened, kernel.closed) << "a node left open";
        // The name is part of the pattern, so whatever the lookup of "Another Camera" logs is not
        // counted.
        const auto lines = logger.matching("isCameraBusy Probe Camera: ");
        ASSERT_EQ(1u, lines.size());
        if (c.busy) {
            // The message must name the step, the node and the system's error text, such as
            // "VIDIOC_STREAMON of <dir>/video0 failed: " followed by the text for ENOSPC.
            const std::string found =
                std::string(c.failStep) + " of " + dir.path() + "/video0 failed: " + std::strerror(c.failErrno);
            EXPECT_NE(std::string::npos, lines[0].find(found)) << lines[0];
        } else {
            EXPECT_NE(std::string::npos, lines[0].find("not busy")) << lines[0];
        }
    }
}

TEST(CameraBusyTest, RealCameraIsBusyWhileStreaming) {
    const auto nodes = vlplatform::listCaptureNodes(20);
    if (nodes.empty()) GTEST_SKIP() << "no V4L2 capture device on this machine";
    const auto& node = nodes[0];
    // If someone else has the camera, neither the open nor the final check could succeed, so the
    // test is skipped instead of failed.
    if (isCameraBusy(node.card.c_str())) GTEST_SKIP() << node.card << " is in use elsewhere";
    vlplatform::V4l2Camera camera;
    std::string error;
    ASSERT_TRUE(camera.open(node.path, 640, 480, 30, vlplatform::V4l2Camera::Pixels::Bgr24, &error))
        << error;
    // The holder is this same process. The verdict comes from trying to start the device through a
    // second handle, so being the owner makes no difference.
    EXPECT_TRUE(isCameraBusy(node.card.c_str()));
    std::vector<uint8_t> frame;
    EXPECT_EQ(vlplatform::V4l2Camera::Wait::Frame, camera.waitFrame(frame, 3000));
    // A driver may settle on another size than requested, so the expected length uses what the
    // camera reports. At 640x480, BGR24 makes 921600 bytes.
    EXPECT_EQ(size_t(camera.width()) * camera.height() * 3, frame.size());
    camera.close();
    // Shows both that close gives the device up and that the probe made while streaming left
    // nothing behind.
    EXPECT_FALSE(isCameraBusy(node.card.c_str()));
}

}  // namespace
