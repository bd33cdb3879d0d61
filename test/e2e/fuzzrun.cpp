/*
 * Runs seeded random rounds of user changes against a real sync and, after each round, checks that
 * no written content was lost, the sync settled without unexplained errors, both trees agree, and
 * a sync started again on the settled folder does nothing. Driver owns one random engine, one
 * EndToEndSync and the script of what it applied: each round pauses the sync, makes operations
 * from the current tree of a side drawn at random (or takes them from a script), applies those
 * that still fit, then resumes and checks. runSeed and replay both drive it; shrink replays ever
 * smaller scripts and keeps the smallest that fails in the same class.
 */
#include "fuzzrun.h"

#include "e2eharness.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace ZYN::test::fuzz {

namespace {

namespace fs = std::filesystem;

// Paths are '/'-separated and relative to the sync root, and the root is the empty string:
// parentOf("a") is "", and join("", "a") is "a".
std::string parentOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string &parent, const std::string &name) {
    return parent.empty() ? name : parent + "/" + name;
}

bool isUnder(const std::string &path, const std::string &ancestor) {
    // A path counts as under itself; the '/' test keeps "ab" from counting as under "a", while
    // "a/b" does.
    return path == ancestor || (path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
                                path[ancestor.size()] == '/');
}

bool isDir(const TreeState &tree, const std::string &path) {
    // The root, "", always counts as a folder, so operations at the top level fit.
    if (path.empty()) return true;
    const auto it = tree.find(path);
    return it != tree.end() && it->second.dir;
}

bool isFile(const TreeState &tree, const std::string &path) {
    const auto it = tree.find(path);
    return it != tree.end() && !it->second.dir;
}

// No sibling of path has the same name once case and accent forms are set aside (ignore excepted).
bool nameFree(const TreeState &tree, const std::string &path, const std::string &ignore = {}) {
    // ignore lets a rename be checked against every sibling but the item itself: renaming "a" to
    // "A" folds to the same key as "a", which is skipped as the ignored path.
    const std::string parent = parentOf(path);
    const std::string key = foldedKey(nameOf(path));
    for (const auto &[other, state] : tree) {
        if (other == ignore || parentOf(other) != parent) continue;
        if (foldedKey(nameOf(other)) == key) return false;
    }
    return true;
}

// Conflict copies carry a date and the rescue folder is the sync's own: the generator leaves them alone, so that a
// seed's choices do not hang on the clock.
bool selectable(const std::string &path) {
    // Items below the rescue folder and conflict copies are never picked.
    if (isUnder(path, FileRescuer::rescueFolderName)) return false;
    return path.find("_conflict_") == std::string::npos;
}

template <class Rng>
size_t below(Rng &rng, size_t count) {
    // count must not be zero; each caller passes a fixed array size, a non-empty candidate list or
    // a checked total.
    return static_cast<size_t>(rng() % count);
}

const std::array<const char *, 14> baseNames{"a",
                                             "B",
                                             "notes",
                                             "My file",
                                             "x y",
                                             "R\xC3\xA9sum\xC3\xA9",
                                             "e\xCC\x81te\xCC\x81",
                                             "caf\xC3\xA9",
                                             "\xC3\x9C"
                                             "ber",
                                             "na\xC3\xAF"
                                             "ve",
                                             "Fa\xC3\xA7"
                                             "ade",
                                             "data-1",
                                             "L\xC3\xB6sung",
                                             "\xC3\xA0 faire"};

// ".txt" appears twice, so half the files get it; the empty entry gives files with no extension.
const std::array<const char *, 4> extensions{".txt", ".md", ".txt", ""};

// The name with its first ASCII letter in the other case (the same name when it has none).
std::string caseFlipped(const std::string &name) {
    // "notes" gives "Notes" and "data-1" gives "Data-1"; a name with no ASCII letter comes back
    // unchanged, and renameInPlace then never picks it.
    std::string flipped = name;
    for (char &c : flipped) {
        const auto letter = static_cast<unsigned char>(c);
        if (!std::isalpha(letter)) continue;
        c = static_cast<char>(std::isupper(letter) ? std::tolower(letter) : std::toupper(letter));
        break;
    }
    return flipped;
}

// The name with its accents in the other form: decomposed when any is composed, else composed.
std::string otherForm(const std::string &name) {
    return composed(name) != name ? composed(name) : decomposed(name);
}

std::string filtered(const std::string &text, size_t limit = 4000) {
    // Keeps outcome details to 4000 bytes, with a marker where the text was cut.
    return text.size() <= limit ? text : text.substr(0, limit) + "\n  ...";
}

std::string treeDiff(const TreeState &local, const TreeState &remote) {
    std::ostringstream out;
    // The count is shared by both loops, so at most 12 lines appear in all; remote-only lines are
    // shown only when the local loop used fewer.
    int shown = 0;
    for (const auto &[path, state] : local) {
        const auto it = remote.find(path);
        if (it != remote.end() && it->second == state) continue;
        if (++shown > 12) break;
        out << "\n  local only or different: " << percentEncode(path) << (state.dir ? "/" : " " + state.hash);
    }
    for (const auto &[path, state] : remote) {
        if (local.count(path) || ++shown > 12) continue;
        out << "\n  remote only: " << percentEncode(path) << (state.dir ? "/" : " " + state.hash);
    }
    return out.str();
}

class Driver {
    public:
        // The seed feeds both the engine and the applied script, so a replay of that script starts
        // with the same seed; each Driver builds its own fresh sync.
        Driver(uint64_t seed, const Settings &settings) : _settings(settings), _rng(seed) { _applied.seed = seed; }

        // Builds round 0 (or applies the script's), then every round after it; the first failure ends the run.
        Outcome run(const Script *script) {
            // A generated run has one round more than settings.rounds because round 0 builds the
            // starting tree: rounds 3 gives rounds 0 to 3.
            const size_t roundCount = script ? script->rounds.size() : static_cast<size_t>(_settings.rounds) + 1;
            try {
                for (size_t round = 0; round < roundCount; ++round) {
                    // The round's entry is made first, since record appends every applied
                    // operation to the last round.
                    _applied.rounds.emplace_back();
                    // Round 0 is not paused: the sync has not started yet, so its first run finds
                    // the whole starting tree at once.
                    if (round > 0) pause();
                    if (script) {
                        for (const Op &op : script->rounds[round]) record(op);
                    } else {
                        generateRound(round);
                    }
                    if (round == 0) {
                        _sync.start();
                    } else {
                        resume();
                    }
                    if (checkRound(static_cast<int>(round))) break;
                    log("round " + std::to_string(round) + " clean");
                }
            } catch (const std::exception &e) {
                fail(failure::harness, e.what(), _round);
            }
            // The outcome carries only what was actually applied, which is what shrink later cuts
            // down.
            _outcome.script = _applied;
            return _outcome;
        }

    private:
        void log(const std::string &line) const {
            // Every line carries the seed; nothing is logged without a log callback.
            if (_settings.log) _settings.log("seed " + std::to_string(_applied.seed) + ": " + line);
        }

        TreeState tree(Side side) const { return side == Side::Local ? _sync.localTree() : _sync.remoteTree(); }

        // Generation

        void generateRound(size_t round) {
            _round = static_cast<int>(round);
            // Round 0 makes between 6 and 13 items; later rounds draw settings.ops operations.
            const size_t count = round == 0 ? 6 + below(_rng, 8) : static_cast<size_t>(_settings.ops);
            for (size_t index = 0; index < count; ++index) {
                const Side side = below(_rng, 2) == 0 ? Side::Local : Side::Remote;
                // Unique per seed, round, operation and side, e.g. "s7r2o3" followed by the side's
                // name for seed 7, round 2, operation 3; files are written with the content this
                // token stands for.
                const std::string token =
                        "s" + std::to_string(_applied.seed) + "r" + std::to_string(round) + "o" + std::to_string(index) + sideName(side);
                // The tree is read again for each operation, since record has already applied the
                // ones before it.
                const TreeState current = tree(side);
                const auto op = round == 0 ? makeInitial(side, current, token) : makeOp(side, current, token);
                // A draw that finds nothing simply leaves its slot empty, so a round may hold
                // fewer operations than count.
                if (op) record(*op);
            }
        }

        std::string newName(bool dir) {
            // E.g. "notes" becomes "notes 7.md": a third of the names are decomposed, half get a
            // number from 0 to 19, and files take an extension.
            std::string name = baseNames[below(_rng, baseNames.size())];
            if (below(_rng, 3) == 0) name = decomposed(name);
            if (below(_rng, 2) == 0) name += " " + std::to_string(below(_rng, 20));
            if (!dir) name += extensions[below(_rng, extensions.size())];
            return name;
        }

        // A new path in the folder, its name free there; nothing after a few draws that all collide.
        std::optional<std::string> freshPath(const TreeState &current, const std::string &parent, bool dir) {
            // After 8 names that all clash, the caller gets nothing and that slot is dropped.
            for (int attempt = 0; attempt < 8; ++attempt) {
                const std::string path = join(parent, newName(dir));
                if (!current.count(path) && nameFree(current, path)) return path;
            }
            return std::nullopt;
        }

        std::optional<Op> makeInitial(Side side, const TreeState &current, const std::string &token) {
            // The root is always a candidate, so the very first item has somewhere to go.
            std::vector<std::string> dirs{""};
            for (const auto &[path, state] : current)
                if (state.dir) dirs.push_back(path);
            // 35 draws in 100 give a folder; folders carry no content token.
            const bool dir = below(_rng, 100) < 35;
            const auto path = freshPath(current, dirs[below(_rng, dirs.size())], dir);
            if (!path) return std::nullopt;
            return Op{side, dir ? OpKind::MakeDir : OpKind::MakeFile, *path, {}, {}, dir ? std::string() : token};
        }

        enum class Choice { MakeFile, MakeDir, Edit, Rename, MoveIntoSibling, Swap, CaseRename, FormRename, DirToFile, FileToDir, Save, Delete };

        static std::string choiceName(Choice choice) {
            switch (choice) {
                case Choice::MakeFile: return "mkfile";
                case Choice::MakeDir: return "mkdir";
                case Choice::Edit: return "edit";
                case Choice::Rename: return "rename";
                case Choice::MoveIntoSibling: return "move";
                case Choice::Swap: return "swap";
                case Choice::CaseRename: return "case";
                case Choice::FormRename: return "form";
                case Choice::DirToFile: return "dir2file";
                case Choice::FileToDir: return "file2dir";
                case Choice::Save: return "save";
                case Choice::Delete: return "delete";
            }
            return {};
        }

        Choice drawChoice(size_t treeSize) {
            // Weights in tenths; creations slow down as the tree grows.
            const bool big = treeSize > 30;
            const std::array<std::pair<Choice, int>, 12> weights{{{Choice::MakeFile, big ? 15 : 40},
                                                                   {Choice::MakeDir, big ? 5 : 20},
                                                                   {Choice::Edit, 30},
                                                                   {Choice::Rename, 20},
                                                                   {Choice::MoveIntoSibling, 20},
                                                                   {Choice::Swap, 15},
                                                                   {Choice::CaseRename, 10},
                                                                   {Choice::FormRename, 10},
                                                                   {Choice::DirToFile, 7},
                                                                   {Choice::FileToDir, 7},
                                                                   {Choice::Save, 15},
                                                                   {Choice::Delete, big ? 30 : 15}}};
            // A choice whose choiceName appears in settings.without weighs nothing and is never
            // drawn.
            const auto weightOf = [this](Choice choice, int weight) { return _settings.without.count(choiceName(choice)) ? 0 : weight; };
            int total = 0;
            for (const auto &[choice, weight] : weights) total += weightOf(choice, weight);
            // With every choice excluded, the draw falls back to MakeFile.
            if (total == 0) return Choice::MakeFile;
            // The draw walks the weights: in a small tree a draw of 45 passes MakeFile's 40,
            // leaves 5, and lands on MakeDir, which weighs 20.
            int draw = static_cast<int>(below(_rng, static_cast<size_t>(total)));
            for (const auto &[choice, weight] : weights) {
                if (draw < weightOf(choice, weight)) return choice;
                draw -= weightOf(choice, weight);
            }
            return Choice::MakeFile;
        }

        std::optional<Op> makeOp(Side side, const TreeState &current, const std::string &token) {
            // A choice can find nothing to act on (Edit with no files, say), so up to 12 choices
            // are drawn before the slot is given up.
            for (int attempt = 0; attempt < 12; ++attempt) {
                if (auto op = tryOp(drawChoice(current.size()), side, current, token)) return op;
            }
            return std::nullopt;
        }

        template <class Pred>
        std::optional<std::string> pick(const TreeState &current, Pred pred) {
            // Candidates are taken in the tree's path order and one is drawn at random, so a
            // replay with the same seed and tree picks the same item.
            std::vector<std::string> found;
            for (const auto &[path, state] : current)
                if (selectable(path) && pred(path, state)) found.push_back(path);
            if (found.empty()) return std::nullopt;
            return found[below(_rng, found.size())];
        }

        std::optional<Op> tryOp(Choice choice, Side side, const TreeState &current, const std::string &token) {
            const auto anyItem = [](const std::string &, const ItemState &) { return true; };
            const auto files = [](const std::string &, const ItemState &s) { return !s.dir; };
            const auto dirs = [](const std::string &, const ItemState &s) { return s.dir; };
            switch (choice) {
                case Choice::MakeFile:
                case Choice::MakeDir: {
                    const bool dir = choice == Choice::MakeDir;
                    std::string parent;
                    // Two times in three the item goes into a folder picked at random, else into
                    // the root; with no folders it also lands in the root.
                    if (below(_rng, 3) != 0) parent = pick(current, dirs).value_or("");
                    const auto path = freshPath(current, parent, dir);
                    if (!path) return std::nullopt;
                    return Op{side, dir ? OpKind::MakeDir : OpKind::MakeFile, *path, {}, {}, dir ? std::string() : token};
                }
                case Choice::Edit:
                case Choice::Save: return editOrSave(choice == Choice::Save, side, current, token);
                case Choice::Rename: {
                    const auto path = pick(current, anyItem);
                    if (!path) return std::nullopt;
                    // A plain rename keeps the folder and the item's kind and draws a fresh, free
                    // name there.
                    const auto target = freshPath(current, parentOf(*path), current.at(*path).dir);
                    if (!target) return std::nullopt;
                    return Op{side, OpKind::Move, *path, *target, {}, {}};
                }
                case Choice::MoveIntoSibling: return moveIntoSibling(side, current);
                case Choice::Swap: return swap(side, current);
                case Choice::CaseRename: return renameInPlace(side, current, caseFlipped);
                case Choice::FormRename: return renameInPlace(side, current, otherForm);
                case Choice::DirToFile: {
                    const auto path = pick(current, dirs);
                    if (!path) return std::nullopt;
                    return Op{side, OpKind::DirToFile, *path, {}, {}, token};
                }
                case Choice::FileToDir: {
                    const auto path = pick(current, files);
                    if (!path) return std::nullopt;
                    // The file becomes a folder of the same name, holding one new file named by
                    // newName.
                    return Op{side, OpKind::FileToDir, *path, join(*path, newName(false)), {}, token};
                }
                case Choice::Delete: {
                    const auto path = pick(current, anyItem);
                    if (!path) return std::nullopt;
                    return Op{side, OpKind::Delete, *path, {}, {}, {}};
                }
            }
            return std::nullopt;
        }

        std::optional<Op> editOrSave(bool save, Side side, const TreeState &current, const std::string &token) {
            const auto path = pick(current, [](const std::string &, const ItemState &s) { return !s.dir; });
            if (!path) return std::nullopt;
            Op op{side, save ? OpKind::Save : OpKind::Edit, *path, {}, {}, token};
            if (save) {
                // An editor's temporary file: hidden on the local side, a visible sibling on the drive.
                op.third = join(parentOf(*path), side == Side::Local ? ".goutputstream-" + token : nameOf(*path) + ".part");
                // The temporary name must be free too, since fits demands it; a clash drops the
                // draw.
                if (current.count(op.third) || !nameFree(current, op.third)) return std::nullopt;
            }
            return op;
        }

        // An item whose name the change alters gets the changed name in its folder.
        std::optional<Op> renameInPlace(Side side, const TreeState &current, std::string (*change)(const std::string &)) {
            // Only items whose name the change alters are candidates; the target is left for fits
            // to check against its siblings.
            const auto path = pick(current, [change](const std::string &p, const ItemState &) { return change(nameOf(p)) != nameOf(p); });
            if (!path) return std::nullopt;
            return Op{side, OpKind::Move, *path, join(parentOf(*path), change(nameOf(*path))), {}, {}};
        }

        // An item goes into a folder held by one of its siblings (that folder, or one below it).
        std::optional<Op> moveIntoSibling(Side side, const TreeState &current) {
            // Three picks: an item with at least one selectable sibling folder, that sibling, then
            // the sibling itself or any folder below it; the sibling is never the item, so a
            // folder is never moved into itself.
            const auto path = pick(current, [&current](const std::string &p, const ItemState &) {
                for (const auto &[other, state] : current)
                    if (state.dir && other != p && parentOf(other) == parentOf(p) && selectable(other)) return true;
                return false;
            });
            if (!path) return std::nullopt;
            const auto sibling = pick(current, [&path](const std::string &p, const ItemState &s) {
                return s.dir && p != *path && parentOf(p) == parentOf(*path);
            });
            if (!sibling) return std::nullopt;
            const auto into = pick(current, [&sibling](const std::string &p, const ItemState &s) { return s.dir && isUnder(p, *sibling); });
            if (!into) return std::nullopt;
            std::string target = join(*into, nameOf(*path));
            // When the item's name is taken in the target folder, it gets a fresh name there
            // instead.
            if (current.count(target) || !nameFree(current, target)) {
                const auto fresh = freshPath(current, *into, current.at(*path).dir);
                if (!fresh) return std::nullopt;
                target = *fresh;
            }
            return Op{side, OpKind::Move, *path, target, {}, {}};
        }

        // Two siblings swap names through a third name.
        std::optional<Op> swap(Side side, const TreeState &current) {
            const auto first = pick(current, [&current](const std::string &p, const ItemState &) {
                for (const auto &[other, state] : current)
                    if (other != p && parentOf(other) == parentOf(p) && selectable(other)) return true;
                return false;
            });
            if (!first) return std::nullopt;
            const auto second = pick(current, [&first](const std::string &p, const ItemState &) {
                return p != *first && parentOf(p) == parentOf(*first);
            });
            if (!second) return std::nullopt;
            for (int n = 0; n < 5; ++n) {
                // Up to five draws of "swap 0" to "swap 99" in the same folder, each needing a
                // free name.
                const std::string third = join(parentOf(*first), "swap " + std::to_string(below(_rng, 100)));
                if (!current.count(third) && nameFree(current, third)) return Op{side, OpKind::Swap, *first, *second, third, {}};
            }
            return std::nullopt;
        }

        // Applying

        // Applies the operation when it fits its side now, and keeps it in the script.
        void record(const Op &op) {
            // Each operation is checked against the tree as it is at the moment of applying; in a
            // replay, an operation that no longer fits is logged and left out of the applied
            // script.
            const TreeState current = tree(op.side);
            if (!fits(op, current)) {
                log("skipped " + describe(op));
                return;
            }
            // Done before applying, since it reads the hashes of what the operation is about to
            // remove from the tree as it stands now.
            forgetWritten(op, current);
            if (op.side == Side::Local) {
                applyLocal(op);
            } else {
                applyRemote(op);
            }
            // Stores the hash of the written content with its token, so that lostContents can look
            // for it later and name it by its token.
            if (!op.content.empty()) _written[Utility::computeXxHash(contentOf(op.content))] = op.content;
            _applied.rounds.back().push_back(op);
        }

        static bool fits(const Op &op, const TreeState &current) {
            const auto freeNew = [&current](const std::string &path, const std::string &ignore = {}) {
                // A new path fits when it is not empty, its parent is an existing folder, it is
                // free, and no sibling other than ignore folds to the same name.
                return !path.empty() && isDir(current, parentOf(path)) && !current.count(path) && nameFree(current, path, ignore);
            };
            switch (op.kind) {
                case OpKind::MakeFile:
                // Folders need no content, files need their token.
                case OpKind::MakeDir: return freeNew(op.path) && (op.kind == OpKind::MakeDir || !op.content.empty());
                case OpKind::Edit: return isFile(current, op.path) && !op.content.empty();
                case OpKind::Save:
                    return isFile(current, op.path) && !op.content.empty() && parentOf(op.third) == parentOf(op.path) &&
                           freeNew(op.third);
                case OpKind::Move:
                    // A move must really change the path and never go below the item itself.
                    return current.count(op.path) && op.target != op.path && !isUnder(op.target, op.path) &&
                           freeNew(op.target, op.path);
                case OpKind::Swap:
                    return current.count(op.path) && current.count(op.target) && op.path != op.target &&
                           parentOf(op.path) == parentOf(op.target) && parentOf(op.third) == parentOf(op.path) &&
                           freeNew(op.third);
                // The root can never be turned into a file.
                case OpKind::DirToFile: return isDir(current, op.path) && !op.path.empty() && !op.content.empty();
                case OpKind::FileToDir:
                    return isFile(current, op.path) && parentOf(op.target) == op.path && !op.content.empty();
                case OpKind::Delete: return current.count(op.path) > 0;
            }
            return false;
        }

        // What the user deletes or overwrites is no longer owed to them.
        void forgetWritten(const Op &op, const TreeState &current) {
            std::string gone;
            switch (op.kind) {
                case OpKind::Edit:
                case OpKind::Save:
                case OpKind::DirToFile:
                case OpKind::FileToDir:
                // Edits and saves overwrite the file, the others remove what was at the path;
                // moves and swaps keep every content.
                case OpKind::Delete: gone = op.path; break;
                case OpKind::MakeFile:
                case OpKind::MakeDir:
                case OpKind::Move:
                case OpKind::Swap: return;
            }
            for (const auto &[path, state] : current)
                if (!state.dir && isUnder(path, gone)) _deleted.insert(state.hash);
        }

        void applyLocal(const Op &op) const {
            const fs::path root = _sync.localRoot();
            const auto write = [&](const std::string &path) {
                // A failed write throws, and run turns that into a harness failure.
                if (!writeFile(root / path, contentOf(op.content))) throw std::runtime_error("cannot write " + path);
            };
            switch (op.kind) {
                case OpKind::MakeFile:
                case OpKind::Edit: write(op.path); break;
                case OpKind::MakeDir: fs::create_directory(root / op.path); break;
                case OpKind::Move: fs::rename(root / op.path, root / op.target); break;
                case OpKind::Swap:
                    // Three renames: path to third, target to path, third to target; after them
                    // the two items have swapped names.
                    fs::rename(root / op.path, root / op.third);
                    fs::rename(root / op.target, root / op.path);
                    fs::rename(root / op.third, root / op.target);
                    break;
                case OpKind::DirToFile:
                    // The folder goes with all it holds and a file is written at the same path.
                    fs::remove_all(root / op.path);
                    write(op.path);
                    break;
                case OpKind::FileToDir:
                    fs::remove(root / op.path);
                    fs::create_directory(root / op.path);
                    write(op.target);
                    break;
                case OpKind::Save:
                    // Written under the temporary name and renamed over the original, so the
                    // original file is replaced rather than edited in place.
                    write(op.third);
                    fs::rename(root / op.third, root / op.path);
                    break;
                case OpKind::Delete: fs::remove_all(root / op.path); break;
            }
        }

        std::string remoteParentId(const std::string &path) const {
            const std::string parent = parentOf(path);
            // The parent is looked up by path at call time, so it must already exist on the drive.
            return parent.empty() ? _sync.rootId() : _sync.remoteId(parent);
        }

        void remoteCreate(const std::string &path, bool dir, const std::string &content = {}) const {
            Poco::JSON::Object body;
            // The admin route takes parent_id as a number, hence stoll on the decimal id.
            body.set("parent_id", std::stoll(remoteParentId(path)));
            body.set("name", nameOf(path));
            body.set("type", dir ? "dir" : "file");
            if (!dir) body.set("content", content);
            (void)_sync.emulator().admin("POST", "/admin/items", json(body));
        }

        void remoteMove(const std::string &id, const std::string &target) const {
            Poco::JSON::Object body;
            body.set("parent_id", std::stoll(remoteParentId(target)));
            body.set("name", nameOf(target));
            (void)_sync.emulator().admin("POST", "/admin/items/" + id + "/move", json(body));
        }

        void applyRemote(const Op &op) const {
            const auto content = [&op] { return contentOf(op.content); };
            switch (op.kind) {
                case OpKind::MakeFile: remoteCreate(op.path, false, content()); break;
                case OpKind::MakeDir: remoteCreate(op.path, true); break;
                case OpKind::Edit: {
                    Poco::JSON::Object body;
                    body.set("content", content());
                    (void)_sync.emulator().admin("PUT", "/admin/items/" + _sync.remoteId(op.path) + "/content", json(body));
                    break;
                }
                case OpKind::Move: remoteMove(_sync.remoteId(op.path), op.target); break;
                case OpKind::Swap: {
                    // Both ids are read before any move, since the paths no longer lead to the
                    // same items after the first move.
                    const std::string first = _sync.remoteId(op.path);
                    const std::string second = _sync.remoteId(op.target);
                    remoteMove(first, op.third);
                    remoteMove(second, op.path);
                    remoteMove(first, op.target);
                    break;
                }
                case OpKind::DirToFile:
                    // The new file at the path is a new item with its own id, not the trashed
                    // folder.
                    _sync.trashRemote(op.path);
                    remoteCreate(op.path, false, content());
                    break;
                case OpKind::FileToDir:
                    _sync.trashRemote(op.path);
                    remoteCreate(op.path, true);
                    remoteCreate(op.target, false, content());
                    break;
                case OpKind::Save:
                    // As on the local side: the new item under the temporary name ends at the
                    // original path, and the old item goes to the trash.
                    remoteCreate(op.third, false, content());
                    _sync.trashRemote(op.path);
                    remoteMove(_sync.remoteId(op.third), op.path);
                    break;
                case OpKind::Delete: _sync.trashRemote(op.path); break;
            }
        }

        static std::string json(const Poco::JSON::Object &body) {
            std::ostringstream out;
            body.stringify(out);
            return out.str();
        }

        // The sync holds while a round's operations are made, so that one cycle finds them all.
        void pause() {
            _sync.syncPal().pause();
            // Waits up to settleBound; a sync that never pauses ends the run through the exception
            // caught in run.
            if (!waitFor([this] { return _sync.syncPal().isPaused(); }, _settings.settleBound))
                throw std::runtime_error("the sync did not pause");
        }

        void resume() {
            bool local = false;
            bool remote = false;
            // Marks which sides this round's applied operations touched; only those sides are
            // waited for.
            for (const Op &op : _applied.rounds.back()) (op.side == Side::Local ? local : remote) = true;
            // Both observers take the changes in before the cycle starts; a side that nets out to nothing may
            // never report, so this wait is not a check.
            (void)waitFor(
                    [&] {
                        return (!local || _sync.syncPal().snapshotUpdated(ReplicaSide::Local)) &&
                               (!remote || _sync.syncPal().snapshotUpdated(ReplicaSide::Remote));
                    },
                    std::chrono::seconds(10));
            // The sync is resumed whether or not the observers reported.
            _sync.syncPal().unpause();
        }

        // Checking

        // True when the round failed (the outcome then says how).
        bool checkRound(int round) {
            _round = round;
            bool settled = _sync.runUntilIdle(_settings.settleBound);
            // A second wait only when the first ran out while the sync still ran; a sync in Error
            // or Stopped gets none.
            if (!settled && !stopped()) settled = _sync.runUntilIdle(_settings.settleBound);
            // Copied once the sync has settled, so the list does not change while it is read.
            const std::vector<Error> errors = _sync.errors();
            // The order of the checks sets which failure is reported: lost content comes first,
            // even from a sync that never settled.
            if (const std::string lost = lostContents(); !lost.empty()) return fail(failure::lostContent, lost, round);
            if (!settled) {
                return fail(failure::notIdle,
                            "status " + toString(_sync.syncPal().status()) + ", step " + toString(_sync.syncPal().step()), round);
            }
            for (const Error &error : errors) {
                // An error that names its cause is accepted; the first one that does not fails the
                // round with its exit code in the class.
                if (namesItsCause(error)) continue;
                return fail(std::string(failure::unknownCause) + " " + toString(error.exitCode()),
                            "worker " + error.workerName() + " " + error.functionName() + ", path " +
                                    percentEncode(error.path().generic_string()),
                            round);
            }
            // The errors go along so that the paths they name are left out of the comparison.
            if (const std::string diff = divergence(errors); !diff.empty()) {
                return fail(std::string(failure::diverged) + _divergenceKind, diff, round);
            }
            // Only once the trees agree is the sync started again and expected to do nothing.
            if (const std::string acted = idleRunActs(); !acted.empty()) return fail(failure::idleRunActed, acted, round);
            return false;
        }

        bool stopped() {
            const SyncStatus status = _sync.syncPal().status();
            return status == SyncStatus::Error || status == SyncStatus::Stopped;
        }

        static bool namesItsCause(const Error &error) {
            return error.exitCause() != ExitCause::Unknown || error.conflictType() != ConflictType::None ||
                   error.cancelType() != CancelType::None || error.inconsistencyType() != InconsistencyType::None;
        }

        bool fail(const std::string &failureClass, const std::string &detail, int round) {
            // Always returns true, so callers can return the call itself.
            _outcome.failureClass = failureClass;
            _outcome.detail = filtered(detail);
            _outcome.round = round;
            log("round " + std::to_string(round) + " failed: " + failureClass + ": " + _outcome.detail);
            return true;
        }

        // Every content written and not deleted by its user since is on one side, in a conflict copy, in the rescue
        // folder or in the drive's trash; the tokens of those that are nowhere.
        std::string lostContents() const {
            std::set<std::string> present;
            // Conflict copies and the rescue folder are ordinary items of the trees, so their
            // files count as present.
            for (const Side side : {Side::Local, Side::Remote})
                for (const auto &[path, state] : tree(side))
                    if (!state.dir) present.insert(state.hash);
            std::vector<std::string> missing;
            for (const auto &[hash, token] : _written)
                if (!present.count(hash) && !_deleted.count(hash)) missing.push_back(hash);
            if (missing.empty()) return {};
            // The trash is read only when something is missing, since it is read one item at a
            // time.
            const std::set<std::string> trash = trashedHashes();
            std::string lost;
            for (const auto &hash : missing)
                if (!trash.count(hash)) lost += " " + _written.at(hash);
            return lost.empty() ? std::string() : "nowhere:" + lost;
        }

        // The drive keeps every item it ever had (the trash is never emptied); its ids follow one another.
        std::set<std::string> trashedHashes() const {
            std::set<std::string> hashes;
            int misses = 0;
            // Ids are tried one by one, from 2 upward, until 20 ids in a row fail; each item found
            // resets the count, and items with no hash are passed over.
            for (int64_t id = 2; misses < 20; ++id) {
                try {
                    const auto item = _sync.emulator().adminObject("GET", "/admin/items/" + std::to_string(id));
                    misses = 0;
                    if (item->has("hash")) hashes.insert(item->getValue<std::string>("hash").substr(std::string("xxh3:").size()));
                } catch (const std::exception &) {
                    ++misses;
                }
            }
            return hashes;
        }

        // What still differs between the trees after a few more syncs, leaving out what error records name.
        std::string divergence(const std::vector<Error> &errors) {
            std::vector<std::string> named;
            for (const Error &error : errors) {
                if (error.conflictType() != ConflictType::None) continue; // a resolved conflict must converge
                // Each other error's path and destination are left out of both trees, with
                // everything below them.
                if (!error.path().empty()) named.push_back(error.path().generic_string());
                if (!error.destinationPath().empty()) named.push_back(error.destinationPath().generic_string());
            }
            const auto without = [&named](TreeState tree) {
                std::erase_if(tree, [&named](const auto &entry) {
                    return std::any_of(named.begin(), named.end(), [&entry](const std::string &p) { return isUnder(entry.first, p); });
                });
                return tree;
            };
            // Each pass compares the trees and, while they differ, runs one more sync: with
            // furtherRuns 2 the trees are compared three times before the difference is classified
            // and reported.
            for (int run = 0;; ++run) {
                const TreeState local = without(_sync.localTree());
                const TreeState remote = without(_sync.remoteTree());
                if (local == remote) return {};
                if (run == _settings.furtherRuns) {
                    _divergenceKind = divergenceKind(local, remote);
                    return "after " + std::to_string(run) + " more syncs:" + treeDiff(local, remote);
                }
                (void)_sync.runUntilIdle(_settings.settleBound);
            }
        }

        // " name-form" when each differing path has a twin on the other side that differs only in its accents' form,
        // " name-case" when only in case and form; else nothing.
        static std::string divergenceKind(const TreeState &local, const TreeState &remote) {
            std::vector<std::string> localOnly;
            std::vector<std::string> remoteOnly;
            for (const auto &[path, state] : local)
                if (!remote.count(path) || remote.at(path) != state) localOnly.push_back(path);
            for (const auto &[path, state] : remote)
                if (!local.count(path) || local.at(path) != state) remoteOnly.push_back(path);
            // Both sides must differ in the same number of paths, and in at least one.
            if (localOnly.empty() || localOnly.size() != remoteOnly.size()) return {};
            // Each side's differing paths are mapped through the key and compared as multisets;
            // the accent-form test runs first, so it wins when both would match.
            const auto twins = [&](const std::function<std::string(const std::string &)> &key) {
                std::multiset<std::string> a;
                std::multiset<std::string> b;
                for (const auto &p : localOnly) a.insert(key(p));
                for (const auto &p : remoteOnly) b.insert(key(p));
                return a == b;
            };
            if (twins([](const std::string &p) { return composed(p); })) return " name-form";
            if (twins([](const std::string &p) { return foldedKey(p); })) return " name-case";
            return {};
        }

        // A sync started again on a settled folder changes nothing on either side.
        std::string idleRunActs() {
            // The trees are captured and the request log cleared before the restart, so only the
            // new run's requests are counted.
            const TreeState local = _sync.localTree();
            const TreeState remote = _sync.remoteTree();
            _sync.emulator().clearRequests();
            _sync.restart();
            if (!_sync.runUntilIdle(_settings.settleBound)) return "the sync started again did not settle";
            std::string acted;
            // Only routes that change or fetch something count; at most 6 paths are listed per
            // route.
            for (const char *route : {"upload", "session_start", "mkdir", "move", "rename", "delete", "download"}) {
                const auto requests = _sync.emulator().admin("GET", std::string("/admin/requests?route=") + route)
                                              .extract<Poco::JSON::Array::Ptr>();
                if (!requests || requests->size() == 0) continue;
                acted += " " + std::string(route) + "=" + std::to_string(requests->size());
                for (size_t i = 0; i < requests->size() && i < 6; ++i)
                    acted += "\n  " + requests->getObject(static_cast<unsigned int>(i))->getValue<std::string>("path");
            }
            if (_sync.localTree() != local) acted += " local tree changed" + treeDiff(_sync.localTree(), local);
            if (_sync.remoteTree() != remote) acted += " remote tree changed" + treeDiff(remote, _sync.remoteTree());
            return acted;
        }

        Settings _settings;
        std::mt19937_64 _rng;
        EndToEndSync _sync;
        Script _applied;
        Outcome _outcome;
        // The round being generated or checked, used when an exception ends the run.
        int _round = 0;
        std::string _divergenceKind; // set with a divergence, see divergenceKind
        std::map<std::string, std::string> _written; // content hash -> its token
        std::set<std::string> _deleted; // hashes of contents their user deleted or overwrote
};

} // namespace

Outcome runSeed(uint64_t seed, const Settings &settings) {
    // A fresh Driver, and with it a fresh sync and drive, for each seed.
    return Driver(seed, settings).run(nullptr);
}

Outcome replay(const Script &script, const Settings &settings) {
    // A replay applies the script's operations in place of generated ones; its rounds are still
    // checked the same way.
    return Driver(script.seed, settings).run(&script);
}

namespace {

// The script without the operations whose flat index is in [from, to); empty rounds after the first go too.
Script without(const Script &script, size_t from, size_t to) {
    // Indexes run flat across rounds: rounds [[a, b], [c], [d]] without [1, 3) give [[a], [d]],
    // because the emptied round is dropped while round 0 is always kept, even empty.
    Script smaller;
    smaller.seed = script.seed;
    size_t index = 0;
    for (size_t round = 0; round < script.rounds.size(); ++round) {
        std::vector<Op> kept;
        for (const Op &op : script.rounds[round]) {
            if (index < from || index >= to) kept.push_back(op);
            ++index;
        }
        if (round == 0 || !kept.empty()) smaller.rounds.push_back(std::move(kept));
    }
    return smaller;
}

} // namespace

Script shrink(const Script &script, const std::string &failureClass, const Settings &settings, int maxTrials, Outcome &last) {
    Script best = script;
    int trials = 0;
    const auto tryScript = [&](const Script &candidate) {
        // Only a strictly smaller script is tried, and only until maxTrials replays have run.
        if (trials >= maxTrials || candidate.opCount() >= best.opCount()) return false;
        ++trials;
        Outcome outcome = replay(candidate, settings);
        // A candidate counts only when it fails in the same class; one that passes or fails
        // differently is dropped.
        if (outcome.failureClass != failureClass) return false;
        // Keep only what was applied up to the failure.
        best = outcome.script;
        last = std::move(outcome);
        if (settings.log) settings.log("shrunk to " + std::to_string(best.opCount()) + " operations");
        return true;
    };
    // Later rounds first: the failure needs the rounds before it more often than those after.
    for (size_t chunk = std::max<size_t>(1, best.opCount() / 2); chunk >= 1 && trials < maxTrials; chunk /= 2) {
        bool progress = true;
        while (progress && trials < maxTrials) {
            progress = false;
            const size_t count = best.opCount();
            // Windows of chunk operations are tried from the end backwards; the first success
            // starts the scan again on the new best script with the same chunk size.
            for (size_t end = count; end > 0 && trials < maxTrials; end = end > chunk ? end - chunk : 0) {
                const size_t from = end > chunk ? end - chunk : 0;
                if (tryScript(without(best, from, end))) {
                    progress = true;
                    break;
                }
            }
        }
        if (chunk == 1) break;
    }
    return best;
}

} // namespace ZYN::test::fuzz
