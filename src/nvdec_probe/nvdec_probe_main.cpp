// vl_nvdec_probe: answers whether NVDEC decodes HEVC 4:4:4 8-bit here.
// Exit 0 yes, 1 no; findings on standard output for the client's log.
#include <iostream>

#include "common/nvdec_probe.h"

int main() {
    return video_decode_caps::runNvdecHevc444Probe(std::cout);
}
