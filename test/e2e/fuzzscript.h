#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The operations of a randomised end-to-end run, as a text that replays them: one operation a line, rounds between
// "round" lines. Paths are percent-encoded so that spaces and accents survive any editor.
namespace ZYN::test::fuzz {

enum class Side { Local, Remote };

enum class OpKind {
    MakeFile, // a new file at path, holding content
    MakeDir, // a new folder at path
    Edit, // the file at path now holds content
    Move, // path goes to target (a rename, a move, a case-only or a composed/decomposed rename)
    Swap, // path and target swap names, through third: path -> third, target -> path, third -> target
    DirToFile, // the folder at path is deleted and a file holding content takes its place
    FileToDir, // the file at path is deleted and a folder takes its place, with a file target holding content
    Save, // an editor's save: content written to third, then third renamed over the file at path
    Delete // the item at path (with all it holds)
};

struct Op {
        Side side = Side::Local;
        OpKind kind = OpKind::MakeFile;
        std::string path;
        std::string target;
        std::string third;
        std::string content; // a token; contentOf gives the bytes written
        bool operator==(const Op &) const = default;
};

// rounds[0] builds the first tree; every round ends with one sync and the checks.
struct Script {
        uint64_t seed = 0;
        std::vector<std::vector<Op>> rounds;
        size_t opCount() const;
};

// The bytes written for a content token: the token, then a filler of a length drawn from it.
std::string contentOf(const std::string &token);

std::string sideName(Side side);
std::string kindName(OpKind kind);
std::string describe(const Op &op);

// The script as text, the header's lines first as comments.
std::string toText(const Script &script, const std::vector<std::string> &header = {});
// Nothing, with the line at fault in error, when the text is not a script.
std::optional<Script> parseScript(const std::string &text, std::string &error);

// Names as the generator makes and changes them.
std::string percentEncode(const std::string &text);
std::optional<std::string> percentDecode(const std::string &text);
// The composed form of the accents the generator uses, and the decomposed one.
std::string composed(const std::string &name);
std::string decomposed(const std::string &name);
// The key two sibling names must not share: composed and lower case.
std::string foldedKey(const std::string &name);

} // namespace ZYN::test::fuzz
