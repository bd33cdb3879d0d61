#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <cstdint>
#include <string>

namespace ZYN {

// The properties of one drive: name, sizes, colour, administration, maintenance and lock state, pack.
// Run once by the request facade; the values are read after a run that ended with Ok. A drive that the
// user may no longer read ends with its own result (HttpErrForbidden, NotFound), never Ok with empty
// values. The constructor throws as AbstractTokenNetworkJob's does.
class GetInfoDriveJob : public AbstractTokenNetworkJob {
    public:
        struct Pack {
                uint64_t id = 0;
                std::string name;
                std::string displayName;
                bool isFree = false;
        };

        explicit GetInfoDriveJob(int driveDbId);
        GetInfoDriveJob(int userDbId, int driveId);

        const std::string &name() const { return _name; }
        int64_t size() const { return _size; }
        bool accountAdmin() const { return _accountAdmin; }
        uint64_t accountId() const { return _accountId; }
        const std::string &color() const { return _color; }
        bool inMaintenance() const { return _inMaintenance; }
        int64_t maintenanceTime() const { return _maintenanceTime; }
        bool isLocked() const { return _isLocked; }
        int64_t usedSize() const { return _usedSize; }
        const Pack &pack() const { return _pack; }

    protected:
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        [[nodiscard]] ExitInfo handleJsonResponse(const std::string &replyBody) override;
        void setQueryParameters(Poco::URI &uri) override { uri.addQueryParameter("with", "preferences,pack"); }

    private:
        [[nodiscard]] bool readDrive(const Poco::JSON::Object::Ptr &data);

        std::string _name;
        int64_t _size = 0;
        bool _accountAdmin = false;
        uint64_t _accountId = 0;
        std::string _color;
        bool _inMaintenance = false;
        int64_t _maintenanceTime = 0;
        bool _isLocked = false;
        int64_t _usedSize = 0;
        Pack _pack;
};

} // namespace ZYN
