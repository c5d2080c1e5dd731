// The tray icon, its pictures and its menu.
#include "tray/app/velk_system_tray.h"

#include <QCursor>
#include <QImageReader>

#include "core/base/file_log.h"

// Loads the four pictures and builds the menu before the first setState, because setState and
// setLock dereference m_lockAction and fill the menu with the actions createMenu made. Only a
// failed online picture is logged. Any other picture that fails to load stays a null pixmap.
VelkSystemTray::VelkSystemTray(QObject* parent) : QObject(parent) {
  if (!getImgByIcon(":/images/Remote_online.ico", m_onlinePixmap)) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "getImgByIcon:false");
  }
  getImgByIcon(":/images/Remote_offline.ico", m_offlinePixmap);
  getImgByIcon(":/images/Remote_locked.ico", m_lockedPixmap);
  getImgByIcon(":/images/Remote_offline_locked.ico", m_offlineLockedPixmap);

  QFont font = m_trayMenu.font();
  font.setPixelSize(12);
  m_trayMenu.setFont(font);
  m_trayMenu.setStyleSheet(
      "QMenu{      color: black;      background-color: white;      border: 1px solid #b5b5b5;      padding: 2px "
      "2px 2px 2px;}QMenu::item:selected{      background-color: #55bced;}QMenu::item{      padding: 2px 20px 2px "
      "24px;}QMenu::item:disabled{color:gray;}QMenu::icon{      padding: 4px 4px 4xp 4px}");
  createMenu();
  setState(0);
  setLock(false);
  m_trayIcon.setContextMenu(&m_trayMenu);
  m_trayIcon.setToolTip(tr("dorvanel remote"));
  showPicture(m_offlinePixmap, "offline");
  m_blinkTimer.setInterval(kBlinkMs);
  m_blinkTimer.setSingleShot(false);
  connect(&m_blinkTimer, &QTimer::timeout, this, &VelkSystemTray::onTimerOut);
  connect(&m_trayIcon, &QSystemTrayIcon::activated, this, &VelkSystemTray::iconActivated);
}

// Members are destroyed in reverse order, so m_trayMenu goes before m_trayIcon. Clearing the
// context menu first keeps the icon from holding a pointer to a destroyed menu.
VelkSystemTray::~VelkSystemTray() { m_trayIcon.setContextMenu(nullptr); }

void VelkSystemTray::createMenu() {
  // The actions are children of this object, not of the menu. So m_trayMenu.clear() in setLock
  // only detaches them, and they, along with their visibility and text, outlive every rebuild.
  m_openUIAction = new QAction(tr("打开主窗口"), this);
  m_lockAction = new QAction(tr("锁定"), this);
  m_reloadAction = new QAction(tr("更改帐号"), this);
  m_exitAction = new QAction(tr("退出"), this);
  m_aboutAction = new QAction(tr("关于"), this);
  connect(m_openUIAction, &QAction::triggered, this, &VelkSystemTray::onOpenUI);
  connect(m_lockAction, &QAction::triggered, this, &VelkSystemTray::onLock);
  connect(m_reloadAction, &QAction::triggered, this, &VelkSystemTray::onReload);
  connect(m_exitAction, &QAction::triggered, this, &VelkSystemTray::onExit);
  connect(m_aboutAction, &QAction::triggered, this, &VelkSystemTray::onAbout);
}

void VelkSystemTray::show() { m_trayIcon.show(); }
void VelkSystemTray::hide() { m_trayIcon.hide(); }

void VelkSystemTray::showPicture(const QPixmap& pixmap, const char* name) {
  m_trayIcon.setIcon(QIcon(pixmap));
  m_picture = name;
}

// State 0 is off line and state 1 is on line, and both stop the blinking. States 2 and 3 start it.
// Any other value keeps the timer as it was. The final setLock redraws the picture and rebuilds
// the menu for the new state.
void VelkSystemTray::setState(int state) {
  m_state = state;
  if (state == 0) {
    m_blinkTimer.stop();
    if (m_locked) {
      showPicture(m_offlineLockedPixmap, "offline_locked");
    } else {
      showPicture(m_offlinePixmap, "offline");
    }
  } else if (state == 1) {
    m_blinkTimer.stop();
    if (m_locked) {
      showPicture(m_lockedPixmap, "locked");
    } else {
      showPicture(m_onlinePixmap, "online");
    }
  } else if (state == 2 || state == 3) {
    m_blinkTimer.start();
  }
  setLock(m_locked);
}

// Rebuilds the whole menu on each call. Locked, it holds only unlock, a separator and exit.
// Unlocked in state 0, it holds open, about, a separator and exit. For example, with state 2 and
// unlocked, menuTexts gives open, about, lock, change account, "-", exit. While blinking, this
// shows an off-line picture until the next tick.
void VelkSystemTray::setLock(bool locked) {
  m_locked = locked;
  m_trayMenu.clear();
  if (locked) {
    if (m_state == 1) {
      showPicture(m_lockedPixmap, "locked");
    } else {
      showPicture(m_offlineLockedPixmap, "offline_locked");
    }
    m_lockAction->setText(tr("解锁"));
    m_trayMenu.addAction(m_lockAction);
  } else {
    if (m_state == 1) {
      showPicture(m_onlinePixmap, "online");
    } else {
      showPicture(m_offlinePixmap, "offline");
    }
    m_trayMenu.addAction(m_openUIAction);
    m_trayMenu.addAction(m_aboutAction);
    if (m_state != 0) {
      m_lockAction->setText(tr("锁定"));
      m_trayMenu.addAction(m_lockAction);
      m_trayMenu.addAction(m_reloadAction);
    }
  }
  m_trayMenu.addSeparator();
  m_trayMenu.addAction(m_exitAction);
}

// Stops the blinking and shows the off-line picture, but leaves m_state and the menu unchanged.
void VelkSystemTray::logout() {
  m_blinkTimer.stop();
  showPicture(m_offlinePixmap, "offline");
}

void VelkSystemTray::setLockView(bool visible) { m_lockAction->setVisible(visible); }
void VelkSystemTray::setOpenUIView(bool visible) { m_openUIAction->setVisible(visible); }
void VelkSystemTray::setReloadView(bool visible) { m_reloadAction->setVisible(visible); }
void VelkSystemTray::setExitView(bool visible) { m_exitAction->setVisible(visible); }

// Reads the last image the reader lists in the file. It returns false and leaves `pix` untouched
// when the file holds no image or the read fails.
bool VelkSystemTray::getImgByIcon(const QString& fileName, QPixmap& pix) {
  QImageReader reader(fileName);
  const int count = reader.imageCount();
  if (count < 1) return false;
  reader.jumpToImage(count - 1);
  const QImage image = reader.read();
  if (image.isNull()) return false;
  pix = QPixmap::fromImage(image);
  return true;
}

QStringList VelkSystemTray::menuTexts() const {
  QStringList texts;
  for (const QAction* action : m_trayMenu.actions()) texts << (action->isSeparator() ? "-" : action->text());
  return texts;
}

// Only a double click opens the window. Every other activation reason is ignored here.
void VelkSystemTray::iconActivated(QSystemTrayIcon::ActivationReason reason) {
  // X11 tray hosts pop the context menu up themselves on a right click.
  if (reason == QSystemTrayIcon::DoubleClick) emit openUI();
}

void VelkSystemTray::onOpenUI() { emit openUI(); }
void VelkSystemTray::onLock() { emit lock(); }
void VelkSystemTray::onReload() { emit reload(); }
void VelkSystemTray::onExit() { emit exit(); }
void VelkSystemTray::onAbout() { emit about(); }

// The phase before the toggle picks the picture. Starting from false, the first tick shows online
// (or locked), the next shows offline (or offline locked), alternating every kBlinkMs. The phase
// is never reset, so a restarted blink resumes where the last one stopped.
void VelkSystemTray::onTimerOut() {
  const bool phase = m_blinkPhase;
  m_blinkPhase = !m_blinkPhase;
  if (m_locked) {
    if (phase) {
      showPicture(m_offlineLockedPixmap, "offline_locked");
    } else {
      showPicture(m_lockedPixmap, "locked");
    }
  } else if (phase) {
    showPicture(m_offlinePixmap, "offline");
  } else {
    showPicture(m_onlinePixmap, "online");
  }
}
