// quorvia: the tray application's entry. One instance per user; connects to
// the service, publishes the four context objects to the screens and runs
// the event loop until an exit action quits it.
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>

#include <cstdio>
#include <memory>

#include "core/stream/init_socket.h"
#include "tray/analytics/ga_measurement_protocol.h"
#include "tray/app/single_application.h"
#include "tray/app/tray_settings.h"
#include "tray/app/velk_system_tray.h"
#include "tray/bridge/service_client.h"
#include "tray/platform_helper/mac_fix.h"

namespace {

constexpr const char* kInstanceKey = "B932E9DE-3119-407D-8C67-DC7E5A19E042";
constexpr const char* kAppName = "Mirrant客户端 (MAC)";
constexpr const char* kAppId = "com.dorvanel.quorvia";
constexpr const char* kVersion = "V1.2.7626 beta";
constexpr int kAnalyticsRetries = 3;

int ServiceNotRunning() {
  QMessageBox::critical(nullptr, "error", "service not run", QMessageBox::Ok);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  (void)&g_init_sock;  // SIGPIPE ignored before anything talks to a socket
  const TraySettings settings = TraySettings::FromEnvironment();

  SingleApplication app(argc, argv, kInstanceKey);
  if (app.isRunning()) {
    app.sendMessage("show");
    return 0;
  }

  auto macfix = std::make_unique<MacFix>(QCoreApplication::applicationFilePath());
  macfix->init();
  // A second launch asks this instance to show itself: the nearest thing a
  // desktop without a dock has to a dock click.
  QObject::connect(&app, &SingleApplication::messageAvailable, macfix.get(), [&macfix](const QString& message) {
    if (message == "show") emit macfix->dockClicked();
  });

  auto analytics = std::make_unique<GAMeasurementProtocol>(kAnalyticsRetries, settings.analytics_collector);
  // Without a collector nothing is sent, and nothing of it is kept either:
  // no state file, no client id.
  if (settings.analytics_collector.empty()) {
    analytics->SaveFile(false);
  } else {
    analytics->LoadUserRoamingConfig(settings.analytics_dir.c_str());
  }
  analytics->SetTid(settings.analytics_tid);
  analytics->SetAppName(kAppName);
  analytics->SetAppId(kAppId);
  analytics->SetAppInstallId(kAppId);
  analytics->SetVersion(kVersion);

  app.setQuitOnLastWindowClosed(false);

  auto service = std::make_unique<QServiceClient>();
  if (!service->Connect(settings.service_socket.c_str())) {
    std::printf("CServiceIpcClient connect failed.\n");
    std::fflush(stdout);
    return ServiceNotRunning();
  }
  int error = 0, state = 0;
  if (!service->getServiceStatus(error, state)) {
    std::printf("GetServiceStatus failed\n");
    std::fflush(stdout);
    return ServiceNotRunning();
  }
  std::printf("GetServiceStatus %d,%d\n", error, state);
  std::fflush(stdout);

  auto tray = std::make_unique<VelkSystemTray>();
  tray->show();

  auto engine = std::make_unique<QQmlApplicationEngine>();
  engine->rootContext()->setContextProperty("service", service.get());
  engine->rootContext()->setContextProperty("system_tray", tray.get());
  engine->rootContext()->setContextProperty("macfix", macfix.get());
  engine->rootContext()->setContextProperty("ga_mp", analytics.get());
  engine->load(QUrl("qrc:/main.qml"));

  QQuickWindow* window = nullptr;
  if (!engine->rootObjects().isEmpty()) window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
  if (window == nullptr) {
    qWarning("Error: Your root item has to be a Window.");
    return -1;
  }

  if (service->getConfig("base", "locked").toLower() == "true") {
    tray->setLock(true);
  } else {
    window->show();
  }
  if (state == 0) service->login();
  if (service->getConfig("base", "onlyservice").isEmpty() && !macfix->checkAppFromLoginItem()) {
    macfix->addAppToLoginItem();
  }

  service->Run();
  const int status = app.exec();

  service->stop();
  analytics->Stop();
  // The screens' bindings refer to the objects below: the engine goes first.
  engine.reset();
  tray.reset();
  service.reset();
  analytics.reset();
  macfix.reset();
  return status;
}
