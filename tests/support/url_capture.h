// Captures what the product opens in the system browser: while the object
// lives, QDesktopServices::openUrl for http and https lands in `urls` instead
// of starting a browser. UI thread. Header-only (Qt programs only).
#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <vector>

namespace vltest {

class UrlCapture : public QObject {
    Q_OBJECT
public:
    UrlCapture() {
        QDesktopServices::setUrlHandler("https", this, "open");
        QDesktopServices::setUrlHandler("http", this, "open");
    }
    ~UrlCapture() override {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
    }
    std::vector<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

}  // namespace vltest
