#include "editor/commands/web_url.hpp"

#include <gtest/gtest.h>

namespace tavik::commands::web {
namespace {

TEST(WebUrl, ParsesLikeABrowser) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* href;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173/index.html?x=1#y", "http", "127.0.0.1", "http://127.0.0.1:5173/index.html?x=1#y"},
      {"HTTP://LocalHost:5173/A", "http", "localhost", "http://localhost:5173/A"},
      {"  http://localhost/\t\n ", "http", "localhost", "http://localhost/"},
      {"http://local\thost:80/", "http", "localhost", "http://localhost/"},  // tabs go, the default port too
      // Numeric IPv4 forms all name 127.0.0.1.
      {"http://2130706433/", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://127.1", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://0177.0.0.01./", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://127.0.0.%31/", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://1.2.3.a/", "http", "1.2.3.a", "http://1.2.3.a/"},  // not a number at the end: a name
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http", "[::1]", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
      {"https://example.com:443", "https", "example.com", "https://example.com/"},
      {"https://example.com:8443/", "https", "example.com", "https://example.com:8443/"},
      {"https://例子.中国/路径?q=值", "https", "xn--fsqu00a.xn--fiqs8s",
       "https://xn--fsqu00a.xn--fiqs8s/%E8%B7%AF%E5%BE%84?q=%E5%80%BC"},
      {"https://Bücher。example/", "https", "xn--bcher-kva.example", "https://xn--bcher-kva.example/"},
      // Back-slashes separate like slashes; dot segments are resolved.
      {"http:\\\\127.0.0.1\\a\\..\\b", "http", "127.0.0.1", "http://127.0.0.1/b"},
      {"http:127.0.0.1/x", "http", "127.0.0.1", "http://127.0.0.1/x"},
      {"http://a/b/./c/../d", "http", "a", "http://a/b/d"},
      {"http://a/b/..", "http", "a", "http://a/"},
      {"http://a/b/%2e%2E/c/.", "http", "a", "http://a/c/"},
      {"http://a/ x\"<>`{}", "http", "a", "http://a/%20x%22%3C%3E%60%7B%7D"},
      {"http://a/?q= '\"#f r`", "http", "a", "http://a/?q=%20%27%22#f%20r%60"},
      {"http://user:pa ss@127.0.0.1/", "http", "127.0.0.1", "http://user:pa%20ss@127.0.0.1/"},
      {"http://evil.com@localhost:1/", "http", "localhost", "http://evil.com@localhost:1/"},
      // Other schemes are kept for the caller's scheme check.
      {"javascript:alert(1)", "javascript", "", "javascript:alert(1)"},
      {"File:///etc/passwd", "file", "", "file:///etc/passwd"},
      {"localhost:5173", "localhost", "", "localhost:5173"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto url = parse(c.in, error);
    ASSERT_TRUE(url) << c.in << ": " << error;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->href, c.href) << c.in;
  }
}

TEST(WebUrl, FailuresCarryTheParsersText) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/index.html", "relative URL without a base"},
      {"127.0.0.1:5173", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://127.0.0.1:99999/", "invalid port number"},
      {"http://127.0.0.1:8a/", "invalid port number"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://foo.0x/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"https://\xff\xfe/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse(c.in, error)) << c.in;
    EXPECT_EQ(error, c.error) << c.in;
  }
}

}  // namespace
}  // namespace tavik::commands::web
