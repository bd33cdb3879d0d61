#include "testpluginvfs.h"

namespace ZYN {

// Metadata of another build: the version without its build part.
class WrongVersionTestPluginFactory : public QObject, public DefaultPluginFactory<TestPluginVfs> {
        Q_OBJECT
        Q_PLUGIN_METADATA(IID "org.zyndro.PluginFactory" FILE "vfsplugin_otherbuild.json")
        Q_INTERFACES(ZYN::PluginFactory)
};

} // namespace ZYN

#include "wrongversionplugin.moc"
