#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace ZYN {

// Asks the drive in one request which of a set of remote ids still exist. Run once in the caller's thread;
// `exists` is read after the run. An id only counts as missing when the reply says so: an id the reply did
// not mention, or any id after a failed request, is unknown (IoError::Unknown), so that a caller never
// deletes on the strength of a reply it did not get.
class ItemsExistJob : public AbstractTokenNetworkJob {
    public:
        ItemsExistJob(int driveDbId, const std::unordered_set<NodeId> &nodeIds);
        ~ItemsExistJob() override = default;

        // true/Success: reported existing; false/NoSuchFileOrDirectory: reported missing;
        // false/Unknown: asked but not answered; false/InvalidArgument: never asked.
        bool exists(const NodeId &nodeId, IoError &ioError) const;

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo setData() override;

    private:
        std::unordered_map<NodeId, std::optional<bool>> _items; // empty until the reply names the id
};

} // namespace ZYN
