#pragma once

#include "libcommon/utility/types.h"

#include <QObject>

#include <cstdint>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace ZYN {

// One server per user: a lock file held with flock for the life of the process, and a local socket beside it on
// which a later start hands over one message. Both sit in a folder of the user's own (0700, owner checked). The lock
// file is never unlinked, so every start locks the same file; a process killed with its lock frees it with its
// descriptors. Lives on the main thread: messages arrive there through the event loop, each acknowledged.
class SingleInstance : public QObject {
        Q_OBJECT

    public:
        enum class Role { Primary, Secondary, Failed };

        static constexpr uint32_t maxMessageSize = 64 * 1024;
        static constexpr int defaultTimeoutMs = 5000;

        SingleInstance(const SyncPath &dir, const std::string &name, QObject *parent = nullptr);
        // Stops listening (the socket file goes) and releases the lock; the lock file stays.
        ~SingleInstance() override;

        // Takes the lock without waiting: Primary when it is ours, Secondary when another process holds it.
        Role acquire(std::string &error);
        // Primary only: serves the socket, replacing the file a killed predecessor left.
        [[nodiscard]] bool listen(std::string &error);
        // Stops listening and releases the lock. Safe to call twice.
        void release();

        SyncPath lockFilePath() const;
        SyncPath socketPath() const;

        // Hands message to the process serving the socket; true once it acknowledged. Blocks up to the time-out
        // per step (connection, write, acknowledgement); one more connection attempt after a short pause.
        [[nodiscard]] static bool sendMessage(const SyncPath &dir, const std::string &name, const std::string &message,
                                              int timeoutMs, std::string &error);

    Q_SIGNALS:
        void messageReceived(const QString &message);

    private:
        void onNewConnection();
        // Reads what arrived on one connection; a whole frame is acknowledged and announced.
        void readFrame(QLocalSocket *socket);

        SyncPath _dir;
        std::string _name;
        int _lockFd = -1;
        QLocalServer *_server = nullptr; // child of this object
};

} // namespace ZYN
