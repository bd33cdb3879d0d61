// Reading the stream form of records that come from another process: truncated payloads and
// hostile counts must end in a stream error, never in a crash or an unbounded allocation.
#include "infotesthelpers.h"

#include "libcommon/info/accountinfo.h"
#include "libcommon/info/driveavailableinfo.h"
#include "libcommon/info/driveinfo.h"
#include "libcommon/info/errorinfo.h"
#include "libcommon/info/exclusiontemplateinfo.h"
#include "libcommon/info/nodeinfo.h"
#include "libcommon/info/parametersinfo.h"
#include "libcommon/info/searchinfo.h"
#include "libcommon/info/syncfileiteminfo.h"
#include "libcommon/info/syncinfo.h"
#include "libcommon/info/userinfo.h"
#include "libcommon/info/versioninfo.h"

#include <gtest/gtest.h>

#include <QFile>

#include <limits>

#include <unistd.h>

namespace ZYN {

using namespace test;

namespace {

template<class T>
struct Sample;

template<>
struct Sample<UserInfo> {
        static UserInfo make() {
            // A 3×3 image filled with one colour gives the user record a non-empty avatar, so
            // image bytes are part of what each test streams.
            QImage avatar(3, 3, QImage::Format_RGB32);
            avatar.fill(Qt::red);
            return UserInfo(1, 2, nonAscii, "mail@exämple.ch", avatar, true);
        }
};
template<>
struct Sample<AccountInfo> {
        static AccountInfo make() {
            AccountInfo info(3, 4);
            info.setName(nonAscii.toStdString());
            return info;
        }
};
template<>
struct Sample<DriveInfo> {
        static DriveInfo make() {
            DriveInfo info;
            info.setDbId(5);
            info.setName(nonAscii);
            info.setColor(Qt::blue);
            info.setLocked(true);
            return info;
        }
};
template<>
struct Sample<DriveAvailableInfo> {
        static DriveAvailableInfo make() { return DriveAvailableInfo(1, 2, 3, nonAscii, "drive", "#123456"); }
};
template<>
struct Sample<SyncInfo> {
        static SyncInfo make() { return SyncInfo(1, 2, "/l/" + nonAscii, "/t", "9", true, VirtualFileMode::Mac, "clsid"); }
};
template<>
struct Sample<NodeInfo> {
        static NodeInfo make() { return NodeInfo("n", nonAscii, 10, "p", 20, "/p/" + nonAscii); }
};
template<>
struct Sample<SyncFileItemInfo> {
        static SyncFileItemInfo make() {
            return SyncFileItemInfo(NodeType::File, nonAscii, "", "1", "2", SyncDirection::Up, SyncFileInstruction::Put,
                                    SyncFileStatus::Success, ConflictType::None, InconsistencyType::None, CancelType::None);
        }
};
template<>
struct Sample<ErrorInfo> {
        static ErrorInfo make() {
            return ErrorInfo(99, 1700000000, ErrorLevel::SyncPal, "f", 1, "w", ExitCode::NetworkError, ExitCause::Unknown, "", "",
                             NodeType::Unknown, nonAscii, ConflictType::None, InconsistencyType::None);
        }
};
template<>
struct Sample<SearchInfo> {
        static SearchInfo make() { return SearchInfo("id", nonAscii.toStdString(), NodeType::File, SyncPath("/x"), 1, 2, true); }
};
template<>
struct Sample<ExclusionTemplateInfo> {
        static ExclusionTemplateInfo make() { return ExclusionTemplateInfo("*." + nonAscii, true, false); }
};

} // namespace

// The fixture is empty. Each TYPED_TEST below runs once for every type listed in ListedRecords,
// using that type's Sample specialization for its data.
template<class T>
class InfoListStreamTest : public ::testing::Test {};

using ListedRecords = ::testing::Types<UserInfo, AccountInfo, DriveInfo, DriveAvailableInfo, SyncInfo, NodeInfo, SyncFileItemInfo,
                                       ErrorInfo, SearchInfo, ExclusionTemplateInfo>;
TYPED_TEST_SUITE(InfoListStreamTest, ListedRecords);

TYPED_TEST(InfoListStreamTest, ListRoundTripAppends) {
    const TypeParam sample = Sample<TypeParam>::make();
    // A default-constructed record sits between two populated ones, so default values are streamed
    // and read back next to filled ones.
    const QList<TypeParam> list = {sample, TypeParam(), sample};
    const QByteArray bytes = streamBytes(list);

    QDataStream raw(bytes);
    // The list form starts with a qint32 element count, read here straight from the bytes. Three
    // records give a count of 3.
    qint32 count = 0;
    raw >> count;
    EXPECT_EQ(count, 3);

    // The target already holds one record before the read. A size of 4 shows the three read
    // records are appended to it. mid(1) drops that first record, so re-streaming the rest must
    // give exactly the original bytes.
    QList<TypeParam> back = {sample};
    ASSERT_EQ(readStream(bytes, back), QDataStream::Ok);
    ASSERT_EQ(back.size(), 4); // the target is not emptied first
    EXPECT_EQ(streamBytes(back.mid(1)), bytes);

    QList<TypeParam> empty;
    ASSERT_EQ(readStream(streamBytes(QList<TypeParam>()), empty), QDataStream::Ok);
    EXPECT_TRUE(empty.isEmpty());
}

// Every strict prefix of a three-record list is tried, from zero bytes up to one byte short. Each
// must end in a non-Ok status and keep fewer than three records.
TYPED_TEST(InfoListStreamTest, TruncatedListKeepsOnlyWholeRecords) {
    const TypeParam sample = Sample<TypeParam>::make();
    const QByteArray recordBytes = streamBytes(sample);
    const QByteArray bytes = streamBytes(QList<TypeParam>{sample, sample, sample});
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        QList<TypeParam> back;
        EXPECT_NE(readStream(bytes.first(cut), back), QDataStream::Ok);
        ASSERT_LT(back.size(), 3);
        if (!back.isEmpty()) {
            // A kept record must be whole. Its bytes must lie inside the cut, after the 4-byte
            // count. For example, with two records kept, cut must be at least 4 + 2 ×
            // recordBytes.size().
            EXPECT_LE(4 + back.size() * recordBytes.size(), cut);
        }
        // Each kept record re-streams to exactly one sample's bytes, which rules out a half-filled
        // record being appended.
        for (const TypeParam &record : back) EXPECT_EQ(streamBytes(record), recordBytes);
    }
}

TYPED_TEST(InfoListStreamTest, HostileCountsReadNoMoreThanTheStreamHolds) {
    const TypeParam sample = Sample<TypeParam>::make();
    struct Case {
            qint32 count;
            qsizetype expected;
            bool ok;
    };
    // Only one record follows each count. A count of max or 2 yields that one record and a failing
    // status. A count of 0, -1 or min is read as an empty list with status Ok, and the record
    // bytes that follow are left unread.
    for (const Case c : {Case{std::numeric_limits<qint32>::max(), 1, false}, Case{2, 1, false}, Case{0, 0, true},
                         Case{-1, 0, true}, Case{std::numeric_limits<qint32>::min(), 0, true}}) {
        SCOPED_TRACE(c.count);
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // The count is written by hand ahead of a single record, so the count can disagree
            // with the payload.
            out << c.count << sample;
        }
        QList<TypeParam> back;
        EXPECT_EQ(readStream(bytes, back) == QDataStream::Ok, c.ok);
        ASSERT_EQ(back.size(), c.expected);
        if (c.expected) {
            EXPECT_EQ(streamBytes(back.first()), streamBytes(sample));
        }
    }
}

TEST(InfoStreamTest, HostileCountOnADeviceWithoutSize) {
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // The stream claims the maximum count but holds only two records.
        out << std::numeric_limits<qint32>::max() << Sample<SyncInfo>::make() << Sample<SyncInfo>::make();
    }
    // A pipe does not tell how much it holds, like a socket.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
    // Closing the write end lets the reader reach end of data once the two records are consumed.
    close(fds[1]);
    QFile device;
    // AutoCloseHandle makes the QFile close fds[0] when it is destroyed. isSequential confirms the
    // device reports no usable size.
    ASSERT_TRUE(device.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    ASSERT_TRUE(device.isSequential());
    QDataStream in(&device);
    QList<SyncInfo> back;
    in >> back;
    // With no size to compare the count against, the read still stops at the real end of data. It
    // keeps the two records that were present and reports ReadPastEnd.
    EXPECT_EQ(in.status(), QDataStream::ReadPastEnd);
    EXPECT_EQ(back.size(), 2);
}

// Every prefix of a single record's bytes is tried, including the empty one. None of them may read
// back as Ok.
template<class T>
void expectEveryCutFails(const T &sample) {
    const QByteArray bytes = streamBytes(sample);
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        T target;
        EXPECT_NE(readStream(bytes.first(cut), target), QDataStream::Ok);
    }
}

TEST(InfoStreamTest, TruncatedSingleRecordsEndInAStreamError) {
    VersionInfo version;
    version.tag = "3.9";
    expectEveryCutFails(version);

    ParametersInfo parameters;
    QMap<QString, QByteArray> geometry;
    geometry.insert("Dialog", "bytes");
    parameters.setDialogGeometry(geometry);
    expectEveryCutFails(parameters);

    expectEveryCutFails(ProxyConfigInfo(ProxyType::HTTP, "host", 1, true, "user", "pwd"));
}

TEST(InfoStreamTest, HugeGeometryCountStopsAtTheEnd) {
    // The dialog geometry map sits after the ninth value of the parameters stream.
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // The values before the quint32 fill the fields ahead of the map. The huge count is
        // followed by a single key/value pair, so the read runs out long before the count is met.
        out << qint32(0) << false << true << true << qint32(0) << true << qint32(0) << false << true << false
            << quint32(0xfffffff0) << QString("Dialog") << QByteArray("g");
    }
    ParametersInfo target;
    EXPECT_NE(readStream(bytes, target), QDataStream::Ok);
    // Because the map stays empty, the entry read before the failure is not kept.
    EXPECT_TRUE(target.dialogGeometry().isEmpty());
}

TEST(InfoStreamTest, CheckedEnumerationEndsTheList) {
    struct Case {
            qint32 mode;
            QDataStream::Status status;
            qsizetype records;
    };
    for (const Case c :
         {Case{2, QDataStream::Ok, 2}, Case{3, QDataStream::ReadCorruptData, 1}, Case{-1, QDataStream::ReadCorruptData, 1}}) {
        SCOPED_TRACE(c.mode);
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // The list count claims two records. The first is a valid sample.
            out << qint32(2) << Sample<SyncInfo>::make();
            // The second record is written field by field in SyncInfo's stream order: two qint32
            // ids, three strings, a bool, the mode, then a string. Only the mode changes from case
            // to case.
            out << qint32(7) << qint32(8) << QString("/l") << QString("/t") << QString("n") << true << c.mode << QString("c");
        }
        QList<SyncInfo> back;
        EXPECT_EQ(readStream(bytes, back), c.status);
        // Mode 2 is accepted. Modes 3 and -1 end the read with ReadCorruptData, and only the first
        // record is kept.
        EXPECT_EQ(back.size(), c.records);
    }

    // A search result type past Directory, and a version channel past Unknown.
    QByteArray search = streamBytes(Sample<SearchInfo>::make());
    QDataStream probe(search);
    QString id, name;
    // The id and name are read first only to find the byte offset where the type field starts.
    probe >> id >> name;
    const auto typeOffset = static_cast<qsizetype>(probe.device()->pos());
    // The 4-byte big-endian type field is overwritten with 3, which is rejected as corrupt.
    search.replace(typeOffset, 4, QByteArray("\x00\x00\x00\x03", 4));
    SearchInfo searchTarget;
    EXPECT_EQ(readStream(search, searchTarget), QDataStream::ReadCorruptData);
    // After the rejection the type stays at NodeType::Unknown.
    EXPECT_EQ(searchTarget.type(), NodeType::Unknown);

    QByteArray version = streamBytes(VersionInfo());
    // The version channel occupies the first four bytes. A value of 6 is rejected.
    version.replace(0, 4, QByteArray("\x00\x00\x00\x06", 4));
    VersionInfo versionTarget;
    EXPECT_EQ(readStream(version, versionTarget), QDataStream::ReadCorruptData);
}

} // namespace ZYN
