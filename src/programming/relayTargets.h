#pragma once
// The relay list as the calendar's relay events see it. The source relay
// implements it; it lives here because the calendar may not reach up into the
// live inputs. Main thread; each call takes only the relay's list lock.

#include <string>

class relayTargets {
public:
    virtual ~relayTargets() = default;
    // Queues the URL by priority (larger first, equal ones in order added).
    // Throws std::runtime_error "Url is empty" for a blank URL.
    virtual void addRelayEvent(const std::string& url, int priority) = 0;
    // Takes the first equal target out; a warning when there is none.
    virtual void removeRelayEvent(const std::string& url, int priority) = 0;
};
