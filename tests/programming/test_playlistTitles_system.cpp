// Real MP3 files made with sox and lame, listed in a PLS file and by a command
// entry: the manager plays them in order and titles them from their ID3 tags
// or, for untagged files, from their names by metadatapattern.

#include "managerTestSupport.h"

using namespace pltest;
using uniString::utf8;

namespace {

class playlistTitles : public managerTest {
protected:
    void SetUp() override {
        managerTest::SetUp();
        registerTagDecoder();
        const std::string wav = path("tone.wav");
        ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 0.3 sine 440"), 0);
        ASSERT_EQ(run("lame --quiet --id3v2-only --tt 'Blue Hour' --ta 'The Quiet' --tl 'Nights' '" + wav + "' '" +
                      path("music/tagged.mp3") + "'"),
                  0);
        ASSERT_EQ(run("lame --quiet '" + wav + "' '" + path("music/Some Band - Long Road.mp3") + "'"), 0);
    }
    static int run(const std::string& command) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(playlistTitles, tagsAndFileNamesOfEncodedFiles) {
    options("shuffle=0\nnextlookahead=2\nmetadatapattern=*/%R - %N.*\ndisplaymetadatapattern=%R: %N\n");
    const std::string pick = script("pick.sh", "echo '" + path("music/Some Band - Long Road.mp3") + "'\n");
    const std::string pls = write("lists/show.pls", "[playlist]\nNumberOfEntries=3\nFile1=../music/tagged.mp3\n"
                                                    "File2=../music/Some*.mp3\nFile3=#!" + pick + "\n");
    m_manager.init(utf8(pls), utf8(m_playlists), utf8(m_archive));

    // The command entry in the look-ahead is not a file: its title falls back to its name.
    playlistEntryResult r = m_manager.getNextEntry();
    EXPECT_EQ(r.m_entry.path().toStdString(), m_dir + "/lists/../music/tagged.mp3");
    EXPECT_EQ(m_manager.getUpcomingXML(r).toStdString(),
              "<extension>\n"
              "\t<title seq=\"1\">The Quiet: Blue Hour</title>\n"
              "\t<title seq=\"2\">Long Road</title>\n"
              "\t<title seq=\"3\">pick</title>\n"
              "\t<soon>Long Road</soon>\n"
              "</extension>\n");
    EXPECT_GT(r.m_entry.length(), 0);

    EXPECT_EQ(m_manager.getNextEntry().m_entry.path().toStdString(), m_dir + "/lists/../music/Some Band - Long Road.mp3");
    r = m_manager.getNextEntry();  // the command's file
    EXPECT_EQ(r.m_entry.path().toStdString(), path("music/Some Band - Long Road.mp3"));
    EXPECT_EQ(m_manager.getUpcomingXML(r).toStdString(),
              "<extension>\n"
              "\t<title seq=\"1\">Long Road</title>\n"
              "\t<title seq=\"2\">The Quiet: Blue Hour</title>\n"
              "\t<title seq=\"3\">Long Road</title>\n"
              "\t<soon>The Quiet: Blue Hour</soon>\n"
              "</extension>\n");

    options("shuffle=0\nnextlookahead=0\nusemetadata=0\n");
    r = m_manager.getNextEntry();
    EXPECT_EQ(m_manager.getUpcomingXML(r).toStdString(), "<extension>\n\t<title seq=\"1\">tagged</title>\n</extension>\n");
}

} // namespace
