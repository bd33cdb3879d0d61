// CommonUtility: what the user sees: icons, colours, dark mode, paths shown relative to home.
#include "libcommon/utility/commonutility.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPalette>

#include <initializer_list>

namespace ZYN {

namespace {

// Qt resource prefix, so icon names are resolved inside the application's compiled resources.
const QString iconFolder = QStringLiteral(":/client/resources/icons/document types/");

} // namespace

QString CommonUtility::documentIconPath(const QString &filePath, NodeType type) {
    if (type == NodeType::Directory) return iconFolder + QStringLiteral("folder.svg");
    if (type != NodeType::File) return iconFolder + QStringLiteral("file-default.svg");

    // Only files go through the MIME lookup, which matches on the file name's extension alone. The
    // tests below run in order and the first match wins, so a type that fits several groups gets
    // the earliest icon.
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(filePath, QMimeDatabase::MatchExtension);
    const QString name = mime.name();
    // A prefix test on the MIME name catches whole families, such as every presentationml subtype.
    const auto startsWithAny = [&name](std::initializer_list<const char *> prefixes) {
        for (const char *prefix : prefixes) {
            if (name.startsWith(QLatin1String(prefix))) return true;
        }
        return false;
    };
    // inherits follows the MIME database's parent chain, so subtypes of the listed types also
    // match.
    const auto inheritsAny = [&mime](std::initializer_list<const char *> types) {
        for (const char *type : types) {
            if (mime.inherits(QLatin1String(type))) return true;
        }
        return false;
    };

    if (startsWithAny({"image/"})) return iconFolder + QStringLiteral("file-image.svg");
    if (startsWithAny({"audio/"})) return iconFolder + QStringLiteral("file-audio.svg");
    if (startsWithAny({"video/"})) return iconFolder + QStringLiteral("file-video.svg");
    if (inheritsAny({"application/pdf"})) return iconFolder + QStringLiteral("file-pdf.svg");
    if (startsWithAny({"application/vnd.ms-powerpoint", "application/vnd.openxmlformats-officedocument.presentationml"}) ||
        inheritsAny({"application/vnd.oasis.opendocument.presentation"}))
        return iconFolder + QStringLiteral("file-presentation.svg");
    if (startsWithAny({"application/vnd.ms-excel", "application/vnd.openxmlformats-officedocument.spreadsheetml"}) ||
        inheritsAny({"application/vnd.oasis.opendocument.spreadsheet"}))
        return iconFolder + QStringLiteral("file-sheets.svg");
    if (inheritsAny({"application/zip", "application/gzip", "application/tar", "application/rar", "application/x-bzip2"}))
        return iconFolder + QStringLiteral("file-zip.svg");
    if (inheritsAny({"text/x-csrc", "text/x-c++src", "text/x-java", "text/x-objcsrc", "text/x-python", "text/asp", "text/html",
                     "text/javascript", "application/x-php", "application/x-perl"}))
        return iconFolder + QStringLiteral("file-code.svg");
    if (inheritsAny({"text/plain", "text/xml"})) return iconFolder + QStringLiteral("file-text.svg");
    if (inheritsAny({"application/x-msdos-program"})) return iconFolder + QStringLiteral("file-application.svg");
    return iconFolder + QStringLiteral("file-default.svg");
}

bool CommonUtility::isDarkColor(int red, int green, int blue) {
    // The weights sum to 1, so a grey of value v gives v / 255. (128,128,128) gives 0.502 and is
    // not dark, while (100,100,100) gives 0.392 and is dark.
    const double luminance = (0.299 * red + 0.587 * green + 0.114 * blue) / 255.0;
    return 1.0 - luminance > 0.5;
}

QString CommonUtility::homeRelativeDisplayPath(const QString &path) {
    QString home = QDir::homePath();
    // The trailing slash keeps "/home/us" from stripping "/home/user/x". A path equal to home
    // without a slash is shown whole.
    if (!home.endsWith(QLatin1Char('/'))) home += QLatin1Char('/');
    QString result = path;
    if (result.startsWith(home)) result.remove(0, home.size());
    // A lone "/" is kept, while any longer result loses its trailing slash.
    if (result.size() > 1 && result.endsWith(QLatin1Char('/'))) result.chop(1);
    return QDir::toNativeSeparators(result);
}

std::string CommonUtility::macApplicationIconPath(bool flag) {
    return flag ? std::string() : std::string("../Resources/zyndro-mac.icns");
}

bool CommonUtility::isDarkMode() {
    // The desktop's palette when a GUI application runs, else the GTK theme variant the user chose.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // The Window colour's lightness runs from 0 to 255, and below 128 counts as dark.
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    // A value such as "Adwaita:dark" matches, whatever its case.
    return endsWithInsensitive(readEnvironmentVariable("GTK_THEME"), std::string(":dark"));
}

} // namespace ZYN
