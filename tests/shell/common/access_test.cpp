/*
 * Checks two parts of the access layer: which addresses count as embedded local pages, and how
 * check_access picks a grant for a command, a window and a page address or refuses. Each grant
 * pairs a context (a compiled remote URL pattern, or the local kind with no pattern) with a list
 * of windows. The tests expect the first matching grant in a command's list to come back by
 * address. Every refusal must carry one fixed message that names the command.
 */
#include "shell/common/access.h"

#include <gtest/gtest.h>

#include <variant>

#include "support/url_pattern.h"

namespace murlo {
namespace {

// Parses a test address. A parse failure is reported as a test failure, and a default Url is
// returned so the calling test goes on.
Url url(const char* text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Url{});
}

TEST(Access, LocalPages) {
  EXPECT_TRUE(is_local_page(url("murlo://localhost/index.html")));
  EXPECT_TRUE(is_local_page(url("murlo://localhost/")));
  EXPECT_TRUE(is_local_page(url("murlo://localhost/bar.html?x#y")));
  // Only the murlo scheme with host localhost counts: another host, another scheme or the
  // host-less form murlo:localhost is not local.
  EXPECT_FALSE(is_local_page(url("murlo://otherhost/index.html")));
  EXPECT_FALSE(is_local_page(url("https://localhost/index.html")));
  EXPECT_FALSE(is_local_page(url("http://localhost/")));
  EXPECT_FALSE(is_local_page(url("murlo:localhost/index.html")));
  EXPECT_FALSE(is_local_page(url("about:blank")));
}

// A grant that admits the given window for pages whose address matches the compiled pattern.
Grant remote_grant(const char* pattern, const char* window) {
  auto compiled = compile_url_pattern(pattern);
  EXPECT_TRUE(compiled.has_value()) << pattern;
  return Grant{GrantContext{GrantContext::Kind::Remote, *compiled}, {window}, {}};
}

Grant local_grant(const char* window) {
  return Grant{GrantContext{GrantContext::Kind::Local, std::nullopt}, {window}, {}};
}

TEST(Access, FirstMatchingGrantAdmits) {
  GrantTable grants;
  grants["show_main"] = {remote_grant("https://app.example/*", "main"), local_grant("main")};
  grants["listen"] = {local_grant("bar"), local_grant("b*")};

  // The remote address matches the pattern of entry 0, so that entry's address comes back.
  auto admitted = check_access(grants, "show_main", "main", url("https://app.example/a?b#c"));
  ASSERT_TRUE(std::holds_alternative<const Grant*>(admitted));
  EXPECT_EQ(std::get<const Grant*>(admitted), &grants["show_main"][0]);

  // The local page passes over the remote grant and is admitted by entry 1, the local one.
  admitted = check_access(grants, "show_main", "main", url("murlo://localhost/index.html"));
  ASSERT_TRUE(std::holds_alternative<const Grant*>(admitted));
  EXPECT_EQ(std::get<const Grant*>(admitted), &grants["show_main"][1]);

  // Window "bunny" is not "bar", but the pattern b* in the second grant admits it.
  admitted = check_access(grants, "listen", "bunny", url("murlo://localhost/bar.html"));
  ASSERT_TRUE(std::holds_alternative<const Grant*>(admitted));
  EXPECT_EQ(std::get<const Grant*>(admitted), &grants["listen"][1]);
}

TEST(Access, RefusalsNameTheCommand) {
  GrantTable grants;
  grants["show_main"] = {remote_grant("https://app.example/*", "main")};
  // An embedded page is never matched against a remote pattern, even one naming its address.
  grants["bar_show"] = {remote_grant("murlo://localhost/*", "bar")};
  // Each case fails one way: wrong window, plain http, another port, a local page under a remote
  // grant, a local page under a pattern naming localhost, an unknown command, a command differing
  // only in case, an empty command.
  struct Case {
    const char* command;
    const char* window;
    const char* page;
  } cases[] = {
      {"show_main", "bar", "https://app.example/"},
      {"show_main", "main", "http://app.example/"},
      {"show_main", "main", "https://app.example:8443/"},
      {"show_main", "main", "murlo://localhost/index.html"},
      {"bar_show", "bar", "murlo://localhost/bar.html"},
      {"debug_log", "main", "https://app.example/"},
      {"Show_main", "main", "https://app.example/"},
      {"", "main", "https://app.example/"},
  };
  for (const Case& c : cases) {
    auto result = check_access(grants, c.command, c.window, url(c.page));
    ASSERT_TRUE(std::holds_alternative<AccessRefused>(result)) << c.command << " " << c.page;
    // The message repeats the command as given, even when it is empty or unknown.
    EXPECT_EQ(std::get<AccessRefused>(result).message,
              std::string("Command ") + c.command + " not allowed by ACL");
  }
}

}  // namespace
}  // namespace murlo
