/*
 * Checks that ApplyTlsSettings copies the TLS section's CA_File value from the store into the
 * extra CA file used by the trust set-up, leaves the current value alone when the file does not
 * exist, and clears it when the setting is absent.
 */
#include "session/config/tls_settings.h"

#include <gtest/gtest.h>

#include "core/tls/tls_trust.h"
#include "session/config/config_manager_raw.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::TempDir;
using quorv::test::write_file;

TEST(TlsSettings, CaFileSettingFeedsTheTrustSetUp) {
  TempDir dir;
  std::string ini = dir.file("quorvad.ini");
  CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(ini);

  SetExtraCaFile("/previous.pem");
  ApplyTlsSettings(store);  // no file yet: nothing changes
  EXPECT_EQ(ExtraCaFile(), "/previous.pem");

  ASSERT_TRUE(write_file(ini, "[base]\nuser=x\n[TLS]\nCA_File=/etc/quorv/private-ca.pem\n"));
  ApplyTlsSettings(store);
  EXPECT_EQ(ExtraCaFile(), "/etc/quorv/private-ca.pem");

  ASSERT_TRUE(write_file(ini, "[base]\nuser=x\n"));
  ApplyTlsSettings(store);  // no setting: no extra CAs
  EXPECT_EQ(ExtraCaFile(), "");
  // Resets the process-wide value, so later tests start without an extra CA file.
  SetExtraCaFile("");
}

}  // namespace
