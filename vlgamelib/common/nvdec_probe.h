// The NVIDIA HEVC 4:4:4 decode probe, run inside a child process.
//
// The probe calls into the CUDA driver and NVDEC, which may fault or hang
// inside the driver; the client therefore runs it as a separate program
// (vl_nvdec_probe) and treats a crash or a hang as "not supported". This is
// the program's body.
#pragma once

#include <ostream>

namespace video_decode_caps {

// Exit codes of the probe program.
constexpr int kNvdecProbeSupported = 0;
constexpr int kNvdecProbeUnsupported = 1;

// Writes one line per finding, "I <text>" or "W <text>", where <text> is the
// client's log line; returns kNvdecProbeSupported or kNvdecProbeUnsupported.
int runNvdecHevc444Probe(std::ostream& out);

}  // namespace video_decode_caps
