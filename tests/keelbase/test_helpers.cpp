/*
 * Points a standard stream's descriptor at a temporary file; finish() or the destructor restores
 * it, and the file is removed.
 */
#include "test_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kbtest {

CaptureFd::CaptureFd(int fd) : m_fd(fd) {
    char path[] = "/tmp/kbcaptureXXXXXX";
    const int tmp = mkstemp(path);
    m_path = path;
    // Text buffered earlier must reach the real stream, not the capture.
    std::fflush(fd == 1 ? stdout : stderr);
    m_saved = dup(fd);
    dup2(tmp, fd);
    close(tmp);
}

CaptureFd::~CaptureFd() { finish(); }

std::string CaptureFd::finish() {
    // A repeated call, such as the destructor's, returns nothing.
    if (m_done) return {};
    m_done = true;
    std::fflush(m_fd == 1 ? stdout : stderr);
    dup2(m_saved, m_fd);
    close(m_saved);
    std::ifstream in(m_path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(m_path.c_str());
    return ss.str();
}

}  // namespace kbtest
