/*
 * Loads the CUDA and NVDEC functions at run time, then asks one device after another whether it
 * decodes 8-bit HEVC 4:4:4, stopping at the first that does. Findings leave through temporary Line
 * objects, the verdict through the return value. Both function tables are released on every return
 * path.
 */
#include "common/nvdec_probe.h"

#include <cstdio>
#include <sstream>
#include <string>

// The loader's own messages ("Cannot load libcuda.so.1") go to standard
// error, which the parent does not read; its findings are our lines.
#include <ffnvcodec/dynlink_loader.h>

namespace video_decode_caps {

namespace {

// Gathers one message and writes it when the temporary dies, at the end of its statement. The
// flush gets finished lines out even if a later driver call crashes the process.
struct Line {
    std::ostream& out;
    char severity;
    std::ostringstream text;
    Line(std::ostream& o, char s) : out(o), severity(s) {}
    ~Line() { out << severity << ' ' << text.str() << '\n' << std::flush; }
    template <typename T>
    Line& operator<<(const T& v) {
        text << v;
        return *this;
    }
};

}  // namespace

int runNvdecHevc444Probe(std::ostream& out) {
    CudaFunctions* cu = nullptr;
    CuvidFunctions* cuvid = nullptr;
    if (cuda_load_functions(&cu, nullptr) != 0 || !cu) {
        Line(out, 'W') << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: cuda_load_functions failed";
        cuda_free_functions(&cu);
        return kNvdecProbeUnsupported;
    }
    if (cuvid_load_functions(&cuvid, nullptr) != 0 || !cuvid || !cuvid->cuvidGetDecoderCaps) {
        Line(out, 'W') << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: nvcuvid.dll / cuvidGetDecoderCaps unavailable";
        cuvid_free_functions(&cuvid);
        cuda_free_functions(&cu);
        return kNvdecProbeUnsupported;
    }

    int count = 0;
    CUresult cr = cu->cuInit(0);
    if (cr == CUDA_SUCCESS) cr = cu->cuDeviceGetCount(&count);
    if (cr != CUDA_SUCCESS) {
        Line(out, 'W') << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: cuInit/cuDeviceGetCount failed cr=" << cr;
        // With no devices the loop is skipped, and the tables are still freed below.
        count = 0;
    }

    bool any = false;
    for (int i = 0; i < count && !any; ++i) {
        CUdevice dev = 0;
        if (cu->cuDeviceGet(&dev, i) != CUDA_SUCCESS) continue;
        char name[128] = {};
        cu->cuDeviceGetName(name, 127, dev);
        CUcontext ctx = nullptr;
        cr = cu->cuCtxCreate(&ctx, 0, dev);
        if (cr != CUDA_SUCCESS || !ctx) {
            Line(out, 'W') << "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: cuCtxCreate failed device=" << i
                           << " name=" << name << " cr=" << cr;
            continue;
        }
        // The query needs a current CUDA context, which cuCtxCreate has just set. The answer stays
        // in caps, so the context can go before it is judged.
        CUVIDDECODECAPS caps{};
        caps.eCodecType = cudaVideoCodec_HEVC;
        caps.eChromaFormat = cudaVideoChromaFormat_444;
        caps.nBitDepthMinus8 = 0;
        cr = cuvid->cuvidGetDecoderCaps(&caps);
        CUcontext popped = nullptr;
        cu->cuCtxPopCurrent(&popped);
        cu->cuCtxDestroy(ctx);
        // A mask of 0 does not rule the device out; otherwise bit 2 must be set: 0x4 passes, 0x3
        // does not.
        const bool use = cr == CUDA_SUCCESS && caps.bIsSupported &&
                         (caps.nOutputFormatMask == 0 || (caps.nOutputFormatMask & (1u << 2)) != 0);
        // The int cast prints the flag as a number, not a character; std::dec keeps the sizes out
        // of hex.
        Line(out, 'I') << "[VIDEO_DEC][CAPS] NVDEC HEVC YUV444 8bit device=" << i << " name=" << name
                       << " cr=" << cr << " supported=" << int(caps.bIsSupported) << " outputMask=0x" << std::hex
                       << caps.nOutputFormatMask << std::dec << " max=" << caps.nMaxWidth << "x" << caps.nMaxHeight
                       << " use=" << (use ? 1 : 0);
        any = use;
    }
    cuvid_free_functions(&cuvid);
    cuda_free_functions(&cu);
    return any ? kNvdecProbeSupported : kNvdecProbeUnsupported;
}

}  // namespace video_decode_caps
