// Cuts an H.264 or H.265 Annex-B stream (one slice per picture, as the
// stand-ins' ffmpeg commands make it) into access units, each with its start
// codes, for the media host to send and the end-to-end tests to compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlstandin {

struct AccessUnit {
    std::string bytes;  // every unit of the picture, start codes included
    bool key = false;   // holds an IDR (H.264) or random-access picture (H.265)
};

std::vector<AccessUnit> splitAccessUnits(const std::string& annexB, bool h265);

}  // namespace vlstandin
