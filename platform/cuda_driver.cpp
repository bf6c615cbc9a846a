/*
 * Loads the CUDA driver library on the first request and looks up its functions by name, reporting
 * failures to the debug output.
 */
#include "platform/cuda_driver.h"

#include <dlfcn.h>

#include <string>

#include "platform/debug_output.h"

namespace vlplatform {
namespace {
constexpr const char* kCudaLibrary = "libcuda.so.1";

void report(const char* prefix) {
    std::string line = std::string(prefix) + kCudaLibrary + "\n";
    debugOutput(line.c_str());
}
}  // namespace

void* cudaDriverLibrary() {
    // A static initialiser runs once even with several threads, and a null result is kept too, so
    // a failed load isn't retried.
    static void* handle = [] {
        void* h = ::dlopen(kCudaLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!h) report("[CUDA] delay-load library failed (CUDA disabled): ");
        return h;
    }();
    return handle;
}

void* cudaDriverSymbol(const char* name) {
    void* lib = cudaDriverLibrary();
    if (!lib || !name) return nullptr;
    void* sym = ::dlsym(lib, name);
    if (!sym) report("[CUDA] delay-load GetProcAddress failed: ");
    return sym;
}

}  // namespace vlplatform
