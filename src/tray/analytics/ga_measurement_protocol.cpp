// The QML face of the analytics client.
#include "tray/analytics/ga_measurement_protocol.h"

namespace {

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

GAMeasurementProtocol::GAMeasurementProtocol(int retry, const std::string& collector, QObject* parent,
                                             unsigned io_timeout_s)
    : QObject(parent), CMeasurementProtocol(retry, collector, io_timeout_s) {}

void GAMeasurementProtocol::SetVersion(const QString& version) { SetAppVersion(Utf8(version)); }

void GAMeasurementProtocol::pageTracking(const QString& host_name, const QString& page_name, const QString& title) {
  PageTracking(Utf8(host_name), Utf8(page_name), Utf8(title));
}

void GAMeasurementProtocol::eventTracking(const QString& category, const QString& action, const QString& label,
                                          const QString& value) {
  EventTracking(Utf8(category), Utf8(action), Utf8(label), Utf8(value));
}

void GAMeasurementProtocol::userTimingTracking(const QString& timing_category, const QString& timing_variable,
                                               const QString& timing_time, const QString& timing_label,
                                               const QString& dns, const QString& page_download_time,
                                               const QString& redirect_time, const QString& tcp_connect_time,
                                               const QString& server_response_time) {
  UserTimingTracking(Utf8(timing_category), Utf8(timing_variable), Utf8(timing_time), Utf8(timing_label), Utf8(dns),
                     Utf8(page_download_time), Utf8(redirect_time), Utf8(tcp_connect_time), Utf8(server_response_time));
}

void GAMeasurementProtocol::appOrScreenTracking(const QString& screen_name) { AppOrScreenTracking(Utf8(screen_name)); }

void GAMeasurementProtocol::stop() { Stop(); }
