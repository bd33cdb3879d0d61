#pragma once

// PermissionsHolder is declared beside IoHelper, whose rights it uses.
#include "libcommonserver/io/iohelper.h"
