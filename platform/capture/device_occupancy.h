// Which process holds a capture device open: the /proc scan that stands in
// for the webcam consent store's "LastUsedTimeStop" entries.
//
// Threads: stateless; any thread.
#pragma once

#include <string>
#include <vector>

namespace vlplatform {

// The comm name (/proc/<pid>/comm, without its line end) of the first
// process, by ascending pid, that has an fd link (/proc/<pid>/fd/*) to one of
// `nodes`; empty when none. Processes whose fd folder this user cannot read
// are passed over. `procRoot` is "/proc" except in tests.
std::string findProcessHolding(const std::vector<std::string>& nodes,
                               const std::string& procRoot = "/proc");

}  // namespace vlplatform
