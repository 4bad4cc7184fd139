#pragma once
// What is known about one song, keyed by four-character ID3v2 frame identifiers
// whatever the file format. A plain value type: an ordered multimap that owns its
// values. Entries sort by identifier (byte-wise); entries with one identifier keep the
// order in which they were stored. Copying a record always leaves a "TENC" entry in
// the copy (this system as the encoder, unless the source had one). No lock: one
// thread uses a record at a time, and records cross threads as copies.

#include "metadata/id3v2Types.h"
#include "support/uniString.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class metadata {
public:
    // A value never changes after construction; owners delete it through this base.
    class metaValue_base {
    public:
        virtual ~metaValue_base() = default;
        // A new value of the same type built again from this value's field list.
        virtual metaValue_base* clone() const = 0;
        // A new value of the same type built from fields; throws what the type's
        // conversion throws (std::runtime_error), leaving nothing allocated.
        virtual metaValue_base* create(const std::vector<uniString::utf8>& fields) const = 0;
        // The type's XML fragment under the element name key.
        virtual uniString::utf8 toXML(const std::string& key) const = 0;
        // "<tag>" + escaped toString() + "</tag>"; the tag is not escaped.
        virtual uniString::utf8 toSimpleXML(const std::string& tag) const = 0;
        virtual uniString::utf8 toString() const = 0;
    };

    // The value type T parsed from a field list, kept beside that list. The 14
    // instances the system uses are built in metaValue.cpp.
    template <typename T>
    class metaValue final : public metaValue_base {
    public:
        metaValue();  // empty: only the prototype table makes these
        explicit metaValue(const std::vector<uniString::utf8>& fields);

        const T& value() const noexcept { return m_value; }
        const std::vector<uniString::utf8>& fieldList() const noexcept { return m_fields; }

        metaValue_base* clone() const override;
        metaValue_base* create(const std::vector<uniString::utf8>& fields) const override;
        uniString::utf8 toXML(const std::string& key) const override;
        uniString::utf8 toSimpleXML(const std::string& tag) const override;
        uniString::utf8 toString() const override;

    private:
        T m_value;
        std::vector<uniString::utf8> m_fields;
    };

    typedef std::multimap<std::string, metaValue_base*> valueMap;
    typedef valueMap::const_iterator const_iterator;

    metadata() = default;
    metadata(const metadata& other);
    // Copies every non-null value (by clone) and adds the encoder entry when the copy
    // has no "TENC". Assigning a record to itself leaves it unchanged.
    metadata& operator=(const metadata& other);
    ~metadata();

    void clear() noexcept;
    // Stores value after the existing entries of id; the record owns it from now on
    // (also when it is null, which reads as empty text).
    void set(const std::string& id, metaValue_base* value);
    // The first entry of id, or null; the record keeps ownership.
    metaValue_base* get(const std::string& id) const;
    bool contains(const std::string& id) const;
    void erase(const std::string& id) noexcept;
    bool noTitle() const;
    uniString::utf8 getText(const std::string& id) const;
    // The number at the start of the first TXXX whose description is
    // "replaygain_track_gain" or "REPLAYGAIN_TRACK_GAIN" (case-sensitive). Leaves gain
    // unchanged and returns false when there is none.
    bool getReplayGain(double& gain) const;
    bool hasReplayGain() const;

    // Iteration in the order described above.
    const_iterator begin() const noexcept { return m_values.begin(); }
    const_iterator end() const noexcept { return m_values.end(); }
    size_t size() const noexcept { return m_values.size(); }
    bool empty() const noexcept { return m_values.empty(); }

    static uniString::utf8 valueText(const metaValue_base* value);
    static uniString::utf8 valueXML(const std::string& id, const metaValue_base* value);
    static uniString::utf8 valueSimpleXML(const std::string& tag, const metaValue_base* value);

    // Frame identifiers the system names itself.
    static const std::string& TIT2();
    static const std::string& TPE1();
    static const std::string& TALB();
    static const std::string& TCON();
    static const std::string& TYER();
    static const std::string& COMM();
    static const std::string& TXXX();
    static const std::string& APIC();
    static const std::string& TENC();
    static const std::string& TSRC();
    static const std::string& TOWN();
    static const std::string& TCOP();
    static const std::string& TPE4();
    static const std::string& POPM();
    static const std::string& TSSE();
    static const std::string& USLT();
    static const std::string& TBPM();
    static const std::string& TPE3();
    static const std::string& TPE2();
    static const std::string& TPOS();
    static const std::string& TRCK();
    static const std::string& TPUB();
    static const std::string& TCOM();

    // The two XML forms that version-2 servers take and titles from file names; built
    // in metadataXml.cpp. A file name that does not fit the pattern is logged and falls
    // back to its base name; the converters throw the XML reader's error.
    uniString::utf8 toOldXML() const;
    uniString::utf8 toNewXML(const uniString::utf8& extraXML) const;
    static uniString::utf8 filenameToOldXML(const uniString::utf8& filename, const uniString::utf8& pattern);
    static uniString::utf8 filenameToNewXML(const uniString::utf8& filename, const uniString::utf8& pattern,
                                            const uniString::utf8& extraXML);
    static uniString::utf8 newXMLToOldXML(const uniString::utf8& xml);
    static uniString::utf8 oldXMLToNewXML(const uniString::utf8& xml);
    static uniString::utf8 filenameToTitle(const uniString::utf8& filename, const uniString::utf8& pattern);

private:
    valueMap m_values;
};

typedef metadata::metaValue<std::vector<uniString::utf8>> plainTextValue;
typedef metadata::metaValue<ID3V2::userText_t> userTextValue;

// The text with its ASCII letters upper-cased; every other byte unchanged.
uniString::utf8 toUpperCopy(const uniString::utf8& text);

extern template class metadata::metaValue<std::vector<uniString::utf8>>;
extern template class metadata::metaValue<ID3V2::genreList>;
extern template class metadata::metaValue<ID3V2::comment_t>;
extern template class metadata::metaValue<ID3V2::userUrl_t>;
extern template class metadata::metaValue<ID3V2::userText_t>;
extern template class metadata::metaValue<ID3V2::popularimeter_t>;
extern template class metadata::metaValue<ID3V2::unsyncLyrics_t>;
extern template class metadata::metaValue<ID3V2::picture_t>;
extern template class metadata::metaValue<ID3V2::mcdi_t>;
extern template class metadata::metaValue<ID3V2::ufid_t>;
extern template class metadata::metaValue<ID3V2::part_t>;
extern template class metadata::metaValue<ID3V2::geob_t>;
extern template class metadata::metaValue<ID3V2::priv_t>;
extern template class metadata::metaValue<ID3V2::timestamp_t>;
