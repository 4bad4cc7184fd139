/*
 * Turns the field strings of a frame into a typed value and gives it back as text or XML.
 * metaValue parses its fields once, on construction, and hands the result to the ID3V2 overload
 * for T whenever it is read. The factory table holds an empty value per special identifier;
 * createValue finds it and calls its create, which builds the real one.
 */
#include "metadata/frameValueFactory.h"
#include "metadata/metadata.h"

#include <memory>

using uniString::utf8;

template <typename T>
metadata::metaValue<T>::metaValue() = default;

template <typename T>
metadata::metaValue<T>::metaValue(const std::vector<utf8>& fields) : m_fields(fields)
{
    // A throw here ends construction, so m_fields is destroyed and the new expression in create or
    // clone releases its memory.
    ID3V2::fromStringList(fields, m_value);
}

template <typename T>
metadata::metaValue_base* metadata::metaValue<T>::clone() const
{
    // Converted again from the stored fields, which the conversion accepted before.
    return new metaValue<T>(m_fields);
}

template <typename T>
metadata::metaValue_base* metadata::metaValue<T>::create(const std::vector<utf8>& fields) const
{
    return new metaValue<T>(fields);
}

template <typename T>
utf8 metadata::metaValue<T>::toXML(const std::string& key) const
{
    return ID3V2::toXML(utf8(key), m_value);
}

template <typename T>
utf8 metadata::metaValue<T>::toSimpleXML(const std::string& tag) const
{
    utf8 out("<");
    out += tag;
    out += '>';
    out += uniString::escapeXML(toString());
    out += "</";
    out += tag;
    out += '>';
    return out;
}

template <typename T>
utf8 metadata::metaValue<T>::toString() const
{
    return ID3V2::toString(m_value);
}

// The member bodies are in this source file, so a T declared extern template in the header needs
// its line here; without it other sources fail to link.
template class metadata::metaValue<std::vector<utf8>>;
template class metadata::metaValue<ID3V2::genreList>;
template class metadata::metaValue<ID3V2::comment_t>;
template class metadata::metaValue<ID3V2::userUrl_t>;
template class metadata::metaValue<ID3V2::userText_t>;
template class metadata::metaValue<ID3V2::popularimeter_t>;
template class metadata::metaValue<ID3V2::unsyncLyrics_t>;
template class metadata::metaValue<ID3V2::picture_t>;
template class metadata::metaValue<ID3V2::mcdi_t>;
template class metadata::metaValue<ID3V2::ufid_t>;
template class metadata::metaValue<ID3V2::part_t>;
template class metadata::metaValue<ID3V2::geob_t>;
template class metadata::metaValue<ID3V2::priv_t>;
template class metadata::metaValue<ID3V2::timestamp_t>;

// ---- frame prototype table ----

namespace {

template <typename T>
void addPrototype(std::map<std::string, metadata::metaValue_base*>& table, const char* id)
{
    // The unique_ptr owns the prototype until the table does. If emplace throws or the identifier
    // is already present, the new object is deleted and the first entry stays.
    std::unique_ptr<metadata::metaValue_base> prototype(new metadata::metaValue<T>());
    if (table.emplace(id, prototype.get()).second) prototype.release();
}

}  // namespace

frameValueFactory::frameValueFactory()
{
    try {
        addPrototype<ID3V2::genreList>(m_prototypes, "TCON");
        addPrototype<ID3V2::comment_t>(m_prototypes, "COMM");
        addPrototype<ID3V2::userUrl_t>(m_prototypes, "WXXX");
        addPrototype<ID3V2::userText_t>(m_prototypes, "TXXX");
        addPrototype<ID3V2::popularimeter_t>(m_prototypes, "POPM");
        addPrototype<ID3V2::unsyncLyrics_t>(m_prototypes, "USLT");
        addPrototype<ID3V2::picture_t>(m_prototypes, "APIC");
        addPrototype<ID3V2::mcdi_t>(m_prototypes, "MCDI");
        addPrototype<ID3V2::ufid_t>(m_prototypes, "UFID");
        addPrototype<ID3V2::part_t>(m_prototypes, "TRCK");
        addPrototype<ID3V2::part_t>(m_prototypes, "TPOS");
        addPrototype<ID3V2::geob_t>(m_prototypes, "GEOB");
        addPrototype<ID3V2::priv_t>(m_prototypes, "PRIV");
        addPrototype<ID3V2::timestamp_t>(m_prototypes, "TDRC");
        addPrototype<ID3V2::timestamp_t>(m_prototypes, "TDOR");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the prototypes added so far are
        // deleted here.
        for (auto& entry : m_prototypes) delete entry.second;
        throw;
    }
}

frameValueFactory::~frameValueFactory()
{
    for (auto& entry : m_prototypes) delete entry.second;
    m_prototypes.clear();
}

metadata::metaValue_base* frameValueFactory::createValue(const std::string& id,
                                                         const std::vector<utf8>& fields) const
{
    // TRCK reaches the part_t prototype, while TYER has none and becomes plain text. The caller
    // owns the result.
    auto it = m_prototypes.find(id);
    if (it != m_prototypes.end() && it->second) return it->second->create(fields);
    return new plainTextValue(fields);
}

const frameValueFactory g_frameValueFactory;

// ---- text ----

utf8 toUpperCopy(const utf8& text)
{
    utf8 out;
    out.reserve(text.size());
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they never match. The letter b,
    // 98, becomes 98 - 97 + 65 = 66, B.
    for (uint8_t c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c);
    return out;
}
