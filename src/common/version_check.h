// Start-up redirect to the newest installed client.
//
// The updater unpacks every version into a folder named by its build number
// under the installation root ("<root>/250/vlgame", see
// common/install_layout.h) and records that number as "version". When the
// recorded build is newer than this one and its program is there, the
// redirect starts it and this process ends; otherwise this version runs on.
// Only a program that really lies in "<root>/<build>" is started (no link
// leads out of that folder), and it is started with kRedirectedArg, so it
// runs on without a redirect of its own. Nothing here ever stops start-up.
//
// Threads: the UI thread, once, during start-up.
#pragma once

#include <cstdint>
#include <string>

#include "common/install_layout.h"

namespace version_check {

// The program file inside a version folder.
inline constexpr const char* kClientExeName = install_layout::kClientProgram;
// The argument the redirect starts a client with.
inline constexpr const char* kRedirectedArg = "--redirected";

// The newest recorded build: the larger of the profile's and the data folder's
// "config.json" "version" (the updater writes the latter); 0 when neither has one.
int32_t getLatestRecordedVersion();

// True to continue with this version, false when a newer one was started and
// this process must end. `argc`/`argv`: the program's arguments; with
// kRedirectedArg among them it always continues.
bool runVersionRedirect(int argc, char** argv);
// True when the latest version's process was created.
bool launchLatestVersion();
// "<installation root>/<version>/vlgame"; empty for a version of 0 or less
// or when the program's folder is unknown.
std::string getVersionExePath(int32_t version);
// Starts `path` with its folder as working folder and kRedirectedArg as its
// one argument.
bool launchVersionProcess(const std::string& path);

}  // namespace version_check
