/*
 * Serves each channel's level as an endless series of images, with one thread and at most one
 * client per channel. The decode thread only stores a level; the admin server's thread hands in a
 * socket, which puts the reply header into the send buffer and wakes the channel's thread. That
 * thread sends what is pending, waits out the frame gap, then appends the image for the level of
 * that moment. VUPush's lock guards the two channel pointers and is taken before a channel's own
 * lock, which guards its client and buffer.
 */
#include "app/vuMeter.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "app/vuSocketWait.h"
#include "support/byteBuffer.h"
#include "support/fileUtils.h"
#include "support/logLimit.h"
#include "support/logTag.h"
#include "support/socketHandle.h"
#include "support/thread.h"

VUPush* g_vuPush = nullptr;

namespace {

inline constexpr logTag kVUPushTag{"[VUPUSH]"};

// Ends with a single line break: the blank line that closes the HTTP header comes from the line
// break that begins kPartStart.
const char kImageReplyHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=wavebounder\r\n";
const char kPartStart[] = "\r\n--wavebounder\r\n";
const int kFrameGapMs = 100;
// Room for the boundary and the part header beside the largest image.
const std::uint32_t kFrameExtraBytes = 200;
// An image file larger than this is taken as a bad file, not read.
const std::uint64_t kMaxImageBytes = 16u << 20;

// EINTR counts as well: an interrupted send is tried again and does not cost the client its
// connection.
bool wouldBlock(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

} // namespace

class VUPush::impl final : public Tthread<vthread_stub> {
public:
    impl(const std::string& directory, const std::string& suffix, const std::string& mimeType, bool rightChannel);
    ~impl() override;

    void setLevel(int level) noexcept { m_level.store(level); }
    // Any thread; an invalid socket only closes the current client.
    void attach(socketOps::tSOCKET socket);
    void stop() noexcept;
    int operator()() override;

private:
    void loadImages(const std::string& directory, const std::string& suffix);
    void appendFrame();

    WEX_namespace::mutex m_lock;  // guards the client and the send buffer
    // Atomic because stop sets it from another thread without taking m_lock.
    std::atomic<bool> m_running{true};
    socketHandle m_client;
    // Filled by the constructor, before the thread starts, and not changed afterwards; the level
    // is the index.
    std::vector<std::vector<std::uint8_t>> m_images;
    const std::string m_partHeader;
    // Only the latest level counts. Being atomic, it is stored without m_lock, so the decode
    // thread does not wait for a send.
    std::atomic<int> m_level{0};
    byteBuffer<nullLock> m_buffer;
    vuSocketWait m_wait;
    // Clients that come and go at once would each log their end.
    limitedLog m_clientLog{kVUPushTag};
};

VUPush::impl::impl(const std::string& directory, const std::string& suffix, const std::string& mimeType,
                   bool rightChannel)
    : m_partHeader("Content-Type: " + mimeType + "\r\n\r\n") {
    loadImages(directory, suffix);
    kVUPushTag.info(std::to_string(m_images.size()) + " VU images loaded for " + (rightChannel ? "right" : "left") +
                    " channel");
    std::size_t largest = 0;
    for (const auto& image : m_images) largest = std::max(largest, image.size());
    // The extra bytes also cover a reply header still unsent when a frame is appended, as after an
    // attach during the frame gap. For "image/png" that is 80 for the reply header, 17 for the
    // boundary and 27 for the part header, 124 of the 200.
    m_buffer.allocate(static_cast<std::uint32_t>(largest) + kFrameExtraBytes);
}

VUPush::impl::~impl() {
    // The thread uses the members until it ends, so it is joined before they are destroyed. stop
    // also wakes it from a wait without a time limit.
    stop();
    (void)join();
}

void VUPush::impl::loadImages(const std::string& directory, const std::string& suffix) {
    // Ends at the first number that cannot be opened, unless the file was merely too large. A
    // skipped file leaves no gap: without image 2, image 3 gets index 2.
    for (unsigned n = 0;; ++n) {
        const std::string path = directory + "vuimage_" + std::to_string(n) + "." + suffix;
        // A regular file only: a FIFO or device under that name would hang
        // or flood the load.
        openedFile opened = openRegularFile(uniString::utf8(path), kMaxImageBytes);
        if (!opened.file) {
            if (opened.error != EFBIG) break;
            kVUPushTag.error("Bad file " + path);
            continue;
        }
        const std::int32_t size = fileSize(uniString::utf8(path));
        std::vector<std::uint8_t> image(static_cast<std::size_t>(std::max<std::int32_t>(size, 0)));
        const std::size_t got = image.empty() ? 0 : std::fread(image.data(), 1, image.size(), opened.file.get());
        if (got < image.size()) {
            kVUPushTag.error("Bad file " + path);
            continue;
        }
        m_images.push_back(std::move(image));
    }
}

void VUPush::impl::attach(socketOps::tSOCKET socket) {
    // The thread waits for the socket with poll: its sends must never block.
    if (socket != socketOps::INVALID_SOCKET) (void)socketOps::setNonblock(socket, true);
    {
        stackLock guard(m_lock);
        // Closes the client before. The buffer is cleared with it, or the new client would first
        // receive the rest of the old one's frame.
        m_client.reset(socket);
        m_buffer.clear();
        (void)m_buffer.writeSome(reinterpret_cast<const std::uint8_t*>(kImageReplyHeader),
                                 sizeof kImageReplyHeader - 1, true);
    }
    // The thread may be waiting without a time limit, or on the socket just closed.
    m_wait.notify();
}

void VUPush::impl::stop() noexcept {
    // Cleared before the notify: a thread woken earlier could still read true and wait again.
    m_running.store(false);
    m_wait.notify();
}

void VUPush::impl::appendFrame() {
    stackLock guard(m_lock);
    // Tested again because the lock was free during the frame gap, when a detach may have closed
    // the client.
    if (!m_client.valid() || m_images.empty()) return;
    // Levels beyond the last image show the last one: with 20 images, level 102 gives index 19.
    // The test above keeps size() - 1 from wrapping round.
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(std::max(m_level.load(), 0)),
                                                    m_images.size() - 1);
    const std::vector<std::uint8_t>& image = m_images[index];
    (void)m_buffer.writeSome(reinterpret_cast<const std::uint8_t*>(kPartStart), sizeof kPartStart - 1, false);
    (void)m_buffer.writeSome(m_partHeader, false);
    (void)m_buffer.writeSome(image.data(), static_cast<std::uint32_t>(image.size()), false);
}

int VUPush::impl::operator()() {
    while (m_running.load() && !stopFlag()) {
        try {
            // What to wait for is decided under the lock, but the wait itself comes after its
            // release, so that attach can get in.
            int waitSocket = -1;
            int waitMs = -1;  // no client or no images: until an attach
            bool frameDue = false;
            {
                stackLock guard(m_lock);
                if (m_client.valid() && !m_images.empty()) {
                    if (m_buffer.pending() > 0) {
                        // Cleared so that an old EAGAIN is not taken for this send's result; a
                        // send that fails without setting errno drops the client.
                        errno = 0;
                        // Goes round after each partial send, releasing the lock between two
                        // sends.
                        if (m_buffer.sendPending(m_client.get()) > 0) continue;
                        if (!wouldBlock(errno)) {
                            m_clientLog.info("Socket error");
                            m_client.reset();
                            continue;
                        }
                        // waitMs stays -1, so a client that does not read is waited for until its
                        // socket is ready, or an attach or stop.
                        waitSocket = m_client.get();
                    } else {
                        m_buffer.clear();
                        frameDue = true;
                        // The gap runs from the end of the last send, so a slow client gets fewer
                        // images, not a backlog.
                        waitMs = kFrameGapMs;
                    }
                }
            }
            // An attach may close the socket waited on; it notifies as well.
            m_wait.wait(waitSocket, waitMs);
            if (frameDue && m_running.load()) appendFrame();
        } catch (const std::exception& e) {
            kVUPushTag.error(e.what());
            // The pause keeps an error that returns on every round from filling the log and
            // spinning the thread.
            m_wait.wait(-1, kFrameGapMs);
        } catch (...) {
            kVUPushTag.error("Unknown exception");
            m_wait.wait(-1, kFrameGapMs);
        }
    }
    stackLock guard(m_lock);
    m_client.reset();
    return 0;
}

VUPush::VUPush(const std::string& directory, const std::string& suffix, const std::string& mimeType) {
    create(directory, suffix, mimeType);
}

VUPush::~VUPush() { stop(); }

void VUPush::create(const std::string& directory, const std::string& suffix, const std::string& mimeType) {
    // The old threads are ended and their clients closed before the new images load. If a
    // constructor or start then throws, both pointers stay null and the unique_ptr ends a left
    // thread already running.
    stop();
    std::unique_ptr<impl> left(new impl(directory, suffix, mimeType, false));
    left->start();
    std::unique_ptr<impl> right(new impl(directory, suffix, mimeType, true));
    right->start();
    stackLock guard(m_lock);
    m_left = std::move(left);
    m_right = std::move(right);
}

void VUPush::stop() {
    std::unique_ptr<impl> left, right;
    {
        stackLock guard(m_lock);
        left = std::move(m_left);
        right = std::move(m_right);
    }
    // Joined outside the lock, so that the decode thread's setLevels never
    // waits for a pusher to end.
    left.reset();
    right.reset();
}

void VUPush::reload(const std::string& directory, const std::string& suffix, const std::string& mimeType) {
    create(directory, suffix, mimeType);
}

void VUPush::setLevels(int left, int right) {
    // Held during the calls so that stop cannot take a pusher away and delete it in between.
    stackLock guard(m_lock);
    if (m_left) m_left->setLevel(std::max(left, 0));
    if (m_right) m_right->setLevel(std::max(right, 0));
}

void VUPush::detach() {
    stackLock guard(m_lock);
    if (m_left) m_left->attach(socketOps::INVALID_SOCKET);
    if (m_right) m_right->attach(socketOps::INVALID_SOCKET);
}

void VUPush::attachLeft(socketOps::tSOCKET socket) {
    stackLock guard(m_lock);
    // The socket belongs to this object from the call on, so without a pusher, as during a reload,
    // it is closed here.
    if (m_left)
        m_left->attach(socket);
    else
        (void)socketOps::close(socket);
}

void VUPush::attachRight(socketOps::tSOCKET socket) {
    stackLock guard(m_lock);
    if (m_right)
        m_right->attach(socket);
    else
        (void)socketOps::close(socket);
}
