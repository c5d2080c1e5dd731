// The host information the service uploads, as an outside XML reader
// (xmllint) sees it after the provider regenerates it from the settings: the
// OS type and target the servers expect and the two plugins the host offers.
#include <gtest/gtest.h>

#include <string>

#include "service/listener/mac_query_embed_info.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::have_program;
using quorv::test::run_program;

TEST(MacQueryEmbedInfo, ReportsTheHostAsTheServersReadIt) {
  if (!have_program("xmllint")) GTEST_SKIP() << "xmllint not installed";
  quorv::test::TempDir dir;
  ASSERT_TRUE(quorv::test::write_file(dir.file("quorvad.conf"), "[base]\nremoteid=77\n"));
  CMacQueryEmbedInfo info(dir.file("quorvad.conf").c_str());
  ASSERT_EQ(0, info.GenerateHostInfo());
  const std::string xml = dir.file("hostinfo.xml");
  ASSERT_TRUE(quorv::test::write_file(xml, info.GetXMLString()));
  EXPECT_EQ("", run_program({"xmllint", "--noout", xml}));
  const struct {
    const char* xpath;
    const char* value;
  } cases[] = {
      {"count(/Config/hostinfo/plugins/column)", "2"},
      {"string(/Config/hostinfo/plugins/column[@name='desktop']/@version)", "1.0.0.0"},
      {"string(/Config/hostinfo/plugins/column[@name='file']/@version)", "1.0.0.0"},
      {"string(/Config/hostinfo/plugins/column[@name='file'])", ""},
      {"string(/Config/hostinfo/envs/column[@name='os'])", "osx"},
      {"string(/Config/hostinfo/envs/column[@name='target'])", "mac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.value) + "\n", run_program({"xmllint", "--xpath", c.xpath, xml})) << c.xpath;
  }
}

}  // namespace
