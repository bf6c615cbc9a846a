#include "updater.h"

#include <glog/logging.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/install_layout.h"
#include "common/utils.h"
#include "http_biz/parsedata.h"
#include "update_utils.h"
#include "version_record.h"

namespace {

const char* const kNotFoundText = "资源不存在";
const char* const kDownloadFailedText = "下载失败";
const char* const kMissingText = "文件不存在";
const char* const kDigestMismatchText = "下载文件文件校验失败";
const char* const kMissingAtUnpackText = "file not found";
const char* const kUnzipFailedText = "unzip failed";
const char* const kRecordCheckText = "检查版本信息异常";

void removeTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool pathExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

}  // namespace

Updater::Updater(UpdaterConfig config, QObject* parent) : QObject(parent), m_config(std::move(config)) {}

Updater::~Updater() {
    m_listener = nullptr;
    // A download in progress aborts at its next progress report; a digest or
    // an unpack runs to its end. Results it posts die with this object.
    m_cancel = true;
    joinWorker();
}

int Updater::exitCodeForStatus(int status) { return status <= 0 ? 1 : status; }

template <typename Fn>
void Updater::post(Fn fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void Updater::start() {
    if (m_started) return;
    m_started = true;
    if (!m_config.query) return;
    // The answer may come on a pool thread (a request that could not run):
    // it is always handed to the UI thread, and dropped there when the
    // window has gone meanwhile.
    QPointer<Updater> guard(this);
    m_config.query([guard](int status, const std::string& body) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [guard, status, body] {
                if (guard) guard->onQueryFinished(status, body);
            },
            Qt::QueuedConnection);
    });
}

void Updater::onQueryFinished(int status, const std::string& body) {
    RESULT_CONFIGS_QUERY_PC_LAST_VERSION result;
    if (!parseLastVersion(body, result)) {
        LOG(ERROR) << "query update failed, code is:" << status;
        if (m_config.exitProgram) m_config.exitProgram(exitCodeForStatus(status));
        return;
    }
    if (result.errcode != 0) {
        LOG(ERROR) << "query update failed, biz code is:" << result.errcode << ",err msg is " << result.errmsg;
        if (m_config.exitProgram) m_config.exitProgram(1);
        return;
    }
    LOG(INFO) << "query update success" << body;

    m_downloadUrl = result.download_url;
    m_md5 = result.md5;
    m_fileSize = result.file_size;
    m_strVersion = result.str_version;
    m_zipName = result.str_version;
    m_intVersion = result.int_version;

    // The name becomes a file name in the download folder, where the flow also
    // deletes a mismatching package: nothing else may be named.
    if (!version_record::isValidVersionName(m_zipName)) {
        LOG(ERROR) << "update refused: invalid version name \"" << m_zipName << "\"";
        fail(kDownloadFailedText);
        return;
    }
    // The number names the version folder and replaces the record: 0 or a
    // negative number would unpack into "<root>/0" or "<root>/-1", which no
    // start looks for, and overwrite the record of the version in use.
    if (m_intVersion <= 0) {
        LOG(ERROR) << "update refused: invalid version number " << m_intVersion;
        fail(kDownloadFailedText);
        return;
    }
    if (!version_record::isAllowedDownloadUrl(m_downloadUrl)) {
        LOG(ERROR) << "update refused: download URL is neither http nor https";
        fail(kDownloadFailedText);
        return;
    }

    const std::string downloadDir = m_config.dataDir + "/download/";
    utils::createDirectories(downloadDir);
    m_zipPath = downloadDir + m_zipName + ".zip";
    m_state = 0;
    runState(0);
}

void Updater::fail(const std::string& message) {
    if (m_listener) m_listener->onUpdateFailed(message);
}

void Updater::runState(int state) {
    switch (state) {
    case 0:
        if (!utils::fileExists(m_zipPath)) {
            if (m_listener) m_listener->onProgress(0);
            startDownload();
        } else {
            LOG(INFO) << "update file exists";
            startWorker(&Updater::recheckArchive);
        }
        break;
    case 1:
        LOG(INFO) << "verifying update file";
        startWorker(&Updater::verifyArchive);
        break;
    case 2:
        onVerified();
        startWorker(&Updater::unpackArchive);
        break;
    case 3:
        if (m_listener) m_listener->onInstalling();
        LOG(INFO) << "install files complete";
        writeVersionRecord();
        if (checkVersionRecord()) {
            LOG(INFO) << "version check success";
            post([this] {
                if (m_listener) m_listener->onUpdateComplete();
            });
        } else {
            LOG(ERROR) << "version check failed";
            fail(kRecordCheckText);
        }
        break;
    default:
        break;
    }
}

void Updater::startDownload() {
    LOG(INFO) << "start download update file";
    startWorker(&Updater::downloadArchive);
}

void Updater::downloadArchive() {
    m_sawTransferEnd = false;
    m_lastPercent = -1;
    CWinHttp http;
    http.setTimeouts(m_config.connectTimeoutMs, m_config.transferTimeoutMs, m_config.lowSpeedTimeMs);
    // A package longer than the version answer announced is stopped there.
    http.setExpectedDownloadBytes(m_fileSize);
    http.setCallback(this);
    http.downloadFile(m_downloadUrl.c_str(), m_zipPath.c_str());
    if (!m_sawTransferEnd) {
        // The transfer could not start (the package file cannot be created):
        // without a word the window would wait for ever.
        LOG(ERROR) << "download could not start: " << m_zipPath;
        post([this] { onDownloadFailed(-1); });
    }
}

bool Updater::onProgress(int type, int64_t total, int64_t now, int httpCode) {
    switch (type) {
    case kProgressStart:
    case kProgress: {
        const int percent = type == kProgressStart || total <= 0
                                ? 0
                                : static_cast<int>(static_cast<uint64_t>(now) * 100u / static_cast<uint64_t>(total));
        // One event per percent step: the window repaints for each, and the
        // transfer's many reports per step would only flood the UI thread.
        if (percent != m_lastPercent) {
            m_lastPercent = percent;
            post([this, percent] {
                if (m_listener) m_listener->onProgress(percent);
            });
        }
        break;
    }
    case kSucceeded:
        m_sawTransferEnd = true;
        post([this] {
            onDownloadFinished();
            LOG(INFO) << "download complete";
        });
        break;
    default:
        m_sawTransferEnd = true;
        post([this, httpCode] { onDownloadFailed(httpCode); });
        break;
    }
    return !m_cancel;
}

void Updater::onDownloadFinished() {
    if (m_listener) m_listener->onDownloadComplete();
    LOG(INFO) << "update complete";
    m_state = 1;
    runState(1);
}

void Updater::onDownloadFailed(int httpCode) {
    LOG(ERROR) << "download failed, http code is:" << httpCode;
    fail(httpCode == 404 ? kNotFoundText : kDownloadFailedText);
}

void Updater::onVerified() {
    if (m_listener) m_listener->onVerifying();
    LOG(INFO) << "verify files complete";
}

void Updater::recheckArchive() {
    if (fileMd5Hex(m_zipPath) == m_md5) {
        LOG(INFO) << "update file md5 check success";
        post([this] {
            if (m_listener) m_listener->onProgress(100);
            onDownloadFinished();
            onVerified();
        });
    } else {
        LOG(ERROR) << "update file md5 check failed";
        post([this] {
            utils::deleteFile(m_zipPath);
            startDownload();
        });
    }
}

void Updater::verifyArchive() {
    if (!utils::fileExists(m_zipPath)) {
        LOG(ERROR) << "update file does not exist";
        post([this] { fail(kMissingText); });
        return;
    }
    if (fileMd5Hex(m_zipPath) != m_md5) {
        LOG(ERROR) << "update file md5 check failed";
        post([this] { fail(kDigestMismatchText); });
        return;
    }
    LOG(INFO) << "update file md5 check success";
    post([this] {
        m_state = 2;
        runState(2);
    });
}

void Updater::unpackArchive() {
    if (!utils::fileExists(m_zipPath)) {
        LOG(WARNING) << "update file does not exist";
        post([this] { fail(kMissingAtUnpackText); });
        return;
    }
    // Unpacked beside the target first and renamed into place, so the client
    // never finds a half-written version folder under the recorded number.
    const std::string version = std::to_string(m_intVersion);
    const std::string target = install_layout::versionFolder(m_config.appDir, m_intVersion);
    const std::string staging = m_config.appDir + "/." + version + ".staging";
    const std::string aside = m_config.appDir + "/." + version + ".old";
    removeTree(staging);
    bool installed = unzipArchive(m_zipPath, staging + "/");
    if (installed && pathExists(target)) {
        removeTree(aside);
        if (std::rename(target.c_str(), aside.c_str()) != 0) {
            LOG(WARNING) << "cannot move the old version folder aside: " << target;
            installed = false;
        }
    }
    if (installed && std::rename(staging.c_str(), target.c_str()) != 0) {
        LOG(WARNING) << "cannot move the unpacked version into place: " << target;
        std::rename(aside.c_str(), target.c_str());
        installed = false;
    }
    removeTree(installed ? aside : staging);
    if (!installed) {
        LOG(WARNING) << "update file unzip failed";
        post([this] { fail(kUnzipFailedText); });
        return;
    }
    LOG(INFO) << "update file unzip success";
    post([this] {
        m_state = 3;
        runState(3);
    });
}

bool Updater::writeVersionRecord() {
    const std::string& path = m_config.rootConfigPath;
    const bool existed = utils::fileExists(path);
    if (!existed) LOG(WARNING) << "config file does not exist, create it";
    switch (version_record::writeVersion(path, m_intVersion)) {
    case version_record::WriteResult::Written:
        return true;
    case version_record::WriteResult::Created:
        LOG(INFO) << "config file created";
        return true;
    case version_record::WriteResult::NotObject:
        LOG(WARNING) << "config file is not a JSON object, left unchanged: " << path;
        return false;
    case version_record::WriteResult::Failed:
        LOG(WARNING) << "config file cannot be written: " << path;
        if (!existed) LOG(INFO) << "config file created";
        return false;
    }
    return false;
}

bool Updater::checkVersionRecord() {
    int recorded = 0;
    if (!version_record::readVersion(m_config.rootConfigPath, &recorded)) return false;
    if (recorded == m_intVersion) {
        LOG(INFO) << "version check success";
        return true;
    }
    LOG(WARNING) << "version check failed";
    return false;
}

void Updater::joinWorker() {
    if (m_worker.joinable()) m_worker.join();
}

void Updater::startWorker(void (Updater::*body)()) {
    // Only one worker at a time: the previous one has posted its last result
    // (which is how we got here) and is about to end.
    joinWorker();
    try {
        m_worker = std::thread([this, body] { (this->*body)(); });
    } catch (const std::system_error& e) {
        LOG(ERROR) << "cannot start a worker thread: " << e.what();
        fail(kDownloadFailedText);
    }
}
