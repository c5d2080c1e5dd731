// VelkSystemTray: the tray icon (context name "system_tray"): its picture
// follows the host's state and the lock, blinking while the state is 2 or
// 3; its menu offers open, about, lock, change account and exit, or only
// unlock and exit while locked.
// Threading: GUI thread only.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

class VelkSystemTray : public QObject {
  Q_OBJECT

 public:
  static constexpr int kBlinkMs = 400;

  explicit VelkSystemTray(QObject* parent = nullptr);
  ~VelkSystemTray() override;

  // The entries the menu shows now, separators as "-" (for the tests).
  QStringList menuTexts() const;
  // The picture the icon shows now: "online", "offline", "locked",
  // "offline_locked" (for the tests).
  QString pictureName() const { return m_picture; }
  bool blinking() const { return m_blinkTimer.isActive(); }

 signals:
  void lock();
  void openUI();
  void reload();
  void exit();
  void about();

 public slots:
  void show();
  void hide();
  void setState(int state);
  void setLock(bool locked);
  void logout();
  bool isLock() const { return m_locked; }
  void setLockView(bool visible);
  void setOpenUIView(bool visible);
  void setReloadView(bool visible);
  void setExitView(bool visible);
  bool getImgByIcon(const QString& fileName, QPixmap& pix);

 private slots:
  void iconActivated(QSystemTrayIcon::ActivationReason reason);
  void onOpenUI();
  void onLock();
  void onReload();
  void onExit();
  void onAbout();
  void onTimerOut();
  void createMenu();

 private:
  void showPicture(const QPixmap& pixmap, const char* name);

  QSystemTrayIcon m_trayIcon;
  QMenu m_trayMenu;
  QPixmap m_onlinePixmap, m_offlinePixmap, m_lockedPixmap, m_offlineLockedPixmap;
  QAction* m_openUIAction = nullptr;
  QAction* m_lockAction = nullptr;
  QAction* m_reloadAction = nullptr;
  QAction* m_exitAction = nullptr;
  QAction* m_aboutAction = nullptr;
  QTimer m_blinkTimer;
  bool m_blinkPhase = false;
  bool m_locked = false;
  int m_state = 0;
  QString m_picture;
};
