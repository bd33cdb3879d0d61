#pragma once

#include "libcommon/log/sentry/ptracedescriptor.h"
#include "libcommon/utility/types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZYN {

namespace crashreport {
class Client;
class Span;
} // namespace crashreport

// Numbered as the crash library's levels.
enum class SentryLevel : int32_t { Debug = -1, Info = 0, Warning = 1, Error = 2, Fatal = 3 };
std::string toString(SentryLevel e);

// Identity attached to a report. A default user stands for "whoever the confidentiality level says".
struct SentryUser {
        SentryUser() = default;
        SentryUser(const std::string &email, const std::string &name, const std::string &userId) :
            email(email), name(name), userId(userId), isDefault(false) {}

        std::string email = "Not set";
        std::string name = "Not set";
        std::string userId = "Not set";
        bool isDefault = true;
};

namespace sentry {

// The process-wide reporter of error events, crashes and performance traces.
class Handler {
    public:
        using Clock = std::function<std::chrono::system_clock::time_point()>;

        virtual ~Handler();

        // Creates the process-wide handler and starts the crash library; no effect once it exists.
        static void init(AppType appType, int maxBreadcrumbs = 100);
        static std::shared_ptr<Handler> instance();
        static AppType appType();
        // The one entry point of every error event. Dropped while reporting is not active.
        static void captureMessage(SentryLevel level, const std::string &title, const std::string &message,
                                   const SentryUser &user = SentryUser());
        // Debug dump file of the crash hook (crash true) or of the before-send hook.
        static SyncPath debugEventFilePath(AppType appType, bool crash);
        static bool isDebugCrashCallbackOn() { return _debugCrashCallback; }
        static bool isDebugBeforeSendCallbackOn() { return _debugBeforeSendCallback; }

        void capture(SentryLevel level, const std::string &title, std::string message, const SentryUser &user = SentryUser());

        void setReportingActive(bool active);
        bool isReportingActive() const { return _reportingActive.load(); }
        void setConfidentialityLevel(ConfidentialityLevel level);
        void setAuthenticatedUser(const SentryUser &user);
        void setAppUUID(const std::string &appUuid);
        void setDistributionChannel(VersionChannel channel);
        void setRateLimitCount(int count);
        void setRateLimitWindow(int seconds);

        // Performance traces; 0 means nothing was recorded.
        uint64_t startPTrace(const PTraceDescriptor &descriptor, int syncDbId);
        void stopPTrace(uint64_t pTraceId, PTraceStatus status);
        void stopPTrace(const PTraceDescriptor &descriptor, int syncDbId, PTraceStatus status);

        // Time source of the rate limit; replaceable so that its windows can be driven.
        void setClock(Clock clock);

        // Text forms of the tag values and of a debug dump, exposed for their callers and tests.
        static std::string distributionChannelText(VersionChannel channel);
        static std::string dsn(AppType appType);
        static std::string dataFolderName(AppType appType);

    protected:
        Handler() = default;
        // A handler over a given crash library client, for programs and tests that run their own.
        explicit Handler(std::shared_ptr<crashreport::Client> client);

        virtual void sendEventToSentry(SentryLevel level, const std::string &title, const std::string &message);

        std::shared_ptr<crashreport::Client> client() const { return _client; }
        // Makes a given handler the process-wide one (or none), for programs' tests.
        static void setInstance(std::shared_ptr<Handler> handler) { _instance = std::move(handler); }

    private:
        struct SentryEvent {
                std::string title;
                std::string message;
                SentryLevel level = SentryLevel::Info;
                ConfidentialityLevel confidentialityLevel = ConfidentialityLevel::Anonymous;
                std::string userId;
                std::chrono::system_clock::time_point lastCaptureTime;
                std::chrono::system_clock::time_point lastUploadTime;
                uint32_t captureCount = 1;

                std::string key() const;
        };

        struct PTraceInfo {
                uint64_t pTraceId = 0;
                std::vector<uint64_t> children;
                std::shared_ptr<crashreport::Span> transaction;
                std::shared_ptr<crashreport::Span> span;
        };

        bool handleEventsRateLimit(SentryEvent &event);
        void escalateSentryEvent(SentryEvent &event) const;
        void updateEffectiveSentryUser(const SentryUser &user, bool force = false);
        uint64_t makeUniquePTraceId();
        bool isSampled(const PTraceDescriptor &descriptor);
        bool tracesOff(PTraceName name) const;
        std::chrono::system_clock::time_point now() const;

        static std::shared_ptr<Handler> _instance;
        static AppType _appType;
        static bool _debugCrashCallback;
        static bool _debugBeforeSendCallback;

        std::recursive_mutex _mutex;
        std::atomic<bool> _reportingActive{false};
        SentryUser _authenticatedUser;
        ConfidentialityLevel _confidentialityLevel = ConfidentialityLevel::Anonymous;
        ConfidentialityLevel _lastConfidentialityLevel = ConfidentialityLevel::None;
        std::unordered_map<std::string, SentryEvent> _events;
        std::chrono::system_clock::time_point _lastEventsPrune;
        int _rateLimitCount = 10;
        int _rateLimitWindow = 60;
        uint64_t _lastPTraceId = 1;
        std::map<uint64_t, PTraceInfo> _pTraces;
        std::map<int, std::map<PTraceName, uint64_t>> _pTraceIdsBySync;
        Clock _clock;
        std::shared_ptr<crashreport::Client> _client;
};

} // namespace sentry
} // namespace ZYN
