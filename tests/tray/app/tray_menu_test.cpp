// The tray icon without a display (offscreen): its menu and picture for each
// pair of state and lock, the blinking, the icon files; and the main
// window's code formatting and VPN list, run in the real screens with
// stand-ins for the service and the analytics objects.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImageReader>
#include <QMap>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tray/app/velk_system_tray.h"
#include "tray/platform_helper/mac_fix.h"

namespace {

// Processes events until `done` holds; false after `timeout_ms`.
template <class F>
bool SpinUntil(F done, int timeout_ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(TrayMenu, EntriesAndPictureFollowStateAndLock) {
  struct Case {
    int state;
    bool locked;
    const char* menu;
    const char* picture;
    bool blinking;
  };
  const Case cases[] = {
      {0, false, "打开主窗口,关于,-,退出", "offline", false},
      {1, false, "打开主窗口,关于,锁定,更改帐号,-,退出", "online", false},
      {2, false, "打开主窗口,关于,锁定,更改帐号,-,退出", "offline", true},
      {3, false, "打开主窗口,关于,锁定,更改帐号,-,退出", "offline", true},
      {0, true, "解锁,-,退出", "offline_locked", false},
      {1, true, "解锁,-,退出", "locked", false},
      {2, true, "解锁,-,退出", "offline_locked", true},
      {3, true, "解锁,-,退出", "offline_locked", true},
      {7, false, "打开主窗口,关于,锁定,更改帐号,-,退出", "offline", false},
  };
  for (const Case& c : cases) {
    VelkSystemTray tray;
    EXPECT_EQ(tray.menuTexts().join(","), "打开主窗口,关于,-,退出");  // a new tray: off-line, not locked
    tray.setLock(c.locked);
    tray.setState(c.state);
    const std::string what = "state " + std::to_string(c.state) + (c.locked ? " locked" : "");
    EXPECT_EQ(tray.menuTexts().join(",").toStdString(), c.menu) << what;
    EXPECT_EQ(tray.pictureName().toStdString(), c.picture) << what;
    EXPECT_EQ(tray.blinking(), c.blinking) << what;
    EXPECT_EQ(tray.isLock(), c.locked) << what;
  }
}

TEST(TrayMenu, BlinksBetweenTwoPicturesAndStopsOnAStillState) {
  for (const bool locked : {false, true}) {
    VelkSystemTray tray;
    tray.setLock(locked);
    tray.setState(2);
    ASSERT_TRUE(tray.blinking());
    // The pictures the timer shows, in order, starting with the on-line one.
    QStringList seen{tray.pictureName()};
    ASSERT_TRUE(SpinUntil([&] {
      if (tray.pictureName() != seen.back()) seen << tray.pictureName();
      return seen.size() == 5;
    })) << seen.join(",").toStdString();
    const QString on = locked ? "locked" : "online";
    const QString off = locked ? "offline_locked" : "offline";
    EXPECT_EQ(seen, (QStringList{off, on, off, on, off})) << locked;

    tray.setState(1);
    EXPECT_FALSE(tray.blinking());
    EXPECT_EQ(tray.pictureName(), on);

    // Logging out shows the off-line picture, also while locked; state,
    // lock and menu stay.
    const QStringList menu = tray.menuTexts();
    tray.logout();
    EXPECT_EQ(tray.pictureName(), "offline");
    EXPECT_EQ(tray.menuTexts(), menu);
    EXPECT_EQ(tray.isLock(), locked);
  }
}

TEST(TrayMenu, IconFilesGiveTheirLastImage) {
  VelkSystemTray tray;
  for (const char* name : {"Remote_online", "Remote_offline", "Remote_locked", "Remote_offline_locked"}) {
    const QString path = QString(":/images/") + name + ".ico";
    EXPECT_EQ(QImageReader(path).imageCount(), 3) << name;
    QPixmap pix;
    ASSERT_TRUE(tray.getImgByIcon(path, pix)) << name;
    EXPECT_EQ(pix.size(), QSize(16, 16)) << name;
    // The last image is the 32-bit one, the only one with a transparent
    // corner (the palette ones sit on white).
    EXPECT_EQ(pix.toImage().pixelColor(0, 0).alpha(), 0) << name;
  }
  // Not an image, or no file at all: the pixmap keeps what it held.
  quorv::test::TempDir dir;
  quorv::test::write_file(dir.file("text.ico"), "not an icon\n");
  QPixmap kept(3, 3);
  EXPECT_FALSE(tray.getImgByIcon(QString::fromStdString(dir.file("text.ico")), kept));
  EXPECT_FALSE(tray.getImgByIcon(":/images/none.ico", kept));
  EXPECT_EQ(kept.size(), QSize(3, 3));
}

// The service as the screens see it: settings in memory, VPN texts as set.
class ServiceStandIn : public QObject {
  Q_OBJECT

 public:
  QMap<QString, QString> settings;
  QString groups;
  QMap<QString, QString> members;  // by group id
  QStringList writes;              // "key=value" of each setConfig, refused ones too
  int loginError = 0;
  bool refuse = false;  // every write refused, as the service refuses a user outside its admin group
  bool lockPasswordOk = false;
  int logouts = 0;

 signals:
  void changeStatus(int status);
  void loginDone(int status);

 public slots:
  bool login(int = 3, const QString& = {}, const QString& = {}, const QString& = {}) { return true; }
  bool logout() {
    ++logouts;
    return true;
  }
  int getLoginErrorCode() { return loginError; }
  QString getConfig(const QString&, const QString& key) { return settings.value(key); }
  bool setConfig(const QString&, const QString& key, const QString& value) {
    writes << key + "=" + value;
    if (refuse) return false;
    settings[key] = value;
    return true;
  }
  void getVpnInfo() {}
  QString getLocalIp() { return "10.8.0.5"; }
  QString getGroups() { return groups; }
  QString getGroupMembers(const QString& id) { return members.value(id); }
  void stop() {}
  bool setLockPassword(const QString&) { return !refuse; }
  bool checkLockPassword(const QString&) { return lockPasswordOk; }
};

class AnalyticsStandIn : public QObject {
  Q_OBJECT

 public slots:
  void eventTracking(const QString&, const QString&, const QString&, const QString&) {}
  void appOrScreenTracking(const QString&) {}
  void stop() {}
};

class MainScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software); }

  void SetUp() override {
    engine.rootContext()->setContextProperty("service", &service);
    engine.rootContext()->setContextProperty("system_tray", &tray);
    engine.rootContext()->setContextProperty("macfix", &macfix);
    engine.rootContext()->setContextProperty("ga_mp", &analytics);
    engine.load(QUrl("qrc:/main.qml"));
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    root = engine.rootObjects().first();
    model = root->findChild<QAbstractItemModel*>("vpn_model");
    ASSERT_NE(model, nullptr);
  }

  QVariant Call(const char* function, const QVariant& arg = {}) {
    QVariant result;
    if (arg.isValid()) {
      EXPECT_TRUE(QMetaObject::invokeMethod(root, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arg)));
    } else {
      EXPECT_TRUE(QMetaObject::invokeMethod(root, function, Q_RETURN_ARG(QVariant, result)));
    }
    return result;
  }

  // The list's rows as "g:<id>:<name>" and "m:<id>:<ip>:<online>:<type>",
  // joined by blanks.
  std::string Rows() {
    QHash<QByteArray, int> roles;
    const QHash<int, QByteArray> names = model->roleNames();
    for (auto it = names.begin(); it != names.end(); ++it) roles[it.value()] = it.key();
    QStringList rows;
    for (int i = 0; i < model->rowCount(); ++i) {
      const QModelIndex at = model->index(i, 0);
      auto role = [&](const char* name) { return model->data(at, roles.value(name)).toString(); };
      if (role("isgroup") == "1") {
        rows << "g:" + role("groupid") + ":" + role("vpn_group_name");
      } else {
        rows << "m:" + role("groupid") + ":" + role("ip") + ":" + role("isonline") + ":" + role("type");
      }
    }
    return rows.join(" ").toStdString();
  }

  ServiceStandIn service;
  VelkSystemTray tray;
  MacFix macfix{QString{}};
  AnalyticsStandIn analytics;
  QQmlApplicationEngine engine;
  QObject* root = nullptr;
  QAbstractItemModel* model = nullptr;
};

TEST_F(MainScreen, FormatsTheAccessCode) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"k123456789", "123 456 789 "},  // the service's form: groups of three
      {"123k456789", "123 456 789 "},  // the first "k", wherever it is
      {"1234567890", "123 456 789 0"},
      {"k12345678", "k12345678"},      // nine characters: as it is
      {"k1234567890", "k1234567890"},  // eleven
      {"", ""},
  };
  for (const auto& [code, shown] : cases) {
    EXPECT_EQ(Call("formatFastcode", QString(code)).toString().toStdString(), shown) << code;
  }
}

TEST_F(MainScreen, VpnListKeepsGroupsWhoseMembersTextIsEmpty) {
  const QString bob = R"({"ip_address":"10.8.0.6","is_online":true,"name":"bob","type":1})";
  const QString carol = R"({"ip_address":"10.8.0.9","is_online":false,"name":"carol","type":2})";
  service.groups = R"({"grps":[{"id":3,"name":"empty"},{"id":7,"name":"office"},{"id":9,"name":"lab"}]})";
  service.members["7"] = R"({"mbrs":[)" + carol + "," + bob + "]}";
  service.members["9"] = R"({"mbrs":[)" + bob + "]}";
  Call("fillVpn");
  // Groups in the order the script walks them (numeric ids ascending),
  // members in address order; group 3 adds no rows and removes none.
  EXPECT_EQ(Rows(), "g:3:empty g:7:office m:7:10.8.0.6:1:1 m:7:10.8.0.9:0:2 g:9:lab m:9:10.8.0.6:1:1");

  // An empty members text between others: the rows before it stay.
  service.members.remove("9");
  service.groups = R"({"grps":[{"id":11,"name":"last"},{"id":7,"name":"office"},{"id":9,"name":"lab"}]})";
  service.members["11"] = R"({"mbrs":[)" + carol + "]}";
  Call("fillVpn");
  EXPECT_EQ(Rows(), "g:7:office m:7:10.8.0.6:1:1 m:7:10.8.0.9:0:2 g:9:lab g:11:last m:11:10.8.0.9:0:2");

  // Closing a group removes its members; opening reads them again.
  Call("toggleGroup", 0);
  EXPECT_EQ(Rows(), "g:7:office g:9:lab g:11:last m:11:10.8.0.9:0:2");
  service.members["7"] = R"({"mbrs":[)" + bob + "]}";
  Call("toggleGroup", 0);
  EXPECT_EQ(Rows(), "g:7:office m:7:10.8.0.6:1:1 g:9:lab g:11:last m:11:10.8.0.9:0:2");

  // Not JSON: no groups.
  service.groups = "{oops";
  Call("fillVpn");
  EXPECT_EQ(Rows(), "");
}

TEST_F(MainScreen, AccessPasswordWindowOpensOnlyWithoutAPassword) {
  QObject* tip = root->findChild<QObject*>("accesscodeWnd");
  ASSERT_NE(tip, nullptr);
  service.settings = {{"hostname", "h"}, {"fastcode", "k123456789"}, {"user", "u"}};
  for (const char* password : {"********", "abc"}) {  // the service's mask counts as set
    service.settings["password"] = password;
    emit service.changeStatus(1);
    EXPECT_FALSE(tip->property("visible").toBool()) << password;
    emit service.changeStatus(0);
  }
  service.settings["password"] = "";
  emit service.changeStatus(1);
  EXPECT_TRUE(tip->property("visible").toBool());
  EXPECT_TRUE(service.writes.isEmpty()) << service.writes.join(",").toStdString();
}

// Locked, the program shows no access-password window: the lock closes an
// open one (writing nothing), and the change to on line does not open it
// (TrayDesktop.LockedAsksForTheAccessPasswordOnlyAfterTheUnlock shows it
// opening after the unlock).
TEST_F(MainScreen, AccessPasswordWindowWaitsForTheUnlock) {
  QObject* tip = root->findChild<QObject*>("accesscodeWnd");
  ASSERT_NE(tip, nullptr);
  service.settings = {{"hostname", "h"}, {"fastcode", "k123456789"}, {"user", "u"}, {"openlock", "true"},
                      {"lockpsw", "x"}};
  emit service.changeStatus(1);
  ASSERT_TRUE(tip->property("visible").toBool());
  Call("lock");  // a lock password is set: the lock without its window
  EXPECT_TRUE(tray.isLock());
  EXPECT_FALSE(tip->property("visible").toBool());
  emit service.changeStatus(0);
  emit service.changeStatus(1);
  EXPECT_FALSE(tip->property("visible").toBool());
  EXPECT_EQ(service.writes.join(",").toStdString(), "locked=true");
}

// The writes the screens make without a window of their own to say so in:
// refused, nothing changes and the message says so.
TEST_F(MainScreen, RefusedWritesChangeNothingAndSaySo) {
  QObject* refused = root->findChild<QObject*>("refusedwnd");
  QObject* unlock = root->findChild<QObject*>("unlockwnd");
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(unlock, nullptr);
  service.settings = {{"user", "u"}, {"openlock", "true"}, {"lockpsw", "x"}};
  service.refuse = true;
  auto said = [&] {
    const bool shown = refused->property("visible").toBool();
    QMetaObject::invokeMethod(refused, "close");
    return shown;
  };

  Call("lock");  // a lock password is set: the lock without its window
  EXPECT_FALSE(tray.isLock());
  EXPECT_TRUE(said());
  Call("bindUser");  // bound: unbinds
  EXPECT_EQ(service.logouts, 0);
  EXPECT_TRUE(said());

  // Locked, the right password: refused, it stays locked.
  tray.setLock(true);
  service.lockPasswordOk = true;
  QMetaObject::invokeMethod(unlock, "show");
  QMetaObject::invokeMethod(unlock, "unlock");
  EXPECT_TRUE(tray.isLock());
  EXPECT_TRUE(unlock->property("visible").toBool());
  EXPECT_EQ(service.writes.join(",").toStdString(), "locked=true,user=,locked=false");
  EXPECT_EQ(service.settings["user"], "u");
}

// The login window's outcome of an account login, as login() leaves it
// (logged out, the login in progress): an off-line state announced before
// the bridge tells the login is over is the logout's own and changes
// nothing; once it is over, off line ends the login with the message, the
// service's reason in it when it gives one; closed meanwhile, the window
// ends it with no message.
TEST_F(MainScreen, LoginOutcomeIsNotTheOffLineStateOfItsOwnLogout) {
  QObject* login = root->findChild<QObject*>("loginwnd");
  ASSERT_NE(login, nullptr);
  const QString failed = QString::fromUtf8("登陆失败！\r\n");
  struct Case {
    const char* name;
    std::vector<std::pair<char, int>> events;  // 'c' changeStatus, 'd' loginDone
    int error;                                  // the service's login error, read by the window
    bool visible;
    QString message;                            // empty: none
  };
  const std::vector<Case> cases = {
      {"done off line with a reason", {{'c', 0}, {'d', 0}}, -1, true, failed + QString::fromUtf8("用户名或密码错")},
      {"done off line without one", {{'c', 0}, {'d', 0}}, 0, true, failed},
      {"done while logging on, then off line", {{'c', 2}, {'d', 2}, {'c', 0}}, -4, true,
       failed + QString::fromUtf8("连接服务器失败")},
      {"done with the service gone", {{'d', 3}}, 0, true, failed},
      {"done off line, the window closed", {{'c', 0}, {'d', 0}}, -1, false, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QMetaObject::invokeMethod(login, c.visible ? "show" : "hide");
    login->setProperty("loginFailedMsg", QString());
    login->setProperty("inLoginProcess", true);
    login->setProperty("loginOver", false);
    service.loginError = 0;
    emit service.changeStatus(0);  // the logout's own state
    EXPECT_TRUE(login->property("inLoginProcess").toBool());
    service.loginError = c.error;
    for (const auto& [kind, status] : c.events) {
      if (kind == 'c') emit service.changeStatus(status);
      else emit service.loginDone(status);
    }
    EXPECT_FALSE(login->property("inLoginProcess").toBool());
    EXPECT_EQ(login->property("loginFailedMsg").toString().toStdString(), c.message.toStdString());
  }

  // Without a login in progress, off line says only what the service gives
  // as the reason, and the end of another login (the main window's) is not
  // taken for a login of this window.
  QMetaObject::invokeMethod(login, "show");
  login->setProperty("loginFailedMsg", QString());
  service.loginError = 0;
  emit service.loginDone(0);
  emit service.changeStatus(0);
  EXPECT_EQ(login->property("loginFailedMsg").toString().toStdString(), "");
  service.loginError = 1;
  emit service.changeStatus(0);
  EXPECT_EQ(login->property("loginFailedMsg").toString(), failed + QString::fromUtf8("用户名或密码错"));
}

}  // namespace

#include "tray_menu_test.moc"
