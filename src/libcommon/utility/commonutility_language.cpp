// CommonUtility: languages, their codes and the translators of the application.
#include "libcommon/utility/commonutility.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QtGlobal>

namespace ZYN {

namespace {

// Both translators are created by setupTranslations with the app as parent. A QPointer turns null
// if its object is deleted elsewhere, so resetTranslations never touches a freed translator.
QPointer<QTranslator> appTranslator;
QPointer<QTranslator> qtTranslator;

struct LanguageCode {
        Language language;
        const char *code;
};
// Used in both directions; languageFromCode maps any code missing here to Language::Default.
constexpr LanguageCode languageCodes[] = {{Language::English, "en"}, {Language::French, "fr"},  {Language::German, "de"},
                                          {Language::Spanish, "es"}, {Language::Italian, "it"}, {Language::Dutch, "nl"}};

} // namespace

// Search order: the build tree's gui folder (with a warning), then the installed share folder next
// to the executable. Otherwise it falls back to an i18n folder beside the executable, which is
// returned without checking that it exists.
QString applicationTrPath() {
    const QString exeDir = QString::fromStdString(CommonUtility::applicationFilePath().parent_path().string());
    const QString buildDir = exeDir + QStringLiteral("/../src/gui/");
    if (QDir(buildDir).exists()) {
        qWarning("Running from build location! Translations may be incomplete!");
        return buildDir;
    }
    const QString installedDir = exeDir + QStringLiteral("/../share/zyndro/i18n/");
    if (QDir(installedDir).exists()) return installedDir;
    return exeDir + QStringLiteral("/i18n/");
}

void CommonUtility::resetTranslations() {
    // Without an application instance nothing can be installed, so the pointers are left
    // untouched.
    if (!QCoreApplication::instance()) return;
    for (QPointer<QTranslator> *translator : {&appTranslator, &qtTranslator}) {
        if (!*translator) continue;
        // The translator is removed before deleteLater so that Qt stops using it before it is
        // destroyed.
        QCoreApplication::removeTranslator(*translator);
        (*translator)->deleteLater();
        *translator = nullptr;
    }
}

void CommonUtility::setupTranslations(QObject *app, Language language) {
    if (!app) return;
    const QStringList entries = languageCodeList(language);
    resetTranslations();
    appTranslator = new QTranslator(app);
    qtTranslator = new QTranslator(app);

    const QString trPath = applicationTrPath();
    const QString qtTrPath = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The chosen language's code comes first, then the system UI languages in preference order.
    // The first entry that loads an app translation, or any English entry, wins: for French, "fr"
    // is tried first, then a system "de-DE" becomes "de_DE".
    for (QString entry : entries) {
        // Qt reports locale codes with hyphens, while the translation files use underscores.
        entry.replace(QLatin1Char('-'), QLatin1Char('_'));
        // English needs no file: an "en…" entry is accepted even when client_en does not load.
        if (appTranslator->load(QStringLiteral("client_") + entry, trPath) || entry.startsWith(QLatin1String("en"))) {
            app->setProperty("ui_lang", entry);
            const QString qtName = QStringLiteral("qt_") + entry;
            const QString qtBaseName = QStringLiteral("qtbase_") + entry;
            (void)(qtTranslator->load(qtName, qtTrPath) || qtTranslator->load(qtName, trPath) ||
                   qtTranslator->load(qtBaseName, qtTrPath) || qtTranslator->load(qtBaseName, trPath));
            if (!appTranslator->isEmpty()) QCoreApplication::installTranslator(appTranslator);
            if (!qtTranslator->isEmpty()) QCoreApplication::installTranslator(qtTranslator);
            return;
        }
        // "C" is recorded only while this object has no ui_lang yet; a later successful entry
        // overwrites it.
        if (!app->property("ui_lang").isValid()) app->setProperty("ui_lang", QStringLiteral("C"));
    }
}

QString CommonUtility::languageCode(Language language) {
    // Default follows the system language when it is in the table, otherwise English: a Japanese
    // system gives "en".
    if (language == Language::Default) {
        const QString systemCode = QLocale::languageToCode(QLocale::system().language());
        return languageFromCode(systemCode) != Language::Default ? systemCode : QStringLiteral("en");
    }
    for (const auto &entry : languageCodes) {
        if (entry.language == language) return QString::fromLatin1(entry.code);
    }
    return QStringLiteral("en");
}

Language CommonUtility::languageFromCode(const QString &code) {
    for (const auto &entry : languageCodes) {
        if (code == QLatin1String(entry.code)) return entry.language;
    }
    return Language::Default;
}

bool CommonUtility::isSupportedLanguage(const QString &code) {
    // Language::Default doubles as the "not found" result of languageFromCode.
    return languageFromCode(code) != Language::Default;
}

bool CommonUtility::languageCodeIsEnglish(const QString &code) {
    return code == QLatin1String("en");
}

QStringList CommonUtility::languageCodeList(Language language) {
    // The list may hold duplicates; setupTranslations stops at the first usable entry.
    QStringList list = QLocale::system().uiLanguages();
    list.prepend(languageCode(language));
    return list;
}

} // namespace ZYN
