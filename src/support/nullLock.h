#pragma once
// Lock policy of objects that only one thread at a time works on; the
// templates over a lock policy take it in place of WEX_namespace::mutex.

struct nullLock {
    void lock() noexcept {}
    void unlock() noexcept {}
};
