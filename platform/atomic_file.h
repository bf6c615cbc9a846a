// Replacing a file so that readers see the old bytes or the new, never a mix.
//
// Stands in for "write <file>.tmp, then MoveFileExW(replace, write-through)":
// the bytes go to a temporary file beside `path` (path + ".tmp." + pid + "." +
// a counter, so two processes or threads saving the same file never write
// into each other's temporary file), are flushed with fsync, renamed over
// `path`, and the folder is synced so the rename survives a power cut. The last
// rename wins. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vlplatform {

struct AtomicWriteOptions {
    mode_t mode = 0600;                           // new files are private to the user
    int attempts = 3;                             // a failed step is retried this often in all
    std::chrono::milliseconds retryDelay{20};     // pause between attempts
};

// Returns true when `path` holds exactly `bytes`. On failure the old file is
// untouched, the temporary file is removed and `error` (when given) names the
// failing step and the system's text.
bool writeFileAtomically(const std::string& path, const std::string& bytes, const AtomicWriteOptions& options = {},
                         std::string* error = nullptr);

}  // namespace vlplatform
