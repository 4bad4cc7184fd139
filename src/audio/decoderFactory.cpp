/*
 * Turns a type word into a new decoder object. A factory made with the default constructor copies
 * the built-in table and then lays the process-wide overrides over it. Its list does not change
 * after that, so make reads it without a lock, and a later registerDecoder affects only factories
 * made afterwards. Lookup is plain string equality, which works because words are lowered both
 * when they are taken in and when they are looked up.
 */
#include "audio/decoderFactory.h"

#include "audio/abstractDecoder.h"
#include "audio/flacDecoder.h"
#include "audio/mp3Decoder.h"
#include "audio/oggDecoder.h"
#include "audio/wavDecoder.h"
#include "support/logTag.h"
#include "support/stringUtils.h"
#include "support/uniString.h"

#include <map>
#include <mutex>

namespace {

template <typename D>
std::unique_ptr<abstractDecoder> makeDecoder()
{
    return std::unique_ptr<abstractDecoder>(new D);
}

// Every decoder of the program, by type word, in the order they are tried.
const decoderFactory::entry kDecoders[] = {
    {"mp3", &makeDecoder<decmp3>},
    {"mpeg", &makeDecoder<decmp3>},
    {"wav", &makeDecoder<decwav>},
    {"flac", &makeDecoder<decflac>},
    {"ogg", &makeDecoder<decogg>},
};

// The words of the decoders that read a live stream (the others need a file).
const char* const kLiveTypes[] = {"mp3", "mpeg"};

struct overrides {
    std::mutex m_lock;
    std::map<std::string, decoderFactory::maker> m_makers;
};

overrides& registered()
{
    // Built on first use, so a registration made during static initialisation of another source
    // file already finds a constructed map.
    static overrides s_overrides;
    return s_overrides;
}

}  // namespace

decoderFactory::decoderFactory()
{
    for (const entry& e : kDecoders) m_entries.push_back(e);
    overrides& o = registered();
    std::lock_guard<std::mutex> guard(o.m_lock);
    for (const auto& r : o.m_makers) {
        bool replaced = false;
        for (entry& e : m_entries)
            if (e.type == r.first) {
                e.make = r.second;
                replaced = true;
            }
        // A word the table lacks goes to the end; a replaced one keeps its place.
        if (!replaced) m_entries.push_back({r.first, r.second});
    }
}

decoderFactory::decoderFactory(std::vector<entry> entries) : m_entries(std::move(entries))
{
    for (entry& e : m_entries) e.type = toLowerCopy(e.type);
}

void decoderFactory::registerDecoder(const std::string& type, maker m)
{
    overrides& o = registered();
    std::lock_guard<std::mutex> guard(o.m_lock);
    o.m_makers[toLowerCopy(type)] = m;
}

bool decoderFactory::decodesLive(const std::string& subtype)
{
    const std::string word = toLowerCopy(subtype);
    for (const char* live : kLiveTypes)
        if (word == live) return true;
    return false;
}

std::unique_ptr<abstractDecoder> decoderFactory::make(const uniString::utf8& type) const
{
    const std::string word = toLowerCopy(type.toStdString());
    for (const entry& e : m_entries) {
        if (e.type != word) continue;
        // A null maker switches off its own word only: after registering null for "mp3", "mpeg"
        // still gives a decoder.
        if (!e.make) return nullptr;
        try {
            return e.make();
        } catch (const std::exception& ex) {
            logText::error(std::string("make ") + ex.what());
        } catch (...) {
            logText::error("make Unknown exception");
        }
        return nullptr;
    }
    return nullptr;
}
