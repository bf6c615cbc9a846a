// The end-to-end teardown ends with SDL_Quit (as main's does), which unloads
// Mesa's driver; LeakSanitizer then finds two small blocks the driver keeps
// for the process and reports them from a module it can no longer name, past
// any suppression. Kept loaded, the blocks stay attributed to the driver.
// Call before SDL_Quit.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace e2etest {

inline void keepGraphicsDriversLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            for (const char* part : {"_dri.so", "libGLX_mesa", "libEGL_mesa", "libgallium"})
                if (name.find(part) != std::string::npos) {
                    // Only raises the count of an object already loaded; never closed.
                    (void)dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                    break;
                }
            return 0;
        },
        nullptr);
}

}  // namespace e2etest
