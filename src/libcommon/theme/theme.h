#pragma once

#include "libcommon/utility/types.h"

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>

#include <string>

namespace ZYN {

// The product's fixed identity: names, version and about texts, help addresses and themed icons.
class Theme : public QObject {
        Q_OBJECT

    public:
        static Theme *instance();
        ~Theme() override;

        virtual std::string appName() const;
        virtual std::string appClientName() const;
        virtual QIcon syncStateIcon(SyncStatus status, bool sysTray = false, bool flag = false, bool alert = false);
        virtual QIcon folderOfflineIcon(bool sysTray = false, bool flag = false);
        virtual QIcon applicationIcon();
        virtual std::string version() const;
        virtual QString helpUrl() const;
        virtual QString conflictHelpUrl() const;
        virtual QString reportLogsUrl() const;
        virtual bool publicLinkSharing() const;
        virtual bool sharingMenu() const;
        virtual QString about() const;

        // Icons are built once per name and colour folder; a name without a resource is looked up again next time.
        QIcon themeIcon(const QString &name, bool sysTray = false, bool flag = false);
        // Paints a red disc with `text` into the bottom-right quarter of every size of the icon.
        static void addBadge(QIcon &icon, const QString &text);

        void setSystrayUseMonoIcons(bool mono);
        bool systrayUseMonoIcons() const { return _monoIcons; }
        QString feedbackUrl(Language language) const;

        static QString syncStateIconName(SyncStatus status);
        static QString iconResourcePath(const QString &colorFolder, const QString &name);

    Q_SIGNALS:
        void systrayUseMonoIconsChanged(bool mono);

    protected:
        Theme();

    private:
        bool _monoIcons = false;
        QHash<QString, QIcon> _iconCache;
};

} // namespace ZYN
