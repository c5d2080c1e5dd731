// The plugin a plain HTTP request addresses, from its path.
#include "remote/accept/plugin_name.h"

#include <gtest/gtest.h>

namespace {

TEST(PluginNameByPath, CgiNameElseFirstSegmentElseHtml) {
  const struct {
    const char* path;
    const char* plugin;
  } rows[] = {
      {"/x.cgi", "x"},
      {"/cgi-bin/login.cgi", "login"},
      {"/a/b/index.cgi/more", "index"},  // the name before the first ".cgi"
      {"x.cgi", "x"},                    // no '/' before it: from the start
      {"/desktop/view", "desktop"},
      {"/file", "file"},
      {"//query_status", ""},  // an empty first segment
      {"/", ""},
      {"index", "html"},
      {"", "html"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.plugin, DecidePluginNameByPath(r.path)) << r.path;
}

}  // namespace
