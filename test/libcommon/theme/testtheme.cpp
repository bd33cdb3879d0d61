/*
 * Tests the theme: icons loaded from resources, the state icon chosen for each sync status, the
 * red alert badge on tray icons, monochrome tray colours picked from the palette, the mono-icons
 * signal, and fixed texts and links. Before each test the fixture creates a GUI application on the
 * offscreen platform and a TestTheme, so each test owns a theme with default settings. Icon
 * colours are compared through the pixel at the centre of a 64 by 64 pixmap. The ThemeTextTest
 * cases use the shared Theme::instance() and no application object.
 */
#include "libcommon/theme/theme.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>

#include <gtest/gtest.h>

#include <memory>

namespace ZYN {
namespace {

// Lets a test build its own theme object with default settings.
class TestTheme : public Theme {
    public:
        TestTheme() = default;
};

// Pixmaps need a GUI application; the offscreen platform needs no display.
class ThemeTest : public ::testing::Test {
    protected:
        void SetUp() override {
            // Qt allows only one application object per process, so the test skips rather than
            // create a second.
            if (QCoreApplication::instance()) GTEST_SKIP() << "another application object exists in this process";
            // Set before the application is built, since the platform plugin is chosen at
            // construction.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            _app = std::make_unique<QGuiApplication>(_argc, _argv);
            _theme = std::make_unique<TestTheme>();
        }
        void TearDown() override {
            // Destroyed in reverse order of creation.
            _theme.reset();
            _app.reset();
        }

        // Samples the middle pixel, e.g. (32, 32) for the default size 64, to tell coloured, white
        // and black icons apart.
        static QColor centre(const QIcon &icon, int size = 64) {
            return icon.pixmap(size, size).toImage().pixelColor(size / 2, size / 2);
        }

        // The window colour sets the palette to dark (20, 20, 20) or light (240, 240, 240). The
        // mono cases below expect white icons on the dark window and black on the light one.
        static void setDark(bool dark) {
            QPalette palette;
            palette.setColor(QPalette::Window, dark ? QColor(20, 20, 20) : QColor(240, 240, 240));
            QGuiApplication::setPalette(palette);
        }

        int _argc = 1;
        // Writable argv storage: Qt needs argc and argv to stay valid for the whole life of the
        // application object, so they are fixture members.
        char _name[12] = "test_common";
        char *_argv[2] = {_name, nullptr};
        std::unique_ptr<QGuiApplication> _app;
        std::unique_ptr<TestTheme> _theme;
};

TEST_F(ThemeTest, EveryIconLoadsFromResourcesAtEverySize) {
    const QStringList names = {"state-information", "state-sync", "state-ok", "state-pause", "state-error", "zyndro-win-icon"};
    const QList<QSize> sizes = {{16, 16},   {22, 22},   {32, 32},   {48, 48},    {64, 64},
                                {128, 128}, {256, 256}, {512, 512}, {1024, 1024}};
    // Each name must exist as a resource in all three colour folders.
    for (const QString folder : {"colored", "black", "white"}) {
        for (const QString &name : names) {
            EXPECT_TRUE(QFile::exists(Theme::iconResourcePath(folder, name)))
                    << folder.toStdString() << "/" << name.toStdString();
        }
    }
    for (const QString &name : names) {
        const QIcon icon = _theme->themeIcon(name);
        ASSERT_FALSE(icon.isNull()) << name.toStdString();
        // Each icon offers exactly these nine sizes, in this order.
        EXPECT_EQ(icon.availableSizes(QIcon::Normal, QIcon::Off), sizes) << name.toStdString();
    }
    EXPECT_FALSE(_theme->applicationIcon().isNull());
}

TEST_F(ThemeTest, MissingIconIsEmpty) {
    EXPECT_TRUE(_theme->themeIcon("no-such-icon").isNull());
    // Asked twice, so the second lookup of a missing name is empty as well.
    EXPECT_TRUE(_theme->themeIcon("no-such-icon").isNull());
}

TEST_F(ThemeTest, SyncStateIconNames) {
    // Status 1 and 2 both show sync, and 4 to 7 show pause. Status 8 and any number outside 0 to
    // 8, such as 99 or -1, show error.
    const std::vector<std::pair<int, QString>> cases = {{0, "state-information"}, {1, "state-sync"},  {2, "state-sync"},
                                                        {3, "state-ok"},          {4, "state-pause"}, {5, "state-pause"},
                                                        {6, "state-pause"},       {7, "state-pause"}, {8, "state-error"},
                                                        {99, "state-error"},      {-1, "state-error"}};
    for (const auto &[number, name] : cases) {
        EXPECT_EQ(Theme::syncStateIconName(static_cast<SyncStatus>(number)), name) << number;
    }
    // The offline folder icon matches the pause icon at its centre.
    EXPECT_EQ(centre(_theme->folderOfflineIcon()), centre(_theme->themeIcon("state-pause")));
}

TEST_F(ThemeTest, TrayAlertAddsARedBadgeToACopyOnly) {
    const QIcon plain = _theme->syncStateIcon(SyncStatus::Paused);
    // The same status with the last flag set asks for the alert badge; the plain icon above stays
    // unbadged.
    const QIcon badged = _theme->syncStateIcon(SyncStatus::Paused, true, false, true);
    const QImage before = plain.pixmap(64, 64).toImage();
    const QImage after = badged.pixmap(64, 64).toImage();
    // Right half of the disc in the bottom-right quarter, clear of the centred text.
    EXPECT_EQ(after.pixelColor(56, 48), QColor(Qt::red));
    EXPECT_NE(before.pixelColor(56, 48), QColor(Qt::red));
    EXPECT_EQ(after.pixelColor(16, 16), before.pixelColor(16, 16)); // other quarters untouched
    // The badged copy keeps the plain icon's sizes.
    EXPECT_EQ(badged.availableSizes(QIcon::Normal, QIcon::Off), plain.availableSizes(QIcon::Normal, QIcon::Off));

    // Neither the cache nor a tray request without alert carries the badge.
    EXPECT_NE(_theme->syncStateIcon(SyncStatus::Paused).pixmap(64, 64).toImage().pixelColor(56, 48), QColor(Qt::red));
    EXPECT_NE(_theme->syncStateIcon(SyncStatus::Paused, true, false, false).pixmap(64, 64).toImage().pixelColor(56, 48),
              QColor(Qt::red));
}

TEST_F(ThemeTest, MonochromeTrayIconsFollowTheSystemColours) {
    struct Case {
            bool mono;
            bool dark;
            bool sysTray;
            QColor expected;
    };
    // The centre colour of the coloured pause icon. It is expected whenever mono is off or the
    // icon is not meant for the tray.
    const QColor colored("#8a8f98");
    const std::vector<Case> cases = {
            {false, true, true, colored}, {true, true, true, QColor(Qt::white)}, {true, false, true, QColor(Qt::black)},
            {true, true, false, colored}, {true, false, false, colored},
    };
    for (const auto &c : cases) {
        // A fresh theme per case keeps one case's mono setting from carrying into the next.
        TestTheme theme;
        theme.setSystrayUseMonoIcons(c.mono);
        setDark(c.dark);
        EXPECT_EQ(centre(theme.themeIcon("state-pause", c.sysTray)), c.expected)
                << "mono " << c.mono << " dark " << c.dark << " tray " << c.sysTray;
    }
}

TEST_F(ThemeTest, MonoSignalIsEmittedEveryTime) {
    std::vector<bool> seen;
    QObject::connect(_theme.get(), &Theme::systrayUseMonoIconsChanged, [&seen](bool mono) { seen.push_back(mono); });
    _theme->setSystrayUseMonoIcons(true);
    _theme->setSystrayUseMonoIcons(true);
    _theme->setSystrayUseMonoIcons(false);
    // Setting true twice gives two signals, so a repeated value is not filtered out.
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(_theme->systrayUseMonoIcons());
}

TEST(ThemeTextTest, IdentityAndAbout) {
    Theme *theme = Theme::instance();
    // Every call returns the same shared object.
    EXPECT_EQ(theme, Theme::instance());
    EXPECT_EQ(theme->appName(), "Zyndro");
    EXPECT_EQ(theme->appClientName(), "Zyndro_client");
    EXPECT_EQ(theme->version(), "3.8.5 (build 2)");
    EXPECT_TRUE(theme->publicLinkSharing());
    EXPECT_FALSE(theme->sharingMenu());
    EXPECT_TRUE(theme->conflictHelpUrl().endsWith("/en/support/faq/2403/resolve-a-zyndro-sync-conflict"));
    EXPECT_TRUE(theme->reportLogsUrl().endsWith("/report/drive/logs"));
    EXPECT_TRUE(theme->helpUrl().startsWith("https://"));

    const QStringList lines = theme->about().split('\n');
    ASSERT_EQ(lines.size(), 4); // three lines, each ended
    EXPECT_EQ(lines[0], "Zyndro version 3.8.5 (build 2)");
    EXPECT_EQ(lines[1], QString("Using Qt %1, built against Qt %2").arg(qVersion(), QT_VERSION_STR));
    // The third line starts with "Using '" and ends with a quote; what lies between may vary.
    EXPECT_TRUE(lines[2].startsWith("Using '") && lines[2].endsWith("'"));
    EXPECT_TRUE(lines[3].isEmpty());
}

TEST(ThemeTextTest, FeedbackPagePerLanguage) {
    const Theme *theme = Theme::instance();
    const QString english = theme->feedbackUrl(Language::English);
    EXPECT_EQ(theme->feedbackUrl(Language::Dutch), english);
    EXPECT_EQ(theme->feedbackUrl(Language::Default), english);
    QStringList pages = {english};
    // Dutch and Default fall back to the English page. French, German, Spanish and Italian each
    // need a page distinct from English and from one another.
    for (const Language language : {Language::French, Language::German, Language::Spanish, Language::Italian}) {
        const QString page = theme->feedbackUrl(language);
        EXPECT_FALSE(pages.contains(page)) << page.toStdString();
        pages << page;
    }
}

} // namespace
} // namespace ZYN
