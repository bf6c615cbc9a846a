// Intrusive reference counting for objects that cross threads by pointer
// (events, the event bus).
//
// Threads: the count changes only through atomic increments and decrements, so
// a reference may be taken or released on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

// A new object starts with one reference, owned by its creator. Releasing the
// last reference deletes the object through its virtual destructor, so such
// objects live on the heap unless their owner never drops the first reference.
class RefCountImpl {
public:
    RefCountImpl() = default;
    virtual ~RefCountImpl() = default;
    RefCountImpl(const RefCountImpl&) = delete;
    RefCountImpl& operator=(const RefCountImpl&) = delete;

    // Returns the new count.
    int32_t addRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Returns the new count; at 0 the object is gone.
    int32_t release() {
        int32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    int32_t refCount() const { return m_refCount.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_refCount{1};
};

// Holds one reference. `adopt` takes over the creator's first reference;
// copying takes another.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    static RefPtr adopt(T* object) {
        RefPtr p;
        p.m_object = object;
        return p;
    }
    RefPtr(const RefPtr& other) : m_object(other.m_object) {
        if (m_object) m_object->addRef();
    }
    RefPtr(RefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    // From a pointer to a derived class; takes over its reference.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RefPtr(RefPtr<U> other) : m_object(other.detach()) {}
    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~RefPtr() {
        if (m_object) m_object->release();
    }

    T* get() const { return m_object; }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(m_object, nullptr); }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// Creates a T with its first reference held by the returned pointer.
template <class T, class... Args>
RefPtr<T> makeRef(Args&&... args) {
    return RefPtr<T>::adopt(new T(std::forward<Args>(args)...));
}
