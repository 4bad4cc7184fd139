#pragma once
// Every option of the program, one line each. Expanded several times by
// config.h and config.cpp to declare storage, accessors and registry records.
//
// X(kind, ident, key, type, default, group, restart, notify, flags)
//   kind     SINGLE    one value, public accessor ident()
//            HIDDEN    one value, no accessor (acted on by name only)
//            MULTI     one value per instance, accessor ident(instance)
//            ENDPOINT  MULTI plus the typed setter assign_<ident>
//   ident    C++ name of the accessor (the key, except where the key is a
//            C++ keyword or is used twice)
//   key      registry name as written in the file
//   group    0 standard, 1 endpoint or inherited-server, 2 list or start-up
//   restart  an admin change waits in the pending values
//   notify   change callback run after an admin change
//   flags    VT_OPT_SECRET (mask in admin views), VT_OPT_PATH (backslashes
//            in file values become slashes), VT_OPT_FLAG (an int read as a
//            switch: non-zero is on, a word in the file reads as 0)

#define VT_OPT_SECRET 1
#define VT_OPT_PATH 2
#define VT_OPT_FLAG 4

// The program's own options (97).
#define VT_OWN_OPTIONS(X) \
    /* program, files and logging */ \
    X(HIDDEN, include, "include", std::string, "", 0, false, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, inheritconfig, "inheritconfig", std::string, "", 0, false, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, configrewrite, "configrewrite", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, log, "log", bool, true, 0, true, noChangeNotify, 0) \
    X(SINGLE, screenlog, "screenlog", bool, true, 0, true, noChangeNotify, 0) \
    X(SINGLE, logfile, "logfile", std::string, "/tmp/vt_coder.log", 0, true, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, timemultiplier, "timemultiplier", int, 1, 2, true, noChangeNotify, 0) \
    X(SINGLE, serverintrofile, "serverintrofile", std::string, "", 0, false, onIntroFileChange, VT_OPT_PATH) \
    X(SINGLE, serverbackupfile, "serverbackupfile", std::string, "", 0, false, onBackupFileChange, VT_OPT_PATH) \
    /* admin interface and listener ports */ \
    X(SINGLE, adminport, "adminport", int, 0, 0, false, onAdminPortChange, 0) \
    X(SINGLE, adminuser, "adminuser", std::string, "admin", 0, false, noChangeNotify, 0) \
    X(SINGLE, adminpassword, "adminpassword", std::string, "pebmor", 0, false, noChangeNotify, VT_OPT_SECRET) \
    X(SINGLE, djport, "djport", int, 0, 0, false, onDJPortChange, 0) \
    X(SINGLE, djport2, "djport2", int, 0, 0, false, onDJPortChange, 0) \
    X(SINGLE, flashpolicyserverport, "flashpolicyserverport", int, 0, 0, false, onFlashPolicyPortChange, 0) \
    X(SINGLE, flashpolicyfile, "flashpolicyfile", std::string, "crossdomain.xml", 0, false, onFlashPolicyFileChange, VT_OPT_PATH) \
    /* endpoints */ \
    X(ENDPOINT, endpointname, "endpointname", std::string, "", 1, true, noChangeNotify, 0) \
    X(ENDPOINT, encoder, "encoder", std::string, "aacp", 1, true, noChangeNotify, 0) \
    X(ENDPOINT, bitrate, "bitrate", int, 96000, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, samplerate, "samplerate", int, 44100, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, channels, "channels", int, 2, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, mp3quality, "mp3quality", int, 0, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, mp3mode, "mp3mode", int, 0, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, outprotocol, "outprotocol", serverProtocol, serverProtocol_v1, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, serverip, "serverip", std::string, "", 1, true, noChangeNotify, 0) \
    X(ENDPOINT, serverport, "serverport", short, 8000, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, password, "password", std::string, "plovex", 1, true, noChangeNotify, VT_OPT_SECRET) \
    X(ENDPOINT, hlxstreamid, "hlxstreamid", int, 1, 1, true, noChangeNotify, 0) \
    X(ENDPOINT, hlxuserid, "hlxuserid", std::string, "", 1, true, noChangeNotify, 0) \
    X(ENDPOINT, hlxauth, "hlxauth", std::string, "", 1, true, noChangeNotify, VT_OPT_SECRET) \
    X(ENDPOINT, hlxradiometadata, "hlxradiometadata", int, 0, 1, true, noChangeNotify, VT_OPT_FLAG) \
    X(ENDPOINT, hlxnewmetadata, "hlxnewmetadata", int, 1, 1, true, noChangeNotify, VT_OPT_FLAG) \
    /* playlists and calendar */ \
    X(SINGLE, playlistfile, "playlistfile", std::string, "", 2, true, noChangeNotify, VT_OPT_PATH) \
    X(MULTI, playlistfilename, "playlistfilename", std::string, "", 2, true, noChangeNotify, VT_OPT_PATH) \
    X(MULTI, playlistfilepath, "playlistfilepath", std::string, "", 2, true, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, playlists, "playlists", std::string, "/export/home/stnuser/playlist/", 0, true, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, archive, "archive", std::string, "/export/home/stnuser/playlist/archived/", 0, true, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, shuffle, "shuffle", int, 1, 0, false, noChangeNotify, VT_OPT_FLAG) \
    X(SINGLE, nextlookahead, "nextlookahead", int, 3, 0, false, noChangeNotify, 0) \
    X(SINGLE, calendarfile, "calendarfile", std::string, "calendar.xml", 0, false, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, calendarrewrite, "calendarrewrite", bool, true, 0, false, noChangeNotify, 0) \
    /* DJs and capture */ \
    X(MULTI, djlogin, "djlogin", std::string, "dj", 2, true, noChangeNotify, 0) \
    X(MULTI, djpassword, "djpassword", std::string, "marlo", 2, true, noChangeNotify, VT_OPT_SECRET) \
    X(MULTI, djpriority, "djpriority", int, 1, 2, true, noChangeNotify, 0) \
    X(SINGLE, djcapture, "djcapture", bool, true, 0, false, noChangeNotify, 0) \
    X(SINGLE, djbroadcasts, "djbroadcasts", std::string, "/uzgj/oazfdv/crqbmvm/uhnmuhbu/", 0, false, noChangeNotify, 0) \
    X(SINGLE, djfilepattern, "djfilepattern", std::string, "_%Y_%m_%d_%H_%M_%S.", 0, false, noChangeNotify, 0) \
    X(SINGLE, djcipher, "djcipher", std::string, "plovex", 0, false, noChangeNotify, VT_OPT_SECRET) \
    X(SINGLE, autodumpsourcetime, "autodumpsourcetime", int, 30, 0, false, noChangeNotify, 0) \
    X(SINGLE, capture, "capture", bool, false, 2, true, noChangeNotify, 0) \
    X(SINGLE, capturedevice, "capturedevice", std::string, "", 0, false, onCaptureChange, 0) \
    X(SINGLE, captureinput, "captureinput", std::string, "", 0, false, onCaptureChange, 0) \
    X(SINGLE, capturesamplerate, "capturesamplerate", int, 44100, 0, false, onCaptureChange, 0) \
    X(SINGLE, capturechannels, "capturechannels", int, 2, 0, false, onCaptureChange, 0) \
    /* replay gain, gain and cross-fade */ \
    X(SINGLE, applyreplaygain, "applyreplaygain", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, defaultreplaygain, "defaultreplaygain", double, 0.0, 0, false, noChangeNotify, 0) \
    X(SINGLE, enhancereplaygain, "enhancereplaygain", double, 6.0, 0, false, noChangeNotify, 0) \
    X(SINGLE, djreplaygain, "djreplaygain", double, 0.0, 0, false, onDJReplayGainChange, 0) \
    X(SINGLE, capturereplaygain, "capturereplaygain", double, 0.0, 0, false, onCaptureReplayGainChange, 0) \
    X(SINGLE, calculatereplaygain, "calculatereplaygain", bool, false, 0, true, noChangeNotify, 0) \
    X(SINGLE, replaygainrunahead, "replaygainrunahead", int, 2, 0, true, noChangeNotify, 0) \
    X(SINGLE, replaygaintmpdir, "replaygaintmpdir", std::string, "/tmp/", 0, true, noChangeNotify, VT_OPT_PATH) \
    X(SINGLE, replaygaindontwrite, "replaygaindontwrite", bool, false, 0, true, noChangeNotify, 0) \
    X(SINGLE, xfade, "xfade", unsigned, 1u, 0, true, noChangeNotify, 0) \
    X(SINGLE, xfadethreshold, "xfadethreshold", double, 10.0, 0, false, noChangeNotify, 0) \
    /* station information and titles */ \
    X(SINGLE, streamtitle, "streamtitle", std::string, "N/A", 0, true, noChangeNotify, 0) \
    X(SINGLE, streamurl, "streamurl", std::string, "http://www.example.com/", 0, true, noChangeNotify, 0) \
    X(SINGLE, genre, "genre", std::string, "N/A", 0, true, noChangeNotify, 0) \
    X(SINGLE, public_, "public", int, 0, 0, true, noChangeNotify, VT_OPT_FLAG) \
    X(SINGLE, aim, "aim", std::string, "N/A", 0, true, noChangeNotify, 0) \
    X(SINGLE, irc, "irc", std::string, "N/A", 0, true, noChangeNotify, 0) \
    X(SINGLE, icq, "icq", std::string, "N/A", 0, true, noChangeNotify, 0) \
    X(SINGLE, usemetadata, "usemetadata", bool, true, 0, false, noChangeNotify, 0) \
    X(SINGLE, metadatapattern, "metadatapattern", std::string, "*/%N.*", 0, false, noChangeNotify, 0) \
    X(SINGLE, displaymetadatapattern, "displaymetadatapattern", std::string, "%R[ - ]%N", 0, false, noChangeNotify, 0) \
    X(SINGLE, hlxmetadatafudgefactor, "hlxmetadatafudgefactor", double, 0.0, 0, false, noChangeNotify, 0) \
    X(SINGLE, vantormetadatafudgefactor, "vantormetadatafudgefactor", double, 0.0, 0, false, noChangeNotify, 0) \
    /* VU meter */ \
    X(SINGLE, vuimagedirectory, "vuimagedirectory", std::string, "vuimages/", 0, false, onVUImageChange, VT_OPT_PATH) \
    X(SINGLE, vuimagesuffix, "vuimagesuffix", std::string, "png", 0, false, onVUImageChange, 0) \
    X(SINGLE, vuimagemimetype, "vuimagemimetype", std::string, "image/png", 0, false, onVUImageChange, 0) \
    /* debug switches */ \
    X(SINGLE, shuffledebug, "shuffledebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, vantordebug, "vantordebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, hlxdebug, "hlxdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, gaindebug, "gaindebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, playlistdebug, "playlistdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, mp3encdebug, "mp3encdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, mp3decdebug, "mp3decdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, resamplerdebug, "resamplerdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, rgcalcdebug, "rgcalcdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, calendardebug, "calendardebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, apidebug, "apidebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, djdebug, "djdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, fileconverterdebug, "fileconverterdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, sourcerelaydebug, "sourcerelaydebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, sourceandendpointmanagerdebug, "sourceandendpointmanagerdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, flashpolicyserverdebug, "flashpolicyserverdebug", bool, false, 0, false, noChangeNotify, 0) \
    X(SINGLE, capturedebug, "capturedebug", bool, false, 0, false, noChangeNotify, 0)

// The options understood in an inherited server configuration file (7). The
// server's own password shares its key with the endpoint password, so its
// accessor carries a name of its own; "_" cannot occur in an option name.
#define VT_SERVER_OPTIONS(X) \
    X(SINGLE, portbase, "portbase", int, 8000, 1, false, noChangeNotify, 0) \
    X(SINGLE, server_password, "password", std::string, "", 1, false, noChangeNotify, VT_OPT_SECRET) \
    X(MULTI, streamid, "streamid", unsigned, 1u, 1, false, noChangeNotify, 0) \
    X(MULTI, streampassword, "streampassword", std::string, "", 1, false, noChangeNotify, VT_OPT_SECRET) \
    X(SINGLE, hlxcipherkey, "hlxcipherkey", std::string, "plovex", 1, false, noChangeNotify, VT_OPT_SECRET) \
    X(SINGLE, srcip, "srcip", std::string, "", 1, false, noChangeNotify, 0) \
    X(SINGLE, yp2, "yp2", bool, true, 1, false, noChangeNotify, 0)
