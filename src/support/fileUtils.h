#pragma once
// The program's thin layer over the file system. Paths are byte strings handed
// to the system unchanged. Nothing here logs or keeps state.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/uniString.h"

// True when glob(GLOB_NOSORT) matches at least one name.
bool fileExistsByGlob(const std::string& pattern);

// Names matching the wildcard pattern, in directory order (unsorted). A
// relative pattern gets "./" in front, and so do the names it yields; patterns
// starting with "/", "\\\\", "./" or "../" are used as they are. An empty
// pattern or any glob failure gives an empty list.
std::vector<std::string> listFiles(const std::string& pattern);

// stat() succeeds (directories included).
bool fileExists(const uniString::utf8& path);
bool fileExists(const std::string& path);
bool fileExists(const char* path);

// Size from stat(); 0 when stat fails or the size does not fit 32 bits.
std::int32_t fileSize(const uniString::utf8& path);

// unlink(): 0 on success, -1 with errno set.
int removeFile(const uniString::utf8& path);

// fopen() on the path's bytes, close-on-exec; null on failure. The caller
// fcloses it.
FILE* openFile(const uniString::utf8& path, const char* mode);

struct fileCloser {
    void operator()(std::FILE* file) const noexcept;
};
typedef std::unique_ptr<std::FILE, fileCloser> filePtr;

// The outcome of openRegularFile: the file, or why it was not opened.
struct openedFile {
    filePtr file;
    int error = 0;    // errno of the failure (ENOENT: nothing there); 0 when open
    std::string why;  // the reason, when not open
};

// Opens a regular file for reading, close-on-exec. A directory, device, FIFO
// or socket is refused without waiting on it (EISDIR, or EINVAL "not a regular
// file"), and so is a file of more than maxBytes (EFBIG).
openedFile openRegularFile(const uniString::utf8& path, std::uint64_t maxBytes);

// Reads the next line into text, without its line feed (other bytes, NUL and
// CR included, are kept). A line of more than maxBytes is read to its end and
// dropped: text is then empty and tooLong set. False at the end of the file
// or on a read error.
bool readLimitedLine(std::FILE* file, std::size_t maxBytes, std::string& text, bool& tooLong);

// Every backslash becomes "/"; true when there was one.
bool toForwardSlashes(uniString::utf8& path);

// The working directory, ending in "/". Throws std::runtime_error.
std::string currentWorkingDirectory();

// Every byte of the file. Throws std::runtime_error "File name is empty",
// "Failed to open " + path, or "Failed to read " + path.
std::string readWholeFile(const std::string& path);

// The text before the last "." anywhere in the name (folders included); the
// whole name when there is none.
uniString::utf8 stripExtension(const uniString::utf8& name);
// The text after the last "." anywhere in the name; empty when there is none.
uniString::utf8 fileExtension(const uniString::utf8& name);
