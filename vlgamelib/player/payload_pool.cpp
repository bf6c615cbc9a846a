/*
 * Hands out video frames and delay records as shared pointers whose objects return to a pool
 * instead of being freed. acquire() takes a spare or makes a new object, and the pointer's deleter
 * resets it and puts it back when the last owner lets go. The shared pointers' control blocks are
 * recycled too, through an allocator over a block cache. Each pool and each cache has its own
 * mutex, so frames may be acquired and dropped on different threads.
 */
#include "player/payload_pool.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace vlplayer {

// Keeps the entries sorted by stage with one entry per stage, which both binary searches rely on.
// Setting (3, 10), (1, 5) and (3, 12) leaves (1, 5), (3, 12).
void DelayDataInfo::set(uint64_t stage, uint64_t valueMs) {
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), stage,
                               [](const std::pair<uint64_t, uint64_t>& e, uint64_t k) { return e.first < k; });
    if (it != m_entries.end() && it->first == stage)
        it->second = valueMs;
    else
        m_entries.insert(it, {stage, valueMs});
}

// Null when the stage was never set. The pointer refers into m_entries, so use it before the next
// set() or clear().
const uint64_t* DelayDataInfo::find(uint64_t stage) const {
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), stage,
                               [](const std::pair<uint64_t, uint64_t>& e, uint64_t k) { return e.first < k; });
    return it != m_entries.end() && it->first == stage ? &it->second : nullptr;
}

namespace {

// Runs on every return to the pool. A field added to the frame must be reset here too, or its old
// value reaches the next user.
void resetForReuse(RawVideoFrame& f) {
    f.payload.clear();  // length 0, capacity kept
    f.pts = 0;
    f.width = f.height = 0;
    f.frameType = f.format = 0;
}

void resetForReuse(DelayDataInfo& d) { d.clear(); }

// Fixed-size blocks for shared-pointer control blocks. Every control block of
// one pool has the same type, so the first size asked for is the only one
// cached; any other size goes to the heap.
class BlockCache {
public:
    // The space for all cached blocks is reserved up front, so give() never allocates while a
    // shared pointer is being released.
    explicit BlockCache(size_t maxBlocks) : m_max(maxBlocks) { m_free.reserve(maxBlocks); }

    void* take(size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_blockSize == 0) m_blockSize = bytes;
            if (bytes == m_blockSize && !m_free.empty()) {
                void* p = m_free.back();
                m_free.pop_back();
                return p;
            }
        }
        // Reached with the lock released, so a heap allocation does not hold up other threads.
        return ::operator new(bytes);
    }

    void give(void* p, size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A block of another size, or one beyond the limit, goes back to the heap, matching
            // the operator new in take().
            if (bytes == m_blockSize && m_free.size() < m_max) {
                m_free.push_back(p);
                return;
            }
        }
        ::operator delete(p);
    }

private:
    std::mutex m_mutex;
    size_t m_blockSize = 0;  // guarded by m_mutex
    std::vector<void*> m_free;  // guarded by m_mutex
    const size_t m_max;
};

template <class U>
struct CachedAlloc {
    using value_type = U;
    BlockCache* cache;
    explicit CachedAlloc(BlockCache* c) : cache(c) {}
    // Needed because shared_ptr rebinds the allocator from T to its own control block type; the
    // copy must keep pointing at the same cache.
    template <class V>
    CachedAlloc(const CachedAlloc<V>& o) : cache(o.cache) {}
    U* allocate(size_t n) { return static_cast<U*>(cache->take(n * sizeof(U))); }
    void deallocate(U* p, size_t n) { cache->give(p, n * sizeof(U)); }
    template <class V>
    bool operator==(const CachedAlloc<V>& o) const { return cache == o.cache; }
    template <class V>
    bool operator!=(const CachedAlloc<V>& o) const { return cache != o.cache; }
};

template <class T>
class RecyclePool {
public:
    // The cache holds twice as many blocks as the pool holds spares: a maxSpare of 8 allows 16
    // blocks.
    explicit RecyclePool(size_t maxSpare) : m_max(maxSpare), m_blocks(maxSpare * 2) { m_spare.reserve(maxSpare); }

    std::shared_ptr<T> acquire() {
        std::unique_ptr<T> obj;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spare.empty()) {
                obj = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        if (!obj) obj = std::make_unique<T>();
        // If allocating the control block throws, shared_ptr calls the deleter on the object, so
        // it returns to the pool and does not leak. Deleter and allocator keep plain pointers to
        // the pool, which must therefore outlive each object handed out.
        return std::shared_ptr<T>(obj.release(), Recycler{this}, CachedAlloc<T>(&m_blocks));
    }

    size_t spareCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_spare.size();
    }

private:
    struct Recycler {
        RecyclePool* pool;
        // Runs when the last shared owner goes. The control block follows only after the last weak
        // pointer, so the two return at different times.
        void operator()(T* p) const { pool->giveBack(std::unique_ptr<T>(p)); }
    };

    void giveBack(std::unique_ptr<T> obj) {
        // Done before locking, as the object still belongs to this thread alone.
        resetForReuse(*obj);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.size() < m_max) m_spare.push_back(std::move(obj));
        // else `obj` frees the object when it goes out of scope
    }

    const size_t m_max;
    BlockCache m_blocks;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<T>> m_spare;  // guarded by m_mutex
};

// The pools outlive every frame: frames may still be dropped by threads that
// run during static destruction, so the pools are never destroyed.
RecyclePool<RawVideoFrame>& framePool() {
    static RecyclePool<RawVideoFrame>* pool = new RecyclePool<RawVideoFrame>(kPayloadPoolMaxSpare);
    return *pool;
}

RecyclePool<DelayDataInfo>& delayPool() {
    static RecyclePool<DelayDataInfo>* pool = new RecyclePool<DelayDataInfo>(kPayloadPoolMaxSpare);
    return *pool;
}

}  // namespace

std::shared_ptr<RawVideoFrame> acquireRawVideoFrame() { return framePool().acquire(); }

std::shared_ptr<DelayDataInfo> acquireDelayDataInfo() { return delayPool().acquire(); }

// Counts spare video frames only; the delay records have their own pool.
size_t payloadPoolSpareCount() { return framePool().spareCount(); }

}  // namespace vlplayer
