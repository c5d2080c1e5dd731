/*
 * Reads the [tls] ca_file path from the configuration store and passes it to SetExtraCaFile. The
 * buffer is zero-filled and one byte larger than the capacity offered, so the copied value is
 * always terminated.
 */
#include "session/config/tls_settings.h"

#include <string>
#include <vector>

#include "core/tls/tls_trust.h"
#include "session/config/config_manager_raw.h"

namespace {

constexpr int kPathMax = 4096;

}  // namespace

void ApplyTlsSettings(IConfigManagerRaw* config) {
  if (!config) return;
  std::vector<char> buffer(kPathMax + 1, '\0');
  int length = kPathMax;
  if (!config->get_value(kTlsSection, kTlsCaFileKey, buffer.data(), &length)) return;
  SetExtraCaFile(std::string(buffer.data()));
}
