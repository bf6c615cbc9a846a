// The three interfaces between the game session manager and the play window:
// the window itself (IGamePlayerWnd), the factory that makes one
// (IGamePlayerWndFactory) and the close listener the window tells
// (IGamePlayerWndLister).
//
// The session manager makes a window through the factory, drives it only
// through IGamePlayerWnd and learns through the listener that the user closed
// it. Its order of use: create, setGamePlayerWndLister, setSkipProgress,
// CreateWin (for a window it already holds, only setSkipProgress and
// CreateWin); updateProgress while the session starts; Play; at the end Stop,
// then Close, then it drops its reference; when another client takes the game
// over, stopStreamKeepWindow and then HideWin. The window tells the listener
// when it has closed and when it has drawn the first picture after a Play
// (the start is over only then).
//
// Threads: every operation is called on the UI thread, except
// onUndecodedVideoQueueOverflow, which comes from the media session's receive
// thread. The window is owned through shared pointers only and is destroyed
// when its last owner lets go of it, never by Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class IGamePlayerWndLister;

class IGamePlayerWnd {
public:
    virtual ~IGamePlayerWnd() = default;

    // Builds the window on the first call and shows it; later calls only show
    // it again. False when the decoder cannot be set up.
    virtual bool CreateWin() = 0;
    // The session resumes a game that is already running: no loading progress.
    virtual void setSkipProgress(bool skip) = 0;
    // Loading progress of the session (UTF-8 text); the overlay never goes back.
    virtual void updateProgress(int percent, const std::string& text) = 0;
    // Opens the media session on the room's channel and starts the stream.
    virtual void Play(const std::string& roomId, int32_t channelUid, const std::string& channelToken) = 0;
    // Stops the stream and lets go of the media session.
    virtual void Stop() = 0;
    // Closes the window as the user would; the close handling tells the listener.
    virtual void Close() = 0;
    // Stops the stream but keeps the window and the media session object.
    virtual void stopStreamKeepWindow() = 0;
    // Leaves full screen and hides the window.
    virtual void HideWin() = 0;
    // Installs the close listener (not owned), replacing any earlier one.
    virtual void setGamePlayerWndLister(IGamePlayerWndLister* lister) = 0;
    // The host accepted new codec parameters.
    virtual void onStreamCodecParamsChanged() = 0;
    // The undecoded-video receive queue overflowed (media receive thread).
    virtual void onUndecodedVideoQueueOverflow() = 0;
    // A decoder manager exists and decodes on the CPU. The session manager
    // asks at "connected": a CPU decoder keeps the stream request at the soft
    // decoder's frame rate after the session capabilities are reset.
    virtual bool isDecoderOnCpu() const = 0;
};

class IGamePlayerWndFactory {
public:
    virtual ~IGamePlayerWndFactory() = default;
    // A new window, or null when no window can be made.
    virtual std::shared_ptr<IGamePlayerWnd> create() = 0;
};

// No virtual destructor: the window never owns or deletes its listener.
class IGamePlayerWndLister {
public:
    virtual void onGamePlayerWndClosed() = 0;
    // The first picture of the stream a Play began is on the screen (UI
    // thread; once per Play).
    virtual void onGamePlayerWndFirstPicture() = 0;

protected:
    ~IGamePlayerWndLister() = default;
};
