/*
 * Tests how CQueryHostInfoImplLinux records plugin and environment attributes in the configuration
 * file and prints them as host-information XML. Each attribute becomes a section with text and
 * version keys, and its name is appended to a plugins or envs list entry. GenerateHostInfo reads
 * the file back, and GetXMLString then prints plugins before envs, each group ordered by name,
 * with XML escaping. CHostAttributeInfo is also tested directly on an in-memory attribute map.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "session/hostinfo/host_attribute_info.h"
#include "session/hostinfo/query_host_info_impl.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::read_file;
using quorv::test::TempDir;
using quorv::test::write_file;

// The declaration that begins every printed document.
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

class HostInfoTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("velkremote_config.conf");
  // Bound to a file that does not exist yet; the first call that stores an attribute creates it.
  CQueryHostInfoImplLinux info_{path_.c_str()};
};

// What the host service records when it starts, and what it uploads.
TEST_F(HostInfoTest, ServiceAttributesAreStoredAndPrinted) {
  // Both calls store environment attributes, named os and target, with the given value as their
  // text.
  info_.SetOSType("osx");
  info_.SetTarget("mac");
  info_.AddnewAttribute(ATTRTYPE_PLUGIN, "file", "", "1.0.0.0");
  info_.AddnewAttribute(ATTRTYPE_PLUGIN, "desktop", "", "1.0.0.0");
  info_.AddnewAttribute(ATTRTYPE_PLUGIN, "desktop", "", "1.0.0.0");  // listed once
  // Each list value starts with a comma, and names are appended in call order; the repeated
  // desktop adds neither a second list entry nor a second section.
  EXPECT_EQ(read_file(path_),
            "[envs]\nenvs=,os,target\n\n\n[os]\ntext=osx\n\n\n[target]\ntext=mac\n\n\n"
            "[plugins]\nplugins=,file,desktop\n\n\n[file]\ntext=\nversion=1.0.0.0\n\n\n"
            "[desktop]\ntext=\nversion=1.0.0.0\n");

  // The XML orders columns by name, desktop before file, although file was stored first;
  // environment columns carry an empty version.
  EXPECT_EQ(info_.GenerateHostInfo(), 0);
  const std::string expected = std::string(kDeclaration) +
                               "<Config><hostinfo remoteid=\"\"><plugins>"
                               "<column name=\"desktop\" version=\"1.0.0.0\"></column>"
                               "<column name=\"file\" version=\"1.0.0.0\"></column></plugins><envs>"
                               "<column name=\"os\" version=\"\">osx</column>"
                               "<column name=\"target\" version=\"\">mac</column></envs></hostinfo></Config>";
  EXPECT_EQ(info_.GetXMLString(), expected);
  // A second call gives the same text, so printing does not append to earlier output.
  EXPECT_EQ(info_.GetXMLString(), expected);
}

TEST_F(HostInfoTest, ListsAreReadLeniently) {
  // Empty list elements, a name in both lists, a name without a section.
  ASSERT_TRUE(write_file(path_,
                         "[Plugins]\nPlugins=,,desktop,,file,\n[envs]\nenvs=os,file,gone\n"
                         "[Desktop]\nText=d\nVersion=2\n[file]\ntext=f\n[os]\ntext=linux\n"));
  // Sections and keys are found despite capital letters, and empty list elements are skipped.
  // file, named in both lists, is printed once, under envs, and gone, which has no section, is
  // printed with empty text and version.
  info_.GenerateHostInfo();
  EXPECT_EQ(info_.GetXMLString(), std::string(kDeclaration) +
                                      "<Config><hostinfo remoteid=\"\"><plugins>"
                                      "<column name=\"desktop\" version=\"2\">d</column></plugins><envs>"
                                      "<column name=\"file\" version=\"\">f</column>"
                                      "<column name=\"gone\" version=\"\"></column>"
                                      "<column name=\"os\" version=\"\">linux</column></envs></hostinfo></Config>");
  // The names read from the list match exactly: Desktop fails although the section is written
  // [Desktop]. An empty name and a kind outside the defined ones are false too.
  EXPECT_TRUE(info_.AttributeExist(ATTRTYPE_PLUGIN, "desktop"));
  EXPECT_FALSE(info_.AttributeExist(ATTRTYPE_PLUGIN, "Desktop"));  // case matters
  EXPECT_FALSE(info_.AttributeExist(ATTRTYPE_PLUGIN, ""));
  EXPECT_FALSE(info_.AttributeExist(static_cast<_ATTRTYPE>(3), "desktop"));
}

TEST_F(HostInfoTest, AttributeKeysAndFailures) {
  // A null text is stored as an empty text key, and an empty version writes no version key at all.
  info_.AddnewAttribute(ATTRTYPE_PLUGIN, "viewer", nullptr, "");
  // An empty name stores nothing, not even an envs list.
  info_.AddnewAttribute(ATTRTYPE_ENV, "", "x", "1");  // no name: nothing
  EXPECT_EQ(read_file(path_), "[plugins]\nplugins=,viewer\n\n\n[viewer]\ntext=\n");

  std::string out = "stale";
  // A missing key still returns true, with out emptied, and the next call shows section and key
  // matched without regard to case.
  EXPECT_TRUE(info_.GetAttribute("", "nosuchkey", "", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(info_.GetAttribute("PLUGINS", "Plugins", "", out));
  EXPECT_EQ(out, ",viewer");
  // An empty key is refused for both reading and writing, and so is a value whose line breaks
  // would start a new section.
  EXPECT_FALSE(info_.GetAttribute("plugins", "", "", out));
  EXPECT_FALSE(info_.SetAttribute("viewer", "", "x"));
  EXPECT_FALSE(info_.SetAttribute("viewer", "text", "a\n[base]\npass=x"));

  // Without a path every read and write fails, yet GenerateHostInfo still returns 0.
  CQueryHostInfoImplLinux no_path(nullptr);
  EXPECT_FALSE(no_path.GetAttribute("base", "text", "", out));
  EXPECT_FALSE(no_path.SetAttribute("base", "text", "x"));
  EXPECT_EQ(no_path.GenerateHostInfo(), 0);

  // An existing file that cannot be read is never replaced.
  const std::string folder = dir_.file("folder.conf");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The path is a directory: writing fails and leaves it in place, while reading returns true with
  // an empty result, so a read failure is not reported here.
  CQueryHostInfoImplLinux unreadable(folder.c_str());
  EXPECT_FALSE(unreadable.SetAttribute("viewer", "text", "x"));
  EXPECT_TRUE(unreadable.GetAttribute("viewer", "text", "", out));
  EXPECT_EQ(out, "");
}

TEST(HostAttributeInfo, PrintsSectionsAndEscapesText) {
  // The os attribute is of the environment kind, for which no section name is given below, so it
  // is left out of the XML.
  CHostAttributeInfo::AttributeMap attributes{
      {"b", _ATTRINFO(ATTRTYPE_PLUGIN, "b", "1<2", "", "x & y <z>")},
      {"a", _ATTRINFO(ATTRTYPE_PLUGIN, "a", "", "", "\"q\"")},
      {"os", _ATTRINFO(ATTRTYPE_ENV, "os", "", "", "linux")},  // kind without a section
  };
  // The second argument maps each kind to its element name; only plugins is named here.
  CHostAttributeInfo info(attributes, {{ATTRTYPE_PLUGIN, "plugins"}});
  const std::string expected = std::string(kDeclaration) +
                               "<Config><hostinfo remoteid=\"\"><plugins>"
                               "<column name=\"a\" version=\"\">&quot;q&quot;</column>"
                               "<column name=\"b\" version=\"1&lt;2\">x &amp; y &lt;z&gt;</column>"
                               "</plugins></hostinfo></Config>";
  // Columns print in name order, a before b, with &, <, > and " escaped in text and version alike.
  EXPECT_EQ(info.GetXMLString(), expected);
  EXPECT_EQ(info.GetXMLString(), expected);  // printed afresh, not appended

  // A kind without attributes is an empty element.
  EXPECT_EQ(info.ModifySection(ATTRTYPE_ENV, "envs"), 0);
  info.set_Attributes({});
  EXPECT_EQ(info.GetXMLString(), std::string(kDeclaration) +
                                     "<Config><hostinfo remoteid=\"\"><plugins /><envs />"
                                     "</hostinfo></Config>");
  // A null name is refused with -1.
  EXPECT_EQ(info.ModifySection(ATTRTYPE_ENV, nullptr), -1);
}

TEST(HostAttributeInfo, AttributeLookupAndUpdate) {
  CHostAttributeInfo info({}, {});
  // An unknown name returns a default attribute: plugin kind and empty strings. A null name gives
  // the same.
  _ATTRINFO missing = info.Attribute("nosuch");
  EXPECT_EQ(missing.type, ATTRTYPE_PLUGIN);
  EXPECT_EQ(missing, _ATTRINFO(ATTRTYPE_PLUGIN, "", "", "", ""));
  EXPECT_EQ(info.Attribute(nullptr), missing);

  // A null name is refused with -1; a new name is inserted and gives 0.
  EXPECT_EQ(info.ModifyAttribtue(nullptr, missing), -1);
  EXPECT_EQ(info.ModifyAttribtue("os", _ATTRINFO(ATTRTYPE_ENV, "os", "1", "e1", "linux")), 0);
  // Equal apart from extra: the stored attribute stays as it was.
  info.ModifyAttribtue("os", _ATTRINFO(ATTRTYPE_ENV, "os", "1", "e2", "linux"));
  EXPECT_EQ(info.Attribute("os").extra, "e1");
  // The version differs this time, so the whole attribute is replaced, its extra value included.
  info.ModifyAttribtue("os", _ATTRINFO(ATTRTYPE_ENV, "os", "2", "e3", "linux"));
  EXPECT_EQ(info.Attribute("os").version, "2");
  EXPECT_EQ(info.Attribute("os").extra, "e3");

  // A single column prints its name, version and text with & and < escaped, and gives the same
  // text when printed again.
  _ATTRINFO column(ATTRTYPE_PLUGIN, "a&b", "1", "", "t<");
  EXPECT_EQ(column.GetXMLString(), "<column name=\"a&amp;b\" version=\"1\">t&lt;</column>");
  EXPECT_EQ(column.GetXMLString(), "<column name=\"a&amp;b\" version=\"1\">t&lt;</column>");
}

}  // namespace
