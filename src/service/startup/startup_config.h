// What the main procedure reads from and writes to the configuration file
// itself, before anything else starts: the log mask, the setup page's listen
// address, and the service's marks ([base] version, [common]
// EnableRemoteControl and EnableVpn) saved as a write test.
// Runs on the main thread before any other thread exists; the save still
// holds the file's process-wide lock.
#pragma once

#include <string>

#include "session/config/ini_document.h"

struct DORVANEL_ARG_VALUES;

namespace quorv {

constexpr int kDefaultLogLevel = 7;
// The setup page's address when [base] http_listen is missing: this host only.
constexpr const char* kDefaultHttpListen = "127.0.0.1:30080";

// [log] level: decimal, or hexadecimal after "0x"; empty, longer than 63
// characters, not wholly a number or beyond 32 bits gives `fallback`.
int ParseLogLevel(const std::string& text, int fallback = kDefaultLogLevel);

// Loads the file into `document`. On failure leaves the document empty and
// says so in one line: the service prints "load config file %s failed,
// creating new\n" (it saves one next); the agent, which never writes the
// file, names it on standard error as missing or unreadable (an admin's agent
// cannot read root's owner-only file) and goes on with the defaults.
CIniDocument::LoadResult LoadStartupConfig(const std::string& path, CIniDocument& document, bool agent = false);

// Moves an unreadable configuration file to the first free name of
// "<path>.unreadable", "<path>.unreadable.1", ...; answers that name, or
// empty when nothing was moved.
std::string KeepUnreadableFile(const std::string& path);

// Fills the listen address ([base] http_listen, default kDefaultHttpListen),
// the log level ([log] level), the admin group ([base] admin_group) and the
// local servers' time limits for users who are not admins ([base]
// local_request_timeout and local_idle_timeout, whole seconds from 1 to a
// day; missing or other: 0, the servers' defaults) of `args`.
void ReadStartupSettings(const CIniDocument& document, DORVANEL_ARG_VALUES& args);

// Service mode: writes [base] version and [common] EnableRemoteControl and
// EnableVpn (their values, "1" when missing) and saves the file under its
// lock. A file that is there but could not be loaded (`loaded` says how the
// load went) is first moved aside, so that the configuration saved in its
// place does not destroy what the user had. False when it cannot be saved.
bool SaveServiceMarks(CIniDocument& document, const std::string& path, CIniDocument::LoadResult loaded);

}  // namespace quorv
