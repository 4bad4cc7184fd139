// Every descriptor the support layer opens is closed on exec, so that the
// commands a playlist starts inherit no socket or file of the program.
#include "support/fileUtils.h"
#include "support/socketOps.h"
#include "support/web/sock.h"

#include "common/tempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

struct openerCase {
    const char* what;
    // Opens a descriptor and hands it over; the case closes it.
    std::function<int(const std::string& file)> open;
};

int acceptedSocket() {
    const int listener = socketOps::createTCPSocket();
    int port = 0;
    std::string address;
    if (listener < 0 || socketOps::bind(listener, 0, "127.0.0.1") != 0 || ::listen(listener, 1) != 0 ||
        socketOps::localAddress(listener, address, port) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    const int client = socketOps::createTCPSocket();
    const bool connected = client >= 0 && socketOps::connect(client, "127.0.0.1", port) == 0;
    std::string peer;
    int peerPort = 0;
    const int accepted = connected ? socketOps::accept(listener, peer, peerPort) : -1;
    if (client >= 0) ::close(client);
    ::close(listener);
    return accepted;
}

// The descriptor of a FILE*, kept open after the stream is gone.
int keepDescriptor(std::FILE* file) {
    if (!file) return -1;
    const int fd = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0);
    // The duplicate is close-on-exec by itself: read the flag of the original.
    const int flags = ::fcntl(::fileno(file), F_GETFD);
    std::fclose(file);
    if (fd >= 0 && !(flags & FD_CLOEXEC)) {
        ::close(fd);
        return -2;
    }
    return fd;
}

}  // namespace

TEST(closeOnExec, everyOpenerSetsTheFlag) {
    testFiles::tempDir dir;
    const std::string file = dir.file("f");
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    static const openerCase cases[] = {
        {"createTCPSocket", [](const std::string&) { return socketOps::createTCPSocket(); }},
        {"accept", [](const std::string&) { return acceptedSocket(); }},
        {"sock_listen", [](const std::string&) { return sock_listen(0, 1); }},
        {"sock_bind_any", [](const std::string&) { return sock_bind_any(); }},
        {"openFile rb", [](const std::string& f) { return keepDescriptor(openFile(uniString::utf8(f), "rb")); }},
        {"openFile ab", [](const std::string& f) { return keepDescriptor(openFile(uniString::utf8(f), "ab")); }},
        {"openRegularFile",
         [](const std::string& f) { return keepDescriptor(openRegularFile(uniString::utf8(f), 100).file.release()); }},
    };
    for (const auto& c : cases) {
        const int fd = c.open(file);
        ASSERT_GE(fd, 0) << c.what << (fd == -2 ? ": no close-on-exec" : ": could not open");
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << c.what;
        ::close(fd);
    }
}
