#include "player/gl_driver_preparation.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <SDL.h>
#include <glog/logging.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "common/utils-win.h"
#include "platform/main_thread_dispatcher.h"

namespace vlplayer {

GlDriverPreparation& GlDriverPreparation::instance() {
    // Never destroyed: the display it made stays for the process's life, and
    // a thread still in the driver at exit must not meet a destroyed object.
    static GlDriverPreparation* preparation = new GlDriverPreparation();
    return *preparation;
}

bool GlDriverPreparation::done() const {
    const State s = m_state.load();
    return s == State::Ready || s == State::Failed || s == State::Skipped;
}

void GlDriverPreparation::start() {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state.load() != State::NotStarted) return;
        // The renderer asks SDL for EGL on X11 (SDL_HINT_VIDEO_X11_FORCE_EGL);
        // on another video driver it loads nothing of this.
        const char* video = SDL_GetCurrentVideoDriver();
        if (video == nullptr || std::strcmp(video, "x11") != 0) {
            LOG(INFO) << "[VIDEO_DRAW] GL driver set-up skipped: SDL's video driver is "
                      << (video != nullptr ? video : "not running");
            m_state.store(State::Skipped);
        } else {
            m_state.store(State::Running);
            try {
                m_thread = std::thread([this] { run(); });
                return;
            } catch (const std::system_error& e) {
                LOG(ERROR) << "[VIDEO_DRAW] GL driver set-up: no thread for it (" << e.what()
                           << "); the renderer sets the driver up itself";
                m_state.store(State::Failed);
            }
        }
        waiting.swap(m_waiting);
    }
    for (std::function<void()>& task : waiting) utils::runOnUiThread(std::move(task));
}

void GlDriverPreparation::run() {
    pthread_setname_np(pthread_self(), "gl_prepare");
    const auto t0 = std::chrono::steady_clock::now();
    // EGL_DEFAULT_DISPLAY: the driver opens its own connection to $DISPLAY,
    // the server SDL's connection goes to, and nothing else uses it.
    EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    const bool ok = display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor) == EGL_TRUE;
    const EGLint error = eglGetError();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (ok) {
        // Never terminated: the driver stays loaded and set up with it.
        const char* vendor = eglQueryString(display, EGL_VENDOR);
        LOG(INFO) << "[VIDEO_DRAW] GL driver set up off the UI thread in " << ms << " ms: EGL " << major << "."
                  << minor << " " << (vendor != nullptr ? vendor : "?");
    } else {
        LOG(WARNING) << "[VIDEO_DRAW] GL driver set-up failed after " << ms << " ms (EGL error 0x" << std::hex
                     << error << std::dec << "); the renderer tries on its own";
    }
    // The thread's EGL state goes with it.
    eglReleaseThread();
    finish(ok ? State::Ready : State::Failed);
}

void GlDriverPreparation::finish(State state) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.store(state);
        waiting.swap(m_waiting);
    }
    for (std::function<void()>& task : waiting) utils::runOnUiThread(std::move(task));
}

bool GlDriverPreparation::whenDone(std::function<void()> task) {
    if (!vlplatform::MainThreadDispatcher::instance().isCreated()) return false;
    start();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!done()) {
            m_waiting.push_back(std::move(task));
            return true;
        }
    }
    utils::runOnUiThread(std::move(task));
    return true;
}

void GlDriverPreparation::join() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        thread.swap(m_thread);
    }
    if (thread.joinable()) thread.join();
}

}  // namespace vlplayer
