#pragma once
// What the playlist tests share: a temporary folder per test, options loaded
// into g_config from a file, the shared log capture, and a decoder
// for "mp3" that only reads ID3 tags (enough for playlist entries' titles).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"
#include "common/headerOnlyDecoder.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "config/config.h"
#include "metadata/id3Reader.h"
#include "metadata/id3TagBuilder.h"
#include "metadata/metadata.h"
#include "programming/playlistEntry.h"

namespace pltest {

// ---------------------------------------------------------------- files

// A fixture over the shared temporary folder, made in SetUp and removed in
// TearDown, with default options around each test.
class tempDir : public ::testing::Test {
protected:
    void SetUp() override {
        m_temp.reset(new testFiles::tempDir);
        m_dir = m_temp->path();
        g_config.reset();
    }
    void TearDown() override {
        m_temp.reset();
        g_config.reset();
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::string write(const std::string& name, const std::string& text) {
        const std::string p = path(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        return p;
    }
    std::string mkdir(const std::string& name) {
        const std::string p = path(name);
        std::filesystem::create_directories(p);
        return p;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool exists(const std::string& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0;
    }
    // Loads the options (one "name=value" a line) into g_config.
    void options(const std::string& lines) {
        const std::string p = write("options.conf", "log=0\n" + lines);
        g_config.reset();
        ASSERT_TRUE(g_config.load(p));
    }
    // Executable shell script.
    std::string script(const std::string& name, const std::string& body) {
        const std::string p = write(name, "#!/bin/sh\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    }

    std::unique_ptr<testFiles::tempDir> m_temp;
    std::string m_dir;
};

inline std::vector<std::string> paths(const playlistEntryList& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path().toStdString());
    return out;
}

inline std::vector<std::string> paths(const std::vector<playlistEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path().toStdString());
    return out;
}

// ---------------------------------------------------------------- a tag-reading decoder

// Counts header reads, so tests can see that an entry reads its file once.
inline std::atomic<int>& headerReads() {
    static std::atomic<int> n{0};
    return n;
}

class tagOnlyDecoder final : public testDecoders::headerOnlyDecoder {
public:
    decoderOpenResult open(filePtr, const uniString::utf8&, metadata&, pcmSink&) override {
        throw std::runtime_error("tagOnlyDecoder cannot decode");
    }
    decoderOpenResult readHeader(filePtr file, const uniString::utf8& name, metadata& tags) override {
        ++headerReads();
        int64_t size = 0, offset = 0;
        readID3Tags(name, file.get(), size, offset, tags);
        fseek(file.get(), 0, SEEK_END);
        decoderOpenResult r;
        r.length = ftell(file.get());
        r.seconds = 1.5;
        return r;
    }
};

inline std::unique_ptr<abstractDecoder> makeTagOnlyDecoder() {
    return std::unique_ptr<abstractDecoder>(new tagOnlyDecoder);
}

inline void registerTagDecoder() { decoderFactory::registerDecoder("mp3", &makeTagOnlyDecoder); }

// An MP3-like file: an ID3v2.3 tag with the given texts (none when all are
// empty) and bytes standing in for audio.
inline void writeTaggedFile(const std::string& path, const std::string& title, const std::string& artist,
                            const std::string& album) {
    id3test::bytes content;
    if (!title.empty() || !artist.empty() || !album.empty()) {
        id3test::tagSpec spec;
        if (!title.empty()) id3test::append(spec.frames, id3test::textFrame(3, "TIT2", title));
        if (!artist.empty()) id3test::append(spec.frames, id3test::textFrame(3, "TPE1", artist));
        if (!album.empty()) id3test::append(spec.frames, id3test::textFrame(3, "TALB", album));
        content = id3test::tag(spec);
    }
    id3test::append(content, id3test::audio());
    ASSERT_TRUE(id3test::writeFile(path, content));
}

} // namespace pltest
