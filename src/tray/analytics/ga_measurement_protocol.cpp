// The QML face of the analytics client. Texts pass on as UTF-8 (QString::toStdString).
#include "tray/analytics/ga_measurement_protocol.h"

// retry, collector and io_timeout_s go unchanged to CMeasurementProtocol; parent gives the object
// a Qt parent, which deletes it along with itself.
GAMeasurementProtocol::GAMeasurementProtocol(int retry, const std::string& collector, QObject* parent,
                                             unsigned io_timeout_s)
    : QObject(parent), CMeasurementProtocol(retry, collector, io_timeout_s) {}

// Converts the version with toStdString and hands it to SetAppVersion.
void GAMeasurementProtocol::SetVersion(const QString& version) { SetAppVersion(version.toStdString()); }

// Each tracking slot converts its QString arguments and forwards them, in the same order, to the
// base method of the matching name. The slots add no checks of their own, so empty texts pass on
// as empty.
void GAMeasurementProtocol::pageTracking(const QString& host_name, const QString& page_name, const QString& title) {
  PageTracking(host_name.toStdString(), page_name.toStdString(), title.toStdString());
}

void GAMeasurementProtocol::eventTracking(const QString& category, const QString& action, const QString& label,
                                          const QString& value) {
  EventTracking(category.toStdString(), action.toStdString(), label.toStdString(), value.toStdString());
}

// All nine values, timings included, arrive as text and pass on as text in declaration order; a
// caller holding a number must turn it into text first.
void GAMeasurementProtocol::userTimingTracking(const QString& timing_category, const QString& timing_variable,
                                               const QString& timing_time, const QString& timing_label,
                                               const QString& dns, const QString& page_download_time,
                                               const QString& redirect_time, const QString& tcp_connect_time,
                                               const QString& server_response_time) {
  UserTimingTracking(timing_category.toStdString(), timing_variable.toStdString(), timing_time.toStdString(),
                     timing_label.toStdString(), dns.toStdString(), page_download_time.toStdString(),
                     redirect_time.toStdString(), tcp_connect_time.toStdString(), server_response_time.toStdString());
}

void GAMeasurementProtocol::appOrScreenTracking(const QString& screen_name) {
  AppOrScreenTracking(screen_name.toStdString());
}

// Only forwards to CMeasurementProtocol's Stop.
void GAMeasurementProtocol::stop() { Stop(); }
