#include "libparms/db/parmsdb.h"
#include "libparms/db/parameters.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

std::vector<dbtype> ParmsDb::parametersValues(const Parameters &parameters, bool extendedLog) {
    const ProxyConfig &proxy = parameters.proxyConfig();
    // The five columns without a field get constants whatever the row held.
    return {toInt(parameters.language()),
            static_cast<int>(parameters.monoIcons()),
            static_cast<int>(parameters.autoStart()),
            static_cast<int>(parameters.moveToTrash()),
            toInt(parameters.notificationsDisabled()),
            static_cast<int>(parameters.useLog()),
            toInt(parameters.logLevel()),
            static_cast<int>(parameters.purgeOldLogs()),
            0, // syncHiddenFiles
            toInt(proxy.type()),
            proxy.hostName(),
            static_cast<int>(proxy.port()),
            static_cast<int>(proxy.needsAuth()),
            proxy.user(),
            proxy.token(),
            0, // useBigFolderSizeLimit
            0, // bigFolderSizeLimit
            static_cast<int>(parameters.darkTheme()),
            1, // showShortcuts
            parameters.updateFileAvailable(),
            parameters.updateTargetVersion(),
            parameters.updateTargetVersionString(),
            static_cast<int>(parameters.autoUpdateAttempted()),
            parameters.seenVersion(),
            parameters.dialogGeometry(), // an empty pointer stays NULL
            static_cast<int>(extendedLog),
            parameters.maxAllowedCpu(),
            parameters.uploadSessionParallelJobs(),
            0, // jobPoolCapacityFactor
            toInt(parameters.distributionChannel()),
            static_cast<int>(parameters.sentryEnabled()),
            static_cast<int>(parameters.matomoEnabled())};
}

bool ParmsDb::insertDefaultParameters() {
    const std::scoped_lock lock(_mutex);

    bool found = false;
    if (!selectOne(parmssql::selectParametersId, {}, found, [] {})) return false;
    if (found) return true;

    Parameters parameters;
    ProxyConfig proxyConfig = parameters.proxyConfig();
    proxyConfig.setType(ProxyType::None);
    parameters.setProxyConfig(proxyConfig);

    return write(parmssql::insertParametersId, parametersValues(parameters, _test || parameters.extendedLog()));
}

bool ParmsDb::updateParameters(const Parameters &parameters, bool &found) {
    return writeOneRow(parmssql::updateParametersId, parametersValues(parameters, parameters.extendedLog()), found);
}

} // namespace ZYN
