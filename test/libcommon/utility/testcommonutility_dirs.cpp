/*
 * Tests CommonUtility's folder lookups, environment helpers, language codes, translation setup and
 * dark-mode check, each driven by environment variables set through ScopedEnv. Folder results are
 * checked both for their place and for their permission mode. lstat is used, so a link is judged
 * as itself and not as its target. Temporary-root rules run as a table of what stands at the
 * root's name before the call, once with the root chosen through the environment and once with the
 * default root under TMPDIR. A switch fixed by its first reading, and the system-language default,
 * run in child processes through EXPECT_EXIT, so their process state does not reach other tests.
 */
#include "libcommon/utility/commonutility.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QVariant>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ZYN {

namespace {

mode_t modeOf(const SyncPath &path) {
    struct stat st {};
    // Keeps the permission bits plus setuid, setgid and sticky (07777) of the item itself. Returns
    // 0 when lstat fails, e.g. when nothing stands at the path.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using test::ScopedEnv;

} // namespace

TEST(CommonUtilityDirsTest, AppSupportDir) {
    const test::TempDir dir;
    const ScopedEnv data("XDG_DATA_HOME", (dir.path() / "share").c_str());
    const SyncPath expected = dir.path() / "share" / "Zyndro";
    // The generic folder is XDG_DATA_HOME itself, while the app folder is a named folder inside
    // it, created with mode 0700.
    EXPECT_EQ(CommonUtility::getGenericAppSupportDir(), dir.path() / "share");
    EXPECT_EQ(CommonUtility::getAppSupportDir(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
    // A second call on the now existing folder returns the same path.
    EXPECT_EQ(CommonUtility::getAppSupportDir(), expected);

    // A file or a link standing where the folder should be is refused.
    std::filesystem::remove(expected);
    std::ofstream(expected) << "x";
    EXPECT_TRUE(CommonUtility::getAppSupportDir().empty());
    std::filesystem::remove(expected);
    std::filesystem::create_directory(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", expected);
    EXPECT_TRUE(CommonUtility::getAppSupportDir().empty());
}

TEST(CommonUtilityDirsTest, AppSupportDirFallsBackOnHome) {
    const test::TempDir dir;
    // A relative XDG_DATA_HOME is ignored, and the path is built from HOME plus .local/share.
    const ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    const ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(CommonUtility::getAppSupportDir(), dir.path() / ".local/share/Zyndro");
}

TEST(CommonUtilityDirsTest, TmpRootChosenByEnvironment) {
    const test::TempDir dir;
    const SyncPath chosen = dir.path() / "a" / "b";
    const ScopedEnv tmp("ZYNDRO_TMP_PATH", chosen.c_str());
    EXPECT_EQ(CommonUtility::getTmpRootDir(), chosen);
    // The chosen root lies two levels down, so its missing parent is created along with it, and
    // the root gets mode 0700.
    EXPECT_TRUE(std::filesystem::is_directory(chosen));
    EXPECT_EQ(modeOf(chosen), 0700u);
}

// What stands at the temporary root's name before the first call.
struct TmpRootCase {
        const char *name;
        // Builds the item at root. scratch is the temporary folder, for anything the case needs
        // outside root, such as a link target.
        std::function<void(const SyncPath &root, const SyncPath &scratch)> make;
        bool accepted;
        const char *refusalWords; // part of the refusal text when refused
        unsigned modeAfter;       // of the item at the name after the call; 0: not checked
        bool needsRoot = false;   // only root can build the case
};

const TmpRootCase tmpRootCases[] = {
        {"fresh", [](const SyncPath &, const SyncPath &) {}, true, "", 0700},
        {"existing 0700 of ours", [](const SyncPath &root, const SyncPath &) { mkdir(root.c_str(), 0700); }, true, "", 0700},
        {"readable by others",
         [](const SyncPath &root, const SyncPath &) {
             mkdir(root.c_str(), 0700);
             // mkdir's mode is reduced by the umask, so chmod sets the exact rights afterwards.
             chmod(root.c_str(), 0755);
         },
         false, "read by other users (mode 0755)", 0755},
        {"group-readable",
         [](const SyncPath &root, const SyncPath &) {
             mkdir(root.c_str(), 0700);
             chmod(root.c_str(), 0750);
         },
         false, "read by other users (mode 0750)", 0750},
        {"group-writable",
         [](const SyncPath &root, const SyncPath &) {
             mkdir(root.c_str(), 0700);
             chmod(root.c_str(), 0770);
         },
         false, "written by other users (mode 0770)", 0770},
        {"other-writable",
         [](const SyncPath &root, const SyncPath &) {
             mkdir(root.c_str(), 0700);
             // 01777 adds the sticky bit, which the refusal text shows as four digits, 1777.
             chmod(root.c_str(), 01777);
         },
         false, "written by other users (mode 1777)", 01777},
        {"owned by another user",
         [](const SyncPath &root, const SyncPath &) {
             mkdir(root.c_str(), 0700);
             // Changing the owner to another uid needs root, hence needsRoot on this case.
             ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
         },
         false, "belongs to uid 65534", 0700, true},
        {"link to a folder",
         [](const SyncPath &root, const SyncPath &scratch) {
             std::filesystem::create_directory(scratch / "trap");
             // The target is 0700, so only being a link can cause the refusal, not the target's
             // rights.
             chmod((scratch / "trap").c_str(), 0700);
             std::filesystem::create_directory_symlink(scratch / "trap", root);
         },
         false, "is a symbolic link", 0},
        {"a file", [](const SyncPath &root, const SyncPath &) { std::ofstream(root) << "x"; }, false, "is not a folder", 0},
};

// The chosen folder and the default one get the same checks.
class TmpRootTest : public testing::TestWithParam<bool> {};

TEST_P(TmpRootTest, ARootThatOthersControlIsRefusedWithItsReason) {
    const bool chosenByEnvironment = GetParam();
    for (const auto &c : tmpRootCases) {
        if (c.needsRoot && geteuid() != 0) continue; // CI runs as root and builds it
        const test::TempDir dir;
        // In both modes the root lies inside the scratch folder; the default name carries the
        // effective uid.
        const SyncPath root = chosenByEnvironment ? dir.path() / "chosen" : dir.path() / ("zyndro-" + std::to_string(geteuid()));
        // nullptr unsets the variable, so the default root is used.
        const ScopedEnv tmp("ZYNDRO_TMP_PATH", chosenByEnvironment ? root.c_str() : nullptr);
        // TMPDIR points at the scratch folder in both modes, so the default root is looked for
        // there.
        const ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
        c.make(root, dir.path());

        // Prefilled, so the test sees that acceptance clears the text.
        std::string refusal = "unset";
        const SyncPath result = CommonUtility::getTmpRootDir(refusal);
        if (c.accepted) {
            EXPECT_EQ(result, root) << c.name;
            EXPECT_EQ(refusal, "") << c.name;
        } else {
            EXPECT_TRUE(result.empty()) << c.name << ": " << result;
            EXPECT_NE(refusal.find(c.refusalWords), std::string::npos) << c.name << ": " << refusal;
            // A refusal names the path as well as the reason.
            EXPECT_NE(refusal.find(root.string()), std::string::npos) << c.name << ": " << refusal;
        }
        // An accepted folder is 0700; a refused one keeps the rights it had.
        if (c.modeAfter != 0) {
            EXPECT_EQ(modeOf(root), c.modeAfter) << c.name;
        }
    }
}

// Runs the table once for the default root and once for a chosen one, with test names ending
// Default and Chosen.
INSTANTIATE_TEST_SUITE_P(Roots, TmpRootTest, testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Chosen") : std::string("Default"); });

TEST(CommonUtilityDirsTest, DefaultTmpRootWithoutTmpdir) {
    const ScopedEnv tmp("ZYNDRO_TMP_PATH", nullptr);
    const ScopedEnv tmpdir("TMPDIR", nullptr);
    // Without TMPDIR the default root sits in /tmp, named after the effective uid.
    EXPECT_EQ(CommonUtility::getTmpRootDir(), SyncPath("/tmp") / ("zyndro-" + std::to_string(geteuid())));
}

TEST(CommonUtilityDirsTest, CacheAndRuntimeDirs) {
    const test::TempDir dir;
    {
        const ScopedEnv cache("ZYNDRO_CACHE_PATH", nullptr);
        const ScopedEnv xdg("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
        // With the cache-path variable unset, the cache folder is created inside XDG_CACHE_HOME.
        EXPECT_EQ(CommonUtility::getAppCacheDir(), dir.path() / "cache" / "Zyndro-cache");
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "cache" / "Zyndro-cache"));
    }
    {
        const ScopedEnv cache("ZYNDRO_CACHE_PATH", (dir.path() / "mine").c_str());
        // When the cache-path variable is set, its value is used as it is.
        EXPECT_EQ(CommonUtility::getAppCacheDir(), dir.path() / "mine");
    }
    {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
        // The runtime folder is created inside XDG_RUNTIME_DIR with mode 0700.
        EXPECT_EQ(CommonUtility::getRuntimeDir(), dir.path() / "Zyndro");
        EXPECT_EQ(modeOf(dir.path() / "Zyndro"), 0700u);
    }
    {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        // Without XDG_RUNTIME_DIR, the runtime folder is the temporary root.
        EXPECT_EQ(CommonUtility::getRuntimeDir(), CommonUtility::getTmpRootDir());
    }
}

TEST(CommonUtilityDirsTest, WorkingDir) {
    CommonUtility::setWorkingDirPath("/opt/zyndro/bin");
    EXPECT_EQ(CommonUtility::workingDirPath(), SyncPath("/opt/zyndro/bin"));
}

TEST(CommonUtilityEnvironmentTest, ReadAndWrite) {
    unsetenv("ZYN_TEST_VAR");
    bool isSet = true;
    EXPECT_EQ(CommonUtility::readEnvironmentVariable("ZYN_TEST_VAR", isSet), "");
    // isSet tells an unset variable apart from one set to an empty value; both read as an empty
    // string.
    EXPECT_FALSE(isSet);

    EXPECT_EQ(CommonUtility::writeEnvironmentVariable("ZYN_TEST_VAR", "", 1), 0);
    EXPECT_EQ(CommonUtility::readEnvironmentVariable("ZYN_TEST_VAR", isSet), "");
    EXPECT_TRUE(isSet);

    EXPECT_EQ(CommonUtility::writeEnvironmentVariable("ZYN_TEST_VAR", "first", 1), 0);
    // An overwrite flag of 0 keeps the existing value, as with setenv.
    EXPECT_EQ(CommonUtility::writeEnvironmentVariable("ZYN_TEST_VAR", "second", 0), 0);
    EXPECT_EQ(CommonUtility::envVarValue("ZYN_TEST_VAR"), "first");
    EXPECT_EQ(CommonUtility::writeEnvironmentVariable("ZYN_TEST_VAR", "second", 1), 0);
    EXPECT_EQ(CommonUtility::readEnvironmentVariable("ZYN_TEST_VAR"), "second");
    // A name containing '=' is rejected with a non-zero result.
    EXPECT_NE(CommonUtility::writeEnvironmentVariable("BAD=NAME", "x", 1), 0);
    unsetenv("ZYN_TEST_VAR");
}

namespace {

// Runs in a child process. It sets or clears the switch and reads it, then flips the variable and
// reads again. The exit code is 0 only if both readings equal expected, which shows the first
// reading is kept.
void checkSizeMismatchSwitch(const char *value, bool expected) {
    if (value)
        setenv("ZYNDRO_ENABLE_FILE_SIZE_MISMATCH_DETECTION", value, 1);
    else
        unsetenv("ZYNDRO_ENABLE_FILE_SIZE_MISMATCH_DETECTION");
    const bool first = CommonUtility::isFileSizeMismatchDetectionEnabled();
    // Fixed by the first reading.
    if (value)
        unsetenv("ZYNDRO_ENABLE_FILE_SIZE_MISMATCH_DETECTION");
    else
        setenv("ZYNDRO_ENABLE_FILE_SIZE_MISMATCH_DETECTION", "1", 1);
    std::exit(first == expected && CommonUtility::isFileSizeMismatchDetectionEnabled() == expected ? 0 : 1);
}

// Runs in a child process. It sets LC_ALL, empties LANGUAGE, and checks both the code Default maps
// to and the ui_lang property left by translation setup. It exits 0 only if both match.
void checkDefaultLanguage(const char *locale, const char *code, const char *uiLang) {
    setenv("LC_ALL", locale, 1);
    setenv("LANGUAGE", "", 1);
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const bool codeOk = CommonUtility::languageCode(Language::Default) == QLatin1String(code);
    CommonUtility::setupTranslations(&app, Language::Default);
    const bool uiLangOk = app.property("ui_lang").toString() == QLatin1String(uiLang);
    std::exit(codeOk && uiLangOk ? 0 : 1);
}

} // namespace

TEST(CommonUtilityEnvironmentTest, FileSizeMismatchSwitch) {
    // The threadsafe style starts each child by re-running the test binary rather than by a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Any value, even "0" or "yes", turns the check on; an empty value or no variable leaves it
    // off.
    EXPECT_EXIT(checkSizeMismatchSwitch("0", true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(checkSizeMismatchSwitch("yes", true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(checkSizeMismatchSwitch("", false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(checkSizeMismatchSwitch(nullptr, false), testing::ExitedWithCode(0), "");
}

TEST(CommonUtilityTranslationsTest, LanguageCodes) {
    struct Case {
            Language language;
            const char *code;
    };
    const Case cases[] = {{Language::English, "en"},    {Language::French, "fr"},  {Language::German, "de"},
                          {Language::Spanish, "es"},    {Language::Italian, "it"}, {Language::Dutch, "nl"},
                          {fromInt<Language>(42), "en"}};
    for (const auto &c : cases) {
        EXPECT_EQ(CommonUtility::languageCode(c.language), QLatin1String(c.code));
        if (c.language != fromInt<Language>(42)) {
            EXPECT_EQ(CommonUtility::languageFromCode(QLatin1String(c.code)), c.language);
        }
    }
    // Matching is case-sensitive: upper-case FR and the unsupported ja both give Default.
    EXPECT_EQ(CommonUtility::languageFromCode(QStringLiteral("FR")), Language::Default);
    EXPECT_EQ(CommonUtility::languageFromCode(QStringLiteral("ja")), Language::Default);
    EXPECT_TRUE(CommonUtility::isSupportedLanguage(QStringLiteral("nl")));
    // Only bare codes count, so a region suffix is not supported.
    EXPECT_FALSE(CommonUtility::isSupportedLanguage(QStringLiteral("en-US")));
    EXPECT_TRUE(CommonUtility::languageCodeIsEnglish(QStringLiteral("en")));
    EXPECT_FALSE(CommonUtility::languageCodeIsEnglish(QStringLiteral("en_US")));
    EXPECT_EQ(CommonUtility::languageCodeList(Language::German).front(), QStringLiteral("de"));
}

TEST(CommonUtilityTranslationsTest, EnglishNeedsNoFile) {
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CommonUtility::setupTranslations(&app, Language::English);
    // English sets ui_lang to en without any translation file.
    EXPECT_EQ(app.property("ui_lang").toString(), QStringLiteral("en"));
    // Calling again replaces the translators; reset leaves none.
    CommonUtility::setupTranslations(&app, Language::German);
    EXPECT_TRUE(app.property("ui_lang").isValid());
    CommonUtility::resetTranslations();
    EXPECT_FALSE(applicationTrPath().isEmpty());
}

TEST(CommonUtilityTranslationsTest, DefaultFollowsSystemLanguage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No client translation is installed in tests: only English is taken without a file.
    EXPECT_EXIT(checkDefaultLanguage("fr_FR.UTF-8", "fr", "C"), testing::ExitedWithCode(0), "");
    // An unsupported locale such as Japanese falls back to English.
    EXPECT_EXIT(checkDefaultLanguage("ja_JP.UTF-8", "en", "en"), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(checkDefaultLanguage("en_GB.UTF-8", "en", "en"), testing::ExitedWithCode(0), "");
}

TEST(CommonUtilityDisplayTest, DarkModeWithoutDesktop) {
    const ScopedEnv theme("GTK_THEME", "Adwaita:dark");
    // A GTK_THEME value with :dark turns dark mode on without a running desktop; unsetting it
    // turns it off.
    EXPECT_TRUE(CommonUtility::isDarkMode());
    const ScopedEnv light("GTK_THEME", nullptr);
    EXPECT_FALSE(CommonUtility::isDarkMode());
}

} // namespace ZYN
