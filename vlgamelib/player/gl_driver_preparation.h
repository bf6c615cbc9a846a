// The GL driver's once-a-process set-up, done on a thread of its own.
//
// The first EGL display of a process loads the driver and lets it set itself
// up: Mesa's software rasteriser detects the CPU then, and on some CPUs moves
// the calling thread to every core in turn to learn which share a cache. On
// a busy machine each move waits for a turn on that core: 0.5 s on an idle
// machine became 10-34 s, and the play window's renderer did it on the UI
// thread. Here a display of our own (its own X connection, the X11 platform
// SDL's renderer uses) is initialised on "gl_prepare" and kept for the
// process's life: the driver then stays loaded, so the renderer's own
// display, made on the UI thread for each play window (SDL lets its display
// go with its last GL window), finds it set up and costs milliseconds.
//
// Until the set-up has ended, no GL call may be made on the UI thread: it
// would wait inside the driver for this one. The play window builds its
// renderer from `whenDone`.
//
// Threads: every call from any thread; `m_mutex` guards the waiting tasks and
// the thread object, and the state is an atomic read without it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vlplayer {

class GlDriverPreparation {
public:
    enum class State {
        NotStarted,
        Running,
        Ready,    // the driver is loaded and set up, and stays so
        Failed,   // no display (no X server, no EGL): the renderer finds out again, quickly
        Skipped,  // SDL's video does not run on X11: its renderer uses no EGL on X11
    };

    static GlDriverPreparation& instance();

    // Starts the set-up on its thread unless it has started before. Any thread.
    void start();
    State state() const { return m_state.load(); }
    // Whether the set-up has ended, however it ended.
    bool done() const;
    // Runs `task` on the UI thread (utils::runOnUiThread) once the set-up has
    // ended, posted at once when it has ended already. False, and `task` is
    // dropped, when nothing can be posted to the UI thread (its dispatcher was
    // never made): the caller then does without waiting.
    bool whenDone(std::function<void()> task);
    // Waits for the thread to end (main's teardown). The display stays.
    void join();

private:
    GlDriverPreparation() = default;
    void run();
    void finish(State state);

    std::atomic<State> m_state{State::NotStarted};
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_waiting;  // guarded by m_mutex
    std::thread m_thread;                          // guarded by m_mutex
};

}  // namespace vlplayer
