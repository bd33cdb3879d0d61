/*
 * Holds a drive's stored columns together with its live state at the service. MaintenanceInfo and
 * PackInfo group values that are set and read only as whole structs, through setMaintenanceInfo
 * and setPackInfo. Every field has a getter and a setter with no checks, and the defaulted
 * equality operators compare every member, the unstored ones included.
 */
#pragma once

#include <cstdint>
#include <string>

namespace ZYN {

// Maintenance state of a drive at the service; set and read as a whole.
struct MaintenanceInfo {
        bool maintenance = false;
        bool notRenew = false;
        bool asleep = false;
        bool wakingUp = false;
        int64_t maintenanceAt = 0;

        // Lets a caller detect any change of maintenance state by comparing the old and new struct
        // as a whole.
        bool operator==(const MaintenanceInfo &) const = default;
};

// The drive's offer at the service; set and read as a whole.
struct PackInfo {
        uint64_t id = 0;
        std::string name;
        std::string displayName;
        bool isFree = false;

        bool operator==(const PackInfo &) const = default;
};

// One row of table `drive`, plus the drive's current state at the service, which is never stored.
class Drive {
    public:
        Drive() = default;
        // Sets only the stored columns; the service state keeps its defaults until the matching
        // setters run.
        Drive(int dbId, int driveId, int accountDbId, const std::string &name, int64_t size, const std::string &color,
              bool notifications, bool admin) :
            _dbId(dbId),
            _driveId(driveId),
            _accountDbId(accountDbId),
            _name(name),
            _size(size),
            _color(color),
            _notifications(notifications),
            _admin(admin) {}

        int dbId() const { return _dbId; }
        int driveId() const { return _driveId; }
        int accountDbId() const { return _accountDbId; }
        const std::string &name() const { return _name; }
        int64_t size() const { return _size; }
        const std::string &color() const { return _color; }
        bool notifications() const { return _notifications; }
        bool admin() const { return _admin; }
        const MaintenanceInfo &maintenanceInfo() const { return _maintenanceInfo; }
        bool locked() const { return _locked; }
        int64_t usedSize() const { return _usedSize; }
        bool accessDenied() const { return _accessDenied; }
        const PackInfo &packInfo() const { return _packInfo; }

        void setDbId(int dbId) { _dbId = dbId; }
        void setDriveId(int driveId) { _driveId = driveId; }
        void setAccountDbId(int accountDbId) { _accountDbId = accountDbId; }
        void setName(const std::string &name) { _name = name; }
        void setSize(int64_t size) { _size = size; }
        void setColor(const std::string &color) { _color = color; }
        void setNotifications(bool notifications) { _notifications = notifications; }
        void setAdmin(bool admin) { _admin = admin; }
        void setMaintenanceInfo(const MaintenanceInfo &maintenanceInfo) { _maintenanceInfo = maintenanceInfo; }
        void setLocked(bool locked) { _locked = locked; }
        void setUsedSize(int64_t usedSize) { _usedSize = usedSize; }
        void setAccessDenied(bool accessDenied) { _accessDenied = accessDenied; }
        void setPackInfo(const PackInfo &packInfo) { _packInfo = packInfo; }

        // Compares the unstored state too, so two records with the same stored columns still
        // differ when, for example, one has _locked set and the other not.
        bool operator==(const Drive &) const = default;

    private:
        int _dbId = 0;
        int _driveId = 0;
        int _accountDbId = 0;
        std::string _name; // column `driveName`
        int64_t _size = 0;
        std::string _color;
        // Only the default constructor relies on this true; the full constructor always sets it.
        bool _notifications = true;
        bool _admin = false;

        // Not stored: refreshed from the service.
        MaintenanceInfo _maintenanceInfo;
        // These start as false, zero and false, which is what a record shows before any refresh
        // from the service.
        bool _locked = false;
        int64_t _usedSize = 0;
        bool _accessDenied = false;
        PackInfo _packInfo;
};

} // namespace ZYN
