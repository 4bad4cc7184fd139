/*
 * Reads a playlist entry's tags, length and duration from its file on the first load, drops them
 * again on reset, and keeps the look-ahead of a result within its limit.
 */
#include "programming/playlistEntry.h"

#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"
#include "support/fileUtils.h"

#include <memory>
#include <stdexcept>
#include <string>

bool playlistEntry::isCommand() const noexcept
{
    return m_path.size() >= 2 && m_path[0] == '#' && m_path[1] == '!';
}

void playlistEntry::load()
{
    if (m_loaded) return;
    const std::string path = m_path.toStdString();

    filePtr file(openFile(m_path, "rb"));
    if (!file) throw std::runtime_error("could not open file " + path);

    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(fileExtension(m_path));
    if (!decoder) throw std::runtime_error("There is no decoder registered for " + path);

    // Filled apart from m_metadata, so a header read that throws leaves the entry as it was.
    metadata tags;
    const decoderOpenResult header = decoder->readHeader(std::move(file), m_path, tags);
    m_metadata = tags;
    m_length = header.length;
    m_seconds = header.seconds;
    m_loaded = true;
}

void playlistEntry::reset() noexcept
{
    m_metadata.clear();
    m_loaded = false;
    m_length = 0;
    m_seconds = 0.0;
}

void playlistEntry::clear() noexcept
{
    reset();
    m_path.clear();
}

void playlistEntryResult::clear() noexcept
{
    m_entry.clear();
    m_upcoming.clear();
    m_soon.clear();
}

void playlistEntryResult::addNext(const playlistEntry& e, int lookahead)
{
    // Appended first and taken back before the throw, so a refused entry leaves the list as it
    // was: with a lookahead of 2 the third is refused, with 0 or less the first.
    m_upcoming.push_back(e);
    if (lookahead < 0) lookahead = 0;
    if (m_upcoming.size() > static_cast<std::size_t>(lookahead)) {
        m_upcoming.pop_back();
        throw std::logic_error("addNext look ahead list too large adding " + e.path().toStdString());
    }
}
