// An upload-URL answer of "feedback/gen_upload_urls" as the service sends it
// (the whole body), through the request layer's reader and the feedback
// worker's mapping and upload filter into a recording uploader. Whatever the
// answer holds (unknown, repeated or "../" origin_file names, huge lists, any
// scheme), only the files the worker asked for are uploaded, each once, from
// their own local path, and only to http or https URLs.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "form/feedbackworker.h"
#include "http_biz/parsedata.h"

namespace {

void dropQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// Three files the worker asked names for, as a submission would hold them.
struct Files {
    QMap<QString, QString> map;
    Files() {
        char dir[] = "/tmp/vl_feedback_urls_XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        const QString base = QString::fromLocal8Bit(dir);
        const QStringList names = {"pic_7_1700000000000_1000.png", "pic_7_1700000000001_2000.jpg",
                                   "log_crash_7_1700000000002_3000.zip"};
        for (const QString& name : names) {
            const QString path = base + "/local_" + name;
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly)) std::abort();
            f.write("x");
            map.insert(name, path);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Files files = [] {
        FLAGS_minloglevel = google::GLOG_ERROR;
        qInstallMessageHandler(dropQtMessages);
        return Files();
    }();
    const std::string body(reinterpret_cast<const char*>(data), size);
    RESULT_GEN_UPLOAD_URLS answer;
    parseGenUploadUrls(body, answer);

    std::vector<std::unique_ptr<FileUploadInfo>> items;
    for (FileUploadInfo& info : FeedbackWorker::mapUploadItems(answer, files.map)) {
        items.push_back(std::make_unique<FileUploadInfo>(std::move(info)));
    }
    QSet<QString> uploadedOrigins;
    FeedbackWorker::uploadAll(items, [&](const FileUploadInfo& item, int&, int& status) {
        const auto it = files.map.constFind(item.originFile);
        if (it == files.map.constEnd() || it.value() != item.localPath) std::abort();  // an unmapped file
        const QString scheme = QUrl(item.putUrl).scheme().toLower();
        if (scheme != "http" && scheme != "https") std::abort();  // a local or foreign scheme
        if (uploadedOrigins.contains(item.originFile)) std::abort();  // one file twice
        uploadedOrigins.insert(item.originFile);
        status = 200;
        return (item.originFile.size() & 1) == 0;  // some succeed, some fail
    });
    for (const auto& item : items) {
        if (item->uploaded && !uploadedOrigins.contains(item->originFile)) std::abort();
        if (item->fileType != (item->originFile.startsWith("pic_")   ? "pic"
                               : item->originFile.startsWith("log_") ? "log"
                                                                     : "unknown")) {
            std::abort();
        }
    }
    return 0;
}
