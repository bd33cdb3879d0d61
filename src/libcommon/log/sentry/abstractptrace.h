#pragma once

#include "libcommon/log/sentry/ptracedescriptor.h"

#include <cstdint>
#include <utility>

namespace ZYN::sentry {

// A measurement of the handler's performance traces. Basic traces are started and stopped by
// their owner; dropping a running one leaves it open in the handler.
class AbstractPTrace {
    public:
        virtual ~AbstractPTrace() = default;

        virtual void start();
        virtual void stop(PTraceStatus status = PTraceStatus::Ok);
        virtual void restart();

        uint64_t pTraceId() const { return _pTraceId; }
        const PTraceDescriptor &descriptor() const { return _descriptor; }
        int syncDbId() const { return _syncDbId; }
        bool isRunning() const { return _isRunning; }

    protected:
        explicit AbstractPTrace(PTraceDescriptor descriptor, int syncDbId = -1) :
            _descriptor(std::move(descriptor)), _syncDbId(syncDbId) {}

    private:
        uint64_t _pTraceId = 0;
        PTraceDescriptor _descriptor;
        int _syncDbId = -1;
        bool _isRunning = false;
};

// Started by its constructor, stopped with its end status by its destructor.
class AbstractScopedPTrace : public AbstractPTrace {
    public:
        ~AbstractScopedPTrace() override;

    protected:
        AbstractScopedPTrace(PTraceDescriptor descriptor, PTraceStatus endStatus, int syncDbId) :
            AbstractPTrace(std::move(descriptor), syncDbId), _endStatus(endStatus) {
            AbstractPTrace::start();
        }

    private:
        PTraceStatus _endStatus;
};

// Each recorded span covers a batch of events: start counts, and the call after the limit
// ends the current span and opens the next.
class AbstractCounterScopedPTrace : public AbstractScopedPTrace {
    public:
        void start() override;
        void stop(PTraceStatus = PTraceStatus::Ok) override {}
        void restart() override {}

    protected:
        AbstractCounterScopedPTrace(PTraceDescriptor descriptor, int counterLimit, int syncDbId) :
            AbstractScopedPTrace(std::move(descriptor), PTraceStatus::Cancelled, syncDbId), _counterLimit(counterLimit) {}

    private:
        int _counterLimit;
        int _counter = 0;
};

} // namespace ZYN::sentry
