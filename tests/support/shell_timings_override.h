// Replaces the main window's waits (form/shell_timings.h) for one test and
// puts the real ones back afterwards. Header-only: only programs that link
// the client's widgets use it.
#pragma once

#include "form/shell_timings.h"

namespace vltest {

class ScopedShellTimings {
public:
    explicit ScopedShellTimings(const UiTimings& timings) : m_saved(uiTimings()) { uiTimings() = timings; }
    ~ScopedShellTimings() { uiTimings() = m_saved; }
    ScopedShellTimings(const ScopedShellTimings&) = delete;
    ScopedShellTimings& operator=(const ScopedShellTimings&) = delete;

private:
    UiTimings m_saved;
};

}  // namespace vltest
