#pragma once
// What the configuration rewrite reads from the programming subsystem: the
// live DJ account table and the registry of named playlists. The DJ manager
// and the playlist manager implement these and are registered with
// config::setRewriteSources while they exist.

#include <map>
#include <string>

#include "config/configRecords.h"

class djListProvider {
public:
    virtual ~djListProvider() = default;
    // A copy of the account table keyed by login, taken under the provider's
    // own lock. Called on the main thread while the configuration lock is held.
    virtual std::map<std::string, djInfo> getDJList() = 0;
};

class playlistRegistryProvider {
public:
    virtual ~playlistRegistryProvider() = default;
    // A copy of the named playlists (name to file path), taken under the
    // provider's own lock. Called like getDJList.
    virtual std::map<std::string, std::string> getRegisteredPlaylists() = 0;
};
