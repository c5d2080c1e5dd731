// GAMeasurementProtocol: the analytics client as the QML screens see it
// (context name "ga_mp"): slots that take Qt texts and call the builders.
// Threading: called on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include "tray/analytics/measurement_protocol.h"

class GAMeasurementProtocol : public QObject, public CMeasurementProtocol {
  Q_OBJECT

 public:
  explicit GAMeasurementProtocol(int retry, const std::string& collector = "", QObject* parent = nullptr,
                                 unsigned io_timeout_s = CRequestThread::kDefaultIoTimeoutS);

  void SetVersion(const QString& version);

 public slots:
  void pageTracking(const QString& host_name, const QString& page_name, const QString& title);
  void eventTracking(const QString& category, const QString& action, const QString& label, const QString& value);
  void userTimingTracking(const QString& timing_category, const QString& timing_variable, const QString& timing_time,
                          const QString& timing_label, const QString& dns, const QString& page_download_time,
                          const QString& redirect_time, const QString& tcp_connect_time,
                          const QString& server_response_time);
  void appOrScreenTracking(const QString& screen_name);
  void stop();
};
