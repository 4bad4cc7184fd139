#pragma once
// What one line of a playlist file is, by the format rules: nothing, the end
// marker, a command entry or a path entry. Kept apart from the file reading,
// so that writing a playlist can check its lines exactly as loading will read
// them.

#include <cstddef>
#include <string>

// Use on one file, line by line in order: PLS mode, the expected PLS index and
// the first line's byte-order mark depend on the lines before.
class playlistLines {
public:
    enum class kind { skip, end, command, path };
    struct line {
        kind m_kind;
        std::string m_text; // the command line ("#!" included) or the path as written
    };

    // The longest line read, the system's path limit; longer lines are
    // skipped whole.
    static constexpr std::size_t kMaxLineBytes = 4096;

    // logging: the PLS lines of the loader (format switch, index warnings).
    explicit playlistLines(bool logging) : m_logging(logging) {}

    // text: the line without its line feed (trailing CRs are removed here).
    line next(std::string text);
    // A line that was not read (too long); it still counts as the first.
    void passOver() noexcept { m_first = false; }

    // The line that a playlist file under root (its folder, ending in "/")
    // reads back as the one entry `entry`, a file to play: the entry itself,
    // or with what the reader would take otherwise put in brackets, the glob
    // form of the character itself ("[#]" for a leading "#", "[[]playlist]",
    // and every "*", "?" and "[" of a name that exists as written). Empty,
    // with why (a phrase after "The field entryN"), when no line can: a
    // backslash, which is read as "/", or a byte-order mark at the start of
    // the first line, which is dropped. Commands are the caller's to refuse.
    static std::string entryLine(const std::string& entry, const std::string& root, bool first, std::string& why);

private:
    bool m_logging;
    bool m_first = true;
    bool m_pls = false;
    long long m_expectedIndex = 1;
};
