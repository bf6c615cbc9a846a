// Per-track tables of the MP4 recorder, kept while samples are written into
// the media data and turned into the sample-table boxes ('stts', 'ctts',
// 'stss', 'sdtp', 'stsc', 'stsz', 'stco'/'co64') and the edit list when the
// movie is closed. Times come in milliseconds; a time t is t x timescale /
// 1000 timescale units (signed 64-bit, truncated toward zero).
//
// Threads: a track's tables are fed under its track lock while chunks are
// written and read by Close after sample writing has stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "avconduit/mp4/mux_atom.h"

namespace RVMediaLibrary {

// Storage of every table: 4096-byte blocks of big-endian entries (32-bit or
// 64-bit). Entries never move once stored, so a table of an hour's samples
// grows without copying, and the blocks are written to the file as they are.
class BlockList {
public:
    static constexpr int kBlockBytes = 4096;

    BlockList();
    void AddU32(uint32_t v);
    void AddU64(uint64_t v);
    // Entries of the given width stored so far.
    int64_t Count32() const { return byteCount() / 4; }
    int64_t Count64() const { return byteCount() / 8; }
    bool Empty() const { return byteCount() == 0; }
    // Appends every full block, then the used part of the last one.
    int32_t Write(IWriterCallBack* box) const;
    // The stored 32-bit entry at i (for widening 32-bit offsets).
    uint32_t U32At(int64_t i) const;

private:
    uint8_t* reserve(int bytes);
    int64_t byteCount() const { return int64_t(m_blocks.size() - 1) * kBlockBytes + m_used; }

    std::vector<std::unique_ptr<uint8_t[]>> m_blocks;
    int m_used = 0;  // bytes used in the last block
};

class SampleSizeTable {
public:
    void Add(int32_t size);
    int32_t WriteBox(Atom* stbl) const;  // 'stsz'
    uint32_t Total() const { return m_total; }

private:
    BlockList m_list;
    int32_t m_commonSize = 0;
    uint32_t m_runCount = 0;  // leading samples of the common size, 0 once materialised
    uint32_t m_total = 0;
};

// A list of (sample count, value) runs with its pending run.
class RunList {
public:
    void Add(uint32_t value);
    // Appends the pending run; then entry_count and the pairs.
    int32_t Write(Atom* box);

private:
    BlockList m_pairs;
    uint32_t m_pendingValue = 0;
    uint32_t m_pendingCount = 0;
};

class SampleTimeTable {
public:
    static constexpr int kAnalysed = 10;

    void SetTimescale(int32_t timescale) { m_timescale = timescale; }
    void SetFrameDurationEstimate(int64_t ms) { m_estimateMs = ms; }
    int32_t Timescale() const { return m_timescale; }

    // One call per indexed sample, in decode order.
    void Add(int64_t start, int64_t stop);
    // The analysis of the first samples; it runs by itself on the eleventh
    // sample. The track runs it before rebasing a movie, so that a track of
    // ten samples or fewer has its first start like any other.
    void Analyse();
    // Moves the time origin back by `startMs`.
    void Rebase(int64_t startMs);

    int32_t WriteTimeBoxes(Atom* stbl);  // 'stts', then 'ctts' in composition mode
    int32_t WriteEditBox(Atom* trak) const;  // 'edts' with 'elst' when first start > 0

    int64_t FirstStart() const { return m_firstStart; }
    int64_t LastStart() const { return m_lastStart; }
    int64_t LastStop() const { return m_lastStop; }
    int64_t SampleCount() const { return m_count; }
    bool CompositionMode() const { return m_composition; }
    int64_t FrameDurationEstimate() const { return m_estimateMs; }

private:
    int64_t units(int64_t ms) const { return ms * m_timescale / 1000; }
    void addDelta(int64_t delta);
    void addWithComposition(int64_t start, int64_t stop);

    int32_t m_timescale = 600;
    RunList m_durations;
    int64_t m_covered = 0;
    int64_t m_firstStart = -1;
    int64_t m_lastStart = 0;
    int64_t m_lastStop = 0;
    int64_t m_accUnits = 0;
    int64_t m_accMs = 0;
    int64_t m_count = 0;
    RunList m_offsets;
    bool m_composition = false;
    bool m_analysed = false;
    int64_t m_firstStarts[kAnalysed] = {};
    int64_t m_firstStops[kAnalysed] = {};
    int64_t m_firstSum = 0;
    int64_t m_estimateMs = 0;
    bool m_fixedDuration = false;
};

class ChunkMapTable {
public:
    void AddChunk(uint32_t samplesInChunk);
    int32_t WriteBox(Atom* stbl) const;  // 'stsc'

private:
    uint32_t m_descriptionIndex = 1;
    BlockList m_triples;
    uint32_t m_chunkCount = 0;
    uint32_t m_previousSamples = 0;
};

class ChunkOffsetTable {
public:
    void Add(int64_t position);
    int32_t WriteBox(Atom* stbl) const;  // 'co64', or 'stco', or nothing
    bool Uses64() const { return !m_list64.Empty(); }

private:
    BlockList m_list32;
    BlockList m_list64;
};

class SyncSampleTable {
public:
    void Add(bool isSync);
    int32_t WriteBox(Atom* stbl) const;  // 'stss' unless every sample is sync

private:
    bool m_allSync = true;
    uint32_t m_samples = 0;
    BlockList m_numbers;
};

// 'sdtp': one byte per sample of a video track.
int32_t WriteDependencyBox(Atom* stbl, const std::vector<uint8_t>& bytes);

}  // namespace RVMediaLibrary
