/*
 * Changes and reads the count under one lock, so concurrent holders see distinct results.
 */
#include "support/web/refCount.h"

void refCountBaseMT::addRef() {
    stackLock lock(m_lock);
    ++m_refCount;
}

int refCountBaseMT::release() {
    stackLock lock(m_lock);
    return --m_refCount;
}
