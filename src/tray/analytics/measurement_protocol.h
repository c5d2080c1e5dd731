// CMeasurementProtocol: the usage-analytics client. It keeps the identity of
// this installation (tracking id, client id, application fields) in the state
// file "<folder>/gaplugin.ini", builds one form-encoded hit per tracked
// event and hands it to its sender (CRequestThread), which POSTs it to the
// collector.
// Threading: setters and builders may be called from any thread; they run
// under m_lock (recursive), which is never held while a hit is sent.
#pragma once

#include <memory>
#include <string>

#include "core/base/mutex_lock.h"
#include "tray/analytics/request_thread.h"

class CMeasurementProtocol {
 public:
  static constexpr const char* kStateFileName = "gaplugin.ini";
  static constexpr const char* kStateSection = "ga";

  // `retry`: further tries of a failed hit. `collector`: "host[:port]" of
  // the collection service; empty: hits are built and printed, never queued.
  explicit CMeasurementProtocol(int retry, const std::string& collector = "",
                                unsigned io_timeout_s = CRequestThread::kDefaultIoTimeoutS);
  virtual ~CMeasurementProtocol();
  CMeasurementProtocol(const CMeasurementProtocol&) = delete;
  CMeasurementProtocol& operator=(const CMeasurementProtocol&) = delete;

  // Reads the state file of `folder`; creates and saves a client id when it
  // has none. True when the file was loaded.
  bool LoadUserRoamingConfig(const char* folder);

  // Each stores its value under the lock, then saves the state file. SetTid
  // keeps a test_tid from the state file in force.
  void SetTid(const std::string& tid);
  void SetCid(const std::string& cid);
  void SetUid(const std::string& uid);
  void SetAppName(const std::string& name);
  void SetAppId(const std::string& id);
  void SetAppInstallId(const std::string& id);
  void SetAppVersion(const std::string& version);
  void SetRetryNum(int retry);

  std::string GetTid();
  std::string GetCid();
  std::string GetUid();

  void SaveFile(bool enabled);
  void Start();
  void Stop();

  // Builders: each prints its title and the cid, builds one hit and queues it.
  virtual void PageTracking(const std::string& host_name, const std::string& page, const std::string& title);
  virtual void EventTracking(const std::string& category, const std::string& action, const std::string& label,
                             const std::string& value);
  virtual void ETTransactionHit(const std::string& id, const std::string& affiliation, const std::string& revenue,
                                const std::string& shipping, const std::string& tax, const std::string& currency);
  virtual void ETItemHit(const std::string& id, const std::string& name, const std::string& price,
                         const std::string& quantity, const std::string& code, const std::string& category,
                         const std::string& currency);
  virtual void SocialInteractions(const std::string& action, const std::string& network, const std::string& target);
  virtual void ExceptionTracking(const std::string& description, const std::string& fatal);
  virtual void UserTimingTracking(const std::string& category, const std::string& variable, const std::string& time,
                                  const std::string& label, const std::string& dns, const std::string& page_download,
                                  const std::string& redirect, const std::string& tcp_connect,
                                  const std::string& server_response);
  virtual void AppOrScreenTracking(const std::string& screen_name);
  // A new UUID in its 36-character text form.
  virtual std::string CreateCid();

  // Percent-encoding: ASCII letters and digits pass, every other byte becomes
  // "%" and two upper-case hexadecimal digits.
  static std::string Encode(const std::string& text);

  // The last hit a builder made (queued or not); for the tests' byte checks.
  std::string LastHit();

 private:
  // "v=1&tid=..&cid=.." followed by `rest`; printed title, then queued.
  void Emit(const char* title, const std::string& rest);
  void Save();

  CMutexLock m_lock;  // guards every member below
  std::string m_tid, m_cid, m_uid;
  std::string m_appName, m_appId, m_appInstallId, m_appVersion;
  std::string m_testTid;
  std::string m_folder;
  bool m_saveEnabled = true;
  std::string m_lastHit;
  CRequestThread m_sender;
};
