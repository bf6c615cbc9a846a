// Picture URLs from server answers become cache file names: whatever the
// URL, the file must lie directly in the profile's cache folder, named by 32
// hexadecimal digits and an extension without separators.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/instance_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        char dir[] = "/tmp/vl_cache_path_XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        setenv("APPDATA", dir, 1);
        return instance_context::getProfileDir(instance_context::currentUid()) + "/cache/";
    }();
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::string path = utils::getImageCachePath(url);
    if (path.compare(0, folder.size(), folder) != 0) std::abort();
    const std::string name = path.substr(folder.size());
    if (name.size() < 32) std::abort();
    for (size_t i = 0; i < 32; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    const std::string extension = name.substr(32);
    if (!extension.empty() && extension[0] != '.') std::abort();
    if (extension.find('/') != std::string::npos || extension.find('\\') != std::string::npos) std::abort();
    if (path != utils::getImageCachePath(url)) std::abort();
    return 0;
}
