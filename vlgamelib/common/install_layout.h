// Where the client is installed, and which folder is a version folder.
//
// The installer puts the client ("vlgame") and the update program ("updater")
// into one folder, the installation root. The update program unpacks every
// newer build into "<root>/<build>/" and records the build as "version" in the
// data folder's "config.json"; the client's start-up redirect then starts
// "<root>/<build>/vlgame". A client or update program running from such a
// version folder still belongs to the root above it. The redirect, the update
// check (which starts "<root>/updater") and the update program (which unpacks
// into "<root>/<build>/") all decide the root here, with one rule: if any of
// them decided differently, a build unpacked into "<root>/250/260/" would
// never be found by the next start from "<root>/vlgame".
//
// A folder is a version folder when its name is a plain build number, it holds
// the client program, and the folder above holds the client program too (the
// root build the installer put there). Nothing else shows an installation: a
// folder that only has a small number or the recorded build for a name, or
// other numbered folders beside it, may be an installation of its own
// ("~/apps/3"), and taking the folder above it for the root would unpack
// updates there and start an update program that is not there.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace install_layout {

// The client program, in the root and in every version folder.
inline constexpr const char* kClientProgram = "vlgame";
// The update program, in the root.
inline constexpr const char* kUpdaterProgram = "updater";

// The build a version folder named `name` stands for: decimal digits only,
// without sign or leading zero, 1 to INT32_MAX (what the update program
// names its folders). 0 for any other name, so nothing else ("..", "-1",
// "0250", a number too large for a build) is ever taken for a version folder.
int32_t buildOfFolderName(const std::string& name);

// "<root>/<build>"; empty for a build of 0 or less, or an empty root.
std::string versionFolder(const std::string& root, int32_t build);

// The build the update program recorded last: "version" of the data folder's
// "config.json"; 0 when the file, the member or an integer is missing.
int32_t recordedBuild();

// The installation root of a program running from `programDir`: the folder
// above it when `programDir` is a version folder (see the rule above), else
// `programDir` itself. Logs what it decided about a folder whose name is all
// digits.
std::string installRootOf(const std::string& programDir);

// installRootOf the running program's folder; empty when the program's folder cannot be read.
std::string installRoot();

}  // namespace install_layout
