// Locks, the counting semaphore and the reference-counted holder shared
// between the task loops and the timer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace RV {

// Recursive: the owning thread may lock it again (the timer centre and the task
// loops rely on this when work posts or stops timers from inside a run).
class Mutex {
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

class ScopedLock {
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
class Semaphore {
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
    // 0 when signalled.
    int wait();
    // 0 when signalled, 1 once the steady clock reaches `deadline`.
    int waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint32_t m_count = 0;
};

template <class T>
class PtrDisposer {
public:
    virtual ~PtrDisposer() = default;
    virtual void dispose(T* ptr) = 0;
};

template <class T>
class DefaultPtrDisposer : public PtrDisposer<T> {
public:
    void dispose(T* ptr) override { delete ptr; }
};

// Shared holder whose count is guarded by the control block's own lock, so
// copies may be made and dropped on different threads; the object is disposed
// on the thread that drops the last copy.
template <class T>
class SharedPtr {
public:
    SharedPtr() = default;
    explicit SharedPtr(T* ptr, PtrDisposer<T>* disposer = new DefaultPtrDisposer<T>())
        : m_ptr(ptr), m_block(new Block{ptr, 1, {}, disposer}) {}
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
    int32_t useCount() const {
        if (!m_block) return 0;
        ScopedLock lock(m_block->lock);
        return m_block->count;
    }
    void swap(SharedPtr& other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_block, other.m_block);
    }

private:
    struct Block {
        T* ptr;
        int32_t count;
        Mutex lock;
        PtrDisposer<T>* disposer;
    };

    void addRef() {
        if (!m_block) return;
        ScopedLock lock(m_block->lock);
        ++m_block->count;
    }
    void release() {
        Block* block = m_block;
        m_ptr = nullptr;
        m_block = nullptr;
        if (!block) return;
        block->lock.lock();
        if (block->count > 1) {
            --block->count;
            block->lock.unlock();
            return;
        }
        block->count = 0;
        block->lock.unlock();
        if (block->ptr && block->disposer) block->disposer->dispose(block->ptr);
        delete block->disposer;
        delete block;
    }

    T* m_ptr = nullptr;
    Block* m_block = nullptr;
};

}  // namespace RV
