/*
 * Implements the shared Theme object, which provides fixed identity texts, help addresses and
 * icons loaded from compiled-in SVG resources. themeIcon builds a multi-size icon from one
 * resource path and keeps it in _iconCache, keyed by name and colour folder. The other icon
 * getters map to a name and go through themeIcon, and syncStateIcon may also overlay a badge with
 * addBadge. setSystrayUseMonoIcons stores the monochrome tray setting, which themeIcon reads on
 * each call.
 */
#include "libcommon/theme/theme.h"

#include "libcommon/utility/commonutility.h"
#include "version.h"

#include <QFile>
#include <QFont>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QSslSocket>

#include <array>

// The resources live in a static library: naming them here keeps the linker from dropping them.
static void initThemeResources() {
    Q_INIT_RESOURCE(theme);
}

namespace ZYN {

namespace {
// Each icon is decoded once for every size listed here: nine sizes, from 16 to 1024 pixels square.
constexpr std::array iconSizes{16, 22, 32, 48, 64, 128, 256, 512, 1024};
// First segment of every icon resource path, whatever the platform.
const QString platformFolder = QStringLiteral("windows");
} // namespace

Theme::Theme() {
    initThemeResources();
}

Theme::~Theme() = default;

Theme *Theme::instance() {
    // Built on the first call and shared afterwards. The constructor is protected, so this is how
    // callers reach a Theme.
    static Theme theme;
    return &theme;
}

std::string Theme::appName() const {
    return "Zyndro";
}

std::string Theme::appClientName() const {
    return appName() + "_client";
}

std::string Theme::version() const {
    // Version text followed by the build number, for example "3.8.5 (build 2)".
    return std::string(ZYNDRO_VERSION_STR) + " (build " + std::to_string(ZYNDRO_VERSION_BUILD) + ")";
}

QString Theme::helpUrl() const {
    return QStringLiteral("https://faq.zyndro.com/");
}

QString Theme::conflictHelpUrl() const {
    return QStringLiteral("https://www.zyndro.com/en/support/faq/2403/resolve-a-zyndro-sync-conflict");
}

QString Theme::reportLogsUrl() const {
    return QStringLiteral("https://www.zyndro.com/report/drive/logs");
}

bool Theme::publicLinkSharing() const {
    return true;
}

bool Theme::sharingMenu() const {
    return false;
}

QString Theme::about() const {
    QString text;
    text += QString::fromStdString(appName()) + " version " + QString::fromStdString(version()) + "\n";
    // Reports both the Qt library found at run time and the one the program was compiled against,
    // since the two can differ.
    text += QStringLiteral("Using Qt %1, built against Qt %2\n")
                    .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
    text += QStringLiteral("Using '%1'\n").arg(QSslSocket::sslLibraryVersionString());
    return text;
}

QString Theme::feedbackUrl(Language language) const {
    switch (language) {
        case Language::French:
            return QStringLiteral("https://survey.zyndro.com/desktop-feedback/fr");
        case Language::German:
            return QStringLiteral("https://survey.zyndro.com/desktop-feedback/de");
        case Language::Spanish:
            return QStringLiteral("https://survey.zyndro.com/desktop-feedback/es");
        case Language::Italian:
            return QStringLiteral("https://survey.zyndro.com/desktop-feedback/it");
        // Any language other than the four above, English included, gets the English survey.
        default:
            return QStringLiteral("https://survey.zyndro.com/desktop-feedback/en");
    }
}

QString Theme::syncStateIconName(SyncStatus status) {
    switch (status) {
        case SyncStatus::Undefined:
            return QStringLiteral("state-information");
        case SyncStatus::Starting:
        case SyncStatus::Running:
            return QStringLiteral("state-sync");
        case SyncStatus::Idle:
            return QStringLiteral("state-ok");
        case SyncStatus::PauseAsked:
        case SyncStatus::Paused:
        case SyncStatus::StopAsked:
        case SyncStatus::Stopped:
            return QStringLiteral("state-pause");
        // Every status not listed above maps to the error icon.
        default:
            return QStringLiteral("state-error");
    }
}

QString Theme::iconResourcePath(const QString &colorFolder, const QString &name) {
    return QStringLiteral(":/client/resources/icons/theme/%1/%2/%3.svg").arg(platformFolder, colorFolder, name);
}

QIcon Theme::themeIcon(const QString &name, bool sysTray, bool) {
    QString colorFolder = QStringLiteral("colored");
    // Monochrome icons apply only to the tray. The dark-mode check picks white on a dark theme and
    // black on a light one.
    if (sysTray && _monoIcons) colorFolder = CommonUtility::isDarkMode() ? QStringLiteral("white") : QStringLiteral("black");

    // operator[] inserts an empty icon for a new key, so the check below either finds a cached
    // icon or fills the new entry in place. The key joins name and folder, for example
    // "state-ok,white".
    QIcon &cached = _iconCache[name + "," + colorFolder];
    if (cached.isNull()) {
        const QString path = iconResourcePath(colorFolder, name);
        if (QFile::exists(path)) {
            for (const int size : iconSizes) {
                QImageReader reader(path);
                reader.setScaledSize(QSize(size, size));
                const QImage image = reader.read();
                // A size that fails to decode is left out, and the remaining sizes are still
                // added.
                if (!image.isNull()) cached.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
            }
        }
    }
    return cached;
}

QIcon Theme::syncStateIcon(SyncStatus status, bool sysTray, bool flag, bool alert) {
    QIcon icon = themeIcon(syncStateIconName(status), sysTray, flag);
    // The badge appears only on tray icons with an alert; every other call returns the plain
    // themed icon.
    if (sysTray && alert) addBadge(icon, QStringLiteral("!"));
    return icon;
}

QIcon Theme::folderOfflineIcon(bool sysTray, bool flag) {
    return themeIcon(QStringLiteral("state-pause"), sysTray, flag);
}

QIcon Theme::applicationIcon() {
    return themeIcon(QStringLiteral("zyndro-win-icon"), false);
}

void Theme::addBadge(QIcon &icon, const QString &text) {
    QIcon badged;
    for (const QSize &size : icon.availableSizes(QIcon::Normal, QIcon::Off)) {
        QPixmap pixmap = icon.pixmap(size, QIcon::Normal, QIcon::Off);
        const int w = pixmap.width();
        const int h = pixmap.height();
        // The badge is a square half the icon's width in the bottom-right corner. For 32 pixels, s
        // is 16 and the square is (16, 16, 16, 16). The font size is s - 2, here 14, held at a
        // minimum of 1 for tiny icons.
        const int s = w / 2;
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRect square(w - s, h - s, s, s);
        painter.setPen(Qt::red);
        painter.setBrush(QBrush(Qt::red, Qt::SolidPattern));
        painter.drawEllipse(square);
        QFont font(QStringLiteral("Arial"), std::max(1, s - 2), QFont::Bold, false);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(square, Qt::AlignCenter, text);
        painter.end();
        badged.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    // The source icon is replaced by one that holds only the badged sizes.
    icon = badged;
}

void Theme::setSystrayUseMonoIcons(bool mono) {
    _monoIcons = mono;
    // Emitted on every call, even when the value is unchanged.
    Q_EMIT systrayUseMonoIconsChanged(mono);
}

} // namespace ZYN
