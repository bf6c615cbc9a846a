/*
 * Writes an MP4 movie while its samples are still arriving. A sample enters a track's pending
 * chunk, a full chunk moves to that track's queue, and the movie writer repeatedly picks the
 * queued chunk with the earliest start and has its track copy it into the open media-data box.
 * During that copy the track records sizes, times, key flags and offsets, which stay in memory
 * until Close turns them into the movie box. Close therefore has to come after the last chunk is
 * written, and it shifts the tracks to a common origin before any header is produced.
 */
#include "avconduit/mp4/movie_writer.h"

#include <algorithm>
#include <climits>

#include "avconduit/common/media_clock.h"

namespace RVMediaLibrary {

namespace {

// Units per second for the durations in mvhd and tkhd; 1500 ms becomes 900. Each track's mdhd uses
// the track's own timescale instead.
constexpr int32_t kMovieTimescale = 600;
constexpr uint64_t kSecondsFrom1904To1970 = 2082844800;

// Identity transform: 1.0 is 0x00010000 in 16.16 fixed point, and 0x40000000 in the last element,
// which is 2.30.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Version and flags share one word, with the version in the top byte, so flags must stay within 24
// bits. Version 1 without flags gives 0x01000000. The caller appends the body and finishes the
// box.
AtomPtr openFullBox(Atom* parent, const char (&type)[5], uint8_t version, uint32_t flags) {
    AtomPtr box = parent->OpenChild(FourCC(type));
    box->AppendU32((uint32_t(version) << 24) | flags);
    return box;
}

void appendMatrix(Atom* box) {
    for (uint32_t v : kMatrix) box->AppendU32(v);
}

// Expandable descriptor size (ISO/IEC 14496-1): one byte below 128.
void addDescriptorLength(std::vector<uint8_t>& out, size_t length) {
    // Counts the 7-bit groups needed, at most four, then emits the highest first with the top bit
    // set on all but the last. A length of 200 needs two groups and becomes 0x81 0x48.
    int groups = 1;
    while (groups < 4 && (length >> (7 * groups)) != 0) ++groups;
    for (int g = groups - 1; g >= 0; --g)
        out.push_back(uint8_t(((length >> (7 * g)) & 0x7F) | (g > 0 ? 0x80 : 0)));
}

}  // namespace

uint64_t Mp4TimeNow() { return MediaClock::wallMs() / 1000 + kSecondsFrom1904To1970; }

// ---- PendingChunk

void PendingChunk::Add(MediaSamplePtr sample) {
    int64_t start = 0, stop = 0;
    if (sample->GetTimes(&start, &stop) == 0) {
        // While no payload has arrived the range is taken from the sample, not merged with the
        // initial zeros; otherwise a chunk beginning at 5000 ms would keep a firstStart of 0 and
        // be written too early.
        if (payloadBytes == 0) {
            firstStart = start;
            lastStop = stop;
        } else {
            firstStart = std::min(firstStart, start);
            lastStop = std::max(lastStop, stop);
        }
    }
    payloadBytes += sample->PayloadLength();
    samples.push_back(std::move(sample));
}

bool PendingChunk::IsFull() const {
    // Both comparisons are strict and run after the sample was added, so the sample that crosses
    // the limit still belongs to this chunk. With a limit of 30 the chunk closes at 31 samples.
    if (isAudio) return lastStop - firstStart > 1000;
    return int64_t(samples.size()) > sampleLimit;
}

// ---- TrackWriter

ITrackWriter::~ITrackWriter() = default;

TrackWriter::TrackWriter(MovieWriter* movie, int32_t index, TypeHandlerPtr handler)
    : m_movie(movie), m_index(index), m_handler(std::move(handler)) {
    m_times.SetTimescale(m_handler->Timescale());
    m_times.SetFrameDurationEstimate(m_handler->DefaultFrameDurationMs());
}

TrackWriter::~TrackWriter() = default;

// Zero doubles as "not set": passing 0 to a fresh track leaves it without an explicit start, and
// Close then uses the start of its first sample.
int64_t TrackWriter::SetStartTime(int64_t t) {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t previous = m_startTime;
    if (m_startTime == 0 || t < m_startTime) m_startTime = t;
    return previous;
}

// The caller holds the track lock. Afterwards m_current is null, which makes the next AddSample
// open a new chunk.
void TrackWriter::queueCurrentLocked() {
    if (m_current && !m_current->samples.empty()) m_queue.push_back(std::move(m_current));
    m_current.reset();
}

// The queues are serviced even when the sample is null or refused, so a call can still write
// chunks that were waiting.
int32_t TrackWriter::AddSample(MediaSamplePtr sample) {
    int32_t result = -1;
    if (sample) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_endOfStream && !m_stopped) {
            if (!m_current)
                m_current.reset(new PendingChunk(this, m_handler->SamplesPerChunkLimit(),
                                                 m_handler->IsAudioTrack()));
            m_current->Add(std::move(sample));
            if (m_current->IsFull()) queueCurrentLocked();
            result = 0;
        }
    }
    // Outside the track lock: the movie lock comes first.
    m_movie->ServiceQueues();
    return result;
}

// Only changes this track's state; writing is left to a later ServiceQueues or FlushQueued. A
// stopped track does not count as ended, so the interleaving keeps waiting for it until
// EndOfStream is called.
void TrackWriter::Stop(bool discard) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = true;
    if (discard) {
        m_current.reset();
        m_queue.clear();
    } else {
        queueCurrentLocked();
    }
}

bool TrackWriter::EndOfStream() {
    {
        // This scope must close before ServiceQueues runs, because that call takes the same track
        // lock again through HeadChunkTime and the mutex is not recursive.
        std::lock_guard<std::mutex> lock(m_lock);
        m_endOfStream = true;
        queueCurrentLocked();
    }
    return m_movie->ServiceQueues();
}

bool TrackWriter::IsAtEnd() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_endOfStream;
}

// Peeks at the queue without removing anything; *t is left alone when the result is false.
bool TrackWriter::HeadChunkTime(int64_t* t) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_queue.empty()) return false;
    *t = m_queue.front()->firstStart;
    return true;
}

int64_t TrackWriter::LastWrittenTime() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastWritten;
}

int32_t TrackWriter::WriteHeadChunk(Atom* mdat) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_queue.empty()) return -1;
    // The chunk leaves the queue before it is written, so a failed write is not retried. Only a
    // successful one advances m_lastWritten, the value the interleaving compares against.
    std::unique_ptr<PendingChunk> chunk = std::move(m_queue.front());
    m_queue.pop_front();
    const int32_t status = writeChunkLocked(*chunk, mdat);
    if (status >= 0) m_lastWritten = chunk->lastStop;
    return status;
}

int32_t TrackWriter::writeChunkLocked(PendingChunk& chunk, Atom* mdat) {
    // Must be read before the first sample is stored, as it is the file offset of the chunk's
    // first byte. With an origin of 36 and 1008 bytes in the box, the chunk starts at 1044.
    const int64_t position = mdat->Origin() + mdat->Size();
    const bool video = m_handler->IsVideoTrack();
    uint32_t indexed = 0;
    int32_t status = 0;
    for (const MediaSamplePtr& sample : chunk.samples) {
        // IsKeyFrame returns 0 for a key frame, in the same style as GetTimes. The flag is only
        // ever raised here and is cleared once a sample has been indexed.
        if (sample->IsKeyFrame() == 0) m_pendingKey = true;
        uint8_t* data = nullptr;
        sample->DataPointer(&data);
        int32_t written = 0;
        const int32_t result = m_handler->WriteSampleData(mdat, data, sample->BufferSize(),
                                                          sample->PayloadLength(), &written);
        // The first error is kept for the return value, while the remaining samples are still
        // attempted.
        if (result < 0 && status >= 0) status = result;
        // A sample that stored nothing is not indexed; its key flag carries
        // to the next sample (a unit holding only the first SPS and PPS).
        if (written <= 0) continue;
        int64_t start = 0, stop = 0;
        sample->GetTimes(&start, &stop);
        // These tables grow in step, so entry n describes the same sample in each. The size is
        // what the handler stored, which can differ from the payload length it was given.
        m_sizes.Add(written);
        m_times.Add(start, stop);
        m_sync.Add(m_pendingKey);
        // One sdtp byte per video sample, with sample_depends_on in bits 4 and 5: 0x20 marks a
        // picture that needs no other, 0x10 one that does.
        if (video) m_dependency.push_back(m_pendingKey ? 0x20 : 0x10);
        m_pendingKey = false;
        ++indexed;
    }
    // The chunk map and the offset table get one entry each per chunk, so both number the chunks
    // alike.
    m_chunks.AddChunk(indexed);
    m_offsets.Add(position);
    return status;
}

int32_t TrackWriter::writeTables(Atom* stbl) {
    AtomPtr stsd = openFullBox(stbl, "stsd", 0, 0);
    stsd->AppendU32(1);  // entry_count
    int32_t status = m_handler->WriteSampleEntry(stsd.get(), uint32_t(m_index + 1), 1,
                                                 m_times.Timescale());
    // The box is finished even if the handler failed, but the handler's error takes precedence
    // over the result of finishing.
    const int32_t finished = stsd->Finish();
    if (status >= 0) status = finished;
    stsd.reset();

    if (status >= 0) status = m_times.WriteTimeBoxes(stbl);
    if (status >= 0) status = m_sync.WriteBox(stbl);
    if (m_handler->IsVideoTrack()) WriteDependencyBox(stbl, m_dependency);
    if (status >= 0) status = m_chunks.WriteBox(stbl);
    if (status >= 0) status = m_sizes.WriteBox(stbl);
    if (status >= 0) status = m_offsets.WriteBox(stbl);
    return status;
}

// Expects times already rebased by Close, because LastStop serves directly as the track's
// duration. The track lock is not taken here.
int32_t TrackWriter::WriteTrackBox(Atom* moov, uint64_t now1904) {
    const bool video = m_handler->IsVideoTrack();
    const bool audio = m_handler->IsAudioTrack();
    const int64_t lastStop = m_times.LastStop();
    AtomPtr trak = moov->OpenChild(FourCC("trak"));
    {
        AtomPtr tkhd = openFullBox(trak.get(), "tkhd", 0, 0x000001);
        tkhd->AppendU32(uint32_t(now1904));  // creation_time
        tkhd->AppendU32(uint32_t(now1904));  // modification_time
        // Track IDs start at 1, since 0 is not a valid ID. The object descriptor and next_track_ID
        // rely on the same index + 1 rule.
        tkhd->AppendU32(uint32_t(m_index + 1));
        tkhd->AppendU32(0);
        // Counted in movie units, not in the track's timescale: 2500 ms gives 1500.
        tkhd->AppendU32(uint32_t(lastStop * kMovieTimescale / 1000));
        tkhd->AppendZeros(8);
        tkhd->AppendU16(0);  // layer
        tkhd->AppendU16(0);  // alternate_group
        // Volume in 8.8 fixed point: 1.0 for sound, 0 for anything else.
        tkhd->AppendU16(audio ? 0x0100 : 0);
        tkhd->AppendU16(0);
        appendMatrix(tkhd.get());
        // Dimensions are 16.16 fixed point, so a width of 1280 is stored as 0x05000000.
        tkhd->AppendU32(video ? uint32_t(m_handler->FrameWidth()) << 16 : 0);
        tkhd->AppendU32(video ? uint32_t(m_handler->FrameHeight()) << 16 : 0);
        tkhd->SetMark(FourCC("widt"), -8);
        tkhd->SetMark(FourCC("heig"), -4);
        tkhd->Finish();
    }
    m_handler->AddTrackBoxes(trak.get());
    m_times.WriteEditBox(trak.get());

    int32_t status = 0;
    AtomPtr mdia = trak->OpenChild(FourCC("mdia"));
    {
        const int64_t timescale = m_times.Timescale();
        const int64_t duration = timescale * lastStop / 1000;
        // Version 1 widens both dates and the duration to 64 bits, while the timescale stays at
        // 32. At a timescale of 90000 the switch comes after about 6.6 hours.
        const bool wide = duration > 0x7FFFFFFF;
        AtomPtr mdhd = openFullBox(mdia.get(), "mdhd", wide ? 1 : 0, 0);
        if (wide) {
            mdhd->AppendU64(now1904);
            mdhd->AppendU64(now1904);
            mdhd->AppendU32(uint32_t(timescale));
            mdhd->AppendU64(uint64_t(duration));
        } else {
            mdhd->AppendU32(uint32_t(now1904));
            mdhd->AppendU32(uint32_t(now1904));
            mdhd->AppendU32(uint32_t(timescale));
            mdhd->AppendU32(uint32_t(duration));
        }
        // Three letters of five bits, each less 0x60: e=5, n=14, g=7 give 0x15C7.
        mdhd->AppendU16(0x15C7);  // language 'eng'
        mdhd->AppendU16(0);
        mdhd->Finish();
    }
    {
        AtomPtr hdlr = openFullBox(mdia.get(), "hdlr", 0, 0);
        hdlr->AppendU32(0);  // pre_defined
        hdlr->AppendU32(m_handler->TrackType());
        hdlr->AppendZeros(12);
        // Every name must be exactly 16 characters, which the text one reaches through its space,
        // because the append below reads a fixed 17 bytes.
        const char* name = audio ? "MineSoundHandler" : video ? "MineVideoHandler" : "MineText Handler";
        hdlr->Append(name, 17);  // 16 characters and the terminating zero
        hdlr->Finish();
    }
    {
        AtomPtr minf = mdia->OpenChild(FourCC("minf"));
        if (video) {
            AtomPtr vmhd = openFullBox(minf.get(), "vmhd", 0, 1);
            vmhd->AppendZeros(8);  // graphicsmode, opcolor
            vmhd->Finish();
        } else if (audio) {
            AtomPtr smhd = openFullBox(minf.get(), "smhd", 0, 0);
            smhd->AppendZeros(4);  // balance, reserved
            smhd->Finish();
        } else {
            openFullBox(minf.get(), "nmhd", 0, 0)->Finish();
        }
        {
            AtomPtr dinf = minf->OpenChild(FourCC("dinf"));
            AtomPtr dref = openFullBox(dinf.get(), "dref", 0, 0);
            dref->AppendU32(1);
            openFullBox(dref.get(), "url ", 0, 1)->Finish();  // data in this file
            dref->Finish();
            dinf->Finish();
        }
        AtomPtr stbl = minf->OpenChild(FourCC("stbl"));
        status = writeTables(stbl.get());
        // Boxes are finished from the inside out even when a table failed; the error travels back
        // in status.
        stbl->Finish();
        minf->Finish();
    }
    mdia->Finish();
    trak->Finish();
    return status;
}

// ---- MovieWriter

IMovieWriter::~IMovieWriter() = default;

MovieWriter::MovieWriter(IWriterCallBack* output) : m_output(output) {}

// The output must still be alive at this point, as closing an open media-data box writes to it.
MovieWriter::~MovieWriter() {
    m_tracks.clear();
    m_mdat.reset();  // patches its size when still open
}

// The index is the position in m_tracks, and tracks are never removed singly, so IDs stay
// consecutive. The returned pointer survives later additions because the vector holds shared
// pointers, and it ends with the movie writer.
TrackWriter* MovieWriter::AddTrack(const MuxMediaType& type) {
    TypeHandlerPtr handler = CreateTypeHandler(type);
    if (!handler) return nullptr;
    m_tracks.push_back(
        std::make_shared<TrackWriter>(this, int32_t(m_tracks.size()), std::move(handler)));
    return m_tracks.back().get();
}

// Turns off ServiceQueues only. FlushQueued ignores the flag, which lets a closing caller stop
// interleaved writing and then drain the queues.
void MovieWriter::Stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = true;
}

bool MovieWriter::ServiceQueues() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopped) return false;
    // Each pass writes at most one chunk and then looks at all tracks again, since the write
    // changes that track's head chunk and its last written time.
    for (;;) {
        bool allDone = true;
        bool anyEnded = false;
        bool anyWaiting = false;
        int64_t smallestWaiting = INT64_MAX;
        TrackWriter* next = nullptr;
        int64_t nextTime = 0;
        for (const auto& track : m_tracks) {
            int64_t t = 0;
            if (track->HeadChunkTime(&t)) {
                allDone = false;
                if (!next || t < nextTime) {  // ties go to the lower index
                    next = track.get();
                    nextTime = t;
                }
                if (track->IsAtEnd()) anyEnded = true;
            } else if (track->IsAtEnd()) {
                // One ended track is enough to lift the hold for all, so the remaining chunks then
                // go out purely by start time.
                anyEnded = true;
            } else {
                allDone = false;
                anyWaiting = true;
                // An empty track that is still running counts with the stop time of its last
                // chunk, or 0 before its first. If that is 2000, another track's chunk starting at
                // 3000 is written and one starting at 3001 waits.
                smallestWaiting = std::min(smallestWaiting, track->LastWrittenTime());
            }
        }
        if (!next) return allDone;
        // Chunks wait for a lagging track, so the file stays interleaved.
        if (!anyEnded && anyWaiting && nextTime - smallestWaiting > kInterleaveHoldMs) return allDone;
        writeNextChunkLocked(next);
    }
}

// Drains the queues by start time without holding anything back. A partial chunk is not in a queue
// yet, so Stop(false) or EndOfStream must have run first for it to be included.
void MovieWriter::FlushQueued() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (;;) {
        TrackWriter* next = nullptr;
        int64_t nextTime = 0;
        for (const auto& track : m_tracks) {
            int64_t t = 0;
            if (track->HeadChunkTime(&t) && (!next || t < nextTime)) {
                next = track.get();
                nextTime = t;
            }
        }
        if (!next) return;
        writeNextChunkLocked(next);
    }
}

// A single track with QuickTime sound switches the major brand for the whole file. The choice is
// made once, before the first media data, so tracks have to be added by then.
void MovieWriter::writeFileType() {
    bool quickTime = false;
    for (const auto& track : m_tracks) quickTime = quickTime || track->Handler()->UsesQuickTimeSound();
    AtomPtr ftyp = OpenAtom(m_output, FourCC("ftyp"));
    ftyp->AppendU32(quickTime ? FourCC("qt  ") : FourCC("mp42"));
    ftyp->AppendU32(quickTime ? 0x20040600 : 1);
    ftyp->AppendU32(FourCC("mp41"));
    ftyp->AppendU32(FourCC("mp42"));
    ftyp->AppendU32(FourCC("isom"));
    ftyp->Finish();
    // By QuickTime convention an empty wide box reserves room in front of mdat for a 64-bit size.
    OpenAtom(m_output, FourCC("wide"))->Finish();
}

// The caller holds the movie lock. The size is checked before the chunk is written, and the old
// box is finished before the next one opens behind it.
void MovieWriter::writeNextChunkLocked(TrackWriter* track) {
    // A chunk is never split, so a box may pass 1 GiB by its last chunk.
    if (m_mdat && m_mdat->Size() >= kMediaDataSplit) {
        m_mdat->Finish();
        m_mdat.reset();
    }
    if (!m_mdat) {
        if (!m_fileTypeWritten) {
            writeFileType();
            m_fileTypeWritten = true;
        }
        m_mdat = OpenAtom(m_output, FourCC("mdat"));
        m_mdat->SetMark(FourCC("mdat"), 0);
    }
    track->WriteHeadChunk(m_mdat.get());
}

int32_t MovieWriter::writeMovieHeader(Atom* moov, int64_t durationMs, uint64_t now1904) {
    const int64_t duration = durationMs * kMovieTimescale / 1000;
    // At 600 units per second the 64-bit form is needed only beyond about 41 days.
    const bool wide = duration > 0x7FFFFFFF;
    AtomPtr mvhd = openFullBox(moov, "mvhd", wide ? 1 : 0, 0);
    if (wide) {
        mvhd->AppendU64(now1904);
        mvhd->AppendU64(now1904);
        mvhd->AppendU32(kMovieTimescale);
        mvhd->AppendU64(uint64_t(duration));
    } else {
        mvhd->AppendU32(uint32_t(now1904));
        mvhd->AppendU32(uint32_t(now1904));
        mvhd->AppendU32(kMovieTimescale);
        mvhd->AppendU32(uint32_t(duration));
    }
    mvhd->AppendU32(0x00010000);  // rate
    mvhd->AppendU16(0x0100);      // volume
    mvhd->AppendZeros(10);
    appendMatrix(mvhd.get());
    mvhd->AppendZeros(24);  // pre_defined
    mvhd->AppendU32(uint32_t(m_tracks.size() + 1));  // next_track_ID
    return mvhd->Finish();
}

int32_t MovieWriter::writeObjectDescriptor(Atom* moov) {
    std::vector<uint8_t> body = {0x00, 0x4F,  // OD ID 1, no URL, no inline profiles, reserved
                                 0xFF, 0xFF, 0x0F, 0x03, 0xFF};  // OD, scene, audio, visual, graphics
    for (const auto& track : m_tracks) {
        // Only sound and video are listed; each adds six bytes: a tag, the length 4 and the 32-bit
        // track ID.
        if (!track->Handler()->IsVideoTrack() && !track->Handler()->IsAudioTrack()) continue;
        const uint32_t id = uint32_t(track->Index() + 1);
        const uint8_t esId[6] = {0x0E, 0x04, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                                 uint8_t(id)};
        body.insert(body.end(), esId, esId + 6);
    }
    std::vector<uint8_t> descriptor = {0x10};
    // The length precedes the body, which is why the body is assembled first. Two listed tracks
    // make 7 + 12 = 19 bytes, so the descriptor begins 0x10 0x13.
    addDescriptorLength(descriptor, body.size());
    descriptor.insert(descriptor.end(), body.begin(), body.end());
    AtomPtr iods = openFullBox(moov, "iods", 0, 0);
    iods->Append(descriptor.data(), int32_t(descriptor.size()));
    return iods->Finish();
}

int32_t MovieWriter::Close(int64_t* durationMs) {
    // The movie starts at the earliest track start; a track of ten samples or
    // fewer gets its first start from the analysis here, before rebasing,
    // so that its times and the others' share one origin.
    bool haveStart = false;
    int64_t start = 0;
    for (const auto& track : m_tracks) {
        track->PrepareTimes();
        const int64_t first = track->Times().FirstStart();
        // A first start of -1 marks a track without samples; it must not influence the common
        // origin.
        if (first == -1) continue;
        const int64_t candidate = track->ExplicitStart() != 0 ? track->ExplicitStart() : first;
        if (!haveStart || candidate < start) start = candidate;
        haveStart = true;
    }
    int64_t duration = 0;
    for (const auto& track : m_tracks) {
        if (track->Times().FirstStart() == -1) continue;
        // With first starts of 200 and 150 the origin is 150, so the later track keeps its 50 ms
        // delay.
        track->Times().Rebase(start);
        duration = std::max(duration, track->Times().LastStop());
    }
    if (durationMs) *durationMs = duration;

    // The last media-data box has to be complete before the movie box is opened after it.
    if (m_mdat) {
        m_mdat->Finish();
        m_mdat.reset();
    }
    const uint64_t now = Mp4TimeNow();
    AtomPtr moov = OpenAtom(m_output, FourCC("moov"));
    int32_t status = writeMovieHeader(moov.get(), duration, now);
    if (status >= 0) status = writeObjectDescriptor(moov.get());
    for (size_t i = 0; i < m_tracks.size() && status >= 0; ++i)
        status = m_tracks[i]->WriteTrackBox(moov.get(), now);
    // The movie box is finished even after a failure, which also skips the remaining tracks; the
    // earlier error is the one returned.
    const int32_t finished = moov->Finish();
    return status < 0 ? status : finished;
}

}  // namespace RVMediaLibrary
