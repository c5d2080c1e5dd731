// The VPN view: what each event keeps or drops, and texts copied into fields
// too small for them, which must stay whole JSON.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>

#include "service/listener/vpn_view.h"

namespace {

bool ParsesAsJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

TEST(VpnView, EventsKeepAndDropWhatTheyShould) {
  VpnView view;
  view.OnLogin("10.9.0.7");
  view.OnGroups("{\"groups\":[1]}");
  view.OnMembers(1, "[\"a\"]");
  EXPECT_EQ("[\"a\"]", view.FindGroupMembers(1));
  EXPECT_EQ("", view.FindGroupMembers(2));
  view.OnGroups("{\"groups\":[1,2]}");  // a new group list drops the member lists
  EXPECT_EQ("", view.FindGroupMembers(1));
  view.OnMembers(2, "[]");
  view.Clear();
  char address[16];
  char groups[64];
  unsigned int w0 = 9, w1 = 9;
  view.GetVPNInfo(address, sizeof address, w0, w1, groups, sizeof groups);
  EXPECT_STREQ("10.9.0.7", address);
  EXPECT_STREQ("", groups);
  EXPECT_EQ("", view.FindGroupMembers(2));
}

TEST(VpnView, TextsTooLongForTheFieldStayWholeJson) {
  // As the styled writer hands them over: indented, with a list of items.
  const std::string styled =
      "{\n   \"groups\" : [\n      {\n         \"id\" : 1,\n         \"name\" : \"first group\"\n      },\n"
      "      {\n         \"id\" : 2,\n         \"name\" : \"second group\"\n      },\n"
      "      {\n         \"id\" : 3,\n         \"name\" : \"third group\"\n      }\n   ]\n}\n";
  const std::string compact_all =
      "{\"groups\":[{\"id\":1,\"name\":\"first group\"},{\"id\":2,\"name\":\"second group\"},"
      "{\"id\":3,\"name\":\"third group\"}]}";
  const std::string compact_two =
      "{\"groups\":[{\"id\":1,\"name\":\"first group\"},{\"id\":2,\"name\":\"second group\"}]}";
  struct Row {
    size_t size;
    std::string expected;
  } rows[] = {
      {styled.size() + 1, styled},            // fits as it is
      {compact_all.size() + 1, compact_all},  // fits compactly
      {compact_all.size(), compact_two},      // one item too many
      {14, "{\"groups\":[]}"},                // only the empty list fits
      {13, ""},                               // nothing whole fits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    std::string field(row.size + 8, 'z');
    CopyJsonFitting(styled, &field[0], row.size);
    EXPECT_EQ(row.expected, std::string(field.c_str()));
    EXPECT_EQ(std::string(8, 'z'), field.substr(row.size)) << "nothing past the field";
    if (!row.expected.empty()) {
      EXPECT_TRUE(ParsesAsJson(field.c_str()));
    }
  }
  char small[8];
  CopyJsonFitting("not json at all, and long", small, sizeof small);
  EXPECT_STREQ("", small);
}

}  // namespace
