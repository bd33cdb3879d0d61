#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// Reads one remote item's information (parent, dates, type, size, link flag, optionally its path).
// Run once, synchronously or by a job manager; its owner reads the members after a successful run.
// Never repeated (one trial). An item the drive does not show ends with its own result, never Ok:
// 404 gives (BackError, NotFound), 403 (BackError, HttpErrForbidden); a reply without "data" gives
// (BackError, MissingReplyData). The reply status stays readable through hasHttpError.
class GetFileInfoJob : public AbstractTokenNetworkJob {
    public:
        GetFileInfoJob(int driveDbId, const NodeId &nodeId);
        GetFileInfoJob(int userDbId, int driveId, const NodeId &nodeId);
        ~GetFileInfoJob() override = default;

        void setWithPath(bool withPath) { _withPath = withPath; }

        const NodeId &parentNodeId() const { return _parentNodeId; }
        int64_t creationTime() const { return _creationTime; }
        int64_t modificationTime() const { return _modtime; }
        bool isLink() const { return _isLink; }
        int64_t size() const { return _size; }
        const SyncPath &path() const { return _path; }

        // 403 or 404: the drive does not show the item to this user.
        bool itemNotVisible() const;

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        NodeId _nodeId;
        NodeId _parentNodeId;
        int64_t _creationTime = 0;
        int64_t _modtime = 0;
        bool _isLink = false;
        bool _withPath = false;
        int64_t _size = -1;
        SyncPath _path;
};

// The 403 and 404 handling shared by the information jobs: distinct results, and no repetition (trials 0).
[[nodiscard]] ExitInfo notVisibleResult(int status, int &trials);

// The same request on API version 3, keeping the dates, the size and the last modifier.
class GetFileInfoJobV3 : public AbstractTokenNetworkJob {
    public:
        GetFileInfoJobV3(int driveDbId, const NodeId &nodeId);
        GetFileInfoJobV3(int userDbId, int driveId, const NodeId &nodeId);
        ~GetFileInfoJobV3() override = default;

        int64_t creationTime() const { return _creationTime; }
        int64_t modificationTime() const { return _modtime; }
        int32_t lastModifiedBy() const { return _lastModifiedBy; }
        int64_t size() const { return _size; }

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        NodeId _nodeId;
        int64_t _creationTime = 0;
        int64_t _modtime = 0;
        int32_t _lastModifiedBy = -1;
        int64_t _size = -1;
};

} // namespace ZYN
