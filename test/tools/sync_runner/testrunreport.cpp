/*
 * Unit tests of RunReport, driven by SyncFileItem values that one helper builds. Each test feeds
 * items or errors through addItem and addError, then checks what comes back: the returned text
 * line, the counters per side and kind, the conflict and error counts, or the JSON line that json
 * renders. Every test makes its own RunReport, so all counts start at zero. The JSON checks parse
 * the rendered line back with Poco's parser rather than comparing text, and they also demand that
 * the line holds no newline.
 */
#include "runreport.h"

#include "libsyncengine/worker_base/syncfileitem.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

namespace ZYN {
namespace {

// Every item has the same node type and the fixed path dir/a.txt, so the messages of all tests
// refer to one name. Only direction, instruction, status, progress and conflict vary, and the
// defaults describe a finished, successful item with no conflict.
SyncFileItem item(SyncDirection direction, SyncFileInstruction instruction, SyncFileStatus status = SyncFileStatus::Success,
                  int progress = 100, ConflictType conflict = ConflictType::None) {
    SyncFileItem result(NodeType::File, "dir/a.txt", std::nullopt, std::nullopt, direction, instruction, conflict, 3);
    result.setStatus(status);
    result.setProgress(progress);
    return result;
}

// A raw newline fails the current test but parsing still goes on, so the other checks still run.
// The report's JSON must fit on one line even when a value such as the failure reason contains a
// newline.
Poco::JSON::Object::Ptr parse(const std::string &line) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    return Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
}

TEST(RunReportTest, ItemsCountOnTheSideTheyChange) {
    using S = RunReport::Side;
    using K = RunReport::Kind;
    // Each case names the side and kind the item must count under, or nullopt when it counts
    // nowhere, as with an ignored item or an unknown direction.
    const struct {
            SyncDirection direction;
            SyncFileInstruction instruction;
            std::optional<std::pair<S, K>> expected;
    } cases[] = {
            {SyncDirection::Down, SyncFileInstruction::Get, std::make_pair(S::Local, K::Create)},
            {SyncDirection::Up, SyncFileInstruction::Put, std::make_pair(S::Remote, K::Create)},
            {SyncDirection::Down, SyncFileInstruction::Update, std::make_pair(S::Local, K::Edit)},
            {SyncDirection::Up, SyncFileInstruction::UpdateMetadata, std::make_pair(S::Remote, K::Edit)},
            {SyncDirection::Up, SyncFileInstruction::Move, std::make_pair(S::Remote, K::Move)},
            {SyncDirection::Down, SyncFileInstruction::Remove, std::make_pair(S::Local, K::Delete)},
            {SyncDirection::Down, SyncFileInstruction::Ignore, std::nullopt},
            {SyncDirection::Unknown, SyncFileInstruction::Get, std::nullopt},
    };
    // A fresh report per case lets the loops below demand exactly one count of 1 among the eight
    // side and kind pairs, and 0 for all the others.
    for (const auto &c : cases) {
        RunReport report;
        (void)report.addItem(item(c.direction, c.instruction));
        // classify must agree with what addItem counted, and the instruction's name in the message
        // tells which case failed.
        EXPECT_EQ(RunReport::classify(item(c.direction, c.instruction)), c.expected) << toString(c.instruction);
        for (const S side : {S::Local, S::Remote}) {
            for (const K kind : {K::Create, K::Edit, K::Move, K::Delete}) {
                // For Down with Get, only the pair (Local, Create) expects 1. For Down with
                // Ignore, expected is empty, so all eight pairs expect 0.
                const bool counted = c.expected && c.expected->first == side && c.expected->second == kind;
                EXPECT_EQ(report.operationCount(side, kind), counted ? 1 : 0)
                        << toString(c.instruction) << " " << RunReport::name(side) << " " << RunReport::name(kind);
            }
        }
    }
}

// addItem returns a line only once an item has finished. While the item is still Syncing it
// neither returns a line nor adds to a count.
TEST(RunReportTest, OnlyTheCompletionOfAnItemCounts) {
    RunReport report;
    // Progress reports of one download, then its end.
    EXPECT_FALSE(report.addItem(item(SyncDirection::Down, SyncFileInstruction::Get, SyncFileStatus::Syncing, 0)));
    EXPECT_FALSE(report.addItem(item(SyncDirection::Down, SyncFileInstruction::Get, SyncFileStatus::Syncing, 60)));
    EXPECT_EQ(report.operationCount(RunReport::Side::Local, RunReport::Kind::Create), 0);
    const auto line = report.addItem(item(SyncDirection::Down, SyncFileInstruction::Get));
    ASSERT_TRUE(line);
    // The line reads side, kind, path and status word, separated by single spaces.
    EXPECT_EQ(*line, "local create dir/a.txt Success");
    EXPECT_EQ(report.operationCount(RunReport::Side::Local, RunReport::Kind::Create), 1);

    // A failed item is no operation done; its line says so.
    const auto failed = report.addItem(item(SyncDirection::Up, SyncFileInstruction::Put, SyncFileStatus::Error));
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "remote create dir/a.txt Error");
    EXPECT_EQ(report.operationCount(RunReport::Side::Remote, RunReport::Kind::Create), 0);
}

// With Conflict status, a sentence about the conflict replaces the status word. With Success after
// an EditDelete conflict, the status stays and the explanation is appended. Either way the report
// counts one conflict.
TEST(RunReportTest, AConflictLineReadsAsASentence) {
    const struct {
            SyncFileStatus status;
            ConflictType conflict;
            std::string line;
    } cases[] = {
            {SyncFileStatus::Conflict, ConflictType::EditEdit,
             "local edit dir/a.txt: a conflict, both sides edited the file; both versions are kept"},
            {SyncFileStatus::Success, ConflictType::EditDelete,
             "local edit dir/a.txt Success, after a conflict: one side edited the item while the other deleted it"},
    };
    for (const auto &c : cases) {
        RunReport report;
        const auto line = report.addItem(item(SyncDirection::Down, SyncFileInstruction::Update, c.status, 100, c.conflict));
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, c.line);
        EXPECT_EQ(report.conflictCount(), 1);
    }
}

TEST(RunReportTest, TheJsonLineHoldsOperationsConflictsAndErrors) {
    RunReport report;
    (void)report.addItem(item(SyncDirection::Down, SyncFileInstruction::Get));
    (void)report.addItem(
            item(SyncDirection::Up, SyncFileInstruction::Put, SyncFileStatus::Success, 100, ConflictType::CreateCreate));
    report.addError(Error(1, "", "remote-1", NodeType::File, "dir/b.txt", ConflictType::None, InconsistencyType::None,
                          CancelType::None, "", ExitCode::BackError, ExitCause::QuotaExceeded));

    // An Idle result carries no reason key at all, rather than an empty one.
    const auto root = parse(report.json(RunReport::Result::Idle));
    EXPECT_EQ(root->getValue<std::string>("result"), "idle");
    EXPECT_FALSE(root->has("reason"));
    const auto operations = root->getObject("operations");
    EXPECT_EQ(operations->getObject("local")->getValue<int>("create"), 1);
    EXPECT_EQ(operations->getObject("remote")->getValue<int>("create"), 1);
    // Kinds with no operations still appear in the JSON, with the value 0.
    EXPECT_EQ(operations->getObject("remote")->getValue<int>("delete"), 0);
    EXPECT_EQ(root->getValue<int>("conflicts"), 1);
    const auto errors = root->getArray("errors");
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ(errors->getObject(0)->getValue<std::string>("code"), toString(ExitCode::BackError));
    EXPECT_EQ(errors->getObject(0)->getValue<std::string>("cause"), toString(ExitCause::QuotaExceeded));
    EXPECT_EQ(errors->getObject(0)->getValue<std::string>("path"), "dir/b.txt");
    // The error's text is a readable sentence derived from its cause, not the cause's name.
    EXPECT_EQ(errors->getObject(0)->getValue<std::string>("text"), "the drive is full");
    EXPECT_EQ(report.errorCount(), 1u);

    // The quotes and the newline survive a round trip through the parser, while parse has already
    // checked that the line itself has no raw newline, so json must escape both.
    const auto failed = parse(report.json(RunReport::Result::Failed, "a \"quoted\"\nreason"));
    EXPECT_EQ(failed->getValue<std::string>("result"), "failed");
    EXPECT_EQ(failed->getValue<std::string>("reason"), "a \"quoted\"\nreason");
}

// An error whose cancel type is FileRescued carries its destination into the JSON, and its text
// names that destination too.
TEST(RunReportTest, ARescueRecordSaysWhereTheItemWent) {
    RunReport report;
    report.addError(Error(1, "l1", "", NodeType::File, "dir/b.txt", ConflictType::None, InconsistencyType::None,
                          CancelType::FileRescued, "Zyndro Rescue Folder/b.txt", ExitCode::DataError, ExitCause::FileRescued));
    const auto error = parse(report.json(RunReport::Result::Idle))->getArray("errors")->getObject(0);
    EXPECT_EQ(error->getValue<std::string>("cause"), "FileRescued");
    EXPECT_EQ(error->getValue<std::string>("destination"), "Zyndro Rescue Folder/b.txt");
    EXPECT_EQ(error->getValue<std::string>("text"),
              "changed here while it was deleted at the service: kept in the rescue folder as Zyndro Rescue Folder/b.txt");
}

} // namespace
} // namespace ZYN
