#pragma once
// What the source-and-endpoint manager owns of one endpoint: its settings,
// its encoder, the thread that streams the encoder's output to the server and
// the thread that sends the endpoint's titles. Any part may be missing: a
// skipped endpoint has only its settings, and an endpoint whose broadcaster
// also takes the titles has one thread: the stream part owns it and the
// title part only shows the same object as a metadata sink.

#include <memory>
#include <utility>

#include "audio/abstractEncoder.h"
#include "config/configRecords.h"
#include "output/baseBroadcaster.h"
#include "output/metadataSink.h"
#include "support/thread.h"

// A part of an endpoint that runs on a thread of its own, seen through what
// the manager asks of it (Part: metadataSink for titles, baseBroadcaster for
// the stream). Main thread only, between the manager's start and stop.
template <typename Part>
class endpointThread {
public:
    // Joins a thread still running.
    virtual ~endpointThread() = default;
    virtual Part& part() noexcept = 0;
    // Waits for the body to end, which the stop flag makes it do; returns at
    // once when the thread never started.
    virtual void join() noexcept = 0;
};

using titleThread = endpointThread<metadataSink>;
using streamThread = endpointThread<baseBroadcaster>;

// Tthread<T> as an endpoint thread: T is the part and its operator() the body.
template <typename Part, typename T>
class threadedPart final : public endpointThread<Part> {
public:
    template <typename... A>
    explicit threadedPart(A&&... args) : m_thread(std::forward<A>(args)...)
    {
    }
    // Throws the thread errors of Tthread::start.
    void start() { m_thread.start(); }
    Part& part() noexcept override { return m_thread; }
    void join() noexcept override { m_thread.join(); }
    Tthread<T>& thread() noexcept { return m_thread; }

private:
    Tthread<T> m_thread;
};

// Another face of a thread that a threadedPart owns: joining it joins that
// thread. Must go before the owner (the record destroys its title part first).
template <typename Part, typename T>
class sharedPart final : public endpointThread<Part> {
public:
    explicit sharedPart(Tthread<T>& thread) noexcept : m_thread(thread) {}
    Part& part() noexcept override { return m_thread; }
    void join() noexcept override { m_thread.join(); }

private:
    Tthread<T>& m_thread;
};

struct endpointRecord {
    // Destroyed in reverse order: the threads before the encoder whose ring
    // they read.
    std::unique_ptr<endpointConfig> m_config;
    std::unique_ptr<abstractEncoder> m_encoder;
    std::unique_ptr<streamThread> m_stream;
    std::unique_ptr<titleThread> m_title;
};
