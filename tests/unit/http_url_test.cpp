#include "internal/platform/http_url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/http_quote.hpp"

namespace vesperil::platform {
namespace {

TEST(HttpUrlTest, RejectsWhatUrlParsersRefuse) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"http://localhost:3000/%zz",
       R"(parse "http://localhost:3000/%zz": invalid URL escape "%zz")"},
      {"http://localhost:3000/a%4",
       R"(parse "http://localhost:3000/a%4": invalid URL escape "%4")"},
      {"http://localhost:3000/%", R"(parse "http://localhost:3000/%": invalid URL escape "%")"},
      {"http://localhost:3000/a\x01z",
       R"(parse "http://localhost:3000/a\x01z": invalid control character in URL)"},
      {"http://localhost:3000/\x7f",
       R"(parse "http://localhost:3000/\x7f": invalid control character in URL)"},
      {"http://localhost:3000/a\nb",
       R"(parse "http://localhost:3000/a\nb": invalid control character in URL)"},
      {"http://localhost:3000abc/",
       R"(parse "http://localhost:3000abc/": invalid port ":3000abc" after host)"},
      {"http://local host/", R"(parse "http://local host/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b@h/", R"(parse "http://a b@h/": invalid userinfo)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/p#%zz", R"(parse "http://h/p#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url.ok()) << c.text;
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(HttpUrlTest, KeepsTargetsByteForByteAndEscapesOnlyWhatHttpForbids) {
  struct Case {
    std::string text;
    std::string request_url;
  };
  const Case cases[] = {
      {"http://localhost:3000/search?q=a+b", "http://localhost:3000/search?q=a+b"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://localhost:3000?x", "http://localhost:3000?x"},
      {"http://localhost:3000/p#frag", "http://localhost:3000/p"},
      {"http://localhost:3000/a/../b/./c", "http://localhost:3000/a/../b/./c"},
      {"http://localhost:3000//double", "http://localhost:3000//double"},
      {"http://localhost:3000/%41%2f?%zz=100%", "http://localhost:3000/%41%2f?%zz=100%"},
      {"http://localhost:3000/!$&'()*+,;=:@[]~", "http://localhost:3000/!$&'()*+,;=:@[]~"},
      {"http://localhost:3000/a b\"<>\\^`{|}?c d|",
       "http://localhost:3000/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D?c%20d%7C"},
      {"http://localhost:3000/caf\xc3\xa9?q=\xff", "http://localhost:3000/caf%C3%A9?q=%FF"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->RequestUrl(), c.request_url);
  }
}

TEST(HttpUrlTest, SplitsAuthorityAndFormatsForEachUse) {
  auto url = ParseUrl("HTTPS://User:pw@Example.COM:8443/x?y#z");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userinfo, "User:pw");
  EXPECT_EQ(url->Hostname(), "example.com");
  EXPECT_EQ(url->Port(), "8443");
  EXPECT_EQ(url->String(), "https://User:***@Example.COM:8443/x?y#z");
  EXPECT_EQ(url->RequestUrl(), "https://User:pw@Example.COM:8443/x?y");
  EXPECT_EQ(url->RefererUrl(), "https://Example.COM:8443/x?y");

  auto v6 = ParseUrl("http://[::1]:8080/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");
  auto bare_v6 = ParseUrl("http://[::1]/");
  ASSERT_TRUE(bare_v6.ok());
  EXPECT_EQ(bare_v6->Port(), "");
}

// RFC 3986, section 5.4, with the base URL given there.
TEST(HttpUrlTest, ResolvesReferencesAsRfc3986) {
  const auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x/../y", "https://other:8443/y"},
      {"/new path", "http://a/new%20path"},
  };
  for (const auto& [reference, expected] : cases) {
    auto ref = ParseUrl(reference);
    ASSERT_TRUE(ref.ok()) << reference;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), expected) << reference;
  }
}

TEST(HttpQuoteTest, QuotesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"GE T", R"("GE T")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\n\t\a\b\f\v", R"("\r\n\t\a\b\f\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(Quote(text), quoted);
}

}  // namespace
}  // namespace vesperil::platform
