// Counts every heap allocation of the program through the C allocator
// (malloc, calloc, realloc, the aligned forms; operator new lands there too),
// so FFmpeg's av_malloc is counted as well as our own.
#pragma once

namespace vlbench {

long mallocCount();

}  // namespace vlbench
