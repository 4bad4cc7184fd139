/*
 * Keeps the values of one song in a map of bare pointers, so each value is deleted by hand when
 * its entry goes. set takes ownership, clear and erase delete, and copying goes through clone so
 * that two records never share a value. The static value functions accept the null that get
 * returns for an absent frame.
 */
#include "metadata/metadata.h"

#include "config/config.h"

#include <cstdlib>

using uniString::utf8;

namespace {

const utf8& emptyText()
{
    static const utf8 s_empty;
    return s_empty;
}

}  // namespace

// A static inside the function is built on the first call, so other static initialisers can use
// these names whatever the initialisation order.
#define VT_FRAME_ID(name)                          \
    const std::string& metadata::name()            \
    {                                              \
        static const std::string s_id(#name);      \
        return s_id;                               \
    }
VT_FRAME_ID(TIT2)
VT_FRAME_ID(TPE1)
VT_FRAME_ID(TALB)
VT_FRAME_ID(TCON)
VT_FRAME_ID(TYER)
VT_FRAME_ID(COMM)
VT_FRAME_ID(TXXX)
VT_FRAME_ID(APIC)
VT_FRAME_ID(TENC)
VT_FRAME_ID(TSRC)
VT_FRAME_ID(TOWN)
VT_FRAME_ID(TCOP)
VT_FRAME_ID(TPE4)
VT_FRAME_ID(POPM)
VT_FRAME_ID(TSSE)
VT_FRAME_ID(USLT)
VT_FRAME_ID(TBPM)
VT_FRAME_ID(TPE3)
VT_FRAME_ID(TPE2)
VT_FRAME_ID(TPOS)
VT_FRAME_ID(TRCK)
VT_FRAME_ID(TPUB)
VT_FRAME_ID(TCOM)
#undef VT_FRAME_ID

metadata::metadata(const metadata& other) { *this = other; }

metadata& metadata::operator=(const metadata& other)
{
    if (this == &other) return *this;
    clear();
    for (const auto& entry : other.m_values) {
        if (!entry.second) continue;
        set(entry.first, entry.second->clone());  // set owns the value even when it throws
    }
    // Tested on the copy, after the loop: an encoder entry from the source is kept, but a null one
    // was skipped above and is replaced.
    if (!contains(TENC())) {
        std::string encoder("Strevix TELV/posix(linux x86) v");
        encoder += getVersionString();
        set(TENC(), new plainTextValue({utf8(encoder)}));
    }
    return *this;
}

metadata::~metadata() { clear(); }

void metadata::clear() noexcept
{
    for (auto& entry : m_values) delete entry.second;
    m_values.clear();
}

void metadata::set(const std::string& id, metaValue_base* value)
{
    // A multimap inserts after the existing entries with an equal key, so entries with
    // one identifier keep the order in which they were stored.
    try {
        m_values.emplace(id, value);
    } catch (...) {
        // The caller has already given the value up, so it is freed before the error passes on.
        delete value;
        throw;
    }
}

metadata::metaValue_base* metadata::get(const std::string& id) const
{
    // Null can mean no entry or a stored null; contains tells them apart.
    auto it = m_values.find(id);
    return it == m_values.end() ? nullptr : it->second;
}

bool metadata::contains(const std::string& id) const { return m_values.find(id) != m_values.end(); }

void metadata::erase(const std::string& id) noexcept
{
    // Deleting the values leaves the keys intact, so the iterators hold until the nodes are
    // erased. An unknown id gives an empty range and nothing happens.
    auto range = m_values.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) delete it->second;
    m_values.erase(range.first, range.second);
}

bool metadata::noTitle() const { return !contains(TIT2()); }

utf8 metadata::getText(const std::string& id) const { return valueText(get(id)); }

bool metadata::getReplayGain(double& gain) const
{
    auto range = m_values.equal_range(TXXX());
    for (auto it = range.first; it != range.second; ++it) {
        const userTextValue* value = dynamic_cast<const userTextValue*>(it->second);
        // The cast fails for a null entry or a TXXX entry of another value type; the search then
        // moves on.
        if (!value) continue;
        const utf8& description = value->value().m_description;
        if (description == utf8("replaygain_track_gain") ||
            description == utf8("REPLAYGAIN_TRACK_GAIN")) {
            // atof stops at the first character that is no part of a number, so the
            // " db" the tag writers append is ignored.
            gain = std::atof(value->value().m_text.toStdString().c_str());
            return true;
        }
    }
    return false;
}

bool metadata::hasReplayGain() const
{
    double ignored = 0.0;
    return getReplayGain(ignored);
}

utf8 metadata::valueText(const metaValue_base* value)
{
    return value ? value->toString() : emptyText();
}

utf8 metadata::valueXML(const std::string& id, const metaValue_base* value)
{
    return value ? value->toXML(id) : emptyText();
}

utf8 metadata::valueSimpleXML(const std::string& tag, const metaValue_base* value)
{
    // Null gives no element at all, whereas a value with empty text gives an empty element.
    return value ? value->toSimpleXML(tag) : emptyText();
}
