/*
 * Finds, checks and loads the virtual-files plug-in libraries, which live in a single folder: the
 * override given to setVfsPluginDirectory, kept under a mutex, or else the running program's
 * folder. isVfsPluginAvailable reads a library's metadata and loads it only once IID, type and
 * version all match. createVfsFromPlugin runs that check first, then takes the library's root
 * object as a PluginFactory and casts what it creates to Vfs. bestAvailableVfsMode tries the
 * placeholder modes in turn and falls back to Off.
 */
#include "plugin.h"

#include "version.h"

#include <QJsonObject>
#include <QPluginLoader>

#include <mutex>

#include <unistd.h>

namespace ZYN {

namespace {

std::mutex pluginDirectoryMutex;
SyncPath pluginDirectoryOverride;

SyncPath runningProgramDirectory() {
    std::error_code ec;
    // Reads the Linux link to the executable; on failure the folder is empty, which makes plug-in
    // paths relative and isVfsPluginAvailable reject them.
    const SyncPath program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? SyncPath() : program.parent_path();
}

QString toQString(const SyncPath &path) {
    return QString::fromStdString(path.native());
}

} // namespace

QString modeToPluginName(VirtualFileMode mode) {
    switch (mode) {
        case VirtualFileMode::Win:
            return QStringLiteral("win");
        case VirtualFileMode::Mac:
            return QStringLiteral("mac");
        default:
            return {};
    }
}

SyncName vfsModeToString(VirtualFileMode mode) {
    switch (mode) {
        case VirtualFileMode::Win:
            return "wincfapi";
        case VirtualFileMode::Mac:
            return "mac";
        default:
            return "off";
    }
}

QString pluginFileName(const QString &type, const QString &name) {
    return QStringLiteral("%1_%2_%3").arg(QStringLiteral("Zyndro"), type, name);
}

QString vfsPluginVersion() {
    return QStringLiteral("%1 (build %2)").arg(QStringLiteral(ZYNDRO_VERSION_STR)).arg(ZYNDRO_VERSION_BUILD);
}

SyncPath vfsPluginDirectory() {
    const std::scoped_lock lock(pluginDirectoryMutex);
    // An empty override means the default, so setting an empty path restores it.
    return pluginDirectoryOverride.empty() ? runningProgramDirectory() : pluginDirectoryOverride;
}

void setVfsPluginDirectory(const SyncPath &directory) {
    const std::scoped_lock lock(pluginDirectoryMutex);
    pluginDirectoryOverride = directory;
}

SyncPath vfsPluginFilePath(const QString &fileName) {
    return vfsPluginDirectory() / ("lib" + fileName.toStdString() + ".so");
}

bool isVfsPluginAvailable(VirtualFileMode mode, QString &error) {
    // Off needs no library; this and the two false returns right after it leave error unchanged.
    if (mode == VirtualFileMode::Off) return true;
    // Only the placeholder mode has a plug-in on this platform.
    if (mode == VirtualFileMode::Mac) return false;

    const QString name = modeToPluginName(mode);
    if (name.isEmpty()) return false;

    const QString filePath = toQString(vfsPluginFilePath(pluginFileName(vfsPluginType, name)));
    // A relative path arises only when the program folder couldn't be found.
    if (!SyncPath(filePath.toStdString()).is_absolute()) {
        error = "Plugin doesn't exist:" + filePath;
        return false;
    }

    QPluginLoader loader(filePath);
    // Qt reads the metadata without loading the library, so a mismatching file is never run.
    const QJsonObject metaData = loader.metaData();
    if (metaData.isEmpty() || !metaData.contains(QStringLiteral("IID"))) {
        error = "Plugin doesn't exist:" + filePath;
        return false;
    }

    const QString iid = metaData.value(QStringLiteral("IID")).toString();
    if (iid != QLatin1String(vfsPluginIid)) {
        error = "Plugin has wrong IID:" + filePath + " - " + iid;
        return false;
    }

    const QJsonObject pluginMetaData = metaData.value(QStringLiteral("MetaData")).toObject();
    const QString type = pluginMetaData.value(QStringLiteral("type")).toString();
    if (type != QLatin1String(vfsPluginType)) {
        error = "Plugin has wrong type:" + filePath + " - " + type;
        return false;
    }

    const QString version = pluginMetaData.value(QStringLiteral("version")).toString();
    if (version != vfsPluginVersion()) {
        error = "Plugin has wrong version:" + filePath + " - " + version;
        return false;
    }

    // The library stays loaded for the rest of the process.
    if (!loader.load()) {
        error = "Plugin failed to load:" + filePath + " - " + loader.errorString();
        return false;
    }
    return true;
}

std::unique_ptr<Vfs> createVfsFromPlugin(VirtualFileMode mode, VfsSetupParams &vfsSetupParams, QString &error) {
    if (mode == VirtualFileMode::Off) return std::make_unique<VfsOff>(vfsSetupParams);

    const QString name = modeToPluginName(mode);
    if (name.isEmpty()) return nullptr;
    if (!isVfsPluginAvailable(mode, error)) return nullptr;

    // A second loader for the same file shares the library Qt already loaded; instance loads it if
    // needed.
    const QString filePath = toQString(vfsPluginFilePath(pluginFileName(vfsPluginType, name)));
    QPluginLoader loader(filePath);
    QObject *root = loader.instance();
    if (!root) {
        error = "Could not load plugin:" + filePath + " - " + loader.errorString();
        return nullptr;
    }

    auto *factory = qobject_cast<PluginFactory *>(root);
    if (!factory) {
        error = "Plugin: " + filePath + " does not implement PluginFactory";
        return nullptr;
    }

    QObject *object = nullptr;
    try {
        // The null parent leaves the new object to the unique_ptr returned below.
        object = factory->create(vfsSetupParams, nullptr);
    } catch (const std::exception &exception) {
        error = "Error creating VFS instance from plugin=" + filePath + " error=" + QString::fromUtf8(exception.what());
        return nullptr;
    }
    auto *vfs = qobject_cast<Vfs *>(object);
    if (!vfs) {
        // An object that isn't a Vfs has no other owner, so it is deleted here.
        delete object;
        error = "Error creating VFS instance from plugin=" + filePath;
        return nullptr;
    }
    return std::unique_ptr<Vfs>(vfs);
}

VirtualFileMode bestAvailableVfsMode() {
    QString error;
    // Errors are dropped; Mac is always unavailable here, so the result is Win or Off.
    if (isVfsPluginAvailable(VirtualFileMode::Win, error)) return VirtualFileMode::Win;
    if (isVfsPluginAvailable(VirtualFileMode::Mac, error)) return VirtualFileMode::Mac;
    return VirtualFileMode::Off;
}

} // namespace ZYN
