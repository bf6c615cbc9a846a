#include "update/update-mgr.h"

#include <glog/logging.h>

#include <cstdlib>
#include <utility>

#include "common/app_config.h"
#include "common/install_layout.h"
#include "common/utils.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/parsedata.h"
#include "platform/process_spawner.h"
#include "service/IUIService.h"

namespace {

const char* const kLastVersionPath = "configs/query_pc_last_version";
constexpr int kToastMs = 2000;

const char* const kLatestText = "当前版本已是最新";
const char* const kFailedText = "检查更新失败，错误码：";
const char* const kFailedMsgText = "，错误信息：";
const char* const kDialogTitle = "发现新版本";
const char* const kDialogTextHead = "发现新版本：";
const char* const kDialogTextTail = "\n是否立即更新？";
const char* const kUpdateNowText = "立即更新";
const char* const kUpdateLaterText = "稍后更新";

// The same dialog offers an optional update and announces a forced one.
bool askToUpdate(IUIService& ui, const std::string& versionText) {
    return ui.showConfirmDlg(kDialogTitle, kDialogTextHead + versionText + kDialogTextTail, kUpdateNowText,
                             kUpdateLaterText);
}

}  // namespace

UpdateMgr& UpdateMgr::instance() {
    // Never destroyed: a query's failure report may reach its handler on a
    // request-pool thread while the exit handlers run (the request manager
    // drains its pools then), and the handler must still find the object.
    static UpdateMgr* const manager = new UpdateMgr();
    return *manager;
}

void UpdateMgr::setUIService(std::shared_ptr<IUIService> service) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uiService = std::move(service);
}

std::shared_ptr<IUIService> UpdateMgr::uiService() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiService;
}

void UpdateMgr::queryUpdateInfo(bool manual) {
    const int buildNumber = AppConfig::instance().buildNumber;
    LOG(INFO) << "query update info, build version is:" << buildNumber;

    REQ_INT_PARAM param;
    param.mode = 0;
    param.path = kLastVersionPath;
    param.value = buildNumber;
    HttpBiz::instance().getLastVersion(
        param, [this, manual](int status, const std::string& body) { onQueryUpdateInfo(status, body, manual); });
}

void UpdateMgr::onQueryUpdateInfo(int status, const std::string& body, bool manual) {
    // A body that is no version answer leaves errcode 0 and int_version 0: a
    // success without a newer version.
    RESULT_CONFIGS_QUERY_PC_LAST_VERSION result;
    parseLastVersion(body, result);

    const std::shared_ptr<IUIService> ui = uiService();

    if (status != 200) {
        LOG(WARNING) << "query update failed, code is:" << status;
        if (ui) {
            ui->showToast(kFailedText + std::to_string(status), kToastMs);
        }
        return;
    }
    if (result.errcode != 0) {
        LOG(WARNING) << "query update failed, biz code is:" << result.errcode << ",err msg is " << result.errmsg;
        if (!ui) {
            return;
        }
        // The service answers 1 when this build is already the newest.
        if (result.errcode == 1) {
            if (manual) {
                ui->showToast(kLatestText, kToastMs);
            }
        } else {
            ui->showToast(kFailedText + std::to_string(result.errcode) + kFailedMsgText + result.errmsg, kToastMs);
        }
        return;
    }
    LOG(INFO) << "query update success" << body;

    const int buildNumber = AppConfig::instance().buildNumber;
    if (result.int_version <= buildNumber) {
        if (ui && manual) {
            ui->showToast(kLatestText, kToastMs);
        }
        return;
    }
    LOG(INFO) << "update version is:" << result.str_version << ", force update is:" << (result.last_version ? 1 : 0)
              << ", int version is:" << result.int_version << ", build version is:" << buildNumber;

    if (result.last_version) {
        if (!ui) {
            return;
        }
        // The user may only postpone reading: a forced update starts whatever
        // the answer is.
        askToUpdate(*ui, result.str_version);
        startUpdater();
        LOG(INFO) << "force update, exit process";
        google::FlushLogFiles(google::GLOG_INFO);
        // The normal exit, so the request manager drains its pools and the
        // other exit handlers run before the updater replaces the files.
        std::exit(0);
    }
    if (ui && manual && askToUpdate(*ui, result.str_version)) {
        startUpdater();
    }
}

void startUpdater() {
    // The installation root, not this client's folder: a client started from a
    // version folder would otherwise start that folder's updater, which
    // unpacks the next version into "<root>/250/260/", where the next start
    // from the root never looks.
    const std::string root = install_layout::installRoot();
    if (root.empty()) {
        // Without the client's folder the path would name "/updater", a
        // program outside the installation.
        LOG(WARNING) << "start update skipped: the client's folder is unknown";
        return;
    }
    vlplatform::SpawnRequest request;
    request.program = root + utils::kPathSeparator + install_layout::kUpdaterProgram;
    LOG(INFO) << "start update, cmd is:" << request.program;
    // No arguments, the client's environment and working folder; the client
    // neither waits for the updater nor watches it.
    vlplatform::spawnDetached(request);
}
