// Addresses quoted in running text (errors, log lines) lose their passwords.
#include "common/text/url_credentials.h"

#include <gtest/gtest.h>

namespace vellumor::text {
namespace {

TEST(UrlCredentialsTest, HidesThePasswordOfEveryAddressInAText) {
  const struct {
    std::string text;
    std::string hidden;
  } cases[] = {
      {"http://user:PASS@host:8/v1", "http://user:********@host:8/v1"},
      {"连接上游失败（请求 https://a:b@x.test/models）；又见 http://c:d%40e@y.test?q=1",
       "连接上游失败（请求 https://a:********@x.test/models）；又见 http://c:********@y.test?q=1"},
      {"{\"base_url\": \"http://token123@host/v1\"}",
       "{\"base_url\": \"http://********@host/v1\"}"},
      {"http://user:@host", "http://user:********@host"},
      // Not user information: an "@" in the path or query, or after a blank.
      {"http://host/a@b?c=d@e", "http://host/a@b?c=d@e"},
      {"see http://host and mail me@example.com", "see http://host and mail me@example.com"},
      {"no address at all", "no address at all"},
      {"http://user:********@host", "http://user:********@host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hide_url_passwords(c.text), c.hidden) << c.text;
    EXPECT_EQ(has_url_credentials(c.text),
              c.text != c.hidden || c.text.find("********@") != std::string::npos)
        << c.text;
  }
}

}  // namespace
}  // namespace vellumor::text
