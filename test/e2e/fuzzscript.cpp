/*
 * Turns fuzz scripts into text and back, and derives the names and contents the generator uses.
 * toText writes each operation through describe, which percent-encodes every field and writes "-"
 * for an empty one. parseScript reads the text back line by line through parseOp and
 * percentDecode. contentOf expands a content token into bytes with a generator seeded from the
 * token, so one token always yields the same bytes. composed, decomposed and foldedKey rewrite
 * names, touching only the letters of the accents table.
 */
#include "fuzzscript.h"

#include <array>
#include <sstream>
#include <utility>

namespace ZYN::test::fuzz {

namespace {

// The accented letters the generator uses: composed, then as a base letter and a combining mark.
constexpr std::array<std::pair<const char *, const char *>, 10> accents{{
        {"\xC3\xA9", "e\xCC\x81"}, // é
        {"\xC3\x89", "E\xCC\x81"}, // É
        {"\xC3\xA8", "e\xCC\x80"}, // è
        {"\xC3\xA0", "a\xCC\x80"}, // à
        {"\xC3\xA7", "c\xCC\xA7"}, // ç
        {"\xC3\xAF", "i\xCC\x88"}, // ï
        {"\xC3\xBC", "u\xCC\x88"}, // ü
        {"\xC3\x9C", "U\xCC\x88"}, // Ü
        {"\xC3\xB6", "o\xCC\x88"}, // ö
        {"\xC3\x96", "O\xCC\x88"}, // Ö
}};

// Upper-case composed letters and their lower-case forms, for foldedKey.
constexpr std::array<std::pair<const char *, const char *>, 3> upperAccents{{
        {"\xC3\x89", "\xC3\xA9"},
        {"\xC3\x9C", "\xC3\xBC"},
        {"\xC3\x96", "\xC3\xB6"},
}};

// The search resumes after each inserted text, so a replacement that itself contains from is not
// replaced again. For example, replacing "e" by "ee" in "e" gives "ee": the next search starts at
// 0 + 2 and finds nothing.
std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each byte is XOR-ed into the state and the state is then multiplied by a fixed odd factor. The
// result only seeds contentOf, so it must be the same on every run.
uint64_t fnv1a(const std::string &text) {
    uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Serves both directions: kindFromName reads script text and kindName writes it. A kind left out
// of this table would be written as "?" and then refused by parseOp.
const std::array<std::pair<OpKind, const char *>, 9> kindNames{{
        {OpKind::MakeFile, "mkfile"},
        {OpKind::MakeDir, "mkdir"},
        {OpKind::Edit, "edit"},
        {OpKind::Move, "move"},
        {OpKind::Swap, "swap"},
        {OpKind::DirToFile, "dir2file"},
        {OpKind::FileToDir, "file2dir"},
        {OpKind::Save, "save"},
        {OpKind::Delete, "delete"},
}};

// A linear search over the table. An unknown name such as "chmod" gives nullopt, which makes
// parseOp refuse the line.
std::optional<OpKind> kindFromName(const std::string &name) {
    for (const auto &[kind, text] : kindNames)
        if (name == text) return kind;
    return std::nullopt;
}

// One operation line: side, kind, then path, target, third and content, "-" for an empty one.
std::optional<Op> parseOp(const std::string &line) {
    std::istringstream in(line);
    std::string side;
    std::string kind;
    std::array<std::string, 4> fields;
    in >> side >> kind >> fields[0] >> fields[1] >> fields[2] >> fields[3];
    // A short line leaves the later fields empty, so an empty fourth field means fewer than six
    // tokens and the line is refused. Any tokens after the sixth are not read.
    if (fields[3].empty() || (side != "L" && side != "R")) return std::nullopt;
    const auto opKind = kindFromName(kind);
    if (!opKind) return std::nullopt;
    Op op;
    op.side = side == "L" ? Side::Local : Side::Remote;
    op.kind = *opKind;
    std::array<std::string *, 4> into{&op.path, &op.target, &op.third, &op.content};
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "-") continue;
        // "-" stands for an empty field and is not decoded. Every other field must be valid
        // percent-encoding, so a field like "a%2" refuses the whole line.
        const auto decoded = percentDecode(fields[i]);
        if (!decoded) return std::nullopt;
        *into[i] = *decoded;
    }
    return op;
}

} // namespace

size_t Script::opCount() const {
    size_t count = 0;
    for (const auto &round : rounds) count += round.size();
    return count;
}

// The filler length is 8 plus the hash modulo 3000, so 8 to 3007 letters follow the token and its
// newline. Each letter comes from a linear congruential step whose top five bits (0 to 31) are
// reduced modulo 26 to 'a'..'z'. A one-letter change in the token changes the hash, and with it
// the whole filler.
std::string contentOf(const std::string &token) {
    uint64_t state = fnv1a(token);
    const size_t length = 8 + state % 3000;
    std::string content = token + "\n";
    content.reserve(content.size() + length);
    for (size_t i = 0; i < length; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        content.push_back(static_cast<char>('a' + (state >> 59) % 26));
    }
    return content;
}

std::string sideName(Side side) {
    return side == Side::Local ? "L" : "R";
}

std::string kindName(OpKind kind) {
    for (const auto &[known, text] : kindNames)
        if (known == kind) return text;
    return "?";
}

// Fields come in the fixed order path, target, third, content, the same order parseOp reads them.
// For example, a remote mkdir of "My file 3" gives "R mkdir My%20file%203 - - -".
std::string describe(const Op &op) {
    std::string text = sideName(op.side) + " " + kindName(op.kind);
    for (const std::string *field : {&op.path, &op.target, &op.third, &op.content})
        text += " " + (field->empty() ? std::string("-") : percentEncode(*field));
    return text;
}

// Header lines become "#" comments, which parseScript skips. Every round writes its own "round"
// line, even an empty one, so the round count survives.
std::string toText(const Script &script, const std::vector<std::string> &header) {
    std::string text;
    for (const auto &line : header) text += "# " + line + "\n";
    text += "seed " + std::to_string(script.seed) + "\n";
    for (const auto &round : script.rounds) {
        text += "round\n";
        for (const auto &op : round) text += describe(op) + "\n";
    }
    return text;
}

std::optional<Script> parseScript(const std::string &text, std::string &error) {
    Script script;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // A seed line may appear anywhere, and the last one wins. An operation line before the first
    // "round" is refused, as is any line that is not blank, a comment, a seed, "round" or a valid
    // operation. error gives the failing text line, counting from 1, followed by its text.
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line.front() == '#') continue;
        if (line.rfind("seed ", 0) == 0) {
            script.seed = std::stoull(line.substr(5));
        } else if (line == "round") {
            script.rounds.emplace_back();
        } else if (const auto op = parseOp(line); op && !script.rounds.empty()) {
            script.rounds.back().push_back(*op);
        } else {
            error = "line " + std::to_string(number) + ": " + line;
            return std::nullopt;
        }
    }
    // A text with no "round" line, such as "seed 1\n", is not a script even though every line in
    // it parsed.
    if (script.rounds.empty()) {
        error = "no round";
        return std::nullopt;
    }
    return script;
}

// Letters, digits and . _ - / ~ pass unchanged, so '/' keeps paths readable. Every other byte,
// including each byte of a multi-byte accent, becomes '%' and two upper-case hex digits: a space
// becomes "%20" and "%" becomes "%25".
std::string percentEncode(const std::string &text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-' || c == '/' || c == '~';
        if (plain) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

// Hex digits of either case are accepted. A '%' with fewer than two characters after it, or with
// non-hex characters, gives nullopt.
std::optional<std::string> percentDecode(const std::string &text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const std::string hex = text.substr(i + 1, 2);
        if (hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return std::nullopt;
        decoded.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
    }
    return decoded;
}

std::string composed(const std::string &name) {
    std::string result = name;
    // Replaces each decomposed pair with its composed letter, one table entry after another.
    for (const auto &[one, two] : accents) result = replaceAll(result, two, one);
    return result;
}

std::string decomposed(const std::string &name) {
    std::string result = name;
    for (const auto &[one, two] : accents) result = replaceAll(result, one, two);
    return result;
}

// Composing first makes the composed and decomposed spellings of a name give one key. Then the
// three upper-case letters of the accents table and ASCII A-Z are lowered. So "Café.txt" in either
// form shares a key with "café.txt". Other non-ASCII bytes are left as they are.
std::string foldedKey(const std::string &name) {
    std::string key = composed(name);
    for (const auto &[upper, lower] : upperAccents) key = replaceAll(key, upper, lower);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

} // namespace ZYN::test::fuzz
