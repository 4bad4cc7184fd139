// One run of the program: the start-up checks, every object of the run
// created and started in order, the main loop, then everything stopped and
// deleted in the reverse order, each object only after the threads that use
// it have been joined. Every shutdown step tests its object, so the same
// sequence cleans up a run that failed part way through its start-up.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/mainBody.h"

#include "app/configWrite.h"
#include "app/mainLog.h"
#include "app/mainComponents.h"
#include "app/mainLoop.h"
#include "app/scheduleTargets.h"
#include "app/vuMeter.h"
#include "audio/capture.h"
#include "audio/decodeThread.h"
#include "audio/decodedDataBuffer.h"
#include "audio/decoderFactory.h"
#include "audio/dspChains.h"
#include "audio/replayGainDecoders.h"
#include "audio/sharedFlags.h"
#include "audio/sourceSelector.h"
#include "audio/trackInfo.h"
#include "config/config.h"
#include "config/msgQueue.h"
#include "inputs/sourceRelay.h"
#include "metadata/replayGainCalculator.h"
#include "output/broadcastStallManager.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/calendarManager.h"
#include "programming/djManager.h"
#include "programming/playlistManager.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/fileUtils.h"
#include "support/logger.h"
#include "support/loggerElements.h"
#include "support/processEntry.h"
#include "support/startGate.h"
#include "support/sync.h"
#include "support/thread.h"

namespace {

// How long the start waits for a relay event running at start-up to stream
// before the playlist may play: a remote server answers well within it.
const int kRelayStartWaitMs = 5000;

// The threads that are locals of a run, and what they share; the threads go first.
struct runThreads {
    startGate start;  // opened by the replay-gain calculator
    decoderFactory decoders;
    replayGainDecoders replayGainDecoding{decoders};
    std::unique_ptr<sourceSelector> sources;
    std::unique_ptr<Tthread<replayGainCalculator>> replayGain;
    std::unique_ptr<Tthread<decode>> decoder;
};

void resetRunFlags() {
    setStopFlag(false);
    g_restartNeeded.store(false);
    g_captureActive.store(false);
    g_nextTrack.store(0);
    g_reloadPlaylist.store(0);
    g_timeMultiplier.store(1);
    g_timeShift.store(0.0);
    std::srand(static_cast<unsigned>(::time(nullptr)));
}

void logBanner() {
    const std::string stars(63, '*');
    logText::info(stars);
    logText::info("** Strevix Quenlo Content Provider");
    logText::info("** Use \"vt_coder filename.conf\" to specify a config file.");
    logText::info(stars);
    logText::info("[Strevix] TELV/posix(linux x86) v" + getVersionString() + " (Jul  7 2011) starting up...");
    kMainTag.info("PID: " + std::to_string(::getpid()));
}

// When the command line names no file, or one that is not there, the console
// chooser offers the files of the working directory.
void checkConfiguration(vtCoderService& service) {
    const std::string named = g_config.mainConfigFile();
    std::string why;
    bool missing = true;
    if (!named.empty() && config::fileReadable(named, why, missing)) {
        kMainTag.info("Loaded config from " + named);
        return;
    }
    // A file that is there but cannot be read is a mistake to report, not a
    // reason to run without it or to offer other files.
    if (!named.empty() && !missing)
        throw std::runtime_error(kMainTag.line("Could not read config file `" + named + "': " + why));
    const std::string previousLogFile = g_config.logfile();
    if (!g_config.chooseConfigFile())
        throw std::runtime_error(
            kMainTag.line(named.empty() ? "No config file passed"
                                        : "Passed config file does not exist (check the file path exists)"));
    const std::string logFile = g_config.logfile();
    if (logFile != previousLogFile) {
        const std::size_t slash = logFile.rfind('/');
        if (slash != std::string::npos && !fileExistsByGlob(logFile.substr(0, slash + 1)))
            throw std::runtime_error(kMainTag.line("Log file path does not exist (check the folder path exists)"));
        service.startLogger(uniString::utf8(getVersionString()), true);
    }
    kMainTag.info("Loaded config from " + g_config.mainConfigFile());
}

// The version-2 DJ listener takes djport2, the version-1 listener djport+1.
void checkDJPorts() {
    const long long djport = g_config.djport();
    const long long djport2 = g_config.djport2();
    if (djport2 > 0 && (djport2 == djport || djport2 == djport + 1))
        throw std::runtime_error(
            kMainTag.line("You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. djport2=" +
                          std::to_string(djport - 1) + " or djport2=" + std::to_string(djport + 2) +
                          " as its currently set to overlap `djport' which is not allowed."));
}

// The daemon runs in "/": a relative log file lies there.
std::string logFileAsDaemon(const std::string& path) { return path[0] == '/' ? path : "/" + path; }

std::string defaultFloat(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Step 6 of the start-up, and the objects that the last steps of the
// shutdown delete again, in reverse.
void createRunObjects() {
    g_djManager = new djManager();
    static scheduleTargets targets;
    g_calendarManager = new calendarManager(&targets);
    g_msgQueue = new msgQueue();
    g_djAudioFifo = new circularBuffer(audioFifoBytes);
    g_captureAudioFifo = new circularBuffer(audioFifoBytes);
    g_relayAudioFifo = new circularBuffer(audioFifoBytes);
    g_decodedDataBuffer = new decodedDataBuffer();
    g_playlistManager = new playlistManager();
    g_dspChains = new dspChains(*g_decodedDataBuffer);
    g_broadcastStallManager = new broadcastStallManager();
}

template <class T>
void deleteGlobal(T*& object) {
    T* gone = object;
    object = nullptr;
    delete gone;
}

void deleteRunObjects() {
    deleteGlobal(g_broadcastStallManager);
    deleteGlobal(g_dspChains);
    deleteGlobal(g_playlistManager);
    deleteGlobal(g_decodedDataBuffer);
    deleteGlobal(g_relayAudioFifo);
    deleteGlobal(g_captureAudioFifo);
    deleteGlobal(g_djAudioFifo);
    deleteGlobal(g_msgQueue);
    deleteGlobal(g_calendarManager);
    deleteGlobal(g_djManager);
}

void openConfiguredCapture() {
    kMainTag.info("Starting audio capture");
    (void)g_capture->open(uniString::utf8(g_config.capturedevice()), uniString::utf8(g_config.captureinput()),
                          static_cast<std::uint32_t>(g_config.capturesamplerate()),
                          static_cast<std::uint32_t>(g_config.capturechannels()));
}

void startUp(vtCoderService& service, runThreads& threads) {
    resetRunFlags();
    for (const std::string& m : g_config.deferredMessages()) logText::warning(m);
    logBanner();
    checkConfiguration(service);
    checkDJPorts();
    std::vector<endpointConfig> endpoints;
    g_config.getEndpoints(endpoints);
    if (endpoints.empty()) kMainTag.warning("No endpoint is configured: nothing will be streamed");

    createRunObjects();
    removeWorkFilesOfEarlierRuns();

    g_timeMultiplier.store(g_config.timemultiplier());
    kMainTag.info("TimeMultiplier = " + std::to_string(g_config.timemultiplier()) +
                  ", TimeShift = " + defaultFloat(g_timeShift.load()));

    (void)g_calendarManager->loadCalendarFile(g_config.calendarfile());
    g_dspChains->addGainStages();
    applyDJReplayGain();
    applyCaptureReplayGain();
    createVUPush();

    g_playlistManager->setCalendar(g_calendarManager);
    g_playlistManager->registerRewriteSource(g_djManager);
    g_playlistManager->init(uniString::utf8(g_config.playlistfile()), uniString::utf8(g_config.playlists()),
                            uniString::utf8(g_config.archive()));
    g_playlistManager->registerPlaylists(g_config.getPlaylists());
    g_djManager->setDJs(g_config.getDJs());
    g_sourceRelay.start();

    kMainTag.info("Streaming thread starting");
    g_decodedDataBuffer->setCrossfadeEnabled(g_config.xfade() != 0);
    // The encoders never wait for a server, so the clock paces the road.
    g_decodedDataBuffer->setRealTimePacing(true);
    g_capture = new capture(g_captureAudioFifo, g_djManager);
    threads.sources.reset(new sourceSelector(g_captureActive, g_djManager, &g_sourceRelay));
    g_sourceAndEndpointManager.setSourceSelector(threads.sources.get());
    g_sourceAndEndpointManager.setStartGate(&threads.start);
    g_sourceAndEndpointManager.start();

    if (g_config.capture()) openConfiguredCapture();

    // The calendar is in force before anything plays or listens: an event
    // that is running already enables its DJ, queues its playlist or starts
    // its relay now, not after the main loop's first second. A relay so
    // started gets its first try before the playlist could take the air; the
    // senders wait for the start gate meanwhile, so no server waits for audio.
    g_calendarManager->timeSlice();
    (void)g_sourceRelay.waitForFirstStream(std::chrono::milliseconds(kRelayStartWaitMs), &g_quitEvent);

    threads.replayGain.reset(new Tthread<replayGainCalculator>(*g_playlistManager, threads.start, threads.replayGainDecoding));
    threads.replayGain->start();
    kMainTag.info("Playlist decoder thread starting");
    const decodeLinks links{threads.decoders,     *g_playlistManager,  *threads.sources,
                            g_sourceAndEndpointManager, threads.start, *g_dspChains,
                            *g_decodedDataBuffer, g_nextTrack,         *g_djAudioFifo,
                            *g_relayAudioFifo,    *g_captureAudioFifo};
    threads.decoder.reset(new Tthread<decode>(links));
    threads.decoder->start();

    startDJServers();
    startSpecialFileConverter(endpoints);

    g_controlEvents.clear();
    g_controlEvents.push_back(&g_quitEvent);
    g_controlEvents.push_back(&g_sigwinchEvent);
    g_controlEvents.push_back(&g_sighupEvent);
    g_controlEvents.push_back(&g_sigusr1Event);
    g_controlEvents.push_back(&g_sigusr2Event);
    startFlashPolicyServer();
    startAdminServer();
    g_controlEvents.push_back(&g_msgQueue->getEvent());

    if (g_sourceAndEndpointManager.getActiveSource() == activeSource::capture()) {
        trackInfo live;
        live.m_title = uniString::utf8("Live");
        g_sourceAndEndpointManager.putMetadata(live, activeSource::capture(), false);
    }
    vuMeterStream::enable();
    // What the file now says, with the run's DJ accounts and playlists: a
    // restart writes the file first only when the API changed something.
    g_config.noteSavedState();
}

// A step of the shutdown: what it throws is logged and the next step runs.
void shutdownStep(const char* name, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        kMainTag.error(std::string(name) + " " + e.what());
    } catch (...) {
        kMainTag.error(std::string(name) + " Unknown exception");
    }
}

template <class T>
void joinAndDelete(std::unique_ptr<T>& thread) {
    if (!thread) return;
    (void)thread->join();
    thread.reset();
}

void shutDown(runThreads& threads) {
    setStopFlag(true);
    (void)setEvent(g_quitEvent);

    shutdownStep("vuMeterStream", [] { vuMeterStream::shutdown(); });
    shutdownStep("stopAdminServer", [] { stopAdminServer(); });
    shutdownStep("stopFlashPolicyServer", [] { stopFlashPolicyServer(); });
    shutdownStep("stopSpecialFileConverter", [] { stopSpecialFileConverter(); });
    shutdownStep("stopDJServers", [] { stopDJServers(); });
    shutdownStep("decode", [&threads] { joinAndDelete(threads.decoder); });
    shutdownStep("replayGainCalculator", [&threads] { joinAndDelete(threads.replayGain); });
    shutdownStep("capture", [] {
        if (g_capture) g_capture->close();
    });
    shutdownStep("sourceAndEndpointManager", [] {
        g_sourceAndEndpointManager.stop();
        g_sourceAndEndpointManager.setSourceSelector(nullptr);
        g_sourceAndEndpointManager.setStartGate(nullptr);
    });
    shutdownStep("capture", [] { deleteGlobal(g_capture); });
    shutdownStep("sourceRelay", [] {
        if (g_sourceRelay.isCreated()) g_sourceRelay.stop();
    });
    shutdownStep("deleteVUPush", [] { deleteVUPush(); });
    shutdownStep("delete", [] { deleteRunObjects(); });
    g_controlEvents.clear();
    g_config.reset();
}

// The error line of a run. When the failure took the logger with it (a new
// log file that could not be opened), the line goes out on a console logger
// of its own rather than being lost.
void reportFailure(vtCoderService& service, const std::string& text) {
    if (g_logger)
        logText::error(text);
    else
        service.fatalError(uniString::utf8(text));
}

} // namespace

void checkBeforeDetaching(vtCoderService& service) {
    checkConfiguration(service);
    const std::string logFile = g_config.getLogFileName();
    if (!logFile.empty()) WEX_logger::fileLogger_element::checkOpenTHROW(uniString::utf8(logFileAsDaemon(logFile)));
    checkDJPorts();
}

int mainBody(vtCoderService& service) {
    int result = 0;
    runThreads threads;
    try {
        startUp(service, threads);
        result = runMainLoop();
        kMainTag.info("Exiting loop");
        warnUnsavedChangesAtStop();
        if (g_config.configrewrite()) (void)g_config.rewriteConfigFile();
        if (g_config.calendarrewrite()) (void)g_calendarManager->writeCalendarFile(g_config.calendarfile());
    } catch (const std::exception& e) {
        reportFailure(service, e.what());
        result = -2;
    } catch (...) {
        reportFailure(service, kMainTag.line("Unknown exception caught"));
        result = -1;
    }
    shutDown(threads);
    return result;
}
