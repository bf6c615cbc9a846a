// Opening a link that came from the service (banner actions, activity pages)
// in the system browser.
#pragma once

#include <QString>

namespace catalogue {

// Opens `text` when it is a valid http or https URL. Other schemes (file:,
// javascript:, custom protocol handlers) would let a server answer start
// local programs or open local files through the desktop's handler, so they
// are logged and dropped; text QUrl does not accept is ignored silently.
// Returns whether the desktop was asked to open it.
bool openWebUrl(const QString& text);

}  // namespace catalogue
