#pragma once

#include "vfs.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>

namespace ZYN {

// What the root object of a virtual-files plug-in offers: it makes back ends.
class PluginFactory {
    public:
        virtual ~PluginFactory() = default;
        // A new back end (an object answering the cast to Vfs) for the sync of the set-up.
        virtual QObject *create(VfsSetupParams &vfsSetupParams, QObject *parent) = 0;
};

template<class VfsType>
class DefaultPluginFactory : public PluginFactory {
    public:
        QObject *create(VfsSetupParams &vfsSetupParams, QObject *parent) override { return new VfsType(vfsSetupParams, parent); }
};

} // namespace ZYN

// Interface id of the factory (compared exactly, as is the metadata's "IID", which differs).
Q_DECLARE_INTERFACE(ZYN::PluginFactory, "org.Zyndro.PluginFactory")

namespace ZYN {

// Metadata that a plug-in must carry to be loaded.
inline constexpr const char *vfsPluginIid = "org.zyndro.PluginFactory";
inline constexpr const char *vfsPluginType = "vfs";

// The plug-in word of a mode ("win" for Win; empty for Off and unknown values).
QString modeToPluginName(VirtualFileMode mode);
// "off", "wincfapi", "mac"; "off" for unknown values.
SyncName vfsModeToString(VirtualFileMode mode);
// "Zyndro_<type>_<name>", without folder or library prefix and suffix.
QString pluginFileName(const QString &type, const QString &name);
// The version text plug-ins must carry: "3.8.5 (build 2)".
QString vfsPluginVersion();

// Plug-ins are loaded from one absolute folder only (never through a search path that the
// environment could change): by default the folder of the running program.
SyncPath vfsPluginDirectory();
void setVfsPluginDirectory(const SyncPath &directory);
// The absolute path of the plug-in library of a file name: <folder>/lib<name>.so.
SyncPath vfsPluginFilePath(const QString &fileName);

bool isVfsPluginAvailable(VirtualFileMode mode, QString &error);
// The caller owns the back end; empty on failure, with the reason in error.
std::unique_ptr<Vfs> createVfsFromPlugin(VirtualFileMode mode, VfsSetupParams &vfsSetupParams, QString &error);
VirtualFileMode bestAvailableVfsMode();

} // namespace ZYN
