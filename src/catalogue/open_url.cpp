/*
 * Hands a link to the desktop only after its scheme has passed an allow list.
 */
#include "catalogue/open_url.h"

#include <glog/logging.h>

#include <QUrl>

#include "platform/url_opener.h"

namespace catalogue {

bool openWebUrl(const QString& text) {
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || text.isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != "http" && scheme != "https") {
        // The scheme is cut to 32 characters to keep the log line short.
        LOG(WARNING) << "Refused to open a link with scheme \"" << scheme.left(32).toStdString()
                     << "\": only http and https are opened";
        return false;
    }
    // A failed launch is only logged; the caller still gets true.
    const bool opened = vlplatform::openUrlInDesktop(url);
    LOG(INFO) << (opened ? "open url success" : "open url failed");
    return true;
}

}  // namespace catalogue
