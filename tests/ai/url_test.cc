#include "ai/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "records/bytes.h"

namespace quorvane {
namespace {

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: the parser fails
};

// Named by the input, control characters escaped, so test names stay one readable line.
void PrintTo(const HrefCase& c, std::ostream* os) {
  for (unsigned char ch : std::string_view(c.input)) {
    if (ch < 0x20 || ch == 0x7F) {
      *os << "\\x" << hex_digit(ch >> 4) << hex_digit(ch);
    } else {
      *os << ch;
    }
  }
}

class UrlHrefTest : public testing::TestWithParam<HrefCase> {};

TEST_P(UrlHrefTest, ParsesAndSerialises) {
  const HrefCase& c = GetParam();
  std::optional<Url> url = parse_url(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << serialize_url(*url);
  } else {
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(serialize_url(*url), c.href);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlHrefTest,
    testing::Values(
        // Scheme and host case, default ports, surrounding controls and inner tabs/newlines.
        HrefCase{"HTTP://Example.COM:80/a", "http://example.com/a"},
        HrefCase{"https://x.test:443", "https://x.test/"},
        HrefCase{"https://x.test:0443/", "https://x.test/"},
        HrefCase{"http://x.test:8080", "http://x.test:8080/"},
        HrefCase{" \t http://x.test/ \n", "http://x.test/"},
        HrefCase{"ht\ttp://x.te\nst/p\rq", "http://x.test/pq"},
        // Missing or extra slashes and backslashes after a special scheme.
        HrefCase{"http:x.test/a", "http://x.test/a"},
        HrefCase{"http:\\\\x.test\\a\\b", "http://x.test/a/b"},
        HrefCase{"https:///x.test/a", "https://x.test/a"},
        // IPv4 forms.
        HrefCase{"http://127.1/", "http://127.0.0.1/"},
        HrefCase{"http://0x7f.1/", "http://127.0.0.1/"},
        HrefCase{"http://0177.0.0.1/", "http://127.0.0.1/"},
        HrefCase{"http://2130706433/", "http://127.0.0.1/"},
        HrefCase{"http://127.0.0.1./", "http://127.0.0.1/"},
        HrefCase{"http://0x/", "http://0.0.0.0/"},
        HrefCase{"http://1.2.3.4.5/", nullptr},
        HrefCase{"http://256.0.0.1/", nullptr},
        HrefCase{"http://1.2.3.256/", nullptr},
        HrefCase{"http://0x100000000/", nullptr},
        HrefCase{"http://1.2.3.09/", nullptr},
        HrefCase{"http://foo.09/", nullptr},
        HrefCase{"http://1..2/", nullptr},
        HrefCase{"http://09.example/", "http://09.example/"},
        // IPv6 parsing and the compressed serialisation.
        HrefCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        HrefCase{"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
        HrefCase{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        HrefCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        HrefCase{"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
        HrefCase{"http://[1::]/", "http://[1::]/"},
        HrefCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        HrefCase{"http://[::1/", nullptr},
        HrefCase{"http://[:::1]/", nullptr},
        HrefCase{"http://[1::2::3]/", nullptr},
        HrefCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        HrefCase{"http://[::1.2.3]/", nullptr},
        HrefCase{"http://[::01.2.3.4]/", nullptr},
        HrefCase{"http://[x]/", nullptr},
        // Domains through IDNA, percent-decoding first.
        HrefCase{"http://LOCALHOST:1/", "http://localhost:1/"},
        HrefCase{"http://M\xC3\xBCnchen.DE/", "http://xn--mnchen-3ya.de/"},
        HrefCase{"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/"},  // full-width EX
        HrefCase{"http://%41.com/", "http://a.com/"},
        HrefCase{"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
        HrefCase{"http://example.com./", "http://example.com./"},
        HrefCase{"http://-x-.test/", "http://-x-.test/"},
        HrefCase{"http://xn--/", nullptr},
        HrefCase{"http://a b/", nullptr},
        HrefCase{"http://a%20b/", nullptr},
        HrefCase{"http://a%00b/", nullptr},
        HrefCase{"http://a<b/", nullptr},
        HrefCase{"http://%/", nullptr},
        HrefCase{"http://\xE2\x80\x8D.test/", nullptr},  // a lone joiner fails CheckJoiners
        // Ports.
        HrefCase{"http://x.test:65535/", "http://x.test:65535/"},
        HrefCase{"http://x.test:65536/", nullptr},
        HrefCase{"http://x.test:8x/", nullptr},
        HrefCase{"http://x.test:/", "http://x.test/"},
        HrefCase{"http://:80/", nullptr},
        // Paths: dot segments, percent-encoding of the path set.
        HrefCase{"http://x.test/a/b/../c/./d", "http://x.test/a/c/d"},
        HrefCase{"http://x.test/a/%2e%2E/b/%2e", "http://x.test/b/"},
        HrefCase{"http://x.test/../../a", "http://x.test/a"},
        HrefCase{"http://x.test/a b\"<>`{}^|", "http://x.test/a%20b%22%3C%3E%60%7B%7D%5E|"},
        HrefCase{"http://x.test/\xC3\xBC%zz", "http://x.test/%C3%BC%zz"},
        // Query and fragment sets.
        HrefCase{"http://x.test/?a b'\"#c d`", "http://x.test/?a%20b%27%22#c%20d%60"},
        HrefCase{"http://x.test?\xC3\xBC#\xC3\xBC", "http://x.test/?%C3%BC#%C3%BC"},
        HrefCase{"http://x.test/p?q/?#f#", "http://x.test/p?q/?#f#"},
        // Credentials.
        HrefCase{"http://user:pa ss@x.test/", "http://user:pa%20ss@x.test/"},
        HrefCase{"http://a@b@x.test/", "http://a%40b@x.test/"},
        HrefCase{"http://@x.test/", "http://x.test/"},
        HrefCase{"http://user@/", nullptr},
        // No base URL: a relative text fails; other schemes parse by their own rules.
        HrefCase{"example.com/api", nullptr},
        HrefCase{"//example.com/api", nullptr},
        HrefCase{"", nullptr},
        HrefCase{"http://", nullptr},
        HrefCase{"1http://x/", nullptr},
        HrefCase{"ftp://x.test/a", "ftp://x.test/a"},
        HrefCase{"ftp://x.test:21/", "ftp://x.test/"},
        HrefCase{"localhost:8080", "localhost:8080"},
        HrefCase{"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        HrefCase{"foo://Host:1/a b", "foo://Host:1/a%20b"},
        HrefCase{"foo://a b/", nullptr},
        HrefCase{"foo:/.//p", "foo:/.//p"},
        HrefCase{"file:///C|/x/../..", "file:///C:/"},
        HrefCase{"file://LOCALHOST/etc", "file:///etc"},
        HrefCase{"file://a b/", nullptr}));

TEST(UrlTest, KeepsTheParts) {
  std::optional<Url> url = parse_url("https://User:Pw@Sub.Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pw");
  EXPECT_EQ(url->host, "sub.example.com");
  EXPECT_EQ(url->host_kind, HostKind::kDomain);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(serialize_url(*url, false), "https://User:Pw@sub.example.com:8443/a/b?x=1");

  std::optional<Url> bare = parse_url("http://x.test");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
}

TEST(UrlTest, LoopbackHosts) {
  struct Case {
    const char* input;
    bool loopback;
  };
  for (const Case& c : {Case{"http://localhost/", true}, Case{"http://LocalHost./", false},
                        Case{"http://127.0.0.1/", true}, Case{"http://127.1/", true},
                        Case{"http://127.255.0.9/", true}, Case{"http://[0::1]/", true},
                        Case{"http://[::2]/", false}, Case{"http://128.0.0.1/", false},
                        Case{"http://localhost.example/", false}, Case{"http://127.example/", false},
                        Case{"http://[::ffff:127.0.0.1]/", false}, Case{"http://192.168.1.5/", false}}) {
    std::optional<Url> url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.input;
  }
}

}  // namespace
}  // namespace quorvane
