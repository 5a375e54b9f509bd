/*
 * Tests Url::parse against the rules shown in its tables. Each accepted text must serialise to the
 * expected href and expose scheme, host, port, path, query and fragment, with optional values for
 * absent parts. Each serialisation must then parse again to the same string. Refused text must
 * yield an error, origins are checked for special and opaque schemes, and parsed URLs are compared
 * for equality after normalisation.
 */
#include "support/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace murlo {
namespace {

TEST(Url, ParsesAndSerialises) {
  struct Case {
    std::string text;
    std::string href;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query = std::nullopt;
    std::optional<std::string> fragment = std::nullopt;
  };
  const Case cases[] = {
      // Special schemes: lower case, default port dropped, path never empty.
      {"https://App.Murlo.example", "https://app.murlo.example/", "https", "app.murlo.example",
       std::nullopt, "/"},
      {"HTTPS://app.murlo.example:443/x", "https://app.murlo.example/x", "https",
       "app.murlo.example", std::nullopt, "/x"},
      {"http://localhost:8080/a/b?c=d#e", "http://localhost:8080/a/b?c=d#e", "http", "localhost",
       8080, "/a/b", "c=d", "e"},
      {"http://h:80/", "http://h/", "http", "h", std::nullopt, "/"},
      {"wss://h:443", "wss://h/", "wss", "h", std::nullopt, "/"},
      {"https://h:0080/", "https://h:80/", "https", "h", 80, "/"},
      {"https://h:/", "https://h/", "https", "h", std::nullopt, "/"},
      {"https://h?", "https://h/?", "https", "h", std::nullopt, "/", ""},
      {"https://h#", "https://h/#", "https", "h", std::nullopt, "/", std::nullopt, ""},
      // Dot segments, backslashes and percent-encoding in the path.
      {"https://h/a/./b/../c", "https://h/a/c", "https", "h", std::nullopt, "/a/c"},
      {"https://h/a/%2E%2e/b/.", "https://h/b/", "https", "h", std::nullopt, "/b/"},
      {"https://h/../..", "https://h/", "https", "h", std::nullopt, "/"},
      {"https://h\\a\\b", "https://h/a/b", "https", "h", std::nullopt, "/a/b"},
      {"https://h/a b\"<>`{}^", "https://h/a%20b%22%3C%3E%60%7B%7D%5E", "https", "h", std::nullopt,
       "/a%20b%22%3C%3E%60%7B%7D%5E"},
      {"https://h/caf\xC3\xA9?q=\xC3\xA9 '#f g", "https://h/caf%C3%A9?q=%C3%A9%20%27#f%20g",
       "https", "h", std::nullopt, "/caf%C3%A9", "q=%C3%A9%20%27", "f%20g"},
      {"https://h/%41%zz", "https://h/%41%zz", "https", "h", std::nullopt, "/%41%zz"},
      // White space around and line breaks inside are dropped.
      {"  https://h/a\n\tb\r ", "https://h/ab", "https", "h", std::nullopt, "/ab"},
      // Hosts: percent-decoded, IPv4 in its forms, IPv6 compressed.
      {"https://ex%41mple.COM/", "https://example.com/", "https", "example.com", std::nullopt, "/"},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/", "http", "127.0.0.1", 3000, "/"},
      {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://2130706433/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://[0:0:0:0:0:0:0:1]:8/", "http://[::1]:8/", "http", "[::1]", 8, "/"},
      {"http://[2001:DB8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http", "[2001:db8::1:0:0:1]",
       std::nullopt, "/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "http", "[::ffff:c0a8:1]",
       std::nullopt, "/"},
      {"https://user:pa ss@h/", "https://user:pa%20ss@h/", "https", "h", std::nullopt, "/"},
      {"https:h/x", "https://h/x", "https", "h", std::nullopt, "/x"},
      // file URLs have an empty host.
      {"file:///x/y", "file:///x/y", "file", "", std::nullopt, "/x/y"},
      {"file://localhost/x", "file:///x", "file", "", std::nullopt, "/x"},
      {"file://Server/share", "file://server/share", "file", "server", std::nullopt, "/share"},
      // Other schemes: a host when "//" follows, an opaque path otherwise.
      {"murlo://localhost/bar.html", "murlo://localhost/bar.html", "murlo", "localhost",
       std::nullopt, "/bar.html"},
      {"Murlo://LocalHost/a/../bar.html?x#y", "murlo://localhost/bar.html?x#y", "murlo",
       "localhost", std::nullopt, "/bar.html", "x", "y"},
      {"murlo://localhost", "murlo://localhost", "murlo", "localhost", std::nullopt, ""},
      {"custom+x.y-z://h:99/p", "custom+x.y-z://h:99/p", "custom+x.y-z", "h", 99, "/p"},
      {"about:blank", "about:blank", "about", std::nullopt, std::nullopt, "blank"},
      {"mailto:x@y", "mailto:x@y", "mailto", std::nullopt, std::nullopt, "x@y"},
      {"data:text/plain,a b", "data:text/plain,a b", "data", std::nullopt, std::nullopt,
       "text/plain,a b"},
      {"blob:https://app.murlo.example/5f1c", "blob:https://app.murlo.example/5f1c", "blob",
       std::nullopt, std::nullopt, "https://app.murlo.example/5f1c"},
      {"foo:/a/./b", "foo:/a/b", "foo", std::nullopt, std::nullopt, "/a/b"},
      {"foo:/.//p", "foo:/.//p", "foo", std::nullopt, std::nullopt, "//p"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->str(), c.href) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query) << c.text;
    EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    // The serialisation reads back as itself.
    auto again = Url::parse(url->str());
    ASSERT_TRUE(again) << url->str();
    EXPECT_EQ(again->str(), url->str());
  }
}

TEST(Url, RefusesTextThatIsNoUrl) {
  // A percent-encoded space in the host is refused just like a literal one, so the host is checked
  // after decoding. Non-ASCII hosts fail because no IDNA mapping is applied. A non-special scheme
  // may not have a port without a host.
  const std::string cases[] = {
      "",
      "   ",
      "app.murlo.example",     // no scheme
      "/relative/path",        //
      "//h/x",                 //
      "1https://h/",           // a scheme starts with a letter
      "ht tp://h/",            //
      "https://",              // no host
      "https://?x",            //
      "https://user@/x",       //
      "https://a b.example/",  // a space in the host
      "https://a<b/",          //
      "https://a%20b/",        // also when percent-encoded
      "https://h:99999/",      // bad ports
      "https://h:8o/",         //
      "https://h:-1/",         //
      "https://h:1:2/",        //
      "https://[::1/",         // bad IPv6
      "https://[::1]x/",       //
      "https://[1:2:3]/",      //
      "https://[::1::2]/",     //
      "https://1.2.3.4.5/",    // bad IPv4
      "https://256.0.0.1/",    //
      "https://1.2.3.09/",     //
      "https://b\xC3\xBC"
      "cher.example/",        // no IDNA
      "murlo://local host/",  //
      "murlo://:80/",         // a port without a host
  };
  for (const auto& text : cases) {
    auto url = Url::parse(text);
    EXPECT_FALSE(url) << text << " -> " << url->str();
  }
}

TEST(Url, OriginsAndEquality) {
  // An origin is made of scheme, host and any non-default port. about, data and file URLs give the
  // opaque origin "null".
  const std::pair<std::string, std::string> cases[] = {
      {"https://App.Murlo.example/x?y#z", "https://app.murlo.example"},
      {"http://h:8080/", "http://h:8080"},
      {"https://h:443/", "https://h"},
      {"murlo://localhost/bar.html", "murlo://localhost"},
      {"about:blank", "null"},
      {"data:text/plain,x", "null"},
      {"file:///x", "null"},
  };
  for (const auto& [text, origin] : cases) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->origin(), origin) << text;
  }
  // Texts that normalise to the same form compare equal, while a host that merely begins with
  // another host does not.
  EXPECT_EQ(*Url::parse("HTTPS://APP.murlo.example:443"),
            *Url::parse("https://app.murlo.example/"));
  EXPECT_FALSE(*Url::parse("https://app.murlo.example/") ==
               *Url::parse("https://app.murlo.example.evil/"));
}

}  // namespace
}  // namespace murlo
