// The stand-in media host as a child process, for the two-process media
// tests: the ffmpeg-made stream it plays, and what its stderr lines say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standin/annexb_frames.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace hosttest {

// The streamed file: small and short, with a key frame every kGop frames.
constexpr int kFrames = 40;
constexpr int kFps = 50;
constexpr int kGop = 10;
constexpr int kWidth = 160;
constexpr int kHeight = 96;

struct EncodedFile {
    std::string path;
    std::vector<vlstandin::AccessUnit> frames;
};

// Encodes `frames` of testsrc2 with libx264 (or libx265), a key frame every
// `gop`, into dir and cuts the access units the host will send.
EncodedFile encodeTestStream(vltest::TempDir& dir, bool h265, int frames = kFrames, int gop = kGop);

// The host's port from its "HOST PORT <n>" line; 0 when it never comes.
uint16_t hostPort(vltest::ChildProcess& host);

// Everything the host wrote so far (stderrSoFar only grows while read).
const std::string& hostLines(vltest::ChildProcess& host);

size_t countOf(const std::string& text, const std::string& needle);

}  // namespace hosttest
