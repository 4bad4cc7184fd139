#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

#include "app/vuMeter.h"
#include "app/vuSocketWait.h"
#include "support/byteBuffer.h"
#include "support/logLimit.h"
#include "support/logTag.h"
#include "support/socketHandle.h"
#include "support/thread.h"

namespace {

inline constexpr logTag kVUStreamTag{"[VUMETERSTREAM]"};

const char kStreamReplyHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: misc/vt-vu\r\n\r\n";
const std::uint8_t kRecordStart = 0xA5;
const std::uint32_t kBufferBytes = 1024;

bool wouldBlock(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The clients: lock A guards the running set and the enabled flag, lock B the
// finished set. A before B; a client's own lock only after A; a client thread
// at its end takes B alone, so stopAll may join while it holds A.
struct streamRegistry {
    WEX_namespace::mutex lockA;
    bool enabled = true;  // from program start until the first shutdown
    std::set<vuMeterStream::impl*> running;
    WEX_namespace::mutex lockB;
    std::set<vuMeterStream::impl*> finished;
    // Anyone may ask for a stream: the refusals of all clients share one
    // line a second.
    limitedLog refusals{kVUStreamTag};
};

// Never destroyed: a client thread may still reach it while the process
// exits.
streamRegistry& registry() {
    static streamRegistry* r = new streamRegistry;
    return *r;
}

struct streamReceiver final : vuLevelReceiver {
    void setLevels(int left, int right) override { vuMeterStream::setLevels(left, right); }
};

} // namespace

class vuMeterStream::impl final : public Tthread<vthread_stub> {
public:
    impl(int periodMs, socketHandle socket);
    ~impl() override;

    void setLevels(int left, int right);
    void stop() noexcept;
    int operator()() override;

private:
    void waitForNextRecord(std::chrono::steady_clock::time_point& next);
    void appendRecord();

    WEX_namespace::mutex m_lock;  // guards the levels
    const int m_periodMs;
    socketHandle m_socket;
    byteBuffer<nullLock> m_buffer;  // the client thread's alone
    std::atomic<bool> m_running{true};
    int m_left = -1;  // negative: none, left out of the record
    int m_right = -1;
    vuSocketWait m_wait;
};

vuMeterStream::impl::impl(int periodMs, socketHandle socket) : m_periodMs(periodMs), m_socket(std::move(socket)) {
    m_buffer.allocate(kBufferBytes);
}

vuMeterStream::impl::~impl() {
    stop();
    (void)join();
}

void vuMeterStream::impl::setLevels(int left, int right) {
    stackLock guard(m_lock);
    m_left = left;
    m_right = right;
}

void vuMeterStream::impl::stop() noexcept {
    m_running.store(false);
    m_wait.notify();
}

void vuMeterStream::impl::waitForNextRecord(std::chrono::steady_clock::time_point& next) {
    using namespace std::chrono;
    const steady_clock::time_point now = steady_clock::now();
    next += milliseconds(m_periodMs);
    // A client that fell behind (it did not read) starts a fresh beat rather
    // than getting the missed records in a burst.
    if (next < now) next = now + milliseconds(m_periodMs);
    for (;;) {
        if (!m_running.load() || stopFlag()) return;
        const auto left = duration_cast<milliseconds>(next - steady_clock::now()).count();
        if (left <= 0) return;
        m_wait.wait(-1, static_cast<int>(std::min<long long>(left + 1, 1000000)));
    }
}

void vuMeterStream::impl::appendRecord() {
    std::uint8_t record[3] = {kRecordStart, 0, 0};
    std::uint32_t length = 1;
    {
        stackLock guard(m_lock);
        if (m_left < 0 && m_right < 0) return;
        if (m_left >= 0) record[length++] = static_cast<std::uint8_t>(m_left);
        if (m_right >= 0) record[length++] = static_cast<std::uint8_t>(m_right);
    }
    (void)m_buffer.writeSome(record, length, true);
}

int vuMeterStream::impl::operator()() {
    try {
        m_buffer.writeStringTHROW(kStreamReplyHeader, true);
        std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
        while (m_running.load() && !stopFlag()) {
            if (m_buffer.pending() > 0) {
                errno = 0;
                if (m_buffer.sendPending(m_socket.get()) > 0) continue;
                if (wouldBlock(errno)) {
                    m_wait.wait(m_socket.get(), -1);
                    continue;
                }
                registry().refusals.warning("Socket error");
                m_running.store(false);
                break;
            }
            m_buffer.clear();
            waitForNextRecord(next);
            if (m_running.load() && !stopFlag()) appendRecord();
        }
    } catch (const std::exception& e) {
        kVUStreamTag.error(e.what());
    } catch (...) {
        kVUStreamTag.error("Unknown exception");
    }
    streamRegistry& r = registry();
    stackLock guard(r.lockB);
    r.finished.insert(this);
    return 0;
}

void vuMeterStream::enable() {
    streamRegistry& r = registry();
    stackLock guard(r.lockA);
    r.enabled = true;
}

void vuMeterStream::shutdown() {
    stopAll();
    reap();
    registry().refusals.flush();
}

void vuMeterStream::setLevels(int left, int right) {
    streamRegistry& r = registry();
    stackLock guard(r.lockA);
    for (impl* client : r.running) client->setLevels(left, right);
}

void vuMeterStream::start(int periodMs, socketOps::tSOCKET socket) {
    socketHandle owned(socket);  // closed on every way out that does not hand it on
    reap();
    streamRegistry& r = registry();
    stackLock guard(r.lockA);
    if (!r.enabled || !owned.valid()) return;
    if (r.running.size() >= maxClients) {
        r.refusals.warning("Could not start vuMeter stream because " + std::to_string(maxClients) +
                           " streams are running already");
        return;
    }
    try {
        // The client waits for its socket with poll: its sends must never block.
        socketOps::setNonblockTHROW(owned.get(), true);
        std::unique_ptr<impl> client(new impl(std::max(periodMs, minPeriodMs), std::move(owned)));
        client->start();
        r.running.insert(client.get());
        (void)client.release();
    } catch (const std::exception& e) {
        r.refusals.error(std::string("Could not start vuMeter stream because ") + e.what());
    } catch (...) {
        r.refusals.error("Could not start vuMeter stream because of an unknown exception");
    }
}

std::size_t vuMeterStream::clients() {
    streamRegistry& r = registry();
    stackLock guard(r.lockA);
    return r.running.size();
}

vuLevelReceiver& vuMeterStream::levelReceiver() noexcept {
    static streamReceiver receiver;
    return receiver;
}

void vuMeterStream::stopAll() {
    streamRegistry& r = registry();
    stackLock guard(r.lockA);
    r.enabled = false;
    for (impl* client : r.running) client->stop();
    for (impl* client : r.running) (void)client->join();
}

void vuMeterStream::reap() {
    streamRegistry& r = registry();
    stackLock guardA(r.lockA);
    stackLock guardB(r.lockB);
    for (impl* client : r.finished) {
        (void)client->join();
        r.running.erase(client);
        delete client;
    }
    r.finished.clear();
}
