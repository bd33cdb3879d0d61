// The randomised end-to-end run over many seeds: one line per failing seed with its failure class, a summary of the
// classes at the end, and each failing seed's operations saved to a file that replays it.
//   ZYN_FUZZ_FIRST_SEED (default 1), ZYN_FUZZ_SEEDS (default 10), ZYN_FUZZ_ROUNDS (default 10), ZYN_FUZZ_OPS (default
//   8), ZYN_FUZZ_OUT: the folder of the saved seeds (default e2efuzz-failures), ZYN_FUZZ_VERBOSE=1: every round,
//   ZYN_FUZZ_WITHOUT: kinds of operation left out, comma-separated (see Settings::without).
//   --replay FILE: runs the saved operations once and tells the outcome.
//   --shrink FILE: drops operations while the failure class stays (at most ZYN_FUZZ_SHRINK_TRIALS replays, default
//   80) and writes the smallest script beside FILE, as NAME.min.txt.
#include "fuzzrun.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ZYN::test::fuzz;

uint64_t fromEnvironment(const char *name, uint64_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::stoull(value) : fallback;
}

std::string firstLine(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

std::vector<std::string> header(const Outcome &outcome) {
    std::vector<std::string> lines{"class " + outcome.failureClass, "round " + std::to_string(outcome.round)};
    std::string detail = outcome.detail;
    for (size_t at = detail.find('\n'); at != std::string::npos; at = detail.find('\n', at + 3)) detail.replace(at, 1, "\n# ");
    lines.push_back("detail " + detail);
    return lines;
}

std::optional<Script> load(const std::string &file) {
    std::string error;
    auto script = parseScript(ZYN::test::readFile(file), error);
    if (!script) std::cerr << file << ": not a script: " << error << "\n";
    return script;
}

void report(const Outcome &outcome) {
    if (outcome.failed()) {
        std::cout << "failed: " << outcome.failureClass << " (round " << outcome.round << ", " << outcome.script.opCount()
                  << " operations): " << outcome.detail << "\n";
    } else {
        std::cout << "passed (" << outcome.script.opCount() << " operations)\n";
    }
}

int replayFile(const std::string &file, const Settings &settings) {
    const auto script = load(file);
    if (!script) return 2;
    const Outcome outcome = replay(*script, settings);
    report(outcome);
    return outcome.failed() ? 1 : 0;
}

// The class a saved seed failed with, from its header; empty when the header names none.
std::string savedClass(const std::string &file) {
    std::istringstream in(ZYN::test::readFile(file));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("# class ", 0) == 0) return line.substr(8);
    return {};
}

int shrinkFile(const std::string &file, const Settings &settings) {
    const auto script = load(file);
    if (!script) return 2;
    // A failure that hangs on timing may need a few runs to show again; the saved class is the one to keep.
    const std::string wanted = savedClass(file);
    Outcome last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        last = replay(*script, settings);
        if (last.failed() && (wanted.empty() || last.failureClass == wanted)) break;
    }
    if (!last.failed() || (!wanted.empty() && last.failureClass != wanted)) {
        std::cout << "does not fail with " << (wanted.empty() ? "any class" : wanted) << " now, nothing to shrink" << std::endl;
        return 0;
    }
    std::cout << "fails with " << last.failureClass << ", " << last.script.opCount() << " operations; shrinking" << std::endl;
    const auto trials = static_cast<int>(fromEnvironment("ZYN_FUZZ_SHRINK_TRIALS", 80));
    const Script smallest = shrink(last.script, last.failureClass, settings, trials, last);
    const std::filesystem::path out = std::filesystem::path(file).replace_extension("").string() + ".min.txt";
    if (!ZYN::test::writeFile(out, toText(smallest, header(last)))) {
        std::cerr << "cannot write " << out << "\n";
        return 2;
    }
    std::cout << out.string() << ": " << smallest.opCount() << " operations, " << last.failureClass << std::endl;
    return 1;
}

int runSeeds(const Settings &settings) {
    const uint64_t first = fromEnvironment("ZYN_FUZZ_FIRST_SEED", 1);
    const uint64_t count = fromEnvironment("ZYN_FUZZ_SEEDS", 10);
    const char *outValue = std::getenv("ZYN_FUZZ_OUT");
    const std::filesystem::path outDir = outValue && *outValue ? outValue : "e2efuzz-failures";
    std::filesystem::create_directories(outDir);
    std::map<std::string, std::vector<uint64_t>> classes;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        const Outcome outcome = runSeed(seed, settings);
        if (!outcome.failed()) {
            classes["passed"].push_back(seed);
            continue;
        }
        classes[outcome.failureClass].push_back(seed);
        const auto file = outDir / ("seed-" + std::to_string(seed) + ".txt");
        (void)ZYN::test::writeFile(file, toText(outcome.script, header(outcome)));
        std::cout << "seed " << seed << ": " << outcome.failureClass << " (round " << outcome.round << ") "
                  << firstLine(outcome.detail) << " -> " << file.string() << std::endl;
    }
    std::cout << "summary of seeds " << first << " to " << first + count - 1 << ":\n";
    for (const auto &[name, seeds] : classes) {
        std::cout << "  " << name << ": " << seeds.size();
        if (name != "passed") {
            std::cout << " (seeds";
            for (const uint64_t seed : seeds) std::cout << " " << seed;
            std::cout << ")";
        }
        std::cout << "\n";
    }
    return classes.size() == 1 && classes.count("passed") ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    ZYN::test::pointAppDirectoriesAtTestRoot();
    setenv("ZYNDRO_SENTRY_ENVIRONMENT", "", 1);
    Settings settings;
    settings.rounds = static_cast<int>(fromEnvironment("ZYN_FUZZ_ROUNDS", 10));
    settings.ops = static_cast<int>(fromEnvironment("ZYN_FUZZ_OPS", 8));
    if (const char *without = std::getenv("ZYN_FUZZ_WITHOUT")) {
        std::stringstream list(without);
        for (std::string kind; std::getline(list, kind, ',');)
            if (!kind.empty()) settings.without.insert(kind);
    }
    if (fromEnvironment("ZYN_FUZZ_VERBOSE", 0) != 0) settings.log = [](const std::string &line) { std::cerr << line << std::endl; };

    const std::vector<std::string> args(argv + 1, argv + argc);
    int result = 2;
    if (args.size() == 2 && args[0] == "--replay") {
        result = replayFile(args[1], settings);
    } else if (args.size() == 2 && args[0] == "--shrink") {
        result = shrinkFile(args[1], settings);
    } else if (args.empty()) {
        result = runSeeds(settings);
    } else {
        std::cerr << "usage: bench_e2efuzz [--replay FILE | --shrink FILE]\n";
    }
    ZYN::SyncJobManager::clear();
    if (!std::getenv("ZYN_KEEP_TEST_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(ZYN::test::testRoot(), ec);
    }
    return result;
}
