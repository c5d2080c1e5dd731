// The platform helper: the VPN JSON texts as maps, the language choice
// (also in child processes under Chinese locales), the clipboard, and the
// login item through the autostart folder.
#include "tray/platform_helper/mac_fix.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

// Checks the platform helper's conversions and desktop hooks: the VPN JSON texts turned into maps,
// the language choice, the clipboard and the autostart login item. The fixture's helper has an
// empty program path and serves the methods that need none. The login-item test builds its own
// helper around a script in a temporary folder. The language test also runs this test binary again
// under a given locale and reads the language line it prints.
class PlatformHelper : public ::testing::Test {
 protected:
  MacFix helper{QString{}};
};

// QVariantMap keeps its keys sorted as strings, so "10" comes before "9".
QString Keys(const QVariantMap& map) { return QStringList(map.keys()).join(","); }

TEST_F(PlatformHelper, VpnGroups) {
  struct Case {
    const char* json;
    const char* keys;
    const char* names;  // values in key order
  };
  // Rows show that a repeated id keeps the last name, a missing id becomes key 0, entries with a
  // non-numeric id, a non-string name or no object form are dropped, and ids past 32 bits survive;
  // empty, non-object, non-array or unparsable text gives an empty map.
  const Case cases[] = {
      {R"({"grps":[{"id":10,"name":"ten","type":1},{"id":9,"name":"nine"}]})", "10,9", "ten,nine"},
      {R"({"grps":[{"id":7,"name":"a"},{"id":7,"name":"b"}]})", "7", "b"},
      {R"(/* comment */ {"grps":[{"name":"no id"}]})", "0", "no id"},
      {R"({"grps":[{"id":"x","name":"a"},{"id":5,"name":[1]},3,{"id":4294967296,"name":"big"}]})", "4294967296", "big"},
      {R"({"grps":[{"id":-2,"name":"中文"}]})", "-2", "中文"},
      {"", "", ""},
      {"[]", "", ""},
      {R"({"grps":{}})", "", ""},
      {"{not json", "", ""},
  };
  for (const Case& c : cases) {
    const QVariantMap map = helper.getVpnGroups(QString::fromUtf8(c.json));
    EXPECT_EQ(Keys(map), QString::fromUtf8(c.keys)) << c.json;
    QStringList names;
    for (const QVariant& v : map) names << v.toString();
    EXPECT_EQ(names.join(","), QString::fromUtf8(c.names)) << c.json;
  }
}

TEST_F(PlatformHelper, VpnGroupMembers) {
  const QVariantMap map = helper.getVpnGroupMembers(QString::fromUtf8(R"({"group_id":7,"mbrs":[
      {"ip_address":"10.0.0.2","is_online":true,"name":"first","type":1},
      {"ip_address":"10.0.0.2","is_online":false,"name":"later","type":1},
      {"ip_address":"10.0.0.3","is_online":1,"name":"on","type":"2"},
      {"ip_address":"10.0.0.4","name":"absent"},
      {"ip_address":"10.0.0.5","is_online":true,"name":{"x":1}},
      "junk"]})"));
  EXPECT_EQ(Keys(map), "10.0.0.2,10.0.0.3,10.0.0.4");
  const QVariantMap later = map["10.0.0.2"].toMap();
  EXPECT_EQ(later["name"].toString(), "later");
  // A false or missing is_online reads as "0", true or 1 as "1"; a missing type reads as an empty
  // text.
  EXPECT_EQ(later["is_online"].toString(), "0");
  EXPECT_EQ(later["type"].toString(), "1");
  EXPECT_EQ(later["ip_address"].toString(), "10.0.0.2");
  EXPECT_EQ(map["10.0.0.3"].toMap()["is_online"].toString(), "1");
  EXPECT_EQ(map["10.0.0.3"].toMap()["type"].toString(), "2");
  EXPECT_EQ(map["10.0.0.4"].toMap()["is_online"].toString(), "0");
  EXPECT_EQ(map["10.0.0.4"].toMap()["type"].toString(), "");
  EXPECT_TRUE(helper.getVpnGroupMembers("").isEmpty());
  EXPECT_TRUE(helper.getVpnGroupMembers("[]").isEmpty());
}

TEST_F(PlatformHelper, Language) {
  struct Case {
    QStringList languages;
    const char* answer;
  };
  // Only simplified-Chinese tags or regions give chs; bare zh, zh-Hant, zh-TW and an empty list
  // give eng.
  const Case cases[] = {
      {{"zh-CN", "zh", "zh-Hans-CN"}, "chs"},
      {{"zh-SG"}, "chs"},
      {{"zh-Hans"}, "chs"},
      {{"zh-Hans-CN"}, "chs"},
      {{"zh-TW", "zh"}, "eng"},
      {{"zh-Hant"}, "eng"},
      {{"zh"}, "eng"},
      {{"en-US"}, "eng"},
      {{}, "eng"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MacFix::LanguageFor(c.languages), c.answer) << c.languages.join(",").toStdString();

  // What Qt makes of the locale of a real process.
  char self[4096];
  // readlink does not end the path with a zero byte, so one byte is kept free and set after it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const auto& [lang, answer] :
       {std::pair<std::string, std::string>{"zh_CN.UTF-8", "chs"}, {"zh_TW.UTF-8", "eng"}}) {
    // With LANGUAGE, LC_ALL and LC_MESSAGES removed, LANG alone sets the child's locale; the
    // offscreen platform lets it start without a display.
    const std::string out = quorv::test::run_program(
        {"env", "-u", "LANGUAGE", "-u", "LC_ALL", "-u", "LC_MESSAGES", "LANG=" + lang, "QUORV_PRINT_LANGUAGE=1",
         "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0", self});
    EXPECT_NE(out.find("LANGUAGE " + answer + "\n"), std::string::npos) << lang << ": " << out;
  }
}

TEST_F(PlatformHelper, ClipboardAndLoginItem) {
  helper.copyToClipboard(QString::fromUtf8("10.8.0.5 地址"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), QString::fromUtf8("10.8.0.5 地址"));

  quorv::test::TempDir dir;
  const std::string program = dir.file("quorvia");
  quorv::test::write_file(program, "#!/bin/sh\n");
  ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  MacFix item(QString::fromStdString(program));
  EXPECT_FALSE(item.checkAppFromLoginItem());
  item.addAppToLoginItem();
  EXPECT_TRUE(item.checkAppFromLoginItem());
  // The entry is named after the program file: quorvia gives quorvia.desktop.
  EXPECT_FALSE(quorv::test::read_file(dir.file("config/autostart/quorvia.desktop")).empty());
  item.deleteAppFromLoginItem();
  EXPECT_FALSE(item.checkAppFromLoginItem());
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
