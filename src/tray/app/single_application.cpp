// One instance per user over a local socket in the user's runtime folder.
#include "tray/app/single_application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

// The probe decides the role: a server answering within kWaitMs means another instance already
// runs, and this one only forwards messages.
SingleApplication::SingleApplication(int& argc, char** argv, const QString& key)
    : QApplication(argc, argv), m_path(SocketPath(key)) {
  {
    // Scoped so the probe socket closes before this instance starts listening on the same path.
    QLocalSocket probe;
    probe.connectToServer(m_path, QIODevice::ReadWrite);
    m_running = probe.waitForConnected(kWaitMs);
  }
  if (m_running) return;
  m_server = new QLocalServer(this);
  // Only the owning user may connect to the socket.
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, &SingleApplication::receiveMessage);
  // Nobody answered: a socket file left there by a crashed instance would
  // make listening fail and every later launch start another instance.
  QLocalServer::removeServer(m_path);
  m_server->listen(m_path);
}

QString SingleApplication::SocketPath(const QString& key) {
  // Example: XDG_RUNTIME_DIR "/run/user/1000" and key K give "/run/user/1000/K"; that folder is
  // used as it is, without mkpath or chmod.
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QString::fromLocal8Bit(runtime) + "/" + key;
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Last resort: a per-user folder under the temporary path, named by numeric user id.
  if (dir.isEmpty()) dir = QDir::tempPath() + "/runtime-" + QString::number(::getuid());
  QDir().mkpath(dir);
  ::chmod(QFile::encodeName(dir).constData(), 0700);
  return dir + "/" + key;
}

bool SingleApplication::sendMessage(const QString& message) {
  // Only a second instance, which found a server, has anyone to send to.
  if (!m_running) return false;
  QLocalSocket socket;
  socket.connectToServer(m_path, QIODevice::WriteOnly);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write(message.toUtf8());
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  socket.disconnectFromServer();
  return true;
}

void SingleApplication::receiveMessage() {
  QLocalSocket* socket = m_server->nextPendingConnection();
  if (socket == nullptr) return;
  // A client that writes nothing within kWaitMs is disconnected without a signal.
  if (socket->waitForReadyRead(kWaitMs)) {
    const QString message = QString::fromUtf8(socket->readAll());
    emit messageAvailable(message);
  }
  socket->disconnectFromServer();
  // The socket is a child of the server; deleteLater frees it once control returns to the event
  // loop.
  socket->deleteLater();
}
