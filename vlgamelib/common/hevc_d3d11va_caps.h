// The hardware probes behind video_decode_caps: what this PC's GPU decoders
// can do for HEVC.
//
//  - NVIDIA HEVC 4:4:4 8-bit (NVDEC): an NVIDIA adapter on the PCI bus
//    (vendor 0x10de under <root>/sys/bus/pci/devices), the CUDA driver
//    loadable (platform/cuda_driver), then the probe program vl_nvdec_probe
//    run as a child with a time limit, so a driver fault or hang answers
//    "no" instead of taking the client down. Computed once per process.
//  - The GPU decoder's capability word: low byte 1 when VA-API decodes HEVC
//    Main (VLD, YUV 4:2:0) on the render node, 0x100 when VDPAU on the X
//    display decodes HEVC Main 4:4:4. Cached for the last render device.
//
// Threads: any. The NVDEC answer is computed under std::call_once; the word's
// cache has its own mutex (caps-cache lock), held during a probe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/video_decode_caps.h"

namespace video_decode_caps {

struct HardwareProbeOptions {
    std::string root = "/";  // plays "/" for the PCI scan and /dev/dri
    // The NVDEC probe program and its arguments; empty: vl_nvdec_probe beside
    // the running program.
    std::vector<std::string> nvdecProbeCommand;
    int nvdecProbeTimeoutMs = 5000;
    // Whether the CUDA driver loads; empty: isNvcudaLoadable(). Tests on a
    // machine without the driver stand one in to reach the probe program.
    std::function<bool()> driverLoadable;
};

// What a render device is made of, for the probes (the player's
// RenderDevice converts to this; kept here so common/ needs no player types).
struct ProbeDevice {
    std::string drmRenderNode;  // empty: none
    void* vaDisplay = nullptr;  // an open VADisplay, or null
    const void* identity = nullptr;  // what the cache compares (the EGLDisplay)
};

class HardwareDecodeProbes : public IDecodeProbeProvider {
public:
    explicit HardwareDecodeProbes(HardwareProbeOptions options = {});
    bool nvdecHevc444Supported() override;
    // `device` is a ProbeDevice*, or null for a temporary device (the first
    // <root>/dev/dri/renderD* node).
    uint16_t hevcDecodeCaps(const void* device) override;

private:
    bool probeNvdec();
    uint16_t probeWord(const ProbeDevice& device);

    const HardwareProbeOptions m_options;
    std::once_flag m_nvdecOnce;
    bool m_nvdec = false;  // written once under m_nvdecOnce

    std::mutex m_cacheMutex;  // the caps-cache lock
    bool m_cacheValid = false;                 // guarded by m_cacheMutex
    bool m_cacheHasDevice = false;             // guarded by m_cacheMutex
    std::string m_cacheNode;                   // guarded by m_cacheMutex
    const void* m_cacheIdentity = nullptr;     // guarded by m_cacheMutex
    uint16_t m_cacheWord = 0;                  // guarded by m_cacheMutex
};

// Installs the real probes as the provider of video_decode_caps.
std::shared_ptr<HardwareDecodeProbes> installHardwareDecodeProbes(HardwareProbeOptions options = {});

// An NVIDIA adapter (vendor 0x10de) under <root>/sys/bus/pci/devices.
bool hasNvidiaAdapter(const std::string& root);
// libcuda.so.1 can be loaded (cached; the driver stays mapped once loaded).
bool isNvcudaLoadable();
// The first render node under <root>/dev/dri, or empty.
std::string firstRenderNode(const std::string& root);
// Low byte of the word: VA-API decodes HEVC Main to YUV 4:2:0 on the node (or
// on `vaDisplay` when one is given). Logs why not.
uint16_t probeVaapiHevcMain(const std::string& node, void* vaDisplay);
// 0x100 when VDPAU on the X display decodes HEVC Main 4:4:4 (X11 unit).
uint16_t probeVdpauHevc444();

}  // namespace video_decode_caps
