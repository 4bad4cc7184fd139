/*
 * Compiles a pattern into an ordered list of states and matches a name against it from right to
 * left, counting in code points rather than bytes. setPattern fills impl::m_states; parse walks
 * that list from its last state, lets the current one locate itself left of the current position,
 * hands it its final text and moves the position to its left edge. Free text has no edge of its
 * own, so the state before it is located first to learn where the text starts. Tokens are replaced
 * only once states and data run out together. setPattern has to succeed before parse is called.
 */
#include "metadata/filenamePattern.h"

#include "metadata/metadata.h"

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string narrow(const uniString::utf8& s)
{
    return std::string(s.begin(), s.end());
}

uniString::utf8 idOf(const std::string& s)
{
    return uniString::utf8(s.begin(), s.end());
}

bool isDigit(uint32_t c) noexcept
{
    return c >= '0' && c <= '9';
}

// Only ASCII white space is trimmed; code points from 128 up are text.
bool isAsciiSpace(uint32_t c) noexcept
{
    // The bound has to be tested first: std::isspace is defined only for EOF and values that fit
    // an unsigned char.
    return c < 128 && std::isspace(static_cast<int>(c));
}

// Half-open range [left, right) of code-point positions in the data.
struct range
{
    // A default-constructed range therefore means "not found", and the locate methods return
    // range() for that.
    bool found = false;
    size_t left = 0;
    size_t right = 0;
};

range foundRange(size_t left, size_t right)
{
    range r;
    r.found = true;
    r.left = left;
    r.right = right;
    return r;
}

} // namespace

// Owns the compiled states through raw pointers; clearStates is what frees them, both before a new
// pattern and on destruction.
class filenameMetadata::impl
{
public:
    // One element of the pattern. locate proposes a range, the caller may move its left edge to
    // the right, setText then receives the final range, and commit writes the token after the
    // whole name has matched.
    class parseState
    {
    public:
        virtual ~parseState() = default;
        // Searches leftwards from end, never crossing limit.
        virtual range locate(const uniString::utf32&, size_t end, size_t limit)
        {
            // An empty range counts as not found, so free text needs at least one code point.
            // Otherwise the default claims everything between limit and end, and the caller
            // narrows it.
            if (end <= limit)
                return range();
            return foundRange(limit, end);
        }
        // States that keep this empty default, such as literals and digit runs, take up data
        // without giving a token.
        virtual void setText(const uniString::utf32&, size_t, size_t) {}
        virtual void commit(tokenMap&) const {}
        virtual uniString::utf8 describe() const = 0;
        virtual void clearText() {}
        virtual bool isOptional() const { return false; }
        // True when locate already gives the exact left edge. For the others the left edge has to
        // come from the state before them.
        virtual bool isAnchor() const { return false; }
    };

    class parseState_fixed final : public parseState
    {
    public:
        explicit parseState_fixed(const uniString::utf32& text) : m_text(text) {}
        range locate(const uniString::utf32& data, size_t end, size_t limit) override
        {
            const size_t len = m_text.size();
            // These checks keep e - len from wrapping and stop at once when the literal cannot
            // fit. For "-" in "a-b-c" with end 5 the loop below gives [3, 4), not [1, 2).
            if (len == 0 || end < limit || end - limit < len)
                return range();
            // The rightmost occurrence ending at or before end.
            for (size_t e = end; e >= limit + len; --e)
            {
                if (data.compare(e - len, len, m_text) == 0)
                    return foundRange(e - len, e);
            }
            return range();
        }
        uniString::utf8 describe() const override { return uniString::utf8FromUtf32(m_text, false); }
        bool isAnchor() const override { return true; }

    private:
        uniString::utf32 m_text;
    };

    class parseState_stringSymbol final : public parseState
    {
    public:
        explicit parseState_stringSymbol(const uniString::utf8& id) : m_id(id) {}
        void setText(const uniString::utf32& data, size_t left, size_t right) override
        {
            // A "*" has an empty identifier and needs no text, because commit would drop it
            // anyway.
            if (m_id.empty())
                return;
            while (left < right && isAsciiSpace(data[left]))
                ++left;
            while (right > left && isAsciiSpace(data[right - 1]))
                --right;
            m_text = data.substr(left, right - left);
        }
        void commit(tokenMap& tokens) const override
        {
            // Text that was only white space is empty after trimming and adds no token. When an
            // identifier occurs twice, the later state in the pattern overwrites the earlier one:
            // "%N-%N" on "a-b" leaves "b".
            if (!m_id.empty() && !m_text.empty())
                tokens[m_id] = uniString::utf8FromUtf32(m_text, false);
        }
        uniString::utf8 describe() const override
        {
            // Error messages show the frame identifier, so %N appears as "%TIT2".
            if (m_id.empty())
                return idOf("*");
            return idOf("%") + m_id;
        }
        void clearText() override { m_text.clear(); }

    private:
        uniString::utf8 m_id;
        uniString::utf32 m_text;
    };

    class parseState_year final : public parseState
    {
    public:
        range locate(const uniString::utf32& data, size_t end, size_t limit) override
        {
            // Looks at whole digit runs from the right and passes over those shorter than four, so
            // in "1999 12" the run "12" is skipped and "1999" is found.
            size_t i = end;
            while (i > limit)
            {
                if (!isDigit(data[i - 1]))
                {
                    --i;
                    continue;
                }
                size_t start = i;
                while (start > limit && isDigit(data[start - 1]))
                    --start;
                // Only the last four digits of a longer run are taken: "Live 12019" gives [6, 10),
                // "2019", and the "1" is left for the state before.
                if (i - start >= 4)
                    return foundRange(i - 4, i);
                i = start;
            }
            return range();
        }
        void setText(const uniString::utf32& data, size_t left, size_t right) override
        {
            m_text = data.substr(left, right - left);
        }
        void commit(tokenMap& tokens) const override
        {
            if (!m_text.empty())
                tokens[idOf(metadata::TYER())] = uniString::utf8FromUtf32(m_text, false);
        }
        uniString::utf8 describe() const override { return idOf("%YEAR"); }
        void clearText() override { m_text.clear(); }
        bool isAnchor() const override { return true; }

    private:
        uniString::utf32 m_text;
    };

    class parseState_digits final : public parseState
    {
    public:
        range locate(const uniString::utf32& data, size_t end, size_t limit) override
        {
            // Skips to the nearest digit left of end, then extends over the whole run without
            // crossing limit. A skipped stretch shows in the result as a right edge below end,
            // which callers check.
            size_t i = end;
            while (i > limit && !isDigit(data[i - 1]))
                --i;
            if (i == limit)
                return range();
            size_t start = i;
            while (start > limit && isDigit(data[start - 1]))
                --start;
            return foundRange(start, i);
        }
        uniString::utf8 describe() const override { return idOf("%#"); }
    };

    // A bracketed sequence, matched as a unit. Its locate also fills the inner texts as a side
    // effect, so a failed attempt has to clear them; otherwise a skipped sequence would still
    // commit tokens.
    class parseState_optional final : public parseState
    {
    public:
        ~parseState_optional() override
        {
            for (parseState* s : m_states)
                delete s;
        }
        void add(parseState* s) { m_states.push_back(s); }

        range locate(const uniString::utf32& data, size_t end, size_t limit) override
        {
            return match(data, end, limit);
        }
        void setText(const uniString::utf32& data, size_t left, size_t right) override
        {
            // Matches again inside the final range, since the caller may have moved the left edge
            // after locate and the inner texts must follow it.
            match(data, right, left);
        }
        void commit(tokenMap& tokens) const override
        {
            for (const parseState* s : m_states)
                s->commit(tokens);
        }
        uniString::utf8 describe() const override
        {
            uniString::utf8 d = idOf("[");
            for (const parseState* s : m_states)
                d += s->describe();
            d += idOf("]");
            return d;
        }
        void clearText() override
        {
            for (parseState* s : m_states)
                s->clearText();
        }
        bool isOptional() const override { return true; }
        // One free-text member is enough to leave the left edge open: "[ - ]" is an anchor, "[%R -
        // ]" is not.
        bool isAnchor() const override
        {
            for (const parseState* s : m_states)
            {
                if (!s->isAnchor())
                    return false;
            }
            return true;
        }

    private:
        // The inner states, last to first, each directly left of the one after it; the
        // last one may sit anywhere left of end. A failed attempt restarts one code
        // point further left.
        range match(const uniString::utf32& data, size_t end, size_t limit)
        {
            clearText();
            if (m_states.empty())
                return range();
            const size_t last = m_states.size() - 1;
            size_t p = end;
            size_t restart = end;
            size_t right = end;
            // As in parse, indexes are kept one higher so that the unsigned value can reach 0 once
            // every inner state has been placed.
            size_t i = last + 1; // index + 1 of the state to take next
            while (true)
            {
                if (i == 0)
                    return foundRange(p, right);
                // States are still waiting but no data is left for them, so the sequence as a
                // whole is absent.
                if (p == limit)
                {
                    clearText();
                    return range();
                }
                parseState* s = m_states[i - 1];
                const range r = s->locate(data, p, limit);
                if (!r.found)
                {
                    clearText();
                    return range();
                }
                const bool leading = (i - 1 == last);
                // A gap between neighbours means the last state was taken at the wrong place. For
                // "[-%#]" on "a-1b2" the digits are first found at [4, 5) but "-" ends at 2, not
                // 4. The restart from 4 finds the digits at [2, 3) and "-" at [1, 2), giving [1,
                // 3).
                if (!leading && r.right != p)
                {
                    clearText();
                    --restart;
                    p = restart;
                    i = last + 1;
                    continue;
                }
                // The last state sets the right edge of the whole sequence, which may lie left of
                // end; the caller decides whether that gap is acceptable.
                if (leading)
                    right = r.right;
                size_t left = r.left;
                // Free text first reaches back to limit, so the state before it supplies the left
                // edge. For "[ (%R)]" on "Song (Abba)", %R claims [0, 10), " (" is found at [4,
                // 6), and the text becomes [6, 10), "Abba". A single code point has nothing to
                // give up.
                if (!s->isAnchor() && r.right - r.left > 1 && i - 1 > 0)
                {
                    const range before = m_states[i - 2]->locate(data, p, limit);
                    if (before.found && before.right > left)
                        left = before.right;
                }
                s->setText(data, left, r.right);
                p = left;
                --i;
            }
        }

        std::vector<parseState*> m_states;
    };

    ~impl() { clearStates(); }

    void clearStates()
    {
        for (parseState* s : m_states)
            delete s;
        m_states.clear();
    }

    uniString::utf8 describeUpTo(size_t count) const
    {
        uniString::utf8 d;
        // count may exceed the number of states; the description then simply covers the whole
        // pattern.
        for (size_t i = 0; i < count && i < m_states.size(); ++i)
            d += m_states[i]->describe();
        return d;
    }

    uniString::utf32 m_pattern;
    uniString::utf32 m_data;
    tokenMap m_tokens;
    std::vector<parseState*> m_states;
};

namespace {

void requireImpl(const filenameMetadata::impl* p, const char* operation)
{
    if (!p)
        throw std::logic_error(std::string(operation) + " internal impl object is null");
}

} // namespace

filenameMetadata::filenameMetadata() : m_impl(new impl) {}

// Defined here because unique_ptr can only delete impl where its type is complete.
filenameMetadata::~filenameMetadata() = default;

void filenameMetadata::setPattern(const uniString::utf8& pattern)
{
    requireImpl(m_impl.get(), "setPattern");
    impl& d = *m_impl;
    // The old states go first, so a pattern that fails part way leaves only the states built up to
    // that point.
    d.clearStates();
    uniString::utf32FromUtf8(d.m_pattern, pattern, false);

    // The open optional joins the top-level list only at its "]", so after a failure
    // it is owned here and freed with the guard.
    std::unique_ptr<impl::parseState_optional> open;
    uniString::utf32 literal;

    auto append = [&](impl::parseState* s) {
        // The guard owns the new state until a list has taken it, so a push_back that throws does
        // not leak it.
        std::unique_ptr<impl::parseState> guard(s);
        if (open)
            open->add(s);
        else
            d.m_states.push_back(s);
        guard.release();
    };
    // Turns the literal text gathered so far into one state. It has to run before any other state
    // is appended, or the order of the pattern would be lost.
    auto flush = [&]() {
        if (literal.empty())
            return;
        append(new impl::parseState_fixed(literal));
        literal.clear();
    };

    const uniString::utf32& pat = d.m_pattern;
    for (size_t i = 0; i < pat.size(); ++i)
    {
        const uint32_t c = pat[i];
        if (c == ']')
        {
            // Runs while open is still set, so that text before the "]" ends up inside the
            // sequence.
            flush();
            if (!open)
                throw std::runtime_error("Unmatched ']' in pattern");
            // The list takes the pointer before open lets go of it, so there is an owner if
            // push_back throws.
            d.m_states.push_back(open.get());
            open.release();
        }
        else if (c == '[')
        {
            // Runs before open is set, so that text before the "[" stays at the top level.
            flush();
            if (open)
                throw std::runtime_error("Optional sequences cannot be nested in pattern");
            open.reset(new impl::parseState_optional);
        }
        else if (c == '%')
        {
            if (++i >= pat.size())
                throw std::runtime_error("Bad pattern. Trailing %");
            const uint32_t s = pat[i];
            switch (s)
            {
            case '#': flush(); append(new impl::parseState_digits); break;
            // Joins the surrounding literal instead of starting a new state: "100%% x" becomes the
            // single literal "100% x".
            case '%': literal.push_back('%'); break;
            case 'A': flush(); append(new impl::parseState_stringSymbol(idOf(metadata::TALB()))); break;
            case 'G': flush(); append(new impl::parseState_stringSymbol(idOf(metadata::TCON()))); break;
            case 'N': flush(); append(new impl::parseState_stringSymbol(idOf(metadata::TIT2()))); break;
            case 'R': flush(); append(new impl::parseState_stringSymbol(idOf(metadata::TPE1()))); break;
            case 'Y': flush(); append(new impl::parseState_year); break;
            default:
                // Characters from "0" to "z" are shown as themselves, others by number: "%X" is
                // reported as "%X", but a percent sign before a space as "%32".
                if (s >= 0x30 && s <= 0x7A)
                    throw std::runtime_error(std::string("Unknown symbol %") + static_cast<char>(s));
                throw std::runtime_error("Unknown symbol %" + std::to_string(s));
            }
        }
        else if (c == '*')
        {
            flush();
            append(new impl::parseState_stringSymbol(uniString::utf8()));
        }
        else
        {
            literal.push_back(c);
        }
    }
    if (open)
        throw std::runtime_error("Unterminated optional sequence in pattern");
    flush();
}

void filenameMetadata::parse(const uniString::utf8& name)
{
    requireImpl(m_impl.get(), "parse");
    impl& d = *m_impl;
    uniString::utf32FromUtf8(d.m_data, name, false);
    const uniString::utf32& data = d.m_data;

    auto textBefore = [&](size_t p) { return narrow(uniString::utf8FromUtf32(data.substr(0, p), false)); };
    // Takes the index of the failing state and describes the pattern up to and including it.
    auto describe = [&](size_t c) { return narrow(d.describeUpTo(c + 1)); };

    // State indexes are kept as index + 1 so that 0 means "before the first state".
    size_t p = data.size();
    size_t c = d.m_states.size();
    while (true)
    {
        if (c == 0)
        {
            // Every state is used up but text remains on the left: "%Y" on "x1999" stops here with
            // "x".
            if (p > 0)
                throw std::runtime_error("Data extends beyond pattern (" + textBefore(p) + ")");
            // Reached only after a full match, which is what keeps the earlier tokens intact when
            // a parse throws.
            d.m_tokens.clear();
            for (const impl::parseState* s : d.m_states)
                s->commit(d.m_tokens);
            return;
        }
        if (p == 0)
            throw std::runtime_error("Premature end of data (" + describe(c - 1) + ")");

        impl::parseState* cur = d.m_states[c - 1];
        const range r = cur->locate(data, p, 0);
        if (!r.found)
        {
            // An absent sequence takes no data: p stays where it is and the state before it is
            // tried.
            if (cur->isOptional())
            {
                --c;
                continue;
            }
            throw std::runtime_error("Parse error, symbol not found (" + describe(c - 1) + ") (" +
                                     textBefore(p) + ")");
        }
        // States must touch each other. For "*.mp3" on "a.mp3x" the literal is found at [1, 5)
        // while p is 6, so the "x" would be lost silently without this check.
        if (r.right != p)
            throw std::runtime_error("Parse error, data skipped to find symbol (" + describe(c - 1) +
                                     ") (" + textBefore(p) + ")");

        size_t left = r.left;
        size_t next = c - 1; // the state that becomes current after this one
        // For "[%# - ]%N" on "07 - Song", %N first claims [0, 9). The sequence before it is found
        // at [0, 5), so the title becomes [5, 9), "Song". On plain "Song" the sequence is not
        // found, next drops to 0 and the title takes everything.
        if (!cur->isAnchor())
        {
            // Free text starts right after where the state before it is found; optional
            // states that cannot be found are passed over.
            while (next > 0)
            {
                impl::parseState* n = d.m_states[next - 1];
                range rn = n->locate(data, p, 0);
                // Two free texts side by side both claim everything up to p. Locating the earlier
                // one again from p - 1 leaves the later one a single code point: "*%N" on "ab"
                // gives the title "b".
                if (rn.found && rn.right == r.right && !n->isAnchor())
                    rn = n->locate(data, p - 1, 0);
                if (rn.found)
                {
                    if (rn.right > left)
                        left = rn.right;
                    break;
                }
                // A required state that cannot be found ends the search; it stays next in line,
                // and the main loop then reports the error.
                if (!n->isOptional())
                    break;
                --next;
            }
        }
        cur->setText(data, left, r.right);
        c = next;
        p = left;
    }
}

uniString::utf8& filenameMetadata::operator[](const uniString::utf8& id)
{
    requireImpl(m_impl.get(), "operator[]");
    // The reference stays valid until deleteToken removes this identifier or a later successful
    // parse clears the map.
    return m_impl->m_tokens[id];
}

const filenameMetadata::tokenMap& filenameMetadata::getTokens() const
{
    requireImpl(m_impl.get(), "getTokens");
    return m_impl->m_tokens;
}

size_t filenameMetadata::countTokens() const
{
    requireImpl(m_impl.get(), "countTokens");
    return m_impl->m_tokens.size();
}

void filenameMetadata::deleteToken(const uniString::utf8& id)
{
    requireImpl(m_impl.get(), "deleteToken");
    m_impl->m_tokens.erase(id);
}
