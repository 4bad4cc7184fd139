#pragma once
// The records built from the per-instance options: output endpoints and DJ
// accounts. Plain values, copied freely.

#include <cstddef>
#include <cstdint>
#include <string>

// Server protocol of an endpoint. Any int read from the file is kept as it
// is; 2 and 3 select the version-2 broadcaster, every other value version 1.
enum serverProtocol : std::int32_t {
    serverProtocol_v1 = 1,
    serverProtocol_v2 = 2,
    serverProtocol_v21 = 3 // version 2.1: intro and backup files
};

struct endpointConfig {
    std::size_t number = 0; // n of its options (encoder_n ...); 0 for a record made elsewhere
    std::string name;
    std::string encoder;
    int bitrate = 96000;
    int samplerate = 44100;
    int channels = 2;
    int mp3quality = 0;
    int mp3mode = 0;
    serverProtocol outprotocol = serverProtocol_v1;
    std::string serverip;
    int serverport = 8000;
    std::string password;
    int hlxstreamid = 1;
    std::string hlxuserid;
    std::string hlxauth;
    bool hlxradiometadata = false;
    bool hlxnewmetadata = true;
};

class djInfo {
public:
    // Priority 1, login "dj", the built-in default password of djpassword.
    djInfo();
    djInfo(int priority, const std::string& login, const std::string& password);

    int priority;
    int bannedUntil; // seconds since the epoch; 0 when not banned
    std::string login;
    std::string password;
    bool enabled;
    bool cFlag; // never set; shown in the DJ dump
    bool archive;
};
