// The layering check: an include that goes up the layer order is reported with its file and
// line and fails the check; includes down or sideways, other folders and text that only looks
// like an include pass. Runs on small planted trees and on the real source tree.

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tempDir.h"

namespace {

struct checkResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

checkResult runCheck(const std::string& root) {
    checkResult r;
    const std::string command = "bash '" VT_SOURCE_DIR "/scripts/check-layers' '" + root + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A clean tree: every layer includes itself, those below it and outside headers.
void writeCleanTree(const std::string& root) {
    static const char* const kLayers[] = {"support", "config",      "metadata", "platform", "audio",
                                          "output",  "programming", "inputs",   "app"};
    std::string below;
    for (const char* layer : kLayers) {
        const std::string own = std::string("#include \"") + layer + "/part.h\"\n";
        writeFile(root + "/" + layer + "/part.h", "#pragma once\n#include <string>\n" + below);
        writeFile(root + "/" + layer + "/part.cpp", own + below + "#include <gtest/gtest.h>\n");
        below += own;
    }
    writeFile(root + "/support/web/page.c", "#include \"support/part.h\"\n#include \"web/page.h\"\n");
}

struct plantCase {
    const char* file;      // under the tree's root
    const char* text;
    const char* reported;  // "file:line" expected in the output; nullptr when the check passes
};

static const plantCase kPlants[] = {
    {"audio/planted.cpp", "#include \"audio/part.h\"\n\n#include \"output/part.h\"\n", "audio/planted.cpp:3"},
    {"support/planted.h", "#include \"app/part.h\"\n", "support/planted.h:1"},
    {"support/web/planted.c", "#include \"config/part.h\"\n", "support/web/planted.c:1"},
    {"config/planted.cpp", "#include \"metadata/part.h\"\n", "config/planted.cpp:1"},
    {"metadata/planted.cpp", "#include \"platform/part.h\"\n", "metadata/planted.cpp:1"},
    {"platform/planted.cpp", "#include \"audio/part.h\"\n", "platform/planted.cpp:1"},
    {"output/planted.cpp", "  #  include \"programming/part.h\"  // spaced\n", "output/planted.cpp:1"},
    {"programming/deeper/planted.h", "#include \"inputs/part.h\"\n", "programming/deeper/planted.h:1"},
    {"inputs/planted.cpp", "#include \"support/part.h\"\n#include \"app/part.h\"\n", "inputs/planted.cpp:2"},
    // Down, sideways and outside the layers: all fine.
    {"app/planted.cpp", "#include \"support/part.h\"\n#include \"inputs/part.h\"\n#include \"app/part.h\"\n",
     nullptr},
    {"audio/planted.h", "#include \"metadata/part.h\"\n#include \"platform/part.h\"\n#include \"common/x.h\"\n",
     nullptr},
    // Not an include, or not a source file.
    {"support/planted.cpp", "// #include \"app/part.h\"\nconst char* s = \"#include \\\"app/part.h\\\"\";\n", nullptr},
    {"audio/CMakeLists.txt", "#include \"app/part.h\"\n", nullptr},
};

TEST(checkLayers, aCleanTreePasses) {
    testFiles::tempDir dir;
    writeCleanTree(dir.path());
    const checkResult r = runCheck(dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

TEST(checkLayers, eachPlantedIncludeIsReportedOrPasses) {
    for (const auto& c : kPlants) {
        SCOPED_TRACE(c.file);
        testFiles::tempDir dir;
        writeCleanTree(dir.path());
        writeFile(dir.file(c.file), c.text);
        const checkResult r = runCheck(dir.path());
        if (c.reported) {
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find(dir.path() + "/" + c.reported + ": "), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output, "");
        }
    }
}

TEST(checkLayers, everyOffendingFileIsListed) {
    testFiles::tempDir dir;
    writeCleanTree(dir.path());
    writeFile(dir.file("metadata/a.cpp"), "#include \"programming/part.h\"\n");
    writeFile(dir.file("audio/b.h"), "#include \"output/part.h\"\n#include \"inputs/part.h\"\n");
    const checkResult r = runCheck(dir.path());
    EXPECT_EQ(r.status, 1);
    for (const char* line : {"metadata/a.cpp:1: ", "audio/b.h:1: ", "audio/b.h:2: "}) {
        EXPECT_NE(r.output.find(dir.path() + "/" + line), std::string::npos) << line << "\n" << r.output;
    }
}

TEST(checkLayers, theSourceTreePasses) {
    const checkResult r = runCheck(VT_SOURCE_DIR "/src");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

TEST(checkLayers, aMissingFolderIsAnError) {
    testFiles::tempDir dir;
    const checkResult r = runCheck(dir.file("absent"));
    EXPECT_EQ(r.status, 2) << r.output;
}

} // namespace
