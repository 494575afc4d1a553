/*
 * Checks opener_allows against the build's service origin: an https address spelled exactly as
 * that origin and followed by a path passes, while a bare origin, an explicit port, a user part, a
 * longer host, another scheme or its capitals, a backslash, a space or a newline is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "veltaro/build_config.hpp"
#include "veltaro/shell_gtk/plugins.hpp"

using veltaro::shell::gtk::opener_allows;

TEST(Opener, OpensOnlyHttpsPagesOfTheServiceHost) {
  const std::string origin(veltaro::build::SERVICE_ORIGIN);
  const std::string host(veltaro::build::SERVICE_HOST);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {origin + "/", true},
      {origin + "/help/start?x=1#top", true},
      {origin, false},            // no path
      {origin + ":443/", false},  // an explicit port is another spelling
      {origin + ":8443/", false},
      {origin + ".evil.example/", false},  // a longer host
      {origin + "@evil.example/", false},
      {"https://user@" + host + "/", false},
      {"http://" + host + "/", false},
      {"HTTPS://" + host + "/", false},
      {"https://" + host + "\\@evil.example/", false},
      {origin + "/a b", false},
      {origin + "/\n", false},
      {"https://example.com/", false},
      {"mailto:someone@" + host, false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  // The streamed address names the failing case, so one run reports every spelling the check gets
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}
