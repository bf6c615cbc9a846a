// Text for a developer watching the process, outside the log file.
// Stands in for OutputDebugStringA: the text goes to standard error as is.
#pragma once

namespace vlplatform {
void debugOutput(const char* text);
}
