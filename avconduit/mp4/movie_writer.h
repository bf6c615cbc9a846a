// Turns samples of one or more tracks into an MP4 file while they arrive:
// samples are grouped into chunks per track, full chunks are written into the
// media-data box in time order across the tracks, and the movie box with every
// sample table is written once, at Close.
//
// Threads: samples arrive on the front end caller's thread. The movie lock
// covers ServiceQueues, FlushQueued and Stop; each track's lock covers its
// chunk, queue, flags and tables. Lock order: movie, then track (AddSample
// releases the track lock before it services the queues), then the output
// file's lock. AddTrack and Close take no lock and must not run while samples
// are written.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "avconduit/mp4/media_sample.h"
#include "avconduit/mp4/mux_atom.h"
#include "avconduit/mp4/sample_tables.h"
#include "avconduit/mp4/type_handlers.h"

namespace RVMediaLibrary {

class MovieWriter;
class TrackWriter;

// Samples waiting to be written together.
struct PendingChunk {
    PendingChunk(TrackWriter* owner, int32_t limit, bool audio)
        : track(owner), sampleLimit(limit), isAudio(audio) {}
    void Add(MediaSamplePtr sample);
    // An audio chunk spans more than 1000 ms; another holds more than the limit.
    bool IsFull() const;

    TrackWriter* track;
    int32_t payloadBytes = 0;
    int32_t sampleLimit;
    bool isAudio;
    int64_t firstStart = 0;
    int64_t lastStop = 0;
    std::vector<MediaSamplePtr> samples;
};

class ITrackWriter {
public:
    virtual ~ITrackWriter();
    // Keeps t when nothing is stored (0) or t is smaller; returns the previous value.
    virtual int64_t SetStartTime(int64_t t) = 0;
    // 0, or -1 (sample dropped) once the track has ended or stopped.
    virtual int32_t AddSample(MediaSamplePtr sample) = 0;
    virtual void Stop(bool discard) = 0;
    // Queues the partial chunk and writes what the interleaving allows.
    virtual bool EndOfStream() = 0;
    virtual bool IsAtEnd() = 0;
};

class TrackWriter : public ITrackWriter {
public:
    TrackWriter(MovieWriter* movie, int32_t index, TypeHandlerPtr handler);
    ~TrackWriter() override;

    int64_t SetStartTime(int64_t t) override;
    int32_t AddSample(MediaSamplePtr sample) override;
    void Stop(bool discard) override;
    bool EndOfStream() override;
    bool IsAtEnd() override;

    // Used by the movie writer.
    bool HeadChunkTime(int64_t* t);
    int64_t LastWrittenTime();
    int32_t WriteHeadChunk(Atom* mdat);
    int32_t WriteTrackBox(Atom* moov, uint64_t now1904);
    TypeHandler* Handler() const { return m_handler.get(); }
    int32_t Index() const { return m_index; }
    // Close: the first samples' analysis, then the times moved to the movie's start.
    void PrepareTimes() { m_times.Analyse(); }
    int64_t ExplicitStart() const { return m_startTime; }
    SampleTimeTable& Times() { return m_times; }
    bool UsesCo64() const { return m_offsets.Uses64(); }

private:
    void queueCurrentLocked();
    int32_t writeChunkLocked(PendingChunk& chunk, Atom* mdat);
    int32_t writeTables(Atom* stbl);

    MovieWriter* m_movie;
    int32_t m_index;
    TypeHandlerPtr m_handler;
    std::mutex m_lock;
    bool m_endOfStream = false;
    bool m_stopped = false;
    int64_t m_lastWritten = 0;
    std::unique_ptr<PendingChunk> m_current;
    std::deque<std::unique_ptr<PendingChunk>> m_queue;
    SampleSizeTable m_sizes;
    SampleTimeTable m_times;
    ChunkMapTable m_chunks;
    ChunkOffsetTable m_offsets;
    SyncSampleTable m_sync;
    int64_t m_startTime = 0;
    std::vector<uint8_t> m_dependency;
    bool m_pendingKey = false;
};

class IMovieWriter {
public:
    virtual ~IMovieWriter();
    virtual TrackWriter* AddTrack(const MuxMediaType& type) = 0;
    virtual void Stop() = 0;
    virtual void FlushQueued() = 0;
    virtual int32_t Close(int64_t* durationMs) = 0;
};

class MovieWriter : public IMovieWriter {
public:
    // Once a media-data box reaches this size the next chunk opens a new one.
    static constexpr int64_t kMediaDataSplit = 0x40000000;
    // How far a track's chunks may run ahead of a track still waiting.
    static constexpr int64_t kInterleaveHoldMs = 1000;

    explicit MovieWriter(IWriterCallBack* output);
    ~MovieWriter() override;
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Null for a media type without a handler. The movie writer owns the track.
    TrackWriter* AddTrack(const MuxMediaType& type) override;
    void Stop() override;
    void FlushQueued() override;
    int32_t Close(int64_t* durationMs) override;

    // Writes queued chunks in time order as far as interleaving allows; true
    // when every track has ended with nothing queued (or there is no track).
    bool ServiceQueues();

private:
    void writeNextChunkLocked(TrackWriter* track);
    void writeFileType();
    int32_t writeMovieHeader(Atom* moov, int64_t durationMs, uint64_t now1904);
    int32_t writeObjectDescriptor(Atom* moov);

    IWriterCallBack* m_output;  // not owned
    std::mutex m_lock;
    bool m_stopped = false;
    bool m_fileTypeWritten = false;
    AtomPtr m_mdat;
    std::vector<std::shared_ptr<TrackWriter>> m_tracks;
};

// Seconds since 1904-01-01 (the header boxes' clock), from the library's wall clock.
uint64_t Mp4TimeNow();

}  // namespace RVMediaLibrary
