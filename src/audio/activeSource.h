#pragma once
// Which source owns the output: a transient value, recomputed whenever it is needed,
// compared with the remembered one and used as a map key for each source's latest
// title. No lock; copies cross threads.

#include "support/uniString.h"

#include <cstdint>

class activeSource {
public:
    enum kind : int32_t { PLAYLIST = 0, DJ = 1, CAPTURE = 2, RELAY = 3, NONE = 4 };

    activeSource() noexcept : m_kind(NONE) {}  // also what is reported while stopping

    static activeSource playlist() { return activeSource(PLAYLIST, uniString::utf8()); }
    static activeSource dj(const uniString::utf8& login) { return activeSource(DJ, login); }
    static activeSource capture() { return activeSource(CAPTURE, uniString::utf8()); }
    static activeSource relay() { return activeSource(RELAY, uniString::utf8()); }

    bool operator==(const activeSource& other) const noexcept
    {
        return m_kind == other.m_kind && m_name == other.m_name;
    }
    bool operator!=(const activeSource& other) const noexcept { return !(*this == other); }
    // By kind first, then by name byte-wise.
    bool operator<(const activeSource& other) const noexcept
    {
        if (m_kind != other.m_kind) return m_kind < other.m_kind;
        return m_name < other.m_name;
    }

    int32_t m_kind;          // one of the kinds above; callers read it directly
    uniString::utf8 m_name;  // the DJ's login for DJ, empty otherwise

private:
    activeSource(int32_t kind, const uniString::utf8& name) : m_kind(kind), m_name(name) {}
};
