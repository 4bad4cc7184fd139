#pragma once
// A component's log tag and its four levels. Each component defines its tag once, as a
// constant of this type ("inline constexpr logTag kDecodeTag{"[DECODE]"};"), and logs
// through it; lines go to the one global logger and are dropped while none exists.

#include <string>

class logTag {
public:
    // name is the bracketed tag, e.g. "[DECODE]"; it must outlive the tag (a literal).
    explicit constexpr logTag(const char* name) noexcept : m_name(name) {}

    const char* name() const noexcept { return m_name; }
    // The tag, a space and the text: "[DECODE] Begin decoding".
    std::string line(const std::string& text) const;

    void error(const std::string& text) const;
    void warning(const std::string& text) const;
    void info(const std::string& text) const;
    void debug(const std::string& text) const;

private:
    const char* m_name;
};

// Lines whose text already carries its tag, or none: queued as they are.
namespace logText {
void error(const std::string& text);
void warning(const std::string& text);
void info(const std::string& text);
void debug(const std::string& text);
} // namespace logText
