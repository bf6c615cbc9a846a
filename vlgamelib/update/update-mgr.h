// The client's update check: asks the service for the newest client version,
// compares it with this build, tells the user through the UI service and
// starts the separate update program from the installation root. A forced
// update ends the client once the update program has been started.
//
// Threads: queryUpdateInfo is called on the UI thread, and the answer is
// handled there (HttpMgr posts completions to the UI thread), so the modal
// confirm dialog blocks only that answer's handling. m_mutex guards
// m_uiService, which the main window sets once the UI service exists.
#pragma once

#include <memory>
#include <mutex>
#include <string>

class IUIService;

class UpdateMgr {
public:
    // Created by the first caller, never destroyed.
    static UpdateMgr& instance();

    UpdateMgr(const UpdateMgr&) = delete;
    UpdateMgr& operator=(const UpdateMgr&) = delete;

    // The UI service the outcomes are shown through; not owned. Until it is
    // set nothing is shown and a forced update does not start the updater.
    void setUIService(std::shared_ptr<IUIService> service);
    std::shared_ptr<IUIService> uiService() const;

    // Sends the version query and returns; the answer is handled when it
    // arrives. `manual`: the user asked, so "already the newest" is shown and a
    // newer optional version is offered; an automatic check stays quiet about
    // both. Failures are shown either way.
    void queryUpdateInfo(bool manual);

private:
    UpdateMgr() = default;

    void onQueryUpdateInfo(int status, const std::string& body, bool manual);

    mutable std::mutex m_mutex;
    std::shared_ptr<IUIService> m_uiService;  // guarded by m_mutex
};

// Starts the update program "updater" of the installation root (the client's
// folder, or the folder above it when the client runs from a version folder;
// see common/install_layout.h), with no arguments, in the client's environment
// and working folder, and leaves it to run on its own. Nothing is reported back.
void startUpdater();
