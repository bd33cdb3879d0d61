/*
 * Keeps one server per runtime folder and name. acquire takes an exclusive flock on <name>.lock:
 * the holder is Primary, and a process finding the lock busy is Secondary. The primary then calls
 * listen, which requires the lock, to open <name>.sock. On that socket, the static sendMessage
 * delivers one frame: a 4-byte big-endian length, then that many bytes, capped at maxMessageSize.
 * readFrame answers "ack" and emits messageReceived once per connection. release, also run by the
 * destructor, closes the socket server before dropping the lock.
 */
#include "singleinstance.h"

#include "libcommon/utility/commonutility.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZYN {

namespace {

constexpr const char *ack = "ack";
constexpr int ackSize = 3;
constexpr int frameHeaderSize = 4;
// A sender that stops half-way does not hold its connection for ever.
constexpr int receiveTimeoutMs = 5000;
constexpr int retryPauseMs = 250;

} // namespace

SingleInstance::SingleInstance(const SyncPath &dir, const std::string &name, QObject *parent) :
    QObject(parent), _dir(dir), _name(name) {}

SingleInstance::~SingleInstance() {
    release();
}

SyncPath SingleInstance::lockFilePath() const {
    return _dir / (_name + ".lock");
}

SyncPath SingleInstance::socketPath() const {
    return _dir / (_name + ".sock");
}

// Calling again while the lock is held just reports Primary. The folder check runs before any file
// is touched.
SingleInstance::Role SingleInstance::acquire(std::string &error) {
    if (_lockFd >= 0) return Role::Primary;
    if (const std::string refusal = CommonUtility::privateDirRefusal(_dir, "the runtime folder"); !refusal.empty()) {
        error = refusal;
        return Role::Failed;
    }
    const SyncPath path = lockFilePath();
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; 0600 applies
    // only when the file is created.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the lock file " + path.string() + ": " + std::strerror(errno);
        return Role::Failed;
    }
    struct stat st {};
    // fstat checks the descriptor actually opened, not the path again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error = "the lock file " + path.string() + " is not a file of this user";
        ::close(fd);
        return Role::Failed;
    }
    // LOCK_NB returns at once instead of waiting. The descriptor is closed on every failure, so
    // only the primary keeps one.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockErrno = errno;
        ::close(fd);
        // EWOULDBLOCK means another process holds the lock.
        if (lockErrno == EWOULDBLOCK) return Role::Secondary;
        error = "cannot lock " + path.string() + ": " + std::strerror(lockErrno);
        return Role::Failed;
    }
    _lockFd = fd;
    return Role::Primary;
}

bool SingleInstance::listen(std::string &error) {
    if (_lockFd < 0) {
        error = "the instance lock is not held";
        return false;
    }
    if (_server) return true;
    const QString name = QString::fromStdString(socketPath().string());
    // We hold the lock: a socket file there is a leftover of a killed server, never a live one.
    (void)QLocalServer::removeServer(name); // a missing file is fine; a failure shows in listen
    _server = new QLocalServer(this);
    // UserAccessOption restricts the socket to the user running the server.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(name)) {
        error = "cannot listen on " + socketPath().string() + ": " + _server->errorString().toStdString();
        delete _server;
        _server = nullptr;
        return false;
    }
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return true;
}

void SingleInstance::release() {
    // The socket file is removed while the lock still marks this process as primary.
    if (_server) {
        _server->close(); // removes the socket file
        delete _server;
        _server = nullptr;
    }
    if (_lockFd >= 0) {
        // Closing drops the flock; the file itself stays so that every start locks the same inode.
        ::close(_lockFd);
        _lockFd = -1;
    }
}

void SingleInstance::onNewConnection() {
    // Drains every pending connection, not just one per signal.
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrame(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The timer is tied to the socket as its context, so it does not fire once the socket is
        // gone.
        QTimer::singleShot(receiveTimeoutMs, socket, [socket] { socket->abort(); });
        // Reads at once, since bytes may have arrived before readyRead was connected.
        readFrame(socket);
    }
}

void SingleInstance::readFrame(QLocalSocket *socket) {
    // One message per connection: what follows an acknowledged frame is ignored.
    if (socket->property("answered").toBool()) return;
    // The header is only peeked, so a partial frame stays buffered and is examined again at the
    // next readyRead.
    if (socket->bytesAvailable() < frameHeaderSize) return;
    char header[frameHeaderSize];
    if (socket->peek(header, frameHeaderSize) != frameHeaderSize) return;
    // Worked example: header bytes 00 00 00 0B give 11, so the frame is complete at 15 bytes.
    const uint32_t size = qFromBigEndian<uint32_t>(header);
    if (size > maxMessageSize) {
        qWarning("Single instance: message of %u bytes refused", size);
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < frameHeaderSize + static_cast<qint64>(size)) return;
    (void)socket->read(frameHeaderSize); // the header, already decoded
    const QByteArray payload = socket->read(size);
    socket->setProperty("answered", true);
    socket->write(ack, ackSize);
    socket->flush();
    // After the flush: the sender gets its answer even when the receiver of the signal takes long.
    Q_EMIT messageReceived(QString::fromUtf8(payload));
    // The disconnected signal then schedules the socket's deletion.
    socket->disconnectFromServer();
}

bool SingleInstance::sendMessage(const SyncPath &dir, const std::string &name, const std::string &message, int timeoutMs,
                                 std::string &error) {
    // Checked before connecting, against the same cap the receiver applies.
    if (message.size() > maxMessageSize) {
        error = "the message is too long";
        return false;
    }
    const QString path = QString::fromStdString((dir / (name + ".sock")).string());
    QLocalSocket socket;
    // Two attempts, each getting half the timeout. With timeoutMs 1000 that is 500 ms, a 250 ms
    // pause, then 500 ms.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(path, QIODevice::ReadWrite);
        if (socket.waitForConnected(timeoutMs / 2)) break;
        // The running server may still be starting: its lock is taken before it listens.
        if (attempt == 0) QThread::msleep(retryPauseMs);
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        error = "cannot connect to the running server: " + socket.errorString().toStdString();
        return false;
    }
    char header[frameHeaderSize];
    qToBigEndian<uint32_t>(static_cast<uint32_t>(message.size()), header);
    socket.write(header, frameHeaderSize);
    socket.write(message.data(), static_cast<qint64>(message.size()));
    // Counts as a failure only when bytes remain unwritten after the wait.
    if (!socket.waitForBytesWritten(timeoutMs) && socket.bytesToWrite() > 0) {
        error = "the running server did not take the message";
        return false;
    }
    // The acknowledgement may arrive in pieces; each wait gets the full timeout again.
    while (socket.bytesAvailable() < ackSize) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            error = "the running server did not acknowledge the message";
            return false;
        }
    }
    // Exactly the three bytes of "ack" are accepted.
    if (socket.read(ackSize) != QByteArray(ack, ackSize)) {
        error = "the running server answered something else than an acknowledgement";
        return false;
    }
    return true;
}

} // namespace ZYN
