#pragma once

#include <atomic>

namespace ZYN {

// Base of the objects the sync loop hands from one step to the next (live snapshots, operation sets, update trees,
// conflict queue, operation list). The object's writer sets the flag when it changed the object; the sync loop clears
// it before the step that reads the object. Atomic: written and read from different worker threads.
class SharedObject {
    public:
        virtual ~SharedObject() = default;

        bool updated() const { return _updated.load(); }
        void setUpdated(bool value) { _updated.store(value); }

    private:
        std::atomic<bool> _updated{false};
};

} // namespace ZYN
