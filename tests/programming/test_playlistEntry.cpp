// A playlist entry reads its file's tags once through the decoder factory,
// releases the file on every path, and the result record bounds its look-ahead.

#include "playlistTestSupport.h"

#include <dirent.h>

using namespace pltest;
using uniString::utf8;

namespace {

// The count includes ".", ".." and the descriptor opendir itself holds during the loop, so the
// number means nothing alone. That surplus is the same on each call, which makes two results
// comparable. Returns 0 if the folder cannot be opened.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Throws from its header read; for "bad" files.
class failingDecoder final : public testDecoders::headerOnlyDecoder {
public:
    decoderOpenResult readHeader(filePtr, const utf8&, metadata&) override {
        // The entry test compares this text exactly, so load() has to pass the decoder's exception
        // on unchanged.
        throw std::runtime_error("readHeader broken header");
    }
};

// Keeps the file it was given, as every decoder does, until it is destroyed.
class owningDecoder final : public testDecoders::headerOnlyDecoder {
public:
    decoderOpenResult readHeader(filePtr file, const utf8&, metadata& tags) override {
        // The move comes before the throw, so when s_throw is set the file already belongs to this
        // object and is released only when the decoder is destroyed.
        m_file = std::move(file);
        tags.clear();
        if (s_throw) throw std::runtime_error("owningDecoder failed after taking the file");
        decoderOpenResult r;
        // The file in the test holds one byte, so a length of 7 can only have come from this
        // result.
        r.length = 7;
        r.seconds = 2.5;
        return r;
    }
    // Static because the factory builds the decoder through makeOwning, which takes no arguments,
    // and the test never sees the instance. The value outlives a test, so whoever sets it must set
    // it back.
    static bool s_throw;

private:
    filePtr m_file;
};
bool owningDecoder::s_throw = false;

std::unique_ptr<abstractDecoder> makeFailing() { return std::unique_ptr<abstractDecoder>(new failingDecoder); }
std::unique_ptr<abstractDecoder> makeOwning() { return std::unique_ptr<abstractDecoder>(new owningDecoder); }

class entryLoad : public tempDir {
protected:
    // The keys "bad" and "own" are the extensions of the files the tests write, which is how
    // load() reaches the two decoders above.
    void SetUp() override {
        tempDir::SetUp();
        registerTagDecoder();
        decoderFactory::registerDecoder("bad", &makeFailing);
        decoderFactory::registerDecoder("own", &makeOwning);
    }
};

TEST_F(entryLoad, readsTagsLengthAndSecondsOnce) {
    const std::string file = path("song.MP3");
    writeTaggedFile(file, "Title", "Artist", "Album");
    playlistEntry e{utf8(file)};
    EXPECT_FALSE(e.loaded());
    // The counter runs on across tests, so only the difference is checked. Two loads must add 1:
    // the second finds the entry loaded and does not read again.
    const int before = headerReads();
    e.load();
    e.load();
    EXPECT_EQ(headerReads() - before, 1);
    ASSERT_TRUE(e.loaded());
    EXPECT_EQ(e.tags().getText("TIT2").toStdString(), "Title");
    EXPECT_EQ(e.tags().getText("TPE1").toStdString(), "Artist");
    EXPECT_EQ(e.tags().getText("TALB").toStdString(), "Album");
    EXPECT_EQ(e.length(), static_cast<int64_t>(std::filesystem::file_size(file)));
    EXPECT_DOUBLE_EQ(e.seconds(), 1.5);

    // Copied while loaded, to show that a later reset() of the source does not reach the copy.
    playlistEntry copy = e;
    // reset() drops what load() fetched but keeps the path, while clear() further down drops the
    // path too.
    e.reset();
    EXPECT_FALSE(e.loaded());
    EXPECT_TRUE(e.tags().empty());
    EXPECT_EQ(e.length(), 0);
    EXPECT_DOUBLE_EQ(e.seconds(), 0.0);
    EXPECT_EQ(e.path().toStdString(), file);
    EXPECT_TRUE(copy.loaded());
    EXPECT_EQ(copy.tags().getText("TIT2").toStdString(), "Title");
    e.clear();
    EXPECT_TRUE(e.path().empty());
}

TEST_F(entryLoad, failuresLeaveItNotLoadedAndReleaseTheFile) {
    write("x.bad", "x");
    write("x.unknown", "x");
    write("noext", "x");
    struct failCase {
        std::string path;
        std::string error;
    };
    // The unknown and extensionless files exist on disk, so those cases fail at the decoder lookup
    // and not at the open, as the missing file does.
    const failCase cases[] = {
        {path("missing.mp3"), "could not open file " + path("missing.mp3")},
        {path("x.unknown"), "There is no decoder registered for " + path("x.unknown")},
        {path("noext"), "There is no decoder registered for " + path("noext")},
        {path("x.bad"), "readHeader broken header"},
    };
    const int fds = openDescriptors();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        playlistEntry e{utf8(k.path)};
        try {
            e.load();
            // ADD_FAILURE, unlike FAIL, does not return, so the checks below and the remaining
            // cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& ex) {
            EXPECT_EQ(std::string(ex.what()), k.error);
        }
        EXPECT_FALSE(e.loaded());
        // The entry is still alive here, so the file must have been released by load() itself and
        // not by the entry's destructor.
        EXPECT_EQ(openDescriptors(), fds);
    }
}

// The decoder owns the file it is given and closes it once, also when it throws.
TEST_F(entryLoad, aFileTheDecoderOwnsIsClosedOnceAlsoWhenItThrows) {
    write("x.own", "x");
    const int fds = openDescriptors();
    playlistEntry e{utf8(path("x.own"))};
    owningDecoder::s_throw = true;
    EXPECT_THROW(e.load(), std::runtime_error);
    EXPECT_FALSE(e.loaded());
    EXPECT_EQ(openDescriptors(), fds);
    // The same entry is loaded again, so a failed load must leave it able to retry.
    owningDecoder::s_throw = false;
    e.load();
    EXPECT_TRUE(e.loaded());
    EXPECT_EQ(e.length(), 7);
    // A loaded entry holds no open file: the decoder, which keeps the file until destroyed, must
    // be gone once load() returns.
    EXPECT_EQ(openDescriptors(), fds);
}

TEST(playlistEntryResult, theLookAheadIsBounded) {
    playlistEntryResult r;
    r.addNext(playlistEntry(utf8("a")), 2);
    r.addNext(playlistEntry(utf8("b")), 2);
    try {
        // With a limit of 2 and two entries held, the third is refused and the list stays as it
        // was.
        r.addNext(playlistEntry(utf8("c")), 2);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "addNext look ahead list too large adding c");
    }
    EXPECT_EQ(paths(r.m_upcoming), (std::vector<std::string>{"a", "b"}));
    // A negative limit must refuse as well. Compared as an unsigned number, -1 would become the
    // largest value and let the entry in.
    EXPECT_THROW(r.addNext(playlistEntry(utf8("d")), -1), std::logic_error);

    // m_upcoming still holds a and b, so with these two set, clear() has something to empty in
    // each of the three fields.
    r.m_entry = playlistEntry(utf8("now"));
    r.m_soon = playlistEntry(utf8("a"));
    r.clear();
    EXPECT_TRUE(r.m_entry.empty());
    EXPECT_TRUE(r.m_upcoming.empty());
    EXPECT_TRUE(r.m_soon.empty());
}

TEST(playlistEntry, commandEntriesBeginWithHashBang) {
    EXPECT_TRUE(playlistEntry(utf8("#!x")).isCommand());
    EXPECT_TRUE(playlistEntry(utf8("#!")).isCommand());
    // Both characters are needed, and at the very start: a lone "#" or a leading blank does not
    // make a command.
    EXPECT_FALSE(playlistEntry(utf8("#")).isCommand());
    EXPECT_FALSE(playlistEntry(utf8(" #!x")).isCommand());
    EXPECT_FALSE(playlistEntry().isCommand());
}

} // namespace
