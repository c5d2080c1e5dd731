// The TLS settings of the configuration file: [tls] ca_file names a PEM file
// of CAs that every TLS client of the service trusts beside the system
// bundle (private deployments, tests). Read once at start-up.
// Threading: any thread; the trust set-up it feeds is thread-safe.
#pragma once

class IConfigManagerRaw;

constexpr const char kTlsSection[] = "tls";
constexpr const char kTlsCaFileKey[] = "ca_file";

// Reads [tls] ca_file and hands it to the trust set-up (an absent or empty
// value: no extra CAs). A store that cannot be read changes nothing.
void ApplyTlsSettings(IConfigManagerRaw* config);
