// XKB's detectable auto-repeat for the application's X connection: a held
// key then repeats as presses alone, without the release the server would
// otherwise send before each repeat. Qt recognises such a release only when
// the repeated press is already queued behind it, so some of them reach the
// widgets as real releases, and the remote machine would see the key go up
// in the middle of a hold.
//
// Threads: the UI thread (Qt's xcb connection).
#pragma once

namespace vlinput {

// True when the server now reports repeats without releases. Harmless
// without X11 (false).
bool setDetectableAutoRepeat(bool on);

}  // namespace vlinput
