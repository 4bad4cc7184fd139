/*
 * Checks the helpers for listing, finding, measuring, removing, opening and reading files, and
 * those that work on path text alone. The file tests use a fixture that makes a new temporary
 * directory the working directory of the process, so relative names and patterns resolve against
 * the files a test has just made. The working directory is shared by the whole process, so
 * TearDown goes back to the old one before it deletes the temporary one. The path text tests need
 * no files and do without the fixture.
 */
#include "support/fileUtils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

// A fresh directory per test, which is also the working directory while the
// test runs (relative patterns are resolved against it).
class fileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vt_fileUtils_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        char old[4096];
        ASSERT_NE(::getcwd(old, sizeof old), nullptr);
        m_oldCwd = old;
        ASSERT_EQ(::chdir(m_dir.c_str()), 0);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed ASSERT. An empty member then means
        // that step was not reached, and its part of the cleaning up is left out.
        if (!m_oldCwd.empty()) (void)::chdir(m_oldCwd.c_str());
        if (!m_dir.empty()) (void)std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    void touch(const std::string& rel, const std::string& content = "") {
        FILE* f = std::fopen((m_dir + "/" + rel).c_str(), "wb");
        ASSERT_NE(f, nullptr) << rel;
        if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // The member hides the system call of the same name, so without the leading :: this would call
    // itself.
    void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((m_dir + "/" + rel).c_str(), 0700), 0); }

    // Both sides of a listing comparison pass through here, so the tests do not depend on the
    // order in which matches are returned.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    std::string m_dir;
    std::string m_oldCwd;
};

}  // namespace

TEST_F(fileUtilsTest, listFilesPrefixRules) {
    touch("a.mp3");
    touch("b.mp3");
    touch("c.txt");
    touch("-rf");
    touch("{a,b}.txt");
    touch("a.txt");
    mkdir("sub");
    touch("sub/d.mp3");
    touch("\\x");  // a name holding one backslash
    const std::string base = m_dir.substr(m_dir.rfind('/') + 1);

    struct listCase {
        std::string pattern;
        std::vector<std::string> expected;
    };
    // A plain relative pattern gets "./" in front of its matches, so "-rf" comes back as "./-rf"
    // and cannot be taken for an option. Patterns that begin with "./", "../" or "/" keep the
    // beginning they have.
    const listCase cases[] = {
        {"", {}},
        {"missing.mp3", {}},
        {"a.mp3", {"./a.mp3"}},
        {"*.mp3", {"./a.mp3", "./b.mp3"}},
        {"sub/*.mp3", {"./sub/d.mp3"}},
        {"-rf", {"./-rf"}},  // a name that looks like an option still gets ./
        {"./*.mp3", {"./a.mp3", "./b.mp3"}},
        {"../" + base + "/*.txt", {"../" + base + "/a.txt", "../" + base + "/c.txt", "../" + base + "/{a,b}.txt"}},
        {m_dir + "/*.mp3", {m_dir + "/a.mp3", m_dir + "/b.mp3"}},
        {m_dir + "/sub", {m_dir + "/sub"}},
        // no brace or tilde expansion: the braces match only themselves
        {"{a,b}.mp3", {}},
        {"{a,b}.txt", {"./{a,b}.txt"}},
        {"~", {}},
        // two leading backslashes: used as given (glob unescapes them to one)
        {"\\\\x", {"\\x"}},
        {"?.mp3", {"./a.mp3", "./b.mp3"}},
        {"[ab].txt", {"./a.txt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(listFiles(c.pattern)), sorted(c.expected)) << c.pattern;
}

TEST_F(fileUtilsTest, fileExistsByGlobMatchesAnyName) {
    touch("x.conf");
    EXPECT_TRUE(fileExistsByGlob(m_dir + "/*.conf"));
    // A folder counts as a match as well as a file.
    EXPECT_TRUE(fileExistsByGlob(m_dir));
    EXPECT_TRUE(fileExistsByGlob("x.conf"));
    EXPECT_FALSE(fileExistsByGlob(m_dir + "/*.mp3"));
    EXPECT_FALSE(fileExistsByGlob(m_dir + "/nofolder/x.log"));
    EXPECT_FALSE(fileExistsByGlob(""));
}

TEST_F(fileUtilsTest, existenceSizeAndRemoval) {
    touch("f", std::string(1234, 'z'));
    touch("empty");
    mkdir("d");
    const uniString::utf8 f(m_dir + "/f");

    EXPECT_TRUE(fileExists(f));
    EXPECT_TRUE(fileExists(m_dir + "/f"));
    EXPECT_TRUE(fileExists("f"));
    EXPECT_TRUE(fileExists(uniString::utf8("d")));  // a directory counts
    EXPECT_FALSE(fileExists(uniString::utf8("nothing")));
    EXPECT_FALSE(fileExists(std::string()));

    EXPECT_EQ(fileSize(f), 1234);
    EXPECT_EQ(fileSize("empty"), 0);
    // A missing file gives 0, the same as an empty one, so the size alone does not tell them
    // apart.
    EXPECT_EQ(fileSize("nothing"), 0);

    EXPECT_EQ(removeFile(f), 0);
    EXPECT_FALSE(fileExists(f));
    // Cleared first, so that ENOENT below must come from the second removal.
    errno = 0;
    EXPECT_EQ(removeFile(f), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(fileUtilsTest, fileSizeBeyond32BitsIsZero) {
    const std::string path = m_dir + "/big";
    // The size is the smallest that no longer fits a signed 32-bit number: 0x80000000 is
    // 2147483648, which is reported as 0. One byte less, 0x7FFFFFFF, is reported as it is.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sparse, so nothing is written to disk.
    if (::ftruncate(fd, 0x80000000LL) != 0) {
        ::close(fd);
        GTEST_SKIP() << "file system refuses a 2 GiB sparse file";
    }
    ::close(fd);
    EXPECT_EQ(fileSize(uniString::utf8(path)), 0);
    ASSERT_EQ(::truncate(path.c_str(), 0x7FFFFFFFLL), 0);
    EXPECT_EQ(fileSize(uniString::utf8(path)), 0x7FFFFFFF);
}

TEST_F(fileUtilsTest, openFileUsesPathBytesUnchanged) {
    // The byte 0xFF cannot occur in UTF-8. The name must still reach the file system unchanged,
    // which the stat call with the same bytes confirms.
    const uniString::utf8 name("caf\xC3\xA9 \xFF.txt");
    FILE* f = openFile(name, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("hello", f);
    std::fclose(f);
    struct stat st;
    ASSERT_EQ(::stat("caf\xC3\xA9 \xFF.txt", &st), 0);
    EXPECT_EQ(st.st_size, 5);

    errno = 0;
    EXPECT_EQ(openFile(uniString::utf8("no/such/file"), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(fileUtilsTest, readWholeFileReturnsEveryByte) {
    // The length is given because the literal holds a zero byte, at which a plain C string would
    // end. The line ends and 0xFF would show a text-mode or character conversion.
    const std::string content("a\0b\r\n\xFF", 6);
    touch("data", content);
    EXPECT_EQ(readWholeFile(m_dir + "/data"), content);
    touch("empty");
    EXPECT_EQ(readWholeFile("empty"), "");
    const std::string big(200000, '\x5A');  // more than one read
    touch("big", big);
    EXPECT_EQ(readWholeFile("big"), big);

    struct errorCase {
        std::string path;
        std::string message;
    };
    const errorCase cases[] = {
        {"", "File name is empty"},
        {m_dir + "/missing", "Failed to open " + m_dir + "/missing"},
        {m_dir, "Failed to read " + m_dir},  // a directory opens but cannot be read
    };
    for (const auto& c : cases) {
        try {
            readWholeFile(c.path);
            ADD_FAILURE() << "no exception for " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(fileUtilsTest, currentWorkingDirectoryEndsInSlash) {
    EXPECT_EQ(currentWorkingDirectory(), m_dir + "/");
    ASSERT_EQ(::chdir("/"), 0);
    // The root already ends in a slash, and no second one is added.
    EXPECT_EQ(currentWorkingDirectory(), "/");
}

TEST(fileUtilsPaths, toForwardSlashes) {
    struct slashCase {
        const char* in;
        const char* expected;
        bool replaced;
    };
    static const slashCase cases[] = {
        {"a\\b\\c", "a/b/c", true},
        {"a/b", "a/b", false},
        {"", "", false},
        {"\\", "/", true},
    };
    for (const auto& c : cases) {
        uniString::utf8 p(c.in);
        // The argument is changed in place, and the result tells whether there was a backslash to
        // replace.
        EXPECT_EQ(toForwardSlashes(p), c.replaced) << c.in;
        EXPECT_EQ(p, c.expected);
    }
}

TEST(fileUtilsPaths, stripExtensionAndFileExtension) {
    struct extCase {
        const char* in;
        const char* stem;
        const char* ext;
    };
    // The split is at the last dot, which belongs to neither part. ".hidden" therefore has an
    // empty stem, and "name." and "noext" both have an empty extension.
    static const extCase cases[] = {
        {"/tmp/vt_coder.log", "/tmp/vt_coder", "log"},
        {"song.tar.gz", "song.tar", "gz"},
        {"noext", "noext", ""},
        {".hidden", "", "hidden"},
        {"name.", "name", ""},
        {"", "", ""},
        // the last "." anywhere counts, also in a folder name
        {"/var/log.d/vt", "/var/log", "d/vt"},
        {"dir.x/file.mp3", "dir.x/file", "mp3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stripExtension(c.in), c.stem) << c.in;
        EXPECT_EQ(fileExtension(c.in), c.ext) << c.in;
    }
}
