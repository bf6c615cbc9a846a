// One feedback submission, away from the UI thread: names the chosen pictures
// for the server, packs the client log, its rotated archives and the crash
// reports into one zip, asks the service for one pre-signed upload URL per
// file, PUTs each file and sends the report with the keys of the uploads that
// succeeded.
//
// Threads: created on the UI thread, then moved to a QThread of its own; every
// slot and every member runs on that thread. Requests go to the request object
// (UI thread) as queued functors carrying copies; answers come back as copies
// posted by the feedback dialog. The uid read for the file names comes from
// DataService::loginUid and instance_context::currentUid, both atomic.
//
// Files: the archive is made in a private QTemporaryDir (mode 0700) under the
// system temporary folder, with mode 0600, and is deleted after the report's
// answer, after a failed request and when the worker is destroyed.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "http_biz/parsedata.h"
#include "http_biz/result_records.h"

class CWinHttp;
class QTemporaryDir;

struct FileUploadInfo {
    QString localPath;
    QString fileType;    // "pic", "log" or "unknown"
    QString originFile;  // the server file name, as asked for
    QString fileKey;
    QString putUrl;
    bool uploaded = false;
};

// Time-outs of the upload transfers (connect, whole transfer, low speed).
struct FeedbackUploadTimeouts {
    int connectMs = 30000;
    int transferMs = 60000;
    int lowSpeedMs = 60000;
};

class FeedbackWorker : public QObject {
    Q_OBJECT
public:
    // One PUT: true when the storage answered 200; errorCode and httpStatus
    // describe the attempt.
    using Uploader = std::function<bool(const FileUploadInfo& item, int& errorCode, int& httpStatus)>;

    explicit FeedbackWorker(QObject* parent = nullptr);
    ~FeedbackWorker() override;

    // Server file names: "pic_<uid>_<ms>_<1000..9998>.<suffix>" and
    // "log_crash_<uid>_<ms>_<1000..9998>.zip"; uid "0" for a guest.
    static QString pictureServerName(const QString& localPath);
    static QString archiveServerName();
    // The members of the archive, in order: the client log (or its first
    // existing fallback), the rotated logs newest first, the crash reports by
    // name; empty files are left out.
    static QStringList archiveMembers();
    // The entries of an upload-URL answer that name a file of fileMap and
    // whose local file exists, in answer order; an origin_file asked for twice
    // in one answer is taken once.
    static std::vector<FileUploadInfo> mapUploadItems(const RESULT_GEN_UPLOAD_URLS& result,
                                                      const QMap<QString, QString>& fileMap);
    // Only http and https URLs are uploaded to; anything else (file://, ftp://)
    // came from a broken or hostile answer.
    static bool isUploadUrlAllowed(const QString& url);
    // One PUT per item whose file still exists and whose URL is allowed, in
    // order, one attempt each; marks the ones that succeeded.
    static void uploadAll(std::vector<std::unique_ptr<FileUploadInfo>>& items, const Uploader& uploader);

    // Replaces the CWinHttp PUT (tests and the fuzz target); null restores it.
    void setUploader(Uploader uploader);
    static FeedbackUploadTimeouts& uploadTimeouts();

signals:
    void finished();
    void error(QString errorMessage);

public slots:
    void processFeedback(QString description, QString contact, int type, QList<QString> imagePaths);
    void onGenUploadUrlsFinished(RESULT_GEN_UPLOAD_URLS result);
    void onFeedbackReportFinished(RESULT_FEEDBACK_REPORT report);
    // sigRequestFailed of the request object, forwarded by the dialog: ends
    // the submission when it names the request this worker waits for.
    void onRequestFailed(QString errMsg, QString func);

private:
    enum class Waiting { Nothing, UploadUrls, Report };

    QString createLogZip();
    void uploadFiles();
    void submitReport();
    void cleanupTempFiles();
    bool uploadWithHttp(const FileUploadInfo& item, int& errorCode, int& httpStatus);

    std::vector<std::unique_ptr<FileUploadInfo>> m_uploadItems;
    QMap<QString, QString> m_fileMap;
    QString m_logZipPath;
    std::unique_ptr<QTemporaryDir> m_zipDir;
    QString m_description;
    QString m_contact;
    int m_type = 0;
    QList<QString> m_imagePaths;
    CWinHttp* m_http = nullptr;  // one reference, released by the destructor
    Uploader m_uploader;
    Waiting m_waiting = Waiting::Nothing;
};
