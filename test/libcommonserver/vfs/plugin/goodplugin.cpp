/*
 * Declares a Qt plug-in factory that makes TestPluginVfs back ends, under id
 * org.zyndro.PluginFactory.
 */
#include "testpluginvfs.h"

namespace ZYN {

class GoodTestPluginFactory : public QObject, public DefaultPluginFactory<TestPluginVfs> {
        Q_OBJECT
        Q_PLUGIN_METADATA(IID "org.zyndro.PluginFactory" FILE "vfsplugin.json")
        Q_INTERFACES(ZYN::PluginFactory)
};

} // namespace ZYN

#include "goodplugin.moc"
