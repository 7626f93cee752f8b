#include "platform/net/url.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace net {
namespace {

TEST(UrlTest, ParsesParts) {
  struct Case {
    std::string in, scheme, user, password, host, hostname, port, path, query, uri;
  } cases[] = {
      {"https://api.example:6443/api/v1/pods?watch=1&rv=5", "https", "", "", "api.example:6443", "api.example", "6443",
       "/api/v1/pods", "watch=1&rv=5", "/api/v1/pods?watch=1&rv=5"},
      {"HTTPS://User:p%40ss@Host.Example", "https", "User", "p@ss", "host.example", "host.example", "", "", "", "/"},
      {"http://[::1]:8080/x%20y", "http", "", "", "[::1]:8080", "::1", "8080", "/x y", "", "/x%20y"},
      {"http://[fe80::1%25eth0]/", "http", "", "", "[fe80::1%25eth0]", "fe80::1%25eth0", "", "/", "", "/"},
      {"https://h/a%2Fb", "https", "", "", "h", "h", "", "/a/b", "", "/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << u.status();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user.value_or(""), c.user);
    EXPECT_EQ(u->password.value_or(""), c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->RequestUri(), c.uri);
  }
}

TEST(UrlTest, RefusesMalformed) {
  for (std::string in : {"http://host:port/", "http://a b/", "http://[::1/", "http://h\r\nX: y/", "http://h/\n",
                         "http://h:80:90/", "://nohost", "http://ho/st%zz", "http://h%/",
                         "localhost:8080", "http://h/p\x7f"}) {
    SCOPED_TRACE(in);
    auto u = ParseUrl(in);
    EXPECT_FALSE(u.ok());
    if (!u.ok()) {
      EXPECT_TRUE(base::Message(u.status()).starts_with("parse \"")) << u.status();
    }
  }
  EXPECT_FALSE(ParseRequestUrl("/relative/only").ok());
  EXPECT_FALSE(ParseRequestUrl("https:///nohost").ok());
}

TEST(UrlTest, StringRoundTripsAndRedacts) {
  for (std::string in : {"https://user:pw@host:1/a/b?x=1#frag", "http://[::1]:80/", "https://h/a%2Fb?q=a+b"}) {
    auto u = ParseUrl(in);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->String(), in);
  }
  EXPECT_EQ(ParseUrl("https://user:secret@h/")->Redacted(), "https://user:xxxxx@h/");
}

TEST(UrlTest, ResolvesReferences) {
  auto base_url = ParseUrl("https://h:1/a/b/c?q=1");
  ASSERT_TRUE(base_url.ok());
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"d", "https://h:1/a/b/d"},          {"../d?x=2", "https://h:1/a/d?x=2"}, {"/x", "https://h:1/x"},
      {"//other/y", "https://other/y"},    {"?z=3", "https://h:1/a/b/c?z=3"},   {"http://e/f", "http://e/f"},
      {"", "https://h:1/a/b/c?q=1"},       {"../../../../x", "https://h:1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base_url->Resolve(c.ref);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->String(), c.want);
  }
}

TEST(ValuesTest, EncodesSortedAndEscaped) {
  Values v;
  v.Add("zeta", "a b");
  v.Add("alpha", "1+1/2");
  v.Add("alpha", "x&y=z");
  v.Add("mid", "");
  v.Add("ü", "é~._-");
  EXPECT_EQ(v.Encode(), "alpha=1%2B1%2F2&alpha=x%26y%3Dz&mid=&zeta=a+b&%C3%BC=%C3%A9~._-");
  auto back = ParseQuery(v.Encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->map(), v.map());
  EXPECT_FALSE(ParseQuery("a=%zz").ok());
  EXPECT_EQ(QueryEscape("a b+c/d"), "a+b%2Bc%2Fd");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(HostPortTest, SplitsAndJoins) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"h:80", "h", "80", true},  {"[::1]:443", "::1", "443", true}, {"1.2.3.4:0", "1.2.3.4", "0", true},
      {"h", "", "", false},       {"::1:80", "", "", false},         {"[::1]", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.ok(), c.ok) << (hp.ok() ? "" : std::string(base::Message(hp.status())));
    if (c.ok) {
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
      EXPECT_EQ(JoinHostPort(hp->first, hp->second), c.in);
    }
  }
}

}  // namespace
}  // namespace net
