// Where the client keeps its files and where its own program lies.
//
// Stands in for the shell's %APPDATA% folder and GetModuleFileNameW.
#pragma once

#include <string>

namespace vlplatform {

// The folder that plays %APPDATA%'s role: $APPDATA when set (tests and users
// move the data there), else $XDG_DATA_HOME, else $HOME/.local/share. Empty
// when none of them is known; the caller then uses its own fallback ("/tmp").
std::string roamingAppDataFolder();

// Absolute path of the running program (/proc/self/exe); empty on failure.
std::string executablePath();

// Folder of the running program, without a trailing separator.
std::string executableDir();

}  // namespace vlplatform
