// SingleApplication: the QApplication of quorvia, one instance per user. It
// probes for a running instance on a local socket in the user's runtime
// folder; the first instance listens there (user-only) and hands each
// message a later launch sends on as messageAvailable.
// Threading: GUI thread only.
#pragma once

#include <QApplication>
#include <QString>

class QLocalServer;

class SingleApplication : public QApplication {
  Q_OBJECT

 public:
  static constexpr int kWaitMs = 500;

  SingleApplication(int& argc, char** argv, const QString& key);

  bool isRunning() const { return m_running; }
  bool sendMessage(const QString& message);
  // "$XDG_RUNTIME_DIR/<key>", or the key in Qt's runtime folder (made
  // 0700) when that variable is unset.
  static QString SocketPath(const QString& key);

 signals:
  void messageAvailable(QString message);

 public slots:
  void receiveMessage();

 private:
  QString m_path;
  bool m_running = false;
  QLocalServer* m_server = nullptr;  // child of the application; only in the first instance
};
