#include "platform/url_opener.h"

#include <QDesktopServices>
#include <QUrl>

#include "platform/process_spawner.h"

namespace vlplatform {

bool openUrlInDesktop(const QUrl& url) {
    // Qt's unix services start the opener with QProcess::startDetached on
    // this thread, before openUrl returns.
    const DefaultSigpipeInForks defaults;
    return QDesktopServices::openUrl(url);
}

}  // namespace vlplatform
