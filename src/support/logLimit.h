#pragma once
// Lines caused by a peer (a bad frame, a junk byte, a wrong password) are
// what a hostile or broken peer can repeat thousands of times a second. Each
// source of such lines (a connection, a relay, a listener) holds one
// logLimit: it lets one line a second through and counts the rest, and the
// next line that goes out carries " (N more in the last second)". Lines
// still held back when the source ends are summed up then.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "support/logTag.h"

class logLimit {
public:
    typedef std::chrono::steady_clock clock;

    explicit logLimit(clock::duration interval = std::chrono::seconds(1)) noexcept : m_interval(interval) {}

    // Whether a line may go out at `now`; when it may, note is what it must
    // carry at its end for the lines held back before it (empty when none).
    // repeats: further occurrences of the same line, counted as held back
    // whether it goes out or not. Any thread.
    bool admit(clock::time_point now, std::string& note, std::uint64_t repeats = 0);
    bool admit(std::string& note, std::uint64_t repeats = 0) { return admit(clock::now(), note, repeats); }

    // Lines held back since the last one let through; takeHeldBack also
    // starts the count again.
    std::uint64_t heldBack() const;
    std::uint64_t takeHeldBack();
    // " (N more in the last second)", or empty for 0.
    static std::string noteFor(std::uint64_t heldBack);

private:
    mutable std::mutex m_lock;
    const clock::duration m_interval;
    bool m_any = false;
    clock::time_point m_last;
    std::uint64_t m_heldBack = 0;
};

// A component's tag whose lines pass one logLimit. The last line held back
// is kept, so that the destructor can write it with the count of the others
// when the source ends in the middle of a burst.
class limitedLog {
public:
    explicit limitedLog(const logTag& tag, logLimit::clock::duration interval = std::chrono::seconds(1)) noexcept
        : m_tag(tag), m_limit(interval) {}
    ~limitedLog();
    limitedLog(const limitedLog&) = delete;
    limitedLog& operator=(const limitedLog&) = delete;

    // Each true when the line went out now. repeats: the same line again
    // that many times, which only the count shows.
    bool error(const std::string& text, std::uint64_t repeats = 0) { return put('E', text, repeats); }
    bool warning(const std::string& text, std::uint64_t repeats = 0) { return put('W', text, repeats); }
    bool info(const std::string& text, std::uint64_t repeats = 0) { return put('I', text, repeats); }

    // Writes the last line held back, if any, with the count of the others.
    void flush();

private:
    bool put(char type, const std::string& text, std::uint64_t repeats);
    void write(char type, const std::string& text) const;

    const logTag& m_tag;
    logLimit m_limit;
    std::mutex m_lastLock;  // m_lastType and m_lastText, taken before the limit's lock
    char m_lastType = 0;
    std::string m_lastText;
};
