#pragma once

#include <cstddef>

namespace ZYN::platform {

using SignalCallback = void (*)(int);

// Installs `callback` for each of the signal numbers, run on an alternate stack. When the callback returns, the
// signal's default action takes over and the signal is raised again, so the process still ends by it.
// The callback must be async-signal-safe.
bool installFatalSignalHandlers(const int *signalNumbers, size_t count, SignalCallback callback);

// Async-signal-safe: creates or truncates `path` (mode 0600, a link is not followed) and writes `number` in
// decimal and a line end. False when the file cannot be opened or written.
bool writeNumberFile(const char *path, int number);

} // namespace ZYN::platform
