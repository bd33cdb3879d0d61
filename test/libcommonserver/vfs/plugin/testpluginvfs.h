#pragma once

#include "libcommonserver/vfs/plugin.h"

namespace ZYN {

// The back end that the test plug-ins make: a back end without placeholders that says it is the
// placeholder mode, so a test can tell it came from the plug-in.
class TestPluginVfs : public VfsOff {
    public:
        TestPluginVfs(VfsSetupParams &vfsSetupParams, QObject *parent) : VfsOff(vfsSetupParams, parent) {}
        VirtualFileMode mode() const override { return VirtualFileMode::Win; }
};

} // namespace ZYN
