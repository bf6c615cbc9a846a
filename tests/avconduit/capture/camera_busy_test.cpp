// Camera-busy check: the /proc scan finds the process holding a node (a
// plain file stands in for the node), and the V4L2 probe where a camera exists.
#include "avconduit/capture/camera_busy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/capture/v4l2_camera.h"
#include "support/temp_data_dir.h"

extern char** environ;

using namespace RVMediaLibrary;

namespace {

// A child ("sleep") that holds `path` open on fd 7 until it is killed.
class Holder {
public:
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
    ~Holder() {
        if (!m_ok) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    bool ok() const { return m_ok; }
    // posix_spawn returns before the exec: wait until the fd shows.
    bool waitHolding(const std::string& path) {
        for (int i = 0; i < 500; ++i) {
            char target[4096];
            const std::string link = "/proc/" + std::to_string(m_pid) + "/fd/7";
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            std::ifstream comm("/proc/" + std::to_string(m_pid) + "/comm");
            std::string name;
            std::getline(comm, name);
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
    std::ofstream(dir.file("video-node")) << "x";
    // /proc links name the file by its resolved path.
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dir.file("video-node").c_str(), resolved));
    const std::string node = resolved;
    setOccupancyNodesForTest({node});
    EXPECT_EQ("", GetDeviceOccupyProcessName());
    {
        Holder holder(node);
        ASSERT_TRUE(holder.ok());
        ASSERT_TRUE(holder.waitHolding(node));
        EXPECT_EQ("sleep", GetDeviceOccupyProcessName());
    }
    EXPECT_EQ("", GetDeviceOccupyProcessName());
    setOccupancyNodesForTest({});
}

TEST(CameraBusyTest, UnknownNamesAreNotBusy) {
    EXPECT_FALSE(isCameraBusy(nullptr));
    EXPECT_FALSE(isCameraBusy("no camera has this name"));
    EXPECT_FALSE(isCameraBusy("/dev/video0"));  // a path is never a name
}

TEST(CameraBusyTest, RealCameraIsBusyWhileStreaming) {
    const auto nodes = vlplatform::listCaptureNodes(20);
    if (nodes.empty()) GTEST_SKIP() << "no V4L2 capture device on this machine";
    const auto& node = nodes[0];
    if (isCameraBusy(node.card.c_str())) GTEST_SKIP() << node.card << " is in use elsewhere";
    vlplatform::V4l2Camera camera;
    std::string error;
    ASSERT_TRUE(camera.open(node.path, 640, 480, 30, vlplatform::V4l2Camera::Pixels::Bgr24, &error))
        << error;
    EXPECT_TRUE(isCameraBusy(node.card.c_str()));
    std::vector<uint8_t> frame;
    EXPECT_EQ(vlplatform::V4l2Camera::Wait::Frame, camera.waitFrame(frame, 3000));
    EXPECT_EQ(size_t(camera.width()) * camera.height() * 3, frame.size());
    camera.close();
    EXPECT_FALSE(isCameraBusy(node.card.c_str()));
}

}  // namespace
