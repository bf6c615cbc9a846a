// What the update flow reports to the update window. Every call arrives on the
// UI thread, in the order the steps happen.
#pragma once

#include <string>

class IUpdateListener {
public:
    virtual ~IUpdateListener() = default;
    virtual void onProgress(int percent) = 0;
    virtual void onDownloadComplete() = 0;
    // `message` is UTF-8 and shown after "更新失败: ".
    virtual void onUpdateFailed(const std::string& message) = 0;
    virtual void onVerifying() = 0;
    virtual void onInstalling() = 0;
    virtual void onUpdateComplete() = 0;
};
