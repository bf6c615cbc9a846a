// The MP4 recorder's front end. CMp4Mux owns an output file and a movie
// writer and turns raw encoded buffers with millisecond times into samples.
// Mp4Muxer is the recorder the transfer manager saves its encoded H.264 video
// with: it waits for the first key frame, adds the video stream with that
// frame's size, turns the encoder's timestamps into sample times, and
// finishes the file when recording stops.
//
// Threads: WriteVideo runs on the thread that delivers encoded frames;
// SaveMP4, Open, Close and the destructor on the caller's control thread.
// The save type and the four flags are atomics; the mux and the stream
// indexes are not guarded, so the owner must not close or destroy the
// recorder while a WriteVideo runs. CMp4Mux's lock serialises its stream
// list and the hand-over of samples; it is taken before the movie lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "avconduit/mp4/movie_writer.h"
#include "avconduit/mp4/mux_atom.h"

namespace RVMediaLibrary {

// ISO/IEC 14496-3 AudioSpecificConfig. extensionRate 0 = twice the rate.
// False (nothing built) for 7 or more than 8 channels.
bool BuildAudioSpecificConfig(uint32_t sampleRate, uint32_t channels, bool sbr,
                              uint32_t extensionRate, std::vector<uint8_t>* bytes,
                              int* bitCount);

class ICMp4Mux {
public:
    virtual ~ICMp4Mux();
    virtual int32_t Open(const char* path) = 0;
    virtual int32_t AddVideoStream(int32_t codec, int32_t width, int32_t height) = 0;
    virtual int32_t AddAudioStream(int32_t codec, int32_t sampleRate, int32_t channels) = 0;
    virtual int32_t WriteSample(int32_t stream, const uint8_t* data, int32_t length, int64_t start,
                                int64_t stop) = 0;
    virtual int32_t RemoveStream(int32_t stream) = 0;
    virtual void Close() = 0;
};

class CMp4Mux : public ICMp4Mux {
public:
    // Codecs of AddVideoStream and AddAudioStream.
    enum : int32_t { kCodecAac = 0, kCodecH264 = 1 };
    static constexpr int32_t kDefaultFrameDurationMs = 100;

    CMp4Mux();
    ~CMp4Mux() override;
    CMp4Mux(const CMp4Mux&) = delete;
    CMp4Mux& operator=(const CMp4Mux&) = delete;

    int32_t Open(const char* path) override;
    // Writes into the given sink instead of a file (tests, fuzzing).
    int32_t Open(std::unique_ptr<IWriterCallBack> sink);
    int32_t AddVideoStream(int32_t codec, int32_t width, int32_t height) override;
    int32_t AddAudioStream(int32_t codec, int32_t sampleRate, int32_t channels) override;
    // Returns length, or -1 for an unknown stream or a video buffer too short
    // to hold a start code and a NAL header.
    int32_t WriteSample(int32_t stream, const uint8_t* data, int32_t length, int64_t start,
                        int64_t stop) override;
    int32_t RemoveStream(int32_t stream) override;
    void Close() override;

private:
    struct Stream {
        TrackWriter* track;  // owned by the movie writer
        int32_t isAudio;
        int32_t codec;
    };
    int32_t addTrackLocked(const MuxMediaType& type, int32_t isAudio, int32_t codec);

    std::unique_ptr<IWriterCallBack> m_output;
    std::unique_ptr<MovieWriter> m_movie;
    std::vector<Stream> m_streams;
    std::mutex m_lock;
};

class IMp4Muxer {
public:
    virtual ~IMp4Muxer();
    virtual int32_t Open(const char* path) = 0;
    virtual int32_t EnableVideo() = 0;
    virtual int32_t EnableAudio() = 0;
    virtual int32_t WriteVideo(const uint8_t* data, int32_t frameType, int32_t width,
                               int32_t height, int32_t length, int64_t timestamp) = 0;
    virtual int32_t WriteAudio(const uint8_t* data, int32_t length, int32_t, int32_t,
                               int64_t timestamp) = 0;
    virtual int32_t Close() = 0;
    virtual int32_t SaveMP4(int32_t type, const char* path) = 0;
};

class Mp4Muxer : public IMp4Muxer {
public:
    // The frame type the video encoder gives key frames.
    static constexpr int32_t kKeyFrameType = 4;

    Mp4Muxer();
    ~Mp4Muxer() override;
    Mp4Muxer(const Mp4Muxer&) = delete;
    Mp4Muxer& operator=(const Mp4Muxer&) = delete;

    int32_t Open(const char* path) override;
    int32_t EnableVideo() override;
    int32_t EnableAudio() override;
    int32_t WriteVideo(const uint8_t* data, int32_t frameType, int32_t width, int32_t height,
                       int32_t length, int64_t timestamp) override;
    int32_t WriteAudio(const uint8_t* data, int32_t length, int32_t, int32_t,
                       int64_t timestamp) override;
    int32_t Close() override;
    int32_t SaveMP4(int32_t type, const char* path) override;

private:
    void destroyMuxer();

    std::unique_ptr<CMp4Mux> m_mux;
    std::atomic<uint8_t> m_saveType{0};
    std::atomic<uint8_t> m_gotKeyFrame{0};
    std::atomic<uint8_t> m_videoEnabled{0};
    std::atomic<uint8_t> m_audioEnabled{0};
    int32_t m_videoIndex = -1;
    uint32_t m_lastVideoTime = 0;
    uint32_t m_firstVideoTime = 0;
    uint32_t m_lastAudioTime = 0;
    uint32_t m_firstAudioTime = 0;
    int32_t m_audioIndex = -1;
};

}  // namespace RVMediaLibrary
