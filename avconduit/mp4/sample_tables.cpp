/*
 * Collects the size, time, chunk and sync data of a track's samples in compact form and writes it
 * out as sample-table boxes. Entries are stored big-endian in fixed blocks, so most tables are
 * copied to the file unchanged, with runs or repeated values folded as they arrive. Sample times
 * take a longer path: the first ten are held back and analysed to choose between plain durations
 * and durations with composition offsets, then replayed. Writing the time boxes adds the closing
 * duration and the pending runs, so it comes after the last sample.
 */
#include "avconduit/mp4/sample_tables.h"

namespace RVMediaLibrary {

namespace {

void putU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Opens a full box with version 0 and flags 0.
AtomPtr openFullBox(Atom* parent, const char (&type)[5]) {
    AtomPtr box = parent->OpenChild(FourCC(type));
    box->AppendU32(0);
    return box;
}

// Finishes the box and keeps the first negative status.
int32_t finish(const AtomPtr& box, int32_t status) {
    // The box is finished even after a failed append, so its header still receives a size.
    const int32_t finished = box->Finish();
    return status < 0 ? status : finished;
}

}  // namespace

// ---- BlockList

BlockList::BlockList() { m_blocks.emplace_back(new uint8_t[kBlockBytes]); }

uint8_t* BlockList::reserve(int bytes) {
    // Both 4 and 8 divide 4096, so a list that keeps to one entry width fills each block exactly.
    // Write and the counts rely on there being no gap at a block's end.
    if (m_used + bytes > kBlockBytes) {
        m_blocks.emplace_back(new uint8_t[kBlockBytes]);
        m_used = 0;
    }
    uint8_t* p = m_blocks.back().get() + m_used;
    m_used += bytes;
    return p;
}

void BlockList::AddU32(uint32_t v) { putU32(reserve(4), v); }

void BlockList::AddU64(uint64_t v) {
    uint8_t* p = reserve(8);
    putU32(p, uint32_t(v >> 32));
    putU32(p + 4, uint32_t(v));
}

int32_t BlockList::Write(IWriterCallBack* box) const {
    int32_t status = 0;
    for (size_t i = 0; i + 1 < m_blocks.size() && status >= 0; ++i)
        status = box->Append(m_blocks[i].get(), kBlockBytes);
    // A last block that is exactly full is written here too, since m_used stays 4096 until another
    // entry arrives.
    if (status >= 0 && m_used > 0) status = box->Append(m_blocks.back().get(), m_used);
    return status;
}

uint32_t BlockList::U32At(int64_t i) const {
    // Entry 1024 starts at byte 4096, which is offset 0 of the second block.
    const int64_t byte = i * 4;
    const uint8_t* p = m_blocks[size_t(byte / kBlockBytes)].get() + byte % kBlockBytes;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---- SampleSizeTable

void SampleSizeTable::Add(int32_t size) {
    if (m_total == 0) {
        m_commonSize = size;
        m_runCount = 1;
    } else if (m_runCount > 0 && size == m_commonSize) {
        ++m_runCount;
    } else {
        // The first differing size materialises the uniform samples before it.
        for (; m_runCount > 0; --m_runCount) m_list.AddU32(uint32_t(m_commonSize));
        // Sizes 100, 100, 250 end as three stored entries. From here m_runCount is 0, so later
        // sizes are stored one by one, even when they equal the common size.
        m_list.AddU32(uint32_t(size));
    }
    ++m_total;
}

int32_t SampleSizeTable::WriteBox(Atom* stbl) const {
    AtomPtr box = openFullBox(stbl, "stsz");
    // A non-zero size here applies to all samples and no list follows; 0 tells readers that one
    // size per sample comes after the count.
    box->AppendU32(m_list.Empty() ? uint32_t(m_commonSize) : 0);
    box->AppendU32(m_total);
    m_list.Write(box.get());
    box->Finish();
    return 0;
}

// ---- RunList

void RunList::Add(uint32_t value) {
    // Values 20, 20, 19 store the pair (2, 20) and leave 19 pending with count 1.
    if (m_pendingCount > 0 && value == m_pendingValue) {
        ++m_pendingCount;
        return;
    }
    if (m_pendingCount > 0) {
        m_pairs.AddU32(m_pendingCount);
        m_pairs.AddU32(m_pendingValue);
    }
    m_pendingValue = value;
    m_pendingCount = 1;
}

int32_t RunList::Write(Atom* box) {
    if (m_pendingCount > 0) {
        m_pairs.AddU32(m_pendingCount);
        m_pairs.AddU32(m_pendingValue);
        // Cleared so that a second Write does not store the same run again.
        m_pendingCount = 0;
    }
    int32_t status = box->AppendU32(uint32_t(m_pairs.Count32() / 2));
    if (status >= 0) status = m_pairs.Write(box);
    return status;
}

// ---- SampleTimeTable

void SampleTimeTable::addDelta(int64_t delta) {
    // A start earlier than its predecessor would give a negative duration,
    // which 'stts' cannot hold.
    if (delta < 0) delta = 1;
    m_durations.Add(uint32_t(delta));
    // Advances by the value actually stored, so the next delta is measured from the time the table
    // really reaches.
    m_accUnits += delta;
    ++m_covered;
}

void SampleTimeTable::addWithComposition(int64_t start, int64_t stop) {
    const int64_t d = m_fixedDuration ? m_estimateMs : stop - start;
    // The offset is the start minus the decode time reached before this sample's own duration is
    // added. At timescale 600 with 40 ms samples, a second sample starting at 80 ms gets 48 - 24 =
    // 24.
    const int64_t offset = units(start) - m_accUnits;
    m_accMs += d;
    // Converting the running total keeps truncation from piling up: two 33 ms samples at timescale
    // 600 reach 19 and 39 units, giving deltas 19 and 20.
    addDelta(units(m_accMs) - m_accUnits);
    m_offsets.Add(uint32_t(int32_t(offset)));
}

void SampleTimeTable::Add(int64_t start, int64_t stop) {
    // These samples are only buffered, because the timing mode depends on whether any of their
    // starts goes backwards.
    if (m_count < kAnalysed) {
        if (m_count == 0) m_firstSum = 0;
        m_firstStarts[m_count] = start;
        m_firstStops[m_count] = stop;
        m_firstSum += stop - start;
        m_lastStart = start;
        m_lastStop = stop;
        ++m_count;
        return;
    }
    // The replay of the buffered samples must precede this one. In plain mode this start then
    // closes the previous sample's duration, so m_covered stays one behind m_count.
    if (!m_analysed) Analyse();
    if (m_composition)
        addWithComposition(start, stop);
    else
        addDelta(units(start) - m_accUnits);
    ++m_count;
    m_lastStart = start;
    m_lastStop = stop;
}

void SampleTimeTable::Analyse() {
    if (m_analysed) return;
    m_analysed = true;
    const int64_t n = m_count < kAnalysed ? m_count : kAnalysed;
    if (n == 0) return;
    const int64_t average = m_firstSum / n;

    bool outOfOrder = false;
    int64_t smallest = -1;
    for (int64_t i = 1; i < n; ++i) {
        const int64_t diff = m_firstStarts[i] - m_firstStarts[i - 1];
        if (diff < 0) outOfOrder = true;
        // Gaps of 14 ms or less are taken for jitter, not a frame interval.
        if (diff > 14 && (smallest < 0 || diff < smallest)) smallest = diff;
    }
    // Starts 0, 33, 66, 106 give 33. With no gap above 14 ms the estimate set beforehand stays.
    if (smallest > 0) m_estimateMs = smallest;
    m_firstStart = m_firstStarts[0];

    if (outOfOrder) {
        m_composition = true;
        // When stops lie on average less than 14 ms after their starts, the estimate replaces stop
        // - start as each duration.
        m_fixedDuration = average < 14;
        m_accMs = m_firstStart;
        m_accUnits = units(m_firstStart);
        for (int64_t i = 0; i < n; ++i) addWithComposition(m_firstStarts[i], m_firstStops[i]);
    } else {
        m_composition = false;
        m_accUnits = units(m_firstStart);
        // Each start gives its predecessor's duration; the last analysed
        // sample's follows with the next sample or at writing.
        for (int64_t i = 1; i < n; ++i) addDelta(units(m_firstStarts[i]) - m_accUnits);
    }
}

// Durations and offsets already stored are differences, so only the absolute times and the
// accumulators move.
void SampleTimeTable::Rebase(int64_t startMs) {
    m_firstStart -= startMs;
    m_lastStart -= startMs;
    m_lastStop -= startMs;
    m_accMs -= startMs;
    m_accUnits -= units(startMs);
}

int32_t SampleTimeTable::WriteTimeBoxes(Atom* stbl) {
    if (!m_analysed) Analyse();
    if (m_count == 0) return 0;
    // The last sample lasts up to its stop. It gets its entry even when that
    // stop is not past the accumulated time (a lone first frame, a start that
    // went back), so 'stts' covers as many samples as 'stsz'.
    if (!m_composition && m_covered < m_count) {
        // With a last start of 66 ms and a stop of 100 ms at timescale 600, this is 60 - 39 = 21.
        const int64_t last = units(m_lastStop) - m_accUnits;
        addDelta(last > 0 ? last : 0);
    }

    AtomPtr stts = openFullBox(stbl, "stts");
    m_durations.Write(stts.get());
    stts->Finish();
    if (m_composition) {
        AtomPtr ctts = openFullBox(stbl, "ctts");
        m_offsets.Write(ctts.get());
        ctts->Finish();
    }
    return 0;
}

int32_t SampleTimeTable::WriteEditBox(Atom* trak) const {
    // Also covers a track that never had a sample, whose first start is still -1.
    if (m_firstStart <= 0) return 0;
    AtomPtr edts = trak->OpenChild(FourCC("edts"));
    AtomPtr elst = openFullBox(edts.get(), "elst");
    elst->AppendU32(1);                              // entry_count
    // A last stop of 5000 ms becomes 3000.
    elst->AppendU32(uint32_t(m_lastStop * 600 / 1000));  // segment_duration, movie timescale
    elst->AppendU32(0);                              // media_time
    elst->AppendU16(1);                              // media_rate_integer
    elst->AppendU16(0);                              // media_rate_fraction
    elst->Finish();
    edts->Finish();
    return 0;
}

// ---- ChunkMapTable

void ChunkMapTable::AddChunk(uint32_t samplesInChunk) {
    // A triple is stored only when the samples per chunk change, and holds from that chunk on.
    // Chunks of 5, 5 and 3 samples give (1, 5, 1) and (3, 3, 1).
    if (m_chunkCount == 0 || samplesInChunk != m_previousSamples) {
        m_triples.AddU32(m_chunkCount + 1);
        m_triples.AddU32(samplesInChunk);
        m_triples.AddU32(m_descriptionIndex);
        m_previousSamples = samplesInChunk;
    }
    ++m_chunkCount;
}

int32_t ChunkMapTable::WriteBox(Atom* stbl) const {
    AtomPtr box = openFullBox(stbl, "stsc");
    int32_t status = box->AppendU32(uint32_t(m_triples.Count32() / 3));
    if (status >= 0) status = m_triples.Write(box.get());
    return finish(box, status);
}

// ---- ChunkOffsetTable

void ChunkOffsetTable::Add(int64_t position) {
    // Once one position has gone to the 64-bit list, all later ones follow it, so the 32-bit
    // entries are exactly the leading chunks.
    if (position < 0x80000000ll && m_list64.Empty())
        m_list32.AddU32(uint32_t(position));
    else
        m_list64.AddU64(uint64_t(position));
}

int32_t ChunkOffsetTable::WriteBox(Atom* stbl) const {
    if (!m_list64.Empty()) {
        AtomPtr box = openFullBox(stbl, "co64");
        const int64_t n32 = m_list32.Count32();
        int32_t status = box->AppendU32(uint32_t(n32 + m_list64.Count64()));
        // The narrow entries are widened and written first, which keeps the offsets in chunk
        // order.
        for (int64_t i = 0; i < n32 && status >= 0; ++i) status = box->AppendU64(m_list32.U32At(i));
        if (status >= 0) status = m_list64.Write(box.get());
        return finish(box, status);
    }
    if (m_list32.Empty()) return 0;
    AtomPtr box = openFullBox(stbl, "stco");
    int32_t status = box->AppendU32(uint32_t(m_list32.Count32()));
    if (status >= 0) status = m_list32.Write(box.get());
    return finish(box, status);
}

// ---- SyncSampleTable

void SyncSampleTable::Add(bool isSync) {
    if (m_allSync) {
        if (!isSync) {
            m_allSync = false;
            // Every sample before this one was a sync sample.
            for (uint32_t i = 1; i <= m_samples; ++i) m_numbers.AddU32(i);
        }
    } else if (isSync) {
        // Sample numbers count from 1: sync, sync, non-sync, sync gives 1, 2, 4.
        m_numbers.AddU32(m_samples + 1);
    }
    ++m_samples;
}

int32_t SyncSampleTable::WriteBox(Atom* stbl) const {
    // Without an 'stss' box readers take every sample as a sync sample.
    if (m_allSync) return 0;
    AtomPtr box = openFullBox(stbl, "stss");
    int32_t status = box->AppendU32(uint32_t(m_numbers.Count32()));
    if (status >= 0) status = m_numbers.Write(box.get());
    return finish(box, status);
}

int32_t WriteDependencyBox(Atom* stbl, const std::vector<uint8_t>& bytes) {
    AtomPtr box = openFullBox(stbl, "sdtp");
    for (size_t done = 0; done < bytes.size();) {
        // Pieces of at most 1 MiB keep each length within Append's 32-bit parameter.
        const size_t n = bytes.size() - done < (1u << 20) ? bytes.size() - done : (1u << 20);
        box->Append(bytes.data() + done, int32_t(n));
        done += n;
    }
    return box->Finish();
}

}  // namespace RVMediaLibrary
