// Opening a link in the user's browser (or another address in the program
// the desktop has for it).
#pragma once

class QUrl;

namespace vlplatform {

// QDesktopServices::openUrl, with the program it starts (xdg-open and what
// that starts) finding SIGPIPE at its default action instead of inheriting
// this process's ignored one. False when Qt could not start one.
bool openUrlInDesktop(const QUrl& url);

}  // namespace vlplatform
