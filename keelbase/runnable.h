// Work items: every piece of asynchronous work in this library is a Runnable.
//
// Ownership: an operation that takes a Runnable* (Thread::start,
// TaskLoop::postItem, the timer operations) owns it from then on and deletes it
// through the virtual destructor.
#pragma once

#include <memory>
#include <utility>

#include "keelbase/keelbase_export.h"

namespace RV {

class KEELBASE_API Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
    // The object the work acts on; the cancel-by-object operations compare it.
    virtual void* getObject() { return nullptr; }
    // A fixed text naming the implementation (logged by TaskLoop::dumpTaskInfo).
    virtual const char* getClassInfo() = 0;
    // A new heap copy; repeating loop timers post copies, so their work must
    // implement this.
    virtual Runnable* clone() { return nullptr; }
};

typedef void* (*ThreadFunc)(void*);

// A C function and its argument.
class KEELBASE_API CFuncWrapper : public Runnable {
public:
    CFuncWrapper(ThreadFunc fn, void* arg) : m_fn(fn), m_arg(arg) {}
    void run() override {
        if (m_fn) m_fn(m_arg);
    }
    void* getObject() override { return m_arg; }
    const char* getClassInfo() override { return "RV::CFuncWrapper::getClassInfo"; }
    Runnable* clone() override { return new CFuncWrapper(m_fn, m_arg); }

private:
    ThreadFunc m_fn;
    void* m_arg;
};

// An object and one of its member functions without arguments.
template <class T, class Fn = void (T::*)()>
class KEELBASE_API Functor0 : public Runnable {
public:
    Functor0(T* obj, Fn fn) : m_obj(obj), m_fn(fn) {}
    void run() override { (m_obj->*m_fn)(); }
    void* getObject() override { return m_obj; }
    const char* getClassInfo() override { return __PRETTY_FUNCTION__; }
    Runnable* clone() override { return new Functor0(*this); }

private:
    T* m_obj;
    Fn m_fn;
};

// An object, one of its member functions taking a shared payload by reference,
// and the payload. Copies share the payload.
template <class T, class Fn, class Data>
class KEELBASE_API Functor1 : public Runnable {
public:
    Functor1(T* obj, Fn fn, std::shared_ptr<Data> data)
        : m_obj(obj), m_fn(fn), m_data(std::move(data)) {}
    void run() override { (m_obj->*m_fn)(m_data); }
    void* getObject() override { return m_obj; }
    const char* getClassInfo() override { return __PRETTY_FUNCTION__; }
    Runnable* clone() override { return new Functor1(*this); }
    const std::shared_ptr<Data>& data() const { return m_data; }

private:
    T* m_obj;
    Fn m_fn;
    std::shared_ptr<Data> m_data;
};

template <class T>
Runnable* makeFunctor0(T* obj, void (T::*fn)()) {
    return new Functor0<T>(obj, fn);
}

template <class T, class Data>
Runnable* makeFunctor1(T* obj, void (T::*fn)(std::shared_ptr<Data>&), std::shared_ptr<Data> data) {
    return new Functor1<T, void (T::*)(std::shared_ptr<Data>&), Data>(obj, fn, std::move(data));
}

}  // namespace RV
