#include "testpluginvfs.h"

namespace ZYN {

// The metadata id written like the factory's interface id (capital Z): not accepted.
class WrongIidTestPluginFactory : public QObject, public DefaultPluginFactory<TestPluginVfs> {
        Q_OBJECT
        Q_PLUGIN_METADATA(IID "org.Zyndro.PluginFactory" FILE "vfsplugin.json")
        Q_INTERFACES(ZYN::PluginFactory)
};

} // namespace ZYN

#include "wrongiidplugin.moc"
