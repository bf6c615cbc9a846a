/*
 * Answers which HEVC formats this PC's GPUs decode and keeps the answers, because asking opens
 * drivers and may run a child process. The NVDEC question passes through an adapter scan, a driver
 * check and the child, and stops at the first "no". The capability word joins a VA-API and a VDPAU
 * bit in a one-entry cache that a change of render device replaces. Failures at any stage are
 * logged and count as "not supported".
 */
#include "common/hevc_d3d11va_caps.h"

#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "common/nvdec_probe.h"
#include "platform/cuda_driver.h"
#include "platform/known_folders.h"
#include "platform/process_spawner.h"

namespace video_decode_caps {

namespace {

// Sorted because readdir promises no order, which makes the choice in firstRenderNode repeatable.
// A folder that cannot be opened gives an empty list, the same as an empty folder.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `path` must start with '/'. A root of "/tmp/t/" and "/dev/dri" give "/tmp/t/dev/dri"; an empty
// root or "/" leaves the path as it is.
std::string joinRoot(const std::string& root, const std::string& path) {
    if (root.empty() || root == "/") return path;
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

// The probe program's lines go into our log at their own severity.
void relayProbeLines(const std::string& out) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // A line is a severity letter, one separator and the text, so "W no device" is logged as
        // the warning "no device". Below three characters there is no text to log.
        if (line.size() < 3) continue;
        if (line[0] == 'W')
            LOG(WARNING) << line.substr(2);
        else
            LOG(INFO) << line.substr(2);
    }
}

}  // namespace

bool hasNvidiaAdapter(const std::string& root) {
    const std::string dir = joinRoot(root, "/sys/bus/pci/devices");
    for (const auto& name : listDir(dir)) {
        std::ifstream f(dir + "/" + name + "/vendor");
        std::string vendor;
        // The extraction drops the newline that ends the sysfs value, and an unreadable file fails
        // it, so that device is passed over.
        if (f >> vendor && (vendor == "0x10de" || vendor == "0x10DE")) return true;
    }
    return false;
}

// A "no" is kept as well: a driver that becomes loadable later is noticed only by a new process.
bool isNvcudaLoadable() {
    // -1 unknown, 0, 1; idempotent, so a race only probes twice.
    static std::atomic<int> state{-1};
    int s = state.load();
    if (s < 0) {
        s = vlplatform::cudaDriverLibrary() ? 1 : 0;
        state.store(s);
    }
    return s == 1;
}

std::string firstRenderNode(const std::string& root) {
    const std::string dir = joinRoot(root, "/dev/dri");
    for (const auto& name : listDir(dir)) {
        // The folder also holds nodes such as "card0", which the prefix test skips. The returned
        // path includes the root, so it can be opened directly.
        if (name.rfind("renderD", 0) == 0) return dir + "/" + name;
    }
    return {};
}

// Works on a borrowed display or on one it opens itself. A given display must already be
// initialized and stays open for its owner; `fd` remains -1 in that case, which is how the end of
// the function knows not to terminate it.
uint16_t probeVaapiHevcMain(const std::string& node, void* givenDisplay) {
    VADisplay dpy = givenDisplay;
    int fd = -1;
    if (!dpy) {
        if (node.empty()) {
            LOG(INFO) << "[VIDEO_DEC][CAPS] VAAPI probe: no render node";
            return 0;
        }
        fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            LOG(INFO) << "[VIDEO_DEC][CAPS] VAAPI probe: cannot open " << node << " errno=" << errno;
            return 0;
        }
        dpy = vaGetDisplayDRM(fd);
        int major = 0, minor = 0;
        if (!dpy || vaInitialize(dpy, &major, &minor) != VA_STATUS_SUCCESS) {
            LOG(INFO) << "[VIDEO_DEC][CAPS] VAAPI probe: vaInitialize failed on " << node;
            // A display that failed to initialize still has to be terminated, and before its
            // descriptor is closed, because it works through that descriptor.
            if (dpy) vaTerminate(dpy);
            ::close(fd);
            return 0;
        }
    }
    uint16_t word = 0;
    // vaQueryConfigProfiles writes into the array without being told its size, so the array must
    // have room for vaMaxNumProfiles entries. Only the first `n` are filled in, hence the bounded
    // search below.
    std::vector<VAProfile> profiles(static_cast<size_t>(std::max(vaMaxNumProfiles(dpy), 1)));
    int n = 0;
    bool found = false;
    if (vaQueryConfigProfiles(dpy, profiles.data(), &n) == VA_STATUS_SUCCESS) {
        found = std::find(profiles.begin(), profiles.begin() + n, VAProfileHEVCMain) != profiles.begin() + n;
    }
    if (found) {
        VAConfigAttrib attr{};
        attr.type = VAConfigAttribRTFormat;
        const VAStatus st = vaGetConfigAttributes(dpy, VAProfileHEVCMain, VAEntrypointVLD, &attr, 1);
        // A successful status can still carry the "not supported" marker as the value, so both are
        // checked. The value is a bit mask of formats; other formats beside YUV 4:2:0 do no harm.
        const bool ok = st == VA_STATUS_SUCCESS && attr.value != VA_ATTRIB_NOT_SUPPORTED &&
                        (attr.value & VA_RT_FORMAT_YUV420) != 0;
        LOG(INFO) << "[VIDEO_DEC][CAPS] VAAPI HEVC_Main/YUV420 profile found vaGetConfigAttributes status=" << st
                  << " ok=" << (ok ? 1 : 0);
        if (ok) word |= kHevcMainCap;
    } else {
        LOG(INFO) << "[VIDEO_DEC][CAPS] VAAPI HEVC_Main/YUV420 profile not found, profiles=" << n;
    }
    if (fd >= 0) {
        vaTerminate(dpy);
        ::close(fd);
    }
    return word;
}

HardwareDecodeProbes::HardwareDecodeProbes(HardwareProbeOptions options) : m_options(std::move(options)) {}

bool HardwareDecodeProbes::nvdecHevc444Supported() {
    // Callers that arrive during the first probe wait for it, which can last as long as the
    // child's time limit.
    std::call_once(m_nvdecOnce, [this] {
        m_nvdec = probeNvdec();
        LOG(INFO) << "[VIDEO_DEC][CAPS] NVDEC HEVC YUV444 8bit cached support=" << (m_nvdec ? 1 : 0);
    });
    return m_nvdec;
}

// The cheap checks come first, so a PC without the adapter or the driver never starts a child
// process.
bool HardwareDecodeProbes::probeNvdec() {
    if (!hasNvidiaAdapter(m_options.root)) {
        LOG(INFO) << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: no NVIDIA adapter";
        return false;
    }
    if (!(m_options.driverLoadable ? m_options.driverLoadable() : isNvcudaLoadable())) {
        LOG(INFO) << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: libcuda.so.1 unavailable";
        return false;
    }
    vlplatform::SpawnRequest req;
    if (m_options.nvdecProbeCommand.empty()) {
        req.program = vlplatform::executableDir() + "/vl_nvdec_probe";
    } else {
        req.program = m_options.nvdecProbeCommand.front();
        req.args.assign(m_options.nvdecProbeCommand.begin() + 1, m_options.nvdecProbeCommand.end());
    }
    const auto outcome = vlplatform::runChildWithTimeout(req, m_options.nvdecProbeTimeoutMs);
    // Relayed before the outcome is judged, so that what the child managed to say before a crash
    // or a timeout is in the log too.
    relayProbeLines(outcome.out);
    if (!outcome.started) {
        LOG(ERROR) << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe program failed to start, disabled program="
                   << req.program << " errno=" << outcome.error;
        return false;
    }
    if (outcome.timedOut || outcome.termSignal != 0 ||
        (outcome.exitCode != kNvdecProbeSupported && outcome.exitCode != kNvdecProbeUnsupported)) {
        // The child stands in for the structured-exception guard: a fault or
        // a hang inside the driver answers "no" for the rest of the process.
        LOG(ERROR) << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe crashed with SEH exception, disabled"
                   << " (child " << (outcome.timedOut ? "timed out" : "failed") << " signal=" << outcome.termSignal
                   << " exit=" << outcome.exitCode << ")";
        return false;
    }
    return outcome.exitCode == kNvdecProbeSupported;
}

// The two bits do not overlap: 0x001 from VA-API and 0x100 from VDPAU give 0x101. VDPAU is asked
// about the X display, whatever the device is.
uint16_t HardwareDecodeProbes::probeWord(const ProbeDevice& device) {
    return static_cast<uint16_t>(probeVaapiHevcMain(device.drmRenderNode, device.vaDisplay) | probeVdpauHevc444());
}

uint16_t HardwareDecodeProbes::hevcDecodeCaps(const void* raw) {
    const auto* device = static_cast<const ProbeDevice*>(raw);
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    if (device) {
        // A word found through the temporary device does not satisfy a real one, even on the same
        // node. With a single entry, alternating between two devices probes at each switch.
        if (!m_cacheValid || !m_cacheHasDevice || m_cacheIdentity != device->identity ||
            m_cacheNode != device->drmRenderNode) {
            m_cacheWord = probeWord(*device);
            m_cacheValid = true;
            m_cacheHasDevice = true;
            m_cacheIdentity = device->identity;
            m_cacheNode = device->drmRenderNode;
            LOG(INFO) << "[VIDEO_DEC][CAPS] GPU caps (render device) hevc_main=" << (m_cacheWord & 0xff)
                      << " hevc444=" << (m_cacheWord >> 8);
        }
        return m_cacheWord;
    }
    // Without a device any cached word will do, including one found for a real render device.
    if (m_cacheValid) return m_cacheWord;
    const std::string node = firstRenderNode(m_options.root);
    m_cacheValid = true;
    m_cacheHasDevice = false;
    m_cacheIdentity = nullptr;
    m_cacheNode.clear();
    if (node.empty()) {
        LOG(WARNING) << "[VIDEO_DEC][CAPS] GPU probe: no render node under " << joinRoot(m_options.root, "/dev/dri")
                     << ", caps word 0";
        // This 0 is cached like any other result; only a call with a device leads to a new probe.
        m_cacheWord = 0;
        return 0;
    }
    m_cacheWord = probeWord(ProbeDevice{node, nullptr, nullptr});
    LOG(INFO) << "[VIDEO_DEC][CAPS] GPU caps (temp device " << node << ") hevc_main=" << (m_cacheWord & 0xff)
              << " hevc444=" << (m_cacheWord >> 8);
    return m_cacheWord;
}

// The provider registration and the caller share the object, so the caller can go on using the
// returned pointer.
std::shared_ptr<HardwareDecodeProbes> installHardwareDecodeProbes(HardwareProbeOptions options) {
    auto probes = std::make_shared<HardwareDecodeProbes>(std::move(options));
    setDecodeProbeProvider(probes);
    return probes;
}

}  // namespace video_decode_caps
