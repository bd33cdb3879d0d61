#pragma once

#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"

#include <gtest/gtest.h>

#include <string>

namespace ZYN::test {

// The emulator with one signed-in account, and helpers to lay out the remote tree through the admin routes.
class DriveFixture : public ::testing::Test {
    protected:
        DriveFixture() : _settings(_emulator) { _emulator.clearRequests(); }

        std::string rootId() const { return std::to_string(_settings.account().rootId); }
        // A new remote item below `parentId`; its id.
        std::string addItem(const std::string &parentId, const std::string &name, bool dir,
                            const std::string &content = "x") const {
            const std::string json = "{\"parent_id\":" + parentId + ",\"name\":\"" + name + "\",\"type\":\"" +
                                     (dir ? "dir" : "file") + "\"" + (dir ? "" : ",\"content\":\"" + content + "\"") + "}";
            return _emulator.adminObject("POST", "/admin/items", json)->getValue<std::string>("id");
        }
        Poco::JSON::Object::Ptr remoteItem(const std::string &id) const {
            return _emulator.adminObject("GET", "/admin/items/" + id);
        }
        // Every later request of the route answers that status with that error code.
        void failRoute(const std::string &route, int status, const std::string &code = "internal_error") const {
            _emulator.addFault("{\"route\":\"" + route + "\",\"kind\":\"status\",\"status\":" + std::to_string(status) +
                               ",\"code\":\"" + code + "\"}");
        }
        void dropRoute(const std::string &route) const { _emulator.addFault("{\"route\":\"" + route + "\",\"kind\":\"drop\"}"); }

        Emulator _emulator;
        SettingsFixture _settings;
};

} // namespace ZYN::test
