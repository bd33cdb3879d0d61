/*
 * Tests SyncInfo, NodeInfo, SyncFileItemInfo, VersionInfo, ErrorInfo, SearchInfo and
 * NodeConflictInfo. Each is round-tripped through the QDataStream stream and the
 * Poco::DynamicStruct structure, using helpers that build, read and inspect both forms. Some tests
 * read the raw stream by hand to pin down field order and width. Others check the structure's key
 * count, value types and base64 text fields. Enumeration fields are range-checked, and a rejected
 * value leaves the fields read before it set.
 */
#include "infotesthelpers.h"

#include "libcommon/info/errorinfo.h"
#include "libcommon/info/nodeconflictinfo.h"
#include "libcommon/info/nodeinfo.h"
#include "libcommon/info/searchinfo.h"
#include "libcommon/info/syncfileiteminfo.h"
#include "libcommon/info/syncinfo.h"
#include "libcommon/info/versioninfo.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ZYN {

using namespace test;

namespace {

SyncInfo sampleSync() {
    // Both paths contain non-ASCII text, and the navigation pane clsid is a non-empty string.
    return SyncInfo(4, 9, "/home/zoë/Zyndro " + nonAscii, "/Common documents/" + nonAscii, "42", true, VirtualFileMode::Win,
                    "{3d2a4b8c-0000-4000-8000-000000000001}");
}

void expectSameSync(const SyncInfo &actual, const SyncInfo &expected) {
    EXPECT_EQ(actual.dbId(), expected.dbId());
    EXPECT_EQ(actual.driveDbId(), expected.driveDbId());
    EXPECT_EQ(actual.localPath(), expected.localPath());
    EXPECT_EQ(actual.targetPath(), expected.targetPath());
    EXPECT_EQ(actual.targetNodeId(), expected.targetNodeId());
    EXPECT_EQ(actual.supportVfs(), expected.supportVfs());
    EXPECT_EQ(actual.virtualFileMode(), expected.virtualFileMode());
    EXPECT_EQ(actual.navigationPaneClsid(), expected.navigationPaneClsid());
}

} // namespace

TEST(SyncInfoTest, BothFormsKeepEveryField) {
    const SyncInfo sync = sampleSync();
    SyncInfo fromStream;
    streamInto(sync, fromStream);
    expectSameSync(fromStream, sync);

    const Poco::DynamicStruct dstruct = toStruct(sync);
    // The local path is held in the structure as base64 text, not as a plain string.
    EXPECT_EQ(heldText(dstruct, "localPath"), base64(sync.localPath()));
    SyncInfo fromStruct;
    fromStruct.fromDynamicStruct(dstruct);
    expectSameSync(fromStruct, sync);

    const SyncInfo defaults;
    // A default SyncInfo has virtual files off and no VFS support.
    EXPECT_EQ(defaults.virtualFileMode(), VirtualFileMode::Off);
    EXPECT_FALSE(defaults.supportVfs());
}

TEST(SyncInfoTest, ModeIsRangeChecked) {
    struct Case {
            int mode;
            bool valid;
    };
    // Modes 0 and 2 are accepted. Modes 3, -1 and the most negative int are all rejected.
    const std::vector<Case> cases = {{0, true}, {2, true}, {3, false}, {-1, false}, {std::numeric_limits<int>::min(), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Poco::DynamicStruct dstruct = toStruct(sampleSync());
        dstruct["virtualFileMode"] = c.mode;
        SyncInfo target;
        // The clsid is preset so the test can tell whether a failed read reached the fields after
        // the mode.
        target.setNavigationPaneClsid("before");
        if (c.valid) {
            target.fromDynamicStruct(dstruct);
            EXPECT_EQ(toInt(target.virtualFileMode()), c.mode);
            continue;
        }
        EXPECT_THROW(target.fromDynamicStruct(dstruct), CommonUtility::InvalidEnumerationValue);
        // Fields before the mode are taken, the mode and what follows are not.
        EXPECT_EQ(target.dbId(), 4);
        EXPECT_EQ(target.targetNodeId(), "42");
        EXPECT_TRUE(target.supportVfs());
        EXPECT_EQ(target.virtualFileMode(), VirtualFileMode::Off);
        EXPECT_EQ(target.navigationPaneClsid(), "before");
    }
}

TEST(NodeInfoTest, StreamRoundTripAndStructure) {
    // A size of 2^40 does not fit in 32 bits, which checks that size is carried as 64-bit.
    // accessDenied is set to check the flag travels through the stream.
    NodeInfo node("node-1", nonAscii, int64_t{1} << 40, "parent", 1700000000, "/a/" + nonAscii);
    node.setAccessDenied(true);
    NodeInfo fromStream;
    streamInto(node, fromStream);
    EXPECT_EQ(fromStream.nodeId(), node.nodeId());
    EXPECT_EQ(fromStream.name(), node.name());
    EXPECT_EQ(fromStream.size(), node.size());
    EXPECT_EQ(fromStream.parentNodeId(), node.parentNodeId());
    EXPECT_EQ(fromStream.modtime(), node.modtime());
    EXPECT_EQ(fromStream.path(), node.path());
    EXPECT_TRUE(fromStream.accessDenied());

    const Poco::DynamicStruct dstruct = toStruct(node);
    // The structure holds seven keys, with size extracted as Int64.
    EXPECT_EQ(dstruct.size(), 7u);
    EXPECT_EQ(heldText(dstruct, "path"), base64(node.path()));
    EXPECT_EQ(dstruct["size"].extract<Poco::Int64>(), node.size());

    const NodeInfo defaults;
    // A default node has size -1, modtime 0 and accessDenied false.
    EXPECT_EQ(defaults.size(), -1);
    EXPECT_EQ(defaults.modtime(), 0);
    EXPECT_FALSE(defaults.accessDenied());
}

TEST(SyncFileItemInfoTest, StreamCarriesElevenFields) {
    const SyncFileItemInfo item(NodeType::Directory, "/" + nonAscii, "/new " + nonAscii, "1234", "5678", SyncDirection::Down,
                                SyncFileInstruction::Move, SyncFileStatus::Conflict, ConflictType::MoveMoveCycle,
                                InconsistencyType::Case | InconsistencyType::NameLength, CancelType::FileRescued);
    // error, size, progress and operationId are set on the source after construction. These four
    // are not carried by the stream.
    SyncFileItemInfo source = item;
    source.setError("error");
    source.setSize(12);
    source.setProgress(34);
    source.setOperationId(56);

    // The target is preset with different values. Its error, size, progress and operationId must
    // survive streaming unchanged, while the eleven constructor fields are overwritten.
    SyncFileItemInfo target;
    target.setError("kept");
    target.setSize(1);
    target.setProgress(2);
    target.setOperationId(3);
    streamInto(source, target);
    EXPECT_EQ(target.type(), NodeType::Directory);
    EXPECT_EQ(target.path(), item.path());
    EXPECT_EQ(target.newPath(), item.newPath());
    EXPECT_EQ(target.localNodeId(), "1234");
    EXPECT_EQ(target.remoteNodeId(), "5678");
    EXPECT_EQ(target.direction(), SyncDirection::Down);
    EXPECT_EQ(target.instruction(), SyncFileInstruction::Move);
    EXPECT_EQ(target.status(), SyncFileStatus::Conflict);
    EXPECT_EQ(target.conflict(), ConflictType::MoveMoveCycle);
    EXPECT_EQ(target.inconsistency(), InconsistencyType::Case | InconsistencyType::NameLength);
    EXPECT_EQ(target.cancelType(), CancelType::FileRescued);
    EXPECT_EQ(target.error(), "kept");
    EXPECT_EQ(target.size(), 1);
    EXPECT_EQ(target.progress(), 2);
    EXPECT_EQ(target.operationId(), 3);

    const Poco::DynamicStruct dstruct = toStruct(source);
    // The structure does carry those four fields, giving 15 keys. Size and operationId are Int64,
    // and progress is Int32.
    EXPECT_EQ(dstruct.size(), 15u);
    EXPECT_EQ(dstruct["size"].type(), typeid(Poco::Int64));
    EXPECT_EQ(dstruct["operationId"].type(), typeid(Poco::Int64));
    EXPECT_EQ(dstruct["progress"].type(), typeid(Poco::Int32));
    // The two inconsistency flags are combined into a single Int32 value.
    EXPECT_EQ(dstruct["inconsistency"].extract<Poco::Int32>(), 9);
    EXPECT_EQ(heldText(dstruct, "newPath"), base64(item.newPath()));
}

TEST(VersionInfoTest, StructureRoundTripAndChannelCheck) {
    VersionInfo version;
    version.channel = VersionChannel::Beta;
    version.tag = "3.9.0 " + nonAscii.toStdString();
    // With the top bit set, buildVersion exceeds the int64 range. It must be stored as UInt64 to
    // round-trip.
    version.buildVersion = (uint64_t{1} << 63) + 5;
    version.buildMinOsVersion = "Debian 12";
    version.downloadUrl = "https://download.example/zyndro-3.9.0";

    const Poco::DynamicStruct dstruct = toStruct(version);
    EXPECT_EQ(dstruct["buildVersion"].type(), typeid(Poco::UInt64));
    VersionInfo back;
    back.fromDynamicStruct(dstruct);
    EXPECT_EQ(back.channel, VersionChannel::Beta);
    EXPECT_EQ(back.tag, version.tag);
    EXPECT_EQ(back.buildVersion, version.buildVersion);
    EXPECT_EQ(back.buildMinOsVersion, version.buildMinOsVersion);
    EXPECT_EQ(back.downloadUrl, version.downloadUrl);

    struct Case {
            int channel;
            bool valid;
    };
    // Channels 0 and 5 are accepted. Channels 6 and -1 throw InvalidEnumerationValue.
    for (const Case c : {Case{5, true}, Case{0, true}, Case{6, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.channel);
        Poco::DynamicStruct changed = dstruct;
        changed["channel"] = c.channel;
        VersionInfo target;
        if (c.valid) {
            target.fromDynamicStruct(changed);
            EXPECT_EQ(toInt(target.channel), c.channel);
        } else {
            EXPECT_THROW(target.fromDynamicStruct(changed), CommonUtility::InvalidEnumerationValue);
        }
    }
}

TEST(VersionInfoTest, StreamWritesTheSameSixtyFourBits) {
    VersionInfo version;
    version.channel = VersionChannel::Next;
    version.tag = nonAscii.toStdString();
    version.buildVersion = (uint64_t{1} << 63) + 5;
    const QByteArray bytes = streamBytes(version);

    QDataStream in(bytes);
    qint32 channel = 0;
    QString tag;
    qint64 build = 0;
    in >> channel >> tag >> build;
    EXPECT_EQ(channel, 1);
    EXPECT_EQ(tag, nonAscii);
    // Read as signed, the value is negative, yet it holds the same 64 bits. Reading into
    // VersionInfo restores the unsigned value.
    EXPECT_LT(build, 0);
    EXPECT_EQ(static_cast<uint64_t>(build), version.buildVersion);

    VersionInfo back;
    streamInto(version, back);
    EXPECT_EQ(back.buildVersion, version.buildVersion);
    EXPECT_EQ(back.tag, version.tag);
}

TEST(ErrorInfoTest, StreamOrderAndWideIds) {
    // An id of 2^40 checks that dbId travels as 64-bit.
    const ErrorInfo error(int64_t{1} << 40, 1700000000, ErrorLevel::Node, "func", 3, "worker", ExitCode::SystemError,
                          ExitCause::FileAccessError, "local", "remote", NodeType::File, "/from/" + nonAscii,
                          ConflictType::EditEdit, InconsistencyType::ForbiddenChar, CancelType::Move, "/to/" + nonAscii);

    QDataStream in(streamBytes(error));
    qint64 dbId = 0;
    qint64 time = 0;
    qint32 level = 0;
    qint32 syncDbId = 0;
    qint32 exitCode = 0;
    qint32 exitCause = 0;
    qint32 nodeType = 0;
    qint32 conflict = 0;
    qint32 inconsistency = 0;
    qint32 cancel = 0;
    QString functionName, workerName, localId, remoteId, path, destination;
    // autoResolved is preset to true so that reading false proves the field was actually read from
    // the stream.
    bool autoResolved = true;
    in >> dbId >> time >> level >> functionName >> syncDbId >> workerName >> exitCode >> exitCause >> localId >> remoteId >>
            nodeType >> path >> destination >> conflict >> inconsistency >> cancel >> autoResolved;
    ASSERT_EQ(in.status(), QDataStream::Ok);
    // atEnd confirms that autoResolved is the last value in the stream.
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(dbId, int64_t{1} << 40);
    EXPECT_EQ(level, toInt(ErrorLevel::Node));
    EXPECT_EQ(path, "/from/" + nonAscii);
    EXPECT_EQ(destination, "/to/" + nonAscii);
    EXPECT_EQ(conflict, toInt(ConflictType::EditEdit));
    EXPECT_EQ(cancel, toInt(CancelType::Move));
    EXPECT_FALSE(autoResolved);

    ErrorInfo back;
    streamInto(error, back);
    EXPECT_EQ(back.dbId(), error.dbId());
    EXPECT_EQ(back.destinationPath(), error.destinationPath());
    EXPECT_EQ(back.exitCause(), ExitCause::FileAccessError);
    EXPECT_EQ(back.inconsistencyType(), InconsistencyType::ForbiddenChar);

    const Poco::DynamicStruct dstruct = toStruct(error);
    // The structure holds 17 keys. dbId is Int64, exitCode is Int32, and path is base64 text.
    EXPECT_EQ(dstruct.size(), 17u);
    EXPECT_EQ(dstruct["dbId"].extract<Poco::Int64>(), int64_t{1} << 40);
    EXPECT_EQ(heldText(dstruct, "path"), base64(error.path()));
    EXPECT_EQ(dstruct["exitCode"].extract<Poco::Int32>(), toInt(ExitCode::SystemError));
}

TEST(ErrorInfoTest, DefaultStreamsExitCodeUnknown) {
    QDataStream in(streamBytes(ErrorInfo()));
    qint64 dbId = -1, time = -1;
    qint32 level = -1, syncDbId = -1, exitCode = -1;
    QString functionName, workerName;
    in >> dbId >> time >> level >> functionName >> syncDbId >> workerName >> exitCode;
    EXPECT_EQ(level, 0);
    EXPECT_EQ(exitCode, 1);
}

TEST(SearchInfoTest, ListOfTwoThroughBothForms) {
    const QList<SearchInfo> results = {
            SearchInfo("id-1", nonAscii.toStdString(), NodeType::File, SyncPath("/docs/" + nonAscii.toStdString()), 1700000000,
                       int64_t{3} << 32, true),
            SearchInfo("id-2", "plain", NodeType::Directory, SyncPath("/plain"), 0, 0, false),
    };
    const auto expectSame = [](const SearchInfo &actual, const SearchInfo &expected) {
        EXPECT_EQ(actual.id(), expected.id());
        EXPECT_EQ(actual.name(), expected.name());
        EXPECT_EQ(actual.type(), expected.type());
        EXPECT_EQ(actual.path(), expected.path());
        EXPECT_EQ(actual.modifiedTime(), expected.modifiedTime());
        EXPECT_EQ(actual.size(), expected.size());
        EXPECT_EQ(actual.isAvailableLocally(), expected.isAvailableLocally());
    };

    const QByteArray bytes = streamBytes(results);
    QDataStream raw(bytes);
    qint32 count = 0;
    QString id, name;
    qint32 type = -1;
    // The list count is followed directly by the first record's id, name and type.
    raw >> count >> id >> name >> type;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(type, toInt(NodeType::File)); // third, after the name

    QList<SearchInfo> back;
    ASSERT_EQ(readStream(bytes, back), QDataStream::Ok);
    ASSERT_EQ(back.size(), 2);
    // Each record is checked twice: once as read from the stream list, and once after its own
    // structure round trip.
    for (qsizetype index = 0; index < 2; ++index) {
        expectSame(back[index], results[index]);
        SearchInfo fromStruct;
        fromStruct.fromDynamicStruct(toStruct(results[index]));
        expectSame(fromStruct, results[index]);
    }
}

TEST(SearchInfoTest, TypeIsRangeChecked) {
    // Types 3 and -1 are both rejected in the structure form.
    for (const int type : {3, -1}) {
        SCOPED_TRACE(type);
        Poco::DynamicStruct dstruct = toStruct(SearchInfo("id", "n", NodeType::File, SyncPath("/n"), 1, 2, false));
        dstruct["type"] = type;
        SearchInfo target;
        EXPECT_THROW(target.fromDynamicStruct(dstruct), CommonUtility::InvalidEnumerationValue);
    }
}

TEST(NodeConflictInfoTest, StructureRoundTrip) {
    // A file size of 7 × 2^33 exceeds 32 bits, so it checks the 64-bit field.
    const NodeConflictInfo info(nonAscii.toStdString(), int64_t{7} << 33, 1700000000);
    NodeConflictInfo back;
    back.fromDynamicStruct(toStruct(info));
    EXPECT_EQ(back.authorName(), info.authorName());
    EXPECT_EQ(back.fileSize(), info.fileSize());
    EXPECT_EQ(back.lastModificationDate(), info.lastModificationDate());

    const Poco::DynamicStruct empty = toStruct(NodeConflictInfo());
    // A default record's author name is held as empty text.
    EXPECT_EQ(heldText(empty, "authorName"), "");
}

} // namespace ZYN
