/*
 * Writes text to standard error unbuffered, going on after partial writes and dropping the rest on
 * an error.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <cstring>

namespace vlplatform {
void debugOutput(const char* text) {
    if (!text) return;
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = ::write(2, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}
}  // namespace vlplatform
