/*
 * Installs handlers for fatal signals that run one process-wide callback on an alternate stack and
 * then raise the signal again under its default action, so the process still ends by that signal.
 * writeNumberFile writes a decimal number using only open, write and close, so such a callback can
 * call it.
 */
#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace ZYN::platform {

namespace {

// Atomic so the handler can read it without a lock; each install call replaces it, so only the
// last callback runs.
std::atomic<SignalCallback> currentCallback{nullptr};

constexpr size_t altStackSize = 64 * 1024;

// errno is saved and restored because the callback and raise may change it under the interrupted
// code.
extern "C" void onFatalSignal(int signal) {
    const int savedErrno = errno;
    if (const SignalCallback callback = currentCallback.load()) callback(signal);
    // The handler was reset on entry (SA_RESETHAND); the raised signal stays pending until we return.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    errno = savedErrno;
}

bool ensureAltStack() {
    // A handler for a stack overflow needs a stack of its own; it lives as long as the process.
    static void *const stack = std::malloc(altStackSize);
    if (!stack) return false;
    stack_t altStack{};
    altStack.ss_sp = stack;
    altStack.ss_size = altStackSize;
    altStack.ss_flags = 0;
    return sigaltstack(&altStack, nullptr) == 0;
}

} // namespace

bool installFatalSignalHandlers(const int *signalNumbers, size_t count, SignalCallback callback) {
    currentCallback.store(callback);
    // When no alternate stack can be set, the handlers are still installed without SA_ONSTACK, but
    // the result becomes false.
    const bool onOwnStack = ensureAltStack();

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | (onOwnStack ? SA_ONSTACK : 0);

    bool ok = onOwnStack;
    for (size_t i = 0; i < count; ++i) {
        if (sigaction(signalNumbers[i], &action, nullptr) != 0) ok = false;
    }
    return ok;
}

bool writeNumberFile(const char *path, int number) {
    if (!path || !*path) return false;
    char text[16];
    size_t length = 0;
    // An int has at most ten digits; text holds a sign, ten digits and the line end, twelve bytes.
    char digits[12];
    size_t digitCount = 0;
    // Negating in unsigned arithmetic keeps INT_MIN in range: 0u - 2147483648u gives 2147483648,
    // where negating the int would overflow.
    unsigned int magnitude = number < 0 ? 0u - static_cast<unsigned int>(number) : static_cast<unsigned int>(number);
    do {
        digits[digitCount++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) text[length++] = '-';
    while (digitCount > 0) text[length++] = digits[--digitCount];
    text[length++] = '\n';

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, text + written, length - written);
        // A write cut short by a signal is retried; an error or a write of zero bytes ends the
        // loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    // A partial write yields false and leaves a truncated file behind.
    return written == length;
}

} // namespace ZYN::platform
