#include "support/logLimit.h"

bool logLimit::admit(clock::time_point now, std::string& note, std::uint64_t repeats) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A clock step backwards counts as time passed, so lines never stop.
    if (m_any && now >= m_last && now - m_last < m_interval) {
        m_heldBack += 1 + repeats;
        return false;
    }
    note = noteFor(m_heldBack);
    m_any = true;
    m_last = now;
    m_heldBack = repeats;
    return true;
}

std::uint64_t logLimit::heldBack() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heldBack;
}

std::uint64_t logLimit::takeHeldBack() {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint64_t n = m_heldBack;
    m_heldBack = 0;
    return n;
}

std::string logLimit::noteFor(std::uint64_t heldBack) {
    if (heldBack == 0) return std::string();
    return " (" + std::to_string(heldBack) + " more in the last second)";
}

limitedLog::~limitedLog() { flush(); }

bool limitedLog::put(char type, const std::string& text, std::uint64_t repeats) {
    std::string note;
    {
        std::lock_guard<std::mutex> guard(m_lastLock);
        const bool admitted = m_limit.admit(note, repeats);
        // The repeats of a line that went out are held back like any other.
        const bool kept = !admitted || repeats > 0;
        m_lastType = kept ? type : 0;
        if (kept)
            m_lastText = text;
        else
            m_lastText.clear();
        if (!admitted) return false;
    }
    write(type, text + note);
    return true;
}

void limitedLog::flush() {
    char type;
    std::string text;
    std::uint64_t others;
    {
        std::lock_guard<std::mutex> guard(m_lastLock);
        type = m_lastType;
        text.swap(m_lastText);
        m_lastType = 0;
        // The kept line is one of those held back; the note counts the others.
        const std::uint64_t held = m_limit.takeHeldBack();
        others = held > 0 ? held - 1 : 0;
    }
    if (type != 0) write(type, text + logLimit::noteFor(others));
}

void limitedLog::write(char type, const std::string& text) const {
    switch (type) {
    case 'E': m_tag.error(text); break;
    case 'W': m_tag.warning(text); break;
    default: m_tag.info(text); break;
    }
}
