// The NVIDIA CUDA driver library, bound on first use.
//
// Stands in for the delay-loaded "nvcuda.dll": the client asks for
// "libcuda.so.1" at run time. When it is missing (no NVIDIA driver), the
// failure is written to the debug output and CUDA is simply unavailable; the
// decoders fall back to other paths.
//
// Threads: any; the library is opened once.
#pragma once

namespace vlplatform {

// Handle of libcuda.so.1, or null when it cannot be loaded (reported once as
// "[CUDA] delay-load library failed (CUDA disabled): libcuda.so.1").
void* cudaDriverLibrary();

// A driver function, or null (reported as
// "[CUDA] delay-load GetProcAddress failed: libcuda.so.1").
void* cudaDriverSymbol(const char* name);

}  // namespace vlplatform
