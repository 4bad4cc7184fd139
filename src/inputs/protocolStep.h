#pragma once
// What the state-table protocols of the live inputs share around their
// handlers: one step runs the current state's handler once, and any failure
// is logged once (with the protocol's tag, or through a limit over it) and
// leads to its KILL state, which ends the connection in the next step; the
// destructor's last KILL logs its failure and goes on. Neither lets an
// exception out to the listener.

#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "inputs/microServer.h"
#include "support/logTag.h"

// A failure the peer caused by what it sent (a malformed login, say): the
// connection ends as for any failure, with a warning instead of an error.
struct peerFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class Protocol>
using protocolStates = std::map<int, void (Protocol::*)(int socket, stepResult& result)>;

// A state missing from the table throws "Unknown state N" (and ends as any failure).
// log: a logTag, or a limitedLog over one.
template <class Protocol, class Log>
stepResult runProtocolStep(Protocol& protocol, const protocolStates<Protocol>& states, int& state, int killState,
                           Log& log, int socket) noexcept {
    stepResult result;
    try {
        const auto it = states.find(state);
        if (it == states.end()) throw std::runtime_error("Unknown state " + std::to_string(state));
        (protocol.*(it->second))(socket, result);
    } catch (const peerFault& e) {
        log.warning(e.what());
        state = killState;
        result.setRunAgain();
    } catch (const std::exception& e) {
        log.error(e.what());
        state = killState;
        result.setRunAgain();
    } catch (...) {
        log.error("Unknown exception");
        state = killState;
        result.setRunAgain();
    }
    return result;
}

// kill(): the KILL handler run once more; failures are logged as
// "<destructor>() - text".
template <class Kill>
void runFinalKill(const logTag& tag, const char* destructor, Kill&& kill) noexcept {
    try {
        kill();
    } catch (const std::exception& e) {
        tag.error(std::string(destructor) + "() - " + e.what());
    } catch (...) {
        tag.error(std::string(destructor) + "() - Unknown exception");
    }
}
