#include "platform/url.h"

#include <gtest/gtest.h>

namespace vondle {
namespace {

TEST(URL, TakesAnAddressApart) {
  const auto components = parseURL("HTTPS://Files.example.com:8443/a/b?c=d#e");
  ASSERT_TRUE(components);
  EXPECT_EQ(components->scheme, "https");
  EXPECT_EQ(components->host, "Files.example.com");
  EXPECT_EQ(components->port, "8443");
}

TEST(URL, KeepsTheBracketsOfANumericHost) {
  const auto components = parseURL("http://[::1]:80/");
  ASSERT_TRUE(components);
  EXPECT_EQ(components->host, "[::1]");
  EXPECT_EQ(components->port, "80");
  EXPECT_EQ(parseURL("http://127.0.0.1/")->port, "");
}

TEST(URL, TellsAbsoluteAddressesFromOtherTexts) {
  const struct {
    std::string_view text;
    bool absolute;
  } CASES[] = {
      {"https://example.com", true},
      {"https://example.com/a%20b?x[]=1", false},
      {"https://example.com/?x=%5B", true},
      {"file:///tmp/x", true},
      {"", false},
      {"example.com", false},
      {"/path", false},
      {"https://", false},
      {"https:///path", false},
      {"http://:80/", false},
      {"https://example.com/a b", false},
      {"https://example.com/%zz", false},
      {"https://example.com/caf\xC3\xA9", false},
      {"https://example.com/\r\nX-Header: 1", false},
      {"https://example.com:port/", false},
      {"https://example.com:80x/", false},
      {"https://example.com:65536/", false},
      {"https://example.com:65535/", true},
      {"https://example.com:/", true},
      {"https://1.2.3.4.example.com/", true},
      {"https://a@b@c/", false},
      {"https://us:er@example.com/", true},
      {"https://[::1]/", true},
      {"https://[::1]x/", false},
      {"https://[::g]/", false},
      {"https://[::1", false},
      {"https://[", false},
      {std::string_view("https://[::1\0]/", 16), false},
      {"https://exa%20mple.com/", true},
      {"https://ex[am]ple.com/", false},
      {"https://example.com/a#b#c", false},
      {"https://example.com/%4", false},
      {"https://example.com?x#y", true},
      {"1https://example.com", false},
  };
  for (const auto& [text, absolute] : CASES) EXPECT_EQ(isAbsoluteURL(text), absolute) << text;
}

TEST(URL, NoticesAUserBeforeTheHost) {
  EXPECT_FALSE(parseURL("https://example.com/a@b?c@d#e@f")->hasUser);
  for (const auto* text : {"https://user@example.com/", "https://user:secret@example.com/", "https://@example.com/"})
    EXPECT_TRUE(parseURL(text)->hasUser) << text;
}

TEST(URL, ThisMachineIsLoopback) {
  for (const char* host : {"localhost", "LOCALHOST", "x.localhost", "127.0.0.1", "127.1.2.3", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"example.test", "127.example.test", "127.0.0.1.example.test", "127.0.0.0.1", "10.0.0.1",
                           "localhost.example.test", "notlocalhost", "[::2]", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(URL, OnlyPlainHTTPToAnotherMachineIsUnprotected) {
  for (const char* url : {"http://example.test", "HTTP://example.test/x", "http://10.0.0.1:8080",
                          "http://localhost@example.test/", "http://127.0.0.1.example.test/"})
    EXPECT_TRUE(isUnprotected(url)) << url;
  for (const char* url :
       {"https://example.test", "http://localhost:1/", "http://127.0.0.1:8080", "http://[::1]:80/", "no address", ""})
    EXPECT_FALSE(isUnprotected(url)) << url;
}

TEST(URL, NamesTheHostOfAnAddressForTheLog) {
  EXPECT_EQ(hostOf("https://user:secret@host:1/x?y"), "host");
  EXPECT_EQ(hostOf("no address"), "");
  EXPECT_EQ(hostOf(""), "");
}

TEST(URL, AppendsQueryItemsInOrder) {
  EXPECT_EQ(withQuery("https://h/a", {{"since", "12"}, {"limit", "1000"}}), "https://h/a?since=12&limit=1000");
  EXPECT_EQ(withQuery("https://h/a?x=1", {{"y", "2"}}), "https://h/a?x=1&y=2");
  EXPECT_EQ(withQuery("https://h/a#part", {{"y", "2"}}), "https://h/a?y=2#part");
  EXPECT_EQ(withQuery("https://h/a", {{"y", ""}}), "https://h/a?y=");
}

TEST(URL, LeavesAnAddressWithoutQueryItemsAsItIs) {
  EXPECT_EQ(withQuery("https://h/a", {}), "https://h/a");
}

TEST(URL, EncodesWhatWouldPartOrChangeQueryItems) {
  EXPECT_EQ(withQuery("https://h/", {{"path", "a&b=c+d#e%f g;h/i?j:k@l"}}),
            "https://h/?path=a%26b%3Dc%2Bd%23e%25f%20g%3Bh/i?j:k@l");
  EXPECT_EQ(withQuery("https://h/", {{"n&m", "caf\xC3\xA9"}}), "https://h/?n%26m=caf%C3%A9");
  EXPECT_EQ(withQuery("https://h/", {{"a", std::string("\0\n\x7F", 3)}}), "https://h/?a=%00%0A%7F");
}

TEST(URL, EncodesEveryByteThatAQueryMayNotHold) {
  const std::string allowed = "azAZ09-._~!$&'()*+,;=:@/?";
  EXPECT_EQ(percentEncodeQueryAllowed(allowed), allowed);
  EXPECT_EQ(percentEncodeQueryAllowed(" \"#%<>[\\]^`{|}\xFF"), "%20%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%FF");
}

}  // namespace
}  // namespace vondle
