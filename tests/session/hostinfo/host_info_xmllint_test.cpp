// The host-information XML as an outside XML reader (xmllint) sees it.
#include <gtest/gtest.h>

#include <string>

#include "session/hostinfo/query_host_info_impl.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::have_program;
using quorv::test::run_program;
using quorv::test::TempDir;

// Builds host information with three plugins and two environment attributes whose text and
// versions hold XML special characters, saves the printed XML to a file, and has xmllint check
// that it is well formed and query it by XPath.
TEST(HostInfoXmllint, DocumentIsWellFormedWithTheExpectedStructure) {
  if (!have_program("xmllint")) GTEST_SKIP() << "xmllint not installed";
  TempDir dir;
  CQueryHostInfoImplLinux info(dir.file("velkremote_config.conf").c_str());
  info.AddnewAttribute(ATTRTYPE_PLUGIN, "desktop", "", "1.0.0.0");
  info.AddnewAttribute(ATTRTYPE_PLUGIN, "file", "", "1.0.0.0");
  // The third argument becomes the column's text and the fourth its version, as the XPath cases
  // read them back.
  info.AddnewAttribute(ATTRTYPE_PLUGIN, "tools", "a<b & c", "\"2\"");
  info.SetOSType("linux");
  // The OS version goes into the version attribute of the os column.
  info.SetOSVersion("6.1 & up");
  info.SetTarget("debian");
  info.GenerateHostInfo();
  const std::string xml_path = dir.file("hostinfo.xml");
  ASSERT_TRUE(quorv::test::write_file(xml_path, info.GetXMLString()));

  // With --noout xmllint prints no document, so the expected output is empty.
  EXPECT_EQ(run_program({"xmllint", "--noout", xml_path}), "");
  struct Case {
    const char* xpath;
    const char* value;
  } cases[] = {
      {"count(/Config/hostinfo)", "1"},
      {"string(/Config/hostinfo/@remoteid)", ""},
      {"name(/Config/hostinfo/*[1])", "plugins"},
      {"name(/Config/hostinfo/*[2])", "envs"},
      {"count(/Config/hostinfo/plugins/column)", "3"},
      {"count(/Config/hostinfo/envs/column)", "2"},
      {"string(/Config/hostinfo/plugins/column[3]/@name)", "tools"},
      {"string(/Config/hostinfo/plugins/column[@name='tools'])", "a<b & c"},
      {"string(/Config/hostinfo/plugins/column[@name='tools']/@version)", "\"2\""},
      {"string(/Config/hostinfo/envs/column[@name='os']/@version)", "6.1 & up"},
      {"string(/Config/hostinfo/envs/column[@name='target'])", "debian"},
  };
  // xmllint ends each XPath result with a newline. Escaped characters read back as the original
  // text, and column 3 is tools because plugins print in name order.
  for (const auto& c : cases) {
    EXPECT_EQ(run_program({"xmllint", "--xpath", c.xpath, xml_path}), std::string(c.value) + "\n") << c.xpath;
  }
}

}  // namespace
