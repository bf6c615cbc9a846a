// A file-backed stand-in for the registry keys the installer leaves behind
// (the uninstall entry and "App Paths").
//
// A key is a folder: its path's "\"-separated components become nested
// folders under the store's root, and each value is a file of that folder
// named by the value's name and holding its bytes. Roots:
//   current user:   $XDG_CONFIG_HOME/vlgame/registry ($HOME/.config when unset)
//   local machine:  <first $XDG_CONFIG_DIRS entry>/vlgame/registry (/etc/xdg when unset)
// Deleting a key removes its whole folder tree without following a symbolic
// link anywhere (a link is removed as a link).
//
// Pure POSIX and no state, so the small console programs can compile it in on
// their own; any thread may call it.
#pragma once

#include <string>

namespace vlplatform {

enum class KeyRoot { CurrentUser, LocalMachine };

// The root folder of a store; empty when the environment names none.
std::string keyStoreRoot(KeyRoot root);

// The folder of a key such as "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vlgame.exe";
// empty when the root is unknown or a component is empty, "." or "..".
std::string keyFolder(KeyRoot root, const std::string& keyPath);

// Creates the key (with its parents) and writes one value; true on success.
bool setKeyValue(KeyRoot root, const std::string& keyPath, const std::string& name, const std::string& value);

// Removes the key with every sub-key and value. True when nothing of it is
// left (also when it never existed).
bool deleteKeyTree(KeyRoot root, const std::string& keyPath);

// Removes `path` and, for a folder, everything below it, never following a
// symbolic link (a link is unlinked). Failures leave the entry in place and
// the rest goes on; true when `path` is gone afterwards.
bool removeTreeNoFollow(const std::string& path);

// The same for the entry `name` of the open folder `dirFd`.
bool removeEntryAt(int dirFd, const char* name);

}  // namespace vlplatform
