// Hit texts, the state file and the client id.
#include "tray/analytics/measurement_protocol.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <mutex>

#if !defined(SI_NO_CONVERSION) && !defined(SI_CONVERT_ICU)
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "core/base/make_dirs.h"
#include "core/codec/url_code.h"

namespace {

// The seven keys every save writes, in file order.
constexpr const char* kTid = "tid";
constexpr const char* kCid = "cid";
constexpr const char* kUid = "uid";
constexpr const char* kAppName = "app_name";
constexpr const char* kAppId = "app_id";
constexpr const char* kAppInstallId = "app_install_id";
constexpr const char* kAppVersion = "app_version";
// Read on load but never written by Save; when non-empty it replaces tid both on load and in
// SetTid.
constexpr const char* kTestTid = "test_tid";

// A key or section absent from the file gives an empty string, so a file without app_id, for
// example, leaves m_appId empty after loading.
std::string Value(const CSimpleIniA& ini, const char* key) {
  const char* value = ini.GetValue(CMeasurementProtocol::kStateSection, key, "");
  return value != nullptr ? value : "";
}

// For folder "/a/b" this gives "/a/b/gaplugin.ini".
std::string StatePath(const std::string& folder) { return folder + "/" + CMeasurementProtocol::kStateFileName; }

}  // namespace

// A negative retry count becomes 0: a hit is then tried once and dropped on its first failure.
CMeasurementProtocol::CMeasurementProtocol(int retry, const std::string& collector, unsigned io_timeout_s)
    : m_sender(retry < 0 ? 0u : static_cast<unsigned>(retry), collector, io_timeout_s) {}

// Stopping here drops hits still queued and joins the sender thread.
CMeasurementProtocol::~CMeasurementProtocol() { m_sender.Stop(); }

bool CMeasurementProtocol::LoadUserRoamingConfig(const char* folder) {
  if (folder == nullptr) return false;
  std::lock_guard<CMutexLock> hold(m_lock);
  // Kept for every later Save, which writes nothing while it is empty.
  m_folder = folder;
  const std::string path = StatePath(m_folder);
  CSimpleIniA ini(false, false, false);  // keys without regard to case
  // When the file is missing or unreadable, loaded is false and the members keep whatever earlier
  // setters stored.
  const bool loaded = ini.LoadFile(path.c_str()) == SI_OK;
  if (loaded) {
    m_tid = Value(ini, kTid);
    m_cid = Value(ini, kCid);
    m_uid = Value(ini, kUid);
    m_appName = Value(ini, kAppName);
    m_appId = Value(ini, kAppId);
    m_appInstallId = Value(ini, kAppInstallId);
    m_appVersion = Value(ini, kAppVersion);
    m_testTid = Value(ini, kTestTid);
    // A test tracking id from the file overrides the stored tid.
    if (!m_testTid.empty()) m_tid = m_testTid;
  }
  // Covers both a missing file and a file without cid; a cid set earlier through SetCid survives a
  // failed load.
  if (m_cid.empty()) {
    m_cid = CreateCid();
    // Only the loaded keys plus the new cid are written here, so a first run creates a file
    // holding cid alone until the next setter calls Save.
    ini.SetValue(kStateSection, kCid, m_cid.c_str());
    if (m_saveEnabled) ini.SaveFile(path.c_str(), false);
  }
  return loaded;
}

// Called by setters that already hold m_lock; it takes no lock of its own.
void CMeasurementProtocol::Save() {
  if (!m_saveEnabled || m_folder.empty()) return;
  const std::string path = StatePath(m_folder);
  CSimpleIniA ini(false, false, false);
  // Loading the existing file first keeps keys this method does not write, such as test_tid, in
  // place.
  if (ini.LoadFile(path.c_str()) != SI_OK) {
    ini.Reset();
    // A missing file may mean a missing folder, so the folder is created before writing.
    make_dirs(m_folder, 0777);
  }
  ini.SetValue(kStateSection, kTid, m_tid.c_str());
  ini.SetValue(kStateSection, kCid, m_cid.c_str());
  ini.SetValue(kStateSection, kUid, m_uid.c_str());
  ini.SetValue(kStateSection, kAppName, m_appName.c_str());
  ini.SetValue(kStateSection, kAppId, m_appId.c_str());
  ini.SetValue(kStateSection, kAppInstallId, m_appInstallId.c_str());
  ini.SetValue(kStateSection, kAppVersion, m_appVersion.c_str());
  // A folder the user may not write keeps the identity in memory only.
  ini.SaveFile(path.c_str(), false);
}

void CMeasurementProtocol::SetTid(const std::string& tid) {
  std::lock_guard<CMutexLock> hold(m_lock);
  // Example: with test_tid "T1" in the file, SetTid("T2") leaves m_tid at "T1".
  m_tid = m_testTid.empty() ? tid : m_testTid;
  Save();
}

// Each generated setter stores one member under the lock and rewrites the state file.
#define QUORV_ANALYTICS_SETTER(Name, member)                  \
  void CMeasurementProtocol::Name(const std::string& value) { \
    std::lock_guard<CMutexLock> hold(m_lock);                 \
    member = value;                                           \
    Save();                                                   \
  }
QUORV_ANALYTICS_SETTER(SetCid, m_cid)
QUORV_ANALYTICS_SETTER(SetUid, m_uid)
QUORV_ANALYTICS_SETTER(SetAppName, m_appName)
QUORV_ANALYTICS_SETTER(SetAppId, m_appId)
QUORV_ANALYTICS_SETTER(SetAppInstallId, m_appInstallId)
QUORV_ANALYTICS_SETTER(SetAppVersion, m_appVersion)
#undef QUORV_ANALYTICS_SETTER

void CMeasurementProtocol::SetRetryNum(int retry) {
  std::lock_guard<CMutexLock> hold(m_lock);
  // Negative counts are clamped to 0, as in the constructor.
  m_sender.SetRetryNum(retry < 0 ? 0u : static_cast<unsigned>(retry));
  Save();
}

// Getters return copies taken under the lock, so a concurrent setter never changes the string
// while it is read.
std::string CMeasurementProtocol::GetTid() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_tid;
}
std::string CMeasurementProtocol::GetCid() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_cid;
}
std::string CMeasurementProtocol::GetUid() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_uid;
}

void CMeasurementProtocol::SaveFile(bool enabled) {
  std::lock_guard<CMutexLock> hold(m_lock);
  // With saving off, setters still change the in-memory values; only the state file stays
  // untouched.
  m_saveEnabled = enabled;
}

void CMeasurementProtocol::Start() {
  // Request also starts the thread when needed, so this only starts it ahead of the first hit.
  if (!m_sender.IsRunning()) m_sender.Run();
}

// Runs without m_lock, in keeping with the rule that the lock is never held around the sender.
void CMeasurementProtocol::Stop() { m_sender.Stop(); }

std::string CMeasurementProtocol::LastHit() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_lastHit;
}

std::string CMeasurementProtocol::Encode(const std::string& text) {
  // The builders' texts come from Qt strings as UTF-8 and hold no NUL, where
  // url_encode stops.
  return url_encode(text);
}

std::string CMeasurementProtocol::CreateCid() {
  uuid_t id;
  uuid_generate(id);
  // 36 characters of text plus the terminating NUL that uuid_unparse writes.
  char text[37];
  uuid_unparse(id, text);
  return text;
}

void CMeasurementProtocol::Emit(const char* title, const std::string& rest) {
  std::string hit;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // The title and cid go to standard output, flushed at once so they appear even if the process
    // ends soon after.
    std::printf("%s%s\n", title, m_cid.c_str());
    std::fflush(stdout);
    // tid and cid are not encoded. Example: tid "T", cid "C" and rest "&t=pageview" give
    // "v=1&tid=T&cid=C&t=pageview".
    hit = "v=1&tid=" + m_tid + "&cid=" + m_cid + rest;
    m_lastHit = hit;
  }
  // Queued after the lock is released; with no collector Request refuses the hit, yet LastHit
  // already holds it.
  m_sender.Request(hit);
}

namespace {

// "&name=" + encoded value, for each pair in order.
std::string Params(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  // Example: {{"dp", "/a b"}} gives "&dp=%2Fa%20b".
  std::string out;
  for (const auto& [name, value] : pairs) {
    out += "&";
    out += name;
    out += "=";
    out += CMeasurementProtocol::Encode(value);
  }
  return out;
}

}  // namespace

void CMeasurementProtocol::PageTracking(const std::string& host_name, const std::string& page,
                                        const std::string& title) {
  // Page hits carry no uid and no application fields.
  Emit("Page Tracking ", "&t=pageview" + Params({{"dh", host_name}, {"dp", page}, {"dt", title}}));
}

void CMeasurementProtocol::EventTracking(const std::string& category, const std::string& action,
                                         const std::string& label, const std::string& value) {
  // Holding the lock across the build reads uid and the application fields together with the tid
  // and cid that Emit adds.
  std::lock_guard<CMutexLock> hold(m_lock);  // recursive: Emit takes it again
  Emit("Event Tracking ", "&uid=" + m_uid + "&t=event" +
                              Params({{"ec", category},
                                      {"ea", action},
                                      {"el", label},
                                      {"ev", value},
                                      {"aid", m_appId},
                                      {"an", m_appName},
                                      {"av", m_appVersion},
                                      {"aiid", m_appInstallId}}));
}

void CMeasurementProtocol::ETTransactionHit(const std::string& id, const std::string& affiliation,
                                            const std::string& revenue, const std::string& shipping,
                                            const std::string& tax, const std::string& currency) {
  Emit("Ecommerce Tracking - Transaction Hit ",
       "&t=transaction" +
           Params({{"ti", id}, {"ta", affiliation}, {"tr", revenue}, {"ts", shipping}, {"tt", tax}, {"cu", currency}}));
}

void CMeasurementProtocol::ETItemHit(const std::string& id, const std::string& name, const std::string& price,
                                     const std::string& quantity, const std::string& code, const std::string& category,
                                     const std::string& currency) {
  Emit("Ecommerce Tracking - Item Hit ", "&t=item" + Params({{"ti", id},
                                                             {"in", name},
                                                             {"ip", price},
                                                             {"iq", quantity},
                                                             {"ic", code},
                                                             {"iv", category},
                                                             {"cu", currency}}));
}

void CMeasurementProtocol::SocialInteractions(const std::string& action, const std::string& network,
                                              const std::string& target) {
  Emit("Social Interactions ", "&t=social" + Params({{"sa", action}, {"sn", network}, {"st", target}}));
}

void CMeasurementProtocol::ExceptionTracking(const std::string& description, const std::string& fatal) {
  Emit("Exception Tracking ", "&t=exception" + Params({{"exd", description}, {"exf", fatal}}));
}

void CMeasurementProtocol::UserTimingTracking(const std::string& category, const std::string& variable,
                                              const std::string& time, const std::string& label, const std::string& dns,
                                              const std::string& page_download, const std::string& redirect,
                                              const std::string& tcp_connect, const std::string& server_response) {
  // Each argument is encoded even when empty, so an unused timing field still appears, for example
  // as "&dns=".
  Emit("User Timing Tracking ", "&t=timing" + Params({{"utc", category},
                                                      {"utv", variable},
                                                      {"utt", time},
                                                      {"utl", label},
                                                      {"dns", dns},
                                                      {"pdt", page_download},
                                                      {"rrt", redirect},
                                                      {"tcp", tcp_connect},
                                                      {"srt", server_response}}));
}

void CMeasurementProtocol::AppOrScreenTracking(const std::string& screen_name) {
  std::lock_guard<CMutexLock> hold(m_lock);
  // ul always goes out empty, as "&ul=", and the screen name travels as cd.
  Emit("App / Screen Tracking ", "&uid=" + m_uid + "&t=screenview" +
                                     Params({{"an", m_appName},
                                             {"av", m_appVersion},
                                             {"aid", m_appId},
                                             {"aiid", m_appInstallId},
                                             {"ul", ""},
                                             {"cd", screen_name}}));
}
