/*
 * Carries out one feedback submission on the worker's thread, as a chain of steps driven by
 * answers. processFeedback gives the pictures server names, packs logs and crash reports into an
 * archive and asks for upload URLs; onGenUploadUrlsFinished uploads the files and submitReport
 * posts the text with the keys of those that got through. Requests are queued to RequestData's
 * thread, and m_waiting records which answer is due, so that others are ignored. The chain ends
 * with finished or error, after the temporary archive has been removed. A missing archive or a
 * failed upload does not stop the report.
 */
#include "form/feedbackworker.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QVector>

#include "common/instance_context.h"
#include "common/utils.h"
#include "crash/crash-mgr.h"
#include "http_biz/RequestData.h"
#include "network/HttpClient.h"
#include "network/loggable_url.h"
#include "service/data-service.h"

namespace {

QString uidText() {
    // The atomic mirror: the UI thread may sign in or out meanwhile.
    const int64_t uid = DataService::instance().loginUid();
    // Without a signed-in user the names carry 0 in place of the id.
    return uid > 0 ? QString::number(uid) : QStringLiteral("0");
}

// The upper bound is exclusive, so the result runs from 1000 to 9998 and has four digits.
int randomSuffix() { return QRandomGenerator::global()->bounded(1000, 9999); }

QString nowMs() { return QString::number(QDateTime::currentMSecsSinceEpoch()); }

QString logDir() {
    return QString::fromStdString(instance_context::getProfileDir(instance_context::currentUid())) + "/log";
}

// Pre-signed URLs carry their signature in the query: never logged.
QString logUrl(const QString& url) { return QString::fromStdString(loggableUrl(url.toStdString())); }

}  // namespace

// One function-local object is shared by all workers and handed out by reference. The constructor
// reads it once, so a change affects only workers created afterwards.
FeedbackUploadTimeouts& FeedbackWorker::uploadTimeouts() {
    static FeedbackUploadTimeouts timeouts;
    return timeouts;
}

FeedbackWorker::FeedbackWorker(QObject* parent) : QObject(parent), m_http(new CWinHttp()) {
    const FeedbackUploadTimeouts& t = uploadTimeouts();
    m_http->setTimeouts(t.connectMs, t.transferMs, t.lowSpeedMs);
}

FeedbackWorker::~FeedbackWorker() {
    // A submission that never got its report answer leaves its archive here.
    cleanupTempFiles();
    // The client is given back through its own release(), not with delete.
    if (m_http != nullptr) {
        m_http->release();
        m_http = nullptr;
    }
}

// Replaces uploadWithHttp for this worker. It has to be set before uploadFiles runs, which picks
// one of the two.
void FeedbackWorker::setUploader(Uploader uploader) { m_uploader = std::move(uploader); }

// Builds the name under which the server knows a picture; only the suffix of the local name is
// kept. For user 42, holiday.final.png becomes pic_42_<ms>_<4 digits>.png, and a name without a
// dot ends in a bare dot. mapUploadItems relies on the pic_ prefix.
QString FeedbackWorker::pictureServerName(const QString& localPath) {
    const QString fileName = QFileInfo(localPath).fileName();
    const int dot = fileName.lastIndexOf('.');
    const QString suffix = dot >= 0 ? fileName.mid(dot + 1) : QString();
    return QStringLiteral("pic_%1_%2_%3.%4").arg(uidText()).arg(nowMs()).arg(randomSuffix()).arg(suffix);
}

QString FeedbackWorker::archiveServerName() {
    // The log_ prefix is what mapUploadItems turns into the file type log.
    return QStringLiteral("log_crash_%1_%2_%3").arg(uidText()).arg(nowMs()).arg(randomSuffix()) + ".zip";
}

// Collects the files for the archive in a fixed order: the current client log, the rotated logs,
// then the crash reports. Empty files are left out, and a missing source is only logged, so the
// list may be empty.
QStringList FeedbackWorker::archiveMembers() {
    QStringList members;
    const QString dir = logDir();
    QString clientLog = dir + "/vlgame.log";
    qDebug() << "尝试创建日志zip文件，日志路径:" << clientLog;
    if (!QFileInfo(clientLog).isFile()) {
        qDebug() << "日志文件不存在:" << clientLog;
        const QString profile = QString::fromStdString(instance_context::getProfileDir(instance_context::currentUid()));
        QString found;
        // The first existing candidate wins. dir already ends in /log, so the first one lies in a
        // log folder inside it and the second directly in the profile folder.
        for (const QString& candidate : {dir + "/log/vlgame.log", profile + "/vlgame.log"}) {
            if (QFileInfo(candidate).isFile()) {
                found = candidate;
                break;
            }
        }
        if (found.isEmpty()) {
            qDebug() << "未找到任何日志文件";
        } else {
            qDebug() << "找到日志文件:" << found;
        }
        clientLog = found;
    }
    if (!clientLog.isEmpty()) {
        const qint64 size = QFileInfo(clientLog).size();
        qDebug() << "日志文件大小:" << size << "字节";
        if (size < 1) {
            qDebug() << "日志文件为空，跳过";
        } else {
            qDebug() << "添加日志文件到压缩包:" << clientLog;
            members << clientLog;
        }
    }
    if (QFileInfo(dir).isDir()) {
        // QDir::Time sorts newest first.
        const QFileInfoList rotated =
            QDir(dir).entryInfoList({QStringLiteral("vlgame_*.log.zip")}, QDir::Files, QDir::Time);
        // The name pattern needs the underscore, so vlgame.log itself does not match and is not
        // added twice.
        for (const QFileInfo& info : rotated) {
            if (info.size() < 1) continue;
            qDebug() << "添加历史压缩日志到压缩包:" << info.absoluteFilePath();
            members << info.absoluteFilePath();
        }
    }
    const QString crashDir = QString::fromStdString(crash::getCrashDir()) + "/reports";
    qDebug() << "崩溃文件路径:" << crashDir;
    if (QFileInfo(crashDir).isDir()) {
        qDebug() << "崩溃目录存在，扫描文件...";
        // Takes the regular files of this folder whatever their extension, sorted by name;
        // subfolders are not searched.
        const QFileInfoList reports = QDir(crashDir).entryInfoList(QDir::Files, QDir::Name);
        for (const QFileInfo& info : reports) {
            qDebug() << "发现崩溃文件:" << info.absoluteFilePath() << "大小:" << info.size() << "字节";
            if (info.size() < 1) {
                qDebug() << "崩溃文件为空，跳过:" << info.absoluteFilePath();
                continue;
            }
            qDebug() << "添加崩溃文件到压缩包:" << info.absoluteFilePath();
            members << info.absoluteFilePath();
        }
    } else {
        qDebug() << "崩溃目录不存在:" << crashDir;
    }
    return members;
}

// Returns the path of the new archive, or an empty string if there is nothing to pack or a step
// fails. The caller then goes on without logs. Until the end, the private folder belongs to a
// local pointer, so each early return after its creation also removes it.
QString FeedbackWorker::createLogZip() {
    const QStringList members = archiveMembers();
    if (members.isEmpty()) {
        qDebug() << "没有文件需要压缩";
        return QString();
    }
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QFileInfo tempInfo(temp);
    if (!tempInfo.isDir()) {
        qDebug() << "临时目录不存在:" << temp;
        return QString();
    }
    if (!tempInfo.isReadable() || !tempInfo.isWritable()) {
        qDebug() << "临时目录不可读写:" << temp;
        return QString();
    }
    // A private folder (0700): the shared temporary folder is writable by
    // every user, who could otherwise read the logs or plant a file there.
    auto dir = std::make_unique<QTemporaryDir>(temp + "/vlgame_feedback_XXXXXX");
    if (!dir->isValid()) {
        qDebug() << "临时目录不可读写:" << temp;
        return QString();
    }
    const QString path = dir->path() + "/" + archiveServerName();
    qDebug() << "创建多文件zip:" << path << "文件数量:" << members.size();
    std::vector<std::string> sources;
    for (const QString& m : members) sources.push_back(m.toStdString());
    if (!utils::zipFiles(sources, path.toStdString(), true)) {
        qDebug() << "创建多文件zip失败";
        return QString();
    }
    // A reported success is not enough: an absent or empty archive would otherwise be announced to
    // the server and uploaded.
    const QFileInfo made(path);
    if (!made.exists() || made.size() == 0) {
        qDebug() << "zip文件创建失败：文件不存在或大小为0";
        return QString();
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    qDebug() << "多文件zip创建成功:" << path << "大小:" << made.size() << "字节";
    // QTemporaryDir deletes its folder when destroyed. Moving it into the member keeps the archive
    // on disk for the upload, until cleanupTempFiles or the destructor.
    m_zipDir = std::move(dir);
    return path;
}

void FeedbackWorker::processFeedback(QString description, QString contact, int type, QList<QString> imagePaths) {
    qDebug() << "=== 申请上传URL调试信息 ===";
    qDebug() << "图片路径数量:" << imagePaths.size();
    // m_fileMap leads from server name to local path. The server's answer names files by the
    // former, and mapUploadItems finds the local file through it.
    m_fileMap.clear();
    QStringList names;
    for (int i = 0; i < imagePaths.size(); ++i) {
        const QString name = pictureServerName(imagePaths[i]);
        m_fileMap.insert(name, imagePaths[i]);
        names << name;
        qDebug() << "图片[" << i << "] 原始路径:" << imagePaths[i] << "原始文件名:" << QFileInfo(imagePaths[i]).fileName();
        qDebug() << "图片[" << i << "] 随机文件名:" << name;
    }
    const QString archive = createLogZip();
    if (!archive.isEmpty()) {
        // createLogZip has already given the file its server name, so no second name is made.
        const QString name = QFileInfo(archive).fileName();
        m_fileMap.insert(name, archive);
        names << name;
        m_logZipPath = archive;
        qDebug() << "日志文件路径:" << archive << "文件名:" << name;
    } else {
        m_logZipPath.clear();
        qDebug() << "未创建日志文件";
    }
    // Stored before the early return below, because submitReport reads the text, contact and type
    // from these members.
    m_description = description;
    m_contact = contact;
    m_type = type;
    m_imagePaths = imagePaths;
    // With nothing to upload, the URL request is skipped and the report goes out without files.
    if (names.isEmpty()) {
        qDebug() << "没有文件需要上传，直接提交反馈";
        submitReport();
        return;
    }
    qDebug() << "发送给服务器的文件名列表:";
    for (int i = 0; i < names.size(); ++i) qDebug() << "  [" << i << "] " << names[i];
    // Set before the request is queued. An answer that found the old state would be ignored, and
    // the submission would never end.
    m_waiting = Waiting::UploadUrls;
    QMetaObject::invokeMethod(
        RequestData::instance(), [names] { RequestData::instance()->doGenUploadUrls(names); }, Qt::QueuedConnection);
}

bool FeedbackWorker::isUploadUrlAllowed(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// Joins the server's answer with the local files and keeps the answer's order. If three names were
// requested and the answer holds one of them twice and an unknown one, a single item results.
// Requested files that the answer leaves out get no item and are not reported.
std::vector<FileUploadInfo> FeedbackWorker::mapUploadItems(const RESULT_GEN_UPLOAD_URLS& result,
                                                           const QMap<QString, QString>& fileMap) {
    std::vector<FileUploadInfo> items;
    QSet<QString> taken;
    for (const RESULT_UPLOAD_URL_ITEM& entry : result.data) {
        const QString origin = QString::fromStdString(entry.origin_file);
        auto it = fileMap.constFind(origin);
        if (it == fileMap.constEnd()) {
            qDebug() << "未找到文件映射，跳过:" << origin;
            continue;
        }
        if (taken.contains(origin)) {
            // A repeated entry would upload the file twice and report it twice.
            qDebug() << "重复的文件映射，跳过:" << origin;
            continue;
        }
        FileUploadInfo info;
        info.localPath = it.value();
        info.originFile = origin;
        info.fileKey = QString::fromStdString(entry.file_key);
        info.putUrl = QString::fromStdString(entry.put_url);
        // The type is read back from the prefix that pictureServerName or archiveServerName put
        // there.
        info.fileType = origin.startsWith("pic_") ? QStringLiteral("pic")
                        : origin.startsWith("log_") ? QStringLiteral("log")
                                                    : QStringLiteral("unknown");
        // The file may have been moved or deleted since it was chosen.
        if (!QFileInfo::exists(info.localPath)) {
            qDebug() << "文件不存在，跳过:" << info.localPath;
            continue;
        }
        taken.insert(origin);
        qDebug() << "添加文件到上传列表:" << info.fileType << origin << "本地路径:" << info.localPath;
        items.push_back(std::move(info));
    }
    return items;
}

void FeedbackWorker::onGenUploadUrlsFinished(RESULT_GEN_UPLOAD_URLS result) {
    // Drops a second or late answer, which would otherwise start the uploads again.
    if (m_waiting != Waiting::UploadUrls) {
        qDebug() << "未在等待上传URL，忽略回调";
        return;
    }
    m_waiting = Waiting::Nothing;
    qDebug() << "工作线程收到上传URL回调，结果数量:" << result.data.size();
    for (const auto& entry : result.data) {
        qDebug() << "服务器返回 - origin_file:" << QString::fromStdString(entry.origin_file)
                 << "file_key:" << QString::fromStdString(entry.file_key);
    }
    m_uploadItems.clear();
    for (FileUploadInfo& info : mapUploadItems(result, m_fileMap)) {
        m_uploadItems.push_back(std::make_unique<FileUploadInfo>(std::move(info)));
    }
    qDebug() << "准备上传文件数量:" << m_uploadItems.size();
    for (const auto& item : m_uploadItems) {
        qDebug() << "  - 本地文件:" << item->localPath;
        qDebug() << "  - 原始文件名:" << item->originFile;
        qDebug() << "  - 文件Key:" << item->fileKey;
        qDebug() << "  - 上传URL:" << logUrl(item->putUrl);
    }
    // If no entry could be used, the report is still sent, without files.
    if (m_uploadItems.empty()) {
        submitReport();
    } else {
        uploadFiles();
    }
}

bool FeedbackWorker::uploadWithHttp(const FileUploadInfo& item, int& errorCode, int& httpStatus) {
    // The byte arrays are named locals so that the pointers from constData() stay valid during the
    // call.
    const QByteArray url = item.putUrl.toUtf8();
    const QByteArray path = item.localPath.toUtf8();
    const bool ok = m_http->uploadFile(url.constData(), path.constData());
    // Both values are read right after the transfer, before the next upload reuses the same
    // client.
    errorCode = m_http->getErrorCode();
    httpStatus = m_http->getStatusCode();
    return ok;
}

// Uploads the files one after another and marks those that succeed. A failure is logged and the
// loop goes on, without a retry; the item keeps uploaded false, and submitReport leaves it out.
void FeedbackWorker::uploadAll(std::vector<std::unique_ptr<FileUploadInfo>>& items, const Uploader& uploader) {
    for (auto& item : items) {
        if (!QFileInfo::exists(item->localPath)) {
            qDebug() << "文件不存在，跳过:" << item->localPath;
            continue;
        }
        qDebug() << "开始上传文件:" << item->originFile << "到:" << logUrl(item->putUrl);
        int errorCode = 0;
        int httpStatus = 0;
        bool ok = false;
        if (!isUploadUrlAllowed(item->putUrl)) {
            // A server-given file:// or other URL must not reach a transfer.
            qDebug() << "上传URL协议不支持，跳过:" << logUrl(item->putUrl);
        } else {
            ok = uploader(*item, errorCode, httpStatus);
        }
        if (ok) {
            item->uploaded = true;
            qDebug() << "文件上传成功:" << item->originFile;
            continue;
        }
        qDebug() << "文件上传失败:" << item->originFile << "错误代码:" << errorCode << "HTTP状态码:" << httpStatus;
        // The status only adds a hint to the log; it does not change what happens next.
        if (httpStatus == 403) {
            qDebug() << "403 错误：可能是签名过期或权限不足";
        } else if (httpStatus == 400) {
            qDebug() << "400 错误：请求参数错误";
        }
    }
}

// Blocks this thread until the last transfer is over. Answers, and a quit() from the dialog, wait
// in the meantime.
void FeedbackWorker::uploadFiles() {
    if (m_uploader) {
        uploadAll(m_uploadItems, m_uploader);
    } else {
        uploadAll(m_uploadItems, [this](const FileUploadInfo& item, int& errorCode, int& httpStatus) {
            return uploadWithHttp(item, errorCode, httpStatus);
        });
    }
    submitReport();
}

// Posts the report with a type and key pair for each uploaded file. If one of two pictures failed
// and the archive went through, two pairs are sent: one pic and one log.
void FeedbackWorker::submitReport() {
    QVector<QPair<QString, QString>> pairs;
    for (const auto& item : m_uploadItems) {
        if (item->uploaded) {
            qDebug() << "添加文件到反馈:" << item->fileType << item->fileKey << item->originFile;
            pairs.append({item->fileType, item->fileKey});
        } else {
            qDebug() << "文件上传失败，跳过:" << item->fileType << item->originFile;
        }
    }
    qDebug() << "工作线程提交反馈，文件数量:" << pairs.size();
    for (const auto& pair : pairs) qDebug() << "  - 类型:" << pair.first << "Key:" << pair.second;
    m_waiting = Waiting::Report;
    // The lambda runs later on RequestData's thread and must not read this worker's members, so it
    // gets copies.
    const QString description = m_description;
    const QString contact = m_contact;
    const int type = m_type;
    QMetaObject::invokeMethod(
        RequestData::instance(),
        [description, contact, type, pairs] {
            RequestData::instance()->doPostFeedbackReport(description, contact, type, pairs);
        },
        Qt::QueuedConnection);
}

void FeedbackWorker::onFeedbackReportFinished(RESULT_FEEDBACK_REPORT report) {
    if (m_waiting != Waiting::Report) {
        qDebug() << "未在等待反馈结果，忽略回调";
        return;
    }
    m_waiting = Waiting::Nothing;
    // The archive goes before the outcome is told: whoever hears it may look.
    cleanupTempFiles();
    // Any code other than 0 counts as failure. An empty server message is replaced by a general
    // one, so the user does not see a bare prefix.
    if (report.errcode != 0) {
        emit error(report.errmsg.empty() ? QStringLiteral("提交失败，请稍后重试") : QString::fromStdString(report.errmsg));
    } else {
        emit finished();
    }
}

void FeedbackWorker::onRequestFailed(QString errMsg, QString func) {
    // Without this the worker would wait on its idle thread for an answer
    // that the request object will never send.
    const bool mine = (m_waiting == Waiting::UploadUrls && func.contains("doGenUploadUrls")) ||
                      (m_waiting == Waiting::Report && func.contains("doPostFeedbackReport"));
    // The signal also reaches this worker for other requests. While upload URLs are due, a failed
    // doGetFeedbackQueryType, for instance, changes nothing. contains() also matches when func
    // holds more than the bare method name.
    if (!mine) return;
    m_waiting = Waiting::Nothing;
    qDebug() << "请求失败，结束提交:" << func;
    cleanupTempFiles();
    // A failed URL request ends the submission here: the description is not posted either.
    emit error(errMsg.isEmpty() ? QStringLiteral("提交失败，请稍后重试") : errMsg);
}

// Runs when an outcome is reached and again from the destructor. The second run finds an empty
// path and no folder, so it removes nothing more. The path is cleared last because the log line
// above still needs it.
void FeedbackWorker::cleanupTempFiles() {
    if (!m_logZipPath.isEmpty()) {
        QFile::remove(m_logZipPath);
        qDebug() << "清理临时日志文件:" << m_logZipPath;
    }
    m_zipDir.reset();  // removes the private folder
    m_uploadItems.clear();
    m_fileMap.clear();
    m_logZipPath.clear();
}
