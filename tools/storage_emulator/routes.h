#pragma once

#include "server.h"

namespace ZYN::emulator {

// Each area registers its routes with the emulator.
void addAuthRoutes(Emulator &emulator);
void addAccountRoutes(Emulator &emulator);
void addFileRoutes(Emulator &emulator);
void addListingRoutes(Emulator &emulator);
void addUploadRoutes(Emulator &emulator);
void addAdminRoutes(Emulator &emulator);

// What a route's 200 replies carry.
enum class Body { Json, Other };
Route makeRoute(std::string name, std::string method, const std::string &pattern, Auth auth,
                std::function<Reply(Request &)> handler, Body body = Body::Json);

// The JSON form of an item in info, listing, search and upload replies.
Poco::JSON::Object::Ptr itemJson(Store &store, const Item &item);
// The item as a success reply, or the error that refused the change.
Reply itemReply(Store &store, const ApiResult<Item> &item);
// A live item of the request's drive, named by the capture; 404 otherwise.
[[nodiscard]] ApiResult<Item> requireItem(Store &store, const Request &request, const std::string &capture);
[[nodiscard]] ApiResult<Item> requireItemId(Store &store, const Request &request, int64_t id);
// A drive the request's user is a member of; 404 otherwise.
[[nodiscard]] ApiResult<Drive> requireDrive(Store &store, const Request &request);
const std::string &tinyPng();
std::string avatarUrl(const Emulator &emulator, int64_t userId);

} // namespace ZYN::emulator
