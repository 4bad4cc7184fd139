#pragma once
// Objects that several threads hold at once: the count lives in the object,
// guarded by a mutex of its own, and the last refPtr to let go deletes it.

#include "support/sync.h"

class refCountBaseMT {
public:
    refCountBaseMT() = default;
    virtual ~refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT&) = delete;
    refCountBaseMT& operator=(const refCountBaseMT&) = delete;

    void addRef();
    // The count after the decrement; never deletes the object itself.
    int release();

private:
    int m_refCount = 0;
    WEX_namespace::mutex m_lock; // guards m_refCount and nothing else
};

// Holds one reference to a T derived from refCountBaseMT. A refPtr itself is
// not shared between threads without its owner's lock; what it points to may
// be held by any number of them in any number of threads.
template <typename T>
class refPtr {
public:
    refPtr() noexcept = default;
    // A new object starts at count 0: put it into a refPtr before sharing it.
    refPtr(T* object) : m_object(object) { take(); }
    refPtr(const refPtr& other) : m_object(other.m_object) { take(); }
    ~refPtr() { drop(m_object); }

    // The new reference is taken before the old one goes: dropping the old
    // object first could delete the very object that holds `other`.
    refPtr& operator=(const refPtr& other) {
        if (other.m_object == m_object) return *this;
        T* old = m_object;
        m_object = other.m_object;
        take();
        drop(old);
        return *this;
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    bool operator==(const refPtr& o) const noexcept { return m_object == o.m_object; }
    bool operator!=(const refPtr& o) const noexcept { return m_object != o.m_object; }

private:
    void take() {
        if (m_object) static_cast<refCountBaseMT*>(m_object)->addRef();
    }
    static void drop(T* object) {
        if (!object) return;
        refCountBaseMT* base = object;
        if (base->release() == 0) delete base;
    }

    T* m_object = nullptr;
};
