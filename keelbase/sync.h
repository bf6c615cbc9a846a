// Locks, the counting semaphore and the reference-counted holder shared
// between the task loops and the timer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "keelbase/keelbase_export.h"

namespace RV {

// Recursive: the owning thread may lock it again (the timer centre and the task
// loops rely on this when work posts or stops timers from inside a run).
class KEELBASE_API Mutex {
public:
    Mutex() = default;
    virtual ~Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    bool lock() {
        m_mutex.lock();
        return true;
    }
    bool unlock() {
        m_mutex.unlock();
        return true;
    }

private:
    std::recursive_mutex m_mutex;
};

class KEELBASE_API ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) : m_mutex(&mutex) { m_mutex->lock(); }
    explicit ScopedLock(Mutex* mutex) : m_mutex(mutex) { m_mutex->lock(); }
    virtual ~ScopedLock() { m_mutex->unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex* m_mutex;
};

// Counting semaphore, initial count 0, maximum 0xFFFF. Timed waits run on the
// steady clock, so a wall-clock jump neither shortens nor stretches them.
//
// Posting and taking an available count are single atomic operations; only a
// waiter that finds no count blocks, and only a post that finds a blocked
// waiter takes the lock to wake it. A task loop posts and waits once per item,
// so a lock or a system call on every post would cap its rate.
class KEELBASE_API Semaphore {
public:
    static constexpr uint32_t kMaxCount = 0xFFFF;
    Semaphore() = default;
    virtual ~Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Releases one count; a release beyond the maximum has no effect.
    bool post();
    // 0 when signalled, 1 on time-out.
    int wait(uint32_t timeoutMs);
    // 0 when signalled. Spins briefly for a count before it blocks.
    int wait();
    // 0 when signalled, 1 once the steady clock reaches `deadline`.
    int waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    bool tryTake();
    // Blocks until a post hands this waiter a count or `deadline` (when not
    // null) passes.
    int block(const std::chrono::steady_clock::time_point* deadline);

    // Available counts when positive; minus the number of blocked waiters
    // when negative.
    std::atomic<int32_t> m_count{0};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint32_t m_wakeups = 0;  // counts handed to blocked waiters (m_mutex)
};

template <class T>
class KEELBASE_API PtrDisposer {
public:
    virtual ~PtrDisposer() = default;
    virtual void dispose(T* ptr) = 0;
};

template <class T>
class KEELBASE_API DefaultPtrDisposer : public PtrDisposer<T> {
public:
    void dispose(T* ptr) override { delete ptr; }
};

// Shared holder with an atomic count in its control block, so copies may be
// made and dropped on different threads without a lock; the object is disposed
// on the thread that drops the last copy. Without a disposer of its own the
// object is deleted through its virtual destructor, so a new holder costs one
// allocation (the control block); a given disposer is owned and deleted with
// the block.
template <class T>
class KEELBASE_API SharedPtr {
public:
    SharedPtr() = default;
    explicit SharedPtr(T* ptr, PtrDisposer<T>* disposer = nullptr)
        : m_ptr(ptr), m_block(new Block(ptr, disposer)) {}
    SharedPtr(const SharedPtr& other) : m_ptr(other.m_ptr), m_block(other.m_block) { addRef(); }
    SharedPtr(SharedPtr&& other) noexcept : m_ptr(other.m_ptr), m_block(other.m_block) {
        other.m_ptr = nullptr;
        other.m_block = nullptr;
    }
    SharedPtr& operator=(const SharedPtr& other) {
        if (this != &other) {
            SharedPtr copy(other);
            swap(copy);
        }
        return *this;
    }
    SharedPtr& operator=(SharedPtr&& other) noexcept {
        if (this != &other) {
            release();
            m_ptr = other.m_ptr;
            m_block = other.m_block;
            other.m_ptr = nullptr;
            other.m_block = nullptr;
        }
        return *this;
    }
    ~SharedPtr() { release(); }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    void reset() { release(); }
    int32_t useCount() const { return m_block ? m_block->count.load(std::memory_order_acquire) : 0; }
    void swap(SharedPtr& other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_block, other.m_block);
    }

private:
    struct Block {
        Block(T* p, PtrDisposer<T>* d) : ptr(p), count(1), disposer(d) {}
        T* ptr;
        std::atomic<int32_t> count;
        PtrDisposer<T>* disposer;
    };

    void addRef() {
        if (m_block) m_block->count.fetch_add(1, std::memory_order_relaxed);
    }
    void release() {
        Block* block = m_block;
        m_ptr = nullptr;
        m_block = nullptr;
        if (!block) return;
        // Acquire-release, so the last holder's disposal sees what every
        // other holder did with the object before it let go.
        if (block->count.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
        if (block->ptr) {
            if (block->disposer) {
                block->disposer->dispose(block->ptr);
            } else {
                delete block->ptr;
            }
        }
        delete block->disposer;
        delete block;
    }

    T* m_ptr = nullptr;
    Block* m_block = nullptr;
};

}  // namespace RV
