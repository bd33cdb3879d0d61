/*
 * Checks SnapshotItemHandler, which turns the CSV text of a full listing into items, one getItem
 * call at a time, each call being an item, an ignored line, an error, or the end with or without
 * the #EOF line. Outcome records what one call gave, and readAll drives the handler over a stream
 * until it reports the end. A table of cases covers quoting, line breaks inside names, field
 * counts, sizes, dates and flags. Random names written the way csvName quotes them must come back
 * unchanged, and a gzip listing is read through GzipInputStream, first whole and then cut short.
 */
#include "libcommonserver/log/log.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/snapshotitemhandler.h"

#include "libsyncengine/jobs/network/zyndro_api/listing/gzipinputstream.h"

#include <Poco/DeflatingStream.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

namespace ZYN::test {

namespace {

// Nine columns in this order; every case body is appended after it, because the handler skips the
// first line it reads.
const std::string header = "id,parent_id,name,type,size,created_at,last_modified_at,can_write,is_link\n";

// What one getItem call gave.
struct Outcome {
        // Item is the default, so a bare Outcome is an item until mark sets another kind.
        enum class Kind { Item, Ignored, Error, End, EndOfFile } kind = Kind::Item;
        std::string id;
        std::string name;
        NodeType type = NodeType::Unknown;
        int64_t size = 0;
        bool canWrite = false;
        bool isLink = false;

        // Only items compare their fields; any two non-items of the same kind are equal.
        bool operator==(const Outcome &other) const {
            if (kind != other.kind) return false;
            if (kind != Kind::Item) return true;
            return id == other.id && name == other.name && type == other.type && size == other.size &&
                   canWrite == other.canWrite && isLink == other.isLink;
        }
};

// Printed in gtest failure messages; the names are indexed by the enum value, so they must follow
// the enum's order.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    static const char *kinds[] = {"Item", "Ignored", "Error", "End", "EndOfFile"};
    os << kinds[static_cast<int>(o.kind)];
    if (o.kind == Outcome::Kind::Item)
        os << "{" << o.id << ", '" << o.name << "', " << static_cast<int>(o.type) << ", " << o.size << ", " << o.canWrite << ", "
           << o.isLink << "}";
    return os;
}

// The defaults match most case lines: a file of size 1, can_write 1, is_link 0.
Outcome item(std::string id, std::string name, NodeType type = NodeType::File, int64_t size = 1, bool canWrite = true,
             bool isLink = false) {
    return {Outcome::Kind::Item, std::move(id), std::move(name), type, size, canWrite, isLink};
}
Outcome mark(Outcome::Kind kind) {
    Outcome outcome;
    outcome.kind = kind;
    return outcome;
}
const Outcome ignored = mark(Outcome::Kind::Ignored);
const Outcome failed = mark(Outcome::Kind::Error);
const Outcome end = mark(Outcome::Kind::End);
const Outcome endOfFile = mark(Outcome::Kind::EndOfFile);

// Reads the whole text until the reader says the listing ended (a second end call must agree).
std::vector<Outcome> readAll(std::istream &ss) {
    SnapshotItemHandler handler(Log::mainLogger());
    std::vector<Outcome> outcomes;
    bool eof = false;
    // The guard ends the loop after 100000 calls, so a reader that never ends fails instead of
    // hanging.
    for (int guard = 0; guard < 100000; ++guard) {
        SnapshotItem it;
        // Both flags start true, so a call that leaves them unset is counted as an error.
        bool error = true;
        bool ignore = true;
        if (!handler.getItem(it, ss, error, ignore, eof)) {
            // false with eof set means the #EOF line was read; false without it means the text ran
            // out or reading stopped early.
            outcomes.push_back(eof ? endOfFile : end);
            if (eof) {
                EXPECT_FALSE(handler.getItem(it, ss, error, ignore, eof)) << "a further call after the end line";
            }
            break;
        }
        // An error outranks an ignore when both flags are set.
        if (error)
            outcomes.push_back(failed);
        else if (ignore)
            outcomes.push_back(ignored);
        else
            outcomes.push_back(item(it.id(), it.name(), it.type(), it.size(), it.canWrite(), it.isLink()));
    }
    return outcomes;
}

std::vector<Outcome> readAll(const std::string &text) {
    std::stringstream ss(text);
    return readAll(ss);
}

std::string gzip(const std::string &text) {
    std::ostringstream compressed;
    Poco::DeflatingOutputStream deflating(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP);
    deflating << text;
    deflating.close();
    return compressed.str();
}

struct Case {
        const char *title;
        std::string body; // after the header line
        std::vector<Outcome> expected;
};

} // namespace

TEST(SnapshotItemHandlerTest, ReadsTheListingLineByLine) {
    // Each body follows the header. A backslash before a quote gets its line ignored, and inside a
    // multi-line quoted name the whole name and the lines within it are skipped. CRLF leaves the
    // CR in the last field, so "#EOF\r" is ignored rather than taken as the end line. An empty
    // line stops reading without the end line. For sizes, empty gives 0, "12abc" gives 12 and "
    // +7" gives 7, while "-1" and "abc" are errors.
    const Case cases[] = {
            {"only the end line", "#EOF\n", {endOfFile}},
            {"a name with a comma",
             "42,7,\"a,b\",file,10,100,200,1,0\n#EOF\n",
             {item("42", "a,b", NodeType::File, 10), endOfFile}},
            {"a doubled quote", "1,2,\"x\"\"y\",file,1,1,1,1,0\n#EOF\n", {item("1", "x\"y"), endOfFile}},
            {"an empty quoted name", "1,2,\"\",file,1,1,1,1,0\n#EOF\n", {item("1", ""), endOfFile}},
            {"a line feed in a name",
             "1,2,\"a\nb\",dir,,1,1,1,0\n#EOF\n",
             {item("1", "a\nb", NodeType::Directory, 0), endOfFile}},
            {"an empty line inside a quoted name", "1,2,\"a\n\nb\",file,1,1,1,1,0\n#EOF\n", {item("1", "a\n\nb"), endOfFile}},
            {"the end line inside a quoted name", "1,2,\"a\n#EOF\",file,1,1,1,1,0\n#EOF\n", {item("1", "a\n#EOF"), endOfFile}},
            {"a quote opened in the middle of a name", "1,2,x\"y,z\",file,1,1,1,1,0\n#EOF\n", {item("1", "xy,z"), endOfFile}},
            {"a backslash-quote line is ignored",
             "1,2,\"a\\\"\"b\",file,1,1,1,1,0\n3,2,c,file,1,1,1,1,0\n#EOF\n",
             {ignored, item("3", "c"), endOfFile}},
            {"a backslash-quote inside a long name skips the whole name",
             "1,2,\"x\n\\\"\"\n9,9,evil,file,1,1,1,1,0\ny\",file,1,1,1,1,0\n5,2,ok,file,1,1,1,1,0\n#EOF\n",
             {ignored, item("5", "ok"), endOfFile}},
            {"eight fields are ignored",
             "1,2,a,file,1,1,1,1\n3,2,b,file,1,1,1,1,0\n#EOF\n",
             {ignored, item("3", "b"), endOfFile}},
            {"ten fields are accepted",
             "1,2,a,file,5,1,1,0,1,extra\n#EOF\n",
             {item("1", "a", NodeType::File, 5, false, true), endOfFile}},
            {"CRLF lines keep the CR in the last field", "1,2,a,file,1,1,1,1,1\r\n#EOF\r\n", {item("1", "a"), ignored, end}},
            {"a missing end line", "1,2,a,file,1,1,1,1,0\n", {item("1", "a"), end}},
            {"an empty line ends the reading", "1,2,a,file,1,1,1,1,0\n\n3,2,b,file,1,1,1,1,0\n#EOF\n", {item("1", "a"), end}},
            {"a quote outside the name",
             "1,2,a,file,\"1\",1,1,1,0\n3,2,b,file,1,1,1,1,0\n#EOF\n",
             {ignored, item("3", "b"), endOfFile}},
            {"a character after a closing quote",
             "1,2,\"a\"b,file,1,1,1,1,0\n3,2,b,file,1,1,1,1,0\n#EOF\n",
             {ignored, item("3", "b"), endOfFile}},
            {"a closing quote ending the line does not swallow the next item",
             "1,2,\"a\"\n3,2,b,file,1,1,1,1,0\n#EOF\n",
             {ignored, item("3", "b"), endOfFile}},
            {"a quoted name open at the end of the text", "1,2,\"abc\n", {failed, end}},
            {"sizes: negative, empty, trailing text, none",
             "1,2,a,file,-1,1,1,1,0\n2,2,b,file,,1,1,1,0\n"
             "3,2,c,file,12abc,1,1,1,0\n4,2,d,file,abc,1,1,1,0\n"
             "5,2,e,file, +7,1,1,1,0\n#EOF\n",
             {failed, item("2", "b", NodeType::File, 0), item("3", "c", NodeType::File, 12), failed,
              item("5", "e", NodeType::File, 7), endOfFile}},
            {"dates out of range", "1,2,a,file,1,99999999999999999999,1,1,0\n#EOF\n", {failed, endOfFile}},
            {"a backslash in a name is kept as it is",
             "1,2,back\\slash.txt,file,1,1,1,1,0\n#EOF\n",
             {item("1", "back\\slash.txt"), endOfFile}},
            {"flags are true for 1 only",
             "1,2,a,file,1,1,1,true,0 \n#EOF\n",
             {item("1", "a", NodeType::File, 1, false, false), endOfFile}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(readAll(header + c.body), c.expected) << c.title;
    }
    // An empty text and a header alone both end without the end line.
    EXPECT_EQ(readAll(""), std::vector<Outcome>{end}) << "an empty text";
    EXPECT_EQ(readAll(header), std::vector<Outcome>{end}) << "the header alone";
}

namespace {

// The name as the emulator writes it: quoted, inner quotes doubled, when it holds a comma, a quote or a line break.
std::string csvName(const std::string &name) {
    // Quotes only when the name holds a comma, a quote, a line feed or a carriage return, so a
    // backslash or '#' stays bare; a"b becomes "a""b".
    if (name.find_first_of(",\"\n\r") == std::string::npos) return name;
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Makes names of 1 to 12 bytes in which any byte value but zero can appear, and '/' is turned into
// '_'.
std::string randomName(std::mt19937 &random) {
    static const std::string special = ",\"\\\n\r #";
    std::uniform_int_distribution<int> length(1, 12);
    std::uniform_int_distribution<int> pick(0, 1); // half the bytes are the ones that matter to the CSV form
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<size_t> specialChar(0, special.size() - 1);
    std::string name;
    for (int i = length(random); i > 0; --i) {
        // Half the time one of the special characters, otherwise any byte from 1 to 255.
        char c = pick(random) == 0 ? special[specialChar(random)] : static_cast<char>(byte(random));
        if (c == '/') c = '_';
        name += c;
    }
    return name;
}

} // namespace

TEST(SnapshotItemHandlerTest, RandomNamesComeBackAsWritten) {
    // A fresh seed each run; SCOPED_TRACE prints it, so a failing run can be repeated.
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string text = header;
    std::vector<Outcome> expected;
    for (int id = 1; id <= 5000; ++id) {
        const std::string name = randomName(random);
        const std::string written = csvName(name);
        const bool isDir = id % 3 == 0;
        // Every third id is a directory, every fifth has the link flag, the size is id times 10
        // and can_write is always 1.
        text += std::to_string(id) + ",7," + written + "," + (isDir ? "dir" : "file") + "," + std::to_string(id * 10) +
                ",1,2,1," + (id % 5 == 0 ? "1" : "0") + "\n";
        if (written.find("\\\"") != std::string::npos) {
            expected.push_back(ignored); // such an item is skipped whole
            continue;
        }
        expected.push_back(
                item(std::to_string(id), name, isDir ? NodeType::Directory : NodeType::File, id * 10, true, id % 5 == 0));
    }
    text += "#EOF\n";
    expected.push_back(endOfFile);
    EXPECT_EQ(readAll(text), expected);
}

// 20000 items whose quoted names hold a comma, gzip-compressed and read as the stream inflates.
TEST(SnapshotItemHandlerTest, ACompressedListingIsReadAsItIsInflated) {
    std::string text = header;
    std::vector<Outcome> expected;
    for (int id = 1; id <= 20000; ++id) {
        text += std::to_string(id) + ",1,\"n," + std::to_string(id) + "\",file,3,1,1,1,0\n";
        expected.push_back(item(std::to_string(id), "n," + std::to_string(id), NodeType::File, 3));
    }
    text += "#EOF\n";
    const std::string compressed = gzip(text);
    GzipInputStream whole(compressed);
    auto outcomes = readAll(whole);
    // A complete compressed stream must not leave the stream in a failed state.
    EXPECT_FALSE(whole.failed());
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back(), endOfFile);
    outcomes.pop_back();
    EXPECT_EQ(outcomes, expected);

    // A body cut short ends the text where it broke: no end line, so the listing is not taken as whole.
    GzipInputStream cut(std::string_view(compressed).substr(0, compressed.size() / 2));
    outcomes = readAll(cut);
    EXPECT_TRUE(cut.failed());
    EXPECT_NE(outcomes.back(), endOfFile);
}

} // namespace ZYN::test
