// CommonUtility: signal handlers, the crash marker files and the debug event file.
#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "platform/crashreport/crashreport.h"
#include "platform/signals.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace ZYN {

namespace {

// Marker paths built ahead for one program kind, so that a signal handler only opens and writes.
struct PreparedMarkers {
        char crash[PATH_MAX] = {};
        char kill[PATH_MAX] = {};
        std::atomic<bool> ready{false};
};

PreparedMarkers serverMarkers;
PreparedMarkers clientMarkers;
std::atomic<AppType> handlerAppType{AppType::None};

PreparedMarkers &markersOf(AppType appType) {
    return appType == AppType::Server ? serverMarkers : clientMarkers;
}

const char *markerName(AppType appType, SignalCategory category) {
    if (appType == AppType::Server) return category == SignalCategory::Crash ? "zyndro.crash" : "zyndro.kill";
    return category == SignalCategory::Crash ? "zyndro_client.crash" : "zyndro_client.kill";
}

bool copyPath(const SyncPath &path, char (&buffer)[PATH_MAX]) {
    const std::string &text = path.native();
    if (text.empty() || text.size() >= PATH_MAX) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

void writeMarkerOnSignal(int signal) {
    CommonUtility::writeMarkerFile(handlerAppType.load(), static_cast<SignalType>(signal));
    // This handler replaces the crash reporter's own hook, so it writes the crash event too
    // (a no-op while reporting is off).
    if (CommonUtility::signalCategory(static_cast<SignalType>(signal)) == SignalCategory::Crash || signal == SIGABRT) {
        crashreport::writeCrashEvent(signal);
    }
}

constexpr int handledSignals[] = {SIGTERM, SIGABRT, SIGINT, SIGSEGV, SIGFPE, SIGILL};

} // namespace

bool CommonUtility::installSignalHandler(SignalHandler handler) {
    // The handler may write any program's marker: have every path ready before a signal can come.
    prepareMarkerFiles(AppType::Server);
    prepareMarkerFiles(AppType::Client);
    return platform::installFatalSignalHandlers(handledSignals, std::size(handledSignals), handler);
}

bool CommonUtility::installSignalHandler(AppType appType) {
    handlerAppType.store(appType);
    return installSignalHandler(writeMarkerOnSignal);
}

SignalCategory CommonUtility::signalCategory(SignalType signal) {
    switch (signal) {
        case SignalType::Ill:
        case SignalType::Fpe:
        case SignalType::Segv:
            return SignalCategory::Crash;
        default:
            return SignalCategory::Kill;
    }
}

SyncPath CommonUtility::markerFilePath(AppType appType, SignalCategory category) {
    const SyncPath root = getTmpRootDir();
    if (root.empty()) return {};
    return root / markerName(appType, category);
}

void CommonUtility::prepareMarkerFiles(AppType appType) {
    PreparedMarkers &markers = markersOf(appType);
    if (markers.ready.load()) return;
    if (copyPath(markerFilePath(appType, SignalCategory::Crash), markers.crash) &&
        copyPath(markerFilePath(appType, SignalCategory::Kill), markers.kill)) {
        markers.ready.store(true);
    }
}

void CommonUtility::writeMarkerFile(AppType appType, SignalType signal) {
    const SignalCategory category = signalCategory(signal);
    const PreparedMarkers &markers = markersOf(appType);
    if (markers.ready.load()) {
        // No allocation here: this runs inside signal handlers.
        platform::writeNumberFile(category == SignalCategory::Crash ? markers.crash : markers.kill, ZYN::toInt(signal));
        return;
    }
    const SyncPath path = markerFilePath(appType, category);
    if (!path.empty()) platform::writeNumberFile(path.c_str(), ZYN::toInt(signal));
}

bool CommonUtility::takeMarkerFile(AppType appType, SignalCategory category, SignalType &signal) {
    signal = SignalType::None;
    const SyncPath path = markerFilePath(appType, category);
    if (path.empty()) return true;

    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;

    int number = 0;
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path);
        if (!(in >> number)) number = 0;
    }
    signal = static_cast<SignalType>(number);

    std::error_code ec;
    std::filesystem::remove(path, ec);
    return !ec;
}

void CommonUtility::writeDebugEventFile(const std::string &text, bool crash) {
    const SyncPath path = sentry::Handler::debugEventFilePath(sentry::Handler::appType(), crash);
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    if (out) out << text << std::endl;
}

// The null store is the point: the undefined-behaviour checker of a sanitizer build would end the process with
// its own report instead of the SIGSEGV that the crash handling must see.
__attribute__((no_sanitize("null"))) void CommonUtility::crash() {
    // A store through a pointer the compiler cannot prove null ends the process with SIGSEGV.
    volatile int *volatile address = nullptr;
    *address = 0;
    std::abort();
}

} // namespace ZYN
