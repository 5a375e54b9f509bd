// The HTTPS transport against a real local server with a certificate authority made for the run.
#include <gtest/gtest.h>

#include "shell/common/http.h"
#include "update_world.h"

#include "closed_port.h"

namespace murlo {
namespace {

using nlohmann::json;
using test::UpdateWorld;

// Builds a request whose Accept header the first test checks arrives at the server; other request
// fields keep their defaults unless a test sets them.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"}};
  return request;
}

using testing::closed_port;

// All tests share one UpdateWorld and its HTTPS server, so each test installs its own routes with
// set_routes before fetching, and checks on server.requests() compare counts taken within the
// test.
class Transport : public ::testing::Test {
 protected:
  UpdateWorld& world = UpdateWorld::get();
  test::HttpsServer& server = world.server();
  // Path to the run's certificate authority file; passing it lets curl_http_get trust the local
  // server's certificate.
  std::string ca = server.ca_file();
};

TEST_F(Transport, AnswersStatusAndBodyAndSendsTheHeaders) {
  server.set_routes({{"/m.json", {{"body", "{\"version\":\"1.0.3\"}"}}},
                     {"/broken", {{"status", 500}, {"body", "oops"}}}});
  auto ok = curl_http_get(get(server.url("/m.json")), ca);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"version\":\"1.0.3\"}");
  EXPECT_EQ(server.requests().back()["headers"]["Accept"], "application/json");

  // Any status is an answer, not a failure.
  auto broken = curl_http_get(get(server.url("/broken")), ca);
  // A 500 answer still has a value: only transport-level problems produce an error.
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 500);
  auto missing = curl_http_get(get(server.url("/nothing")), ca);
  ASSERT_TRUE(missing.has_value());
  // An unrouted path is answered by the server with 404, which likewise comes back as a value.
  EXPECT_EQ(missing->status, 404);
}

// The body starts with byte 0 (i = 0) and then 239 (7919 & 0xff), so zero and high bytes both
// appear; 300,000 of them check nothing is truncated or re-encoded.
TEST_F(Transport, KeepsBinaryBodiesExactly) {
  std::string bytes;
  for (int i = 0; i < 300'000; ++i)
    bytes += static_cast<char>((i * 7919) & 0xff);
  auto file = world.new_file("binary");
  test::write_file_bytes(file, bytes);
  server.set_routes({{"/setup.exe", {{"body_file", file.string()}}}});
  auto answer = curl_http_get(get(server.url("/setup.exe")), ca);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, bytes);
}

TEST_F(Transport, RefusesAServerItCannotTrust) {
  server.set_routes({{"/m.json", {{"body", "{}"}}}});
  // Without the test authority the server's certificate is not trusted.
  EXPECT_FALSE(curl_http_get(get(server.url("/m.json")), ""));
  // Trusted, but under a host name the certificate does not name (it names 127.0.0.1 only).
  auto before = server.requests().size();
  auto renamed = server.url("/m.json");
  renamed.replace(renamed.find("127.0.0.1"), 9, "localhost");
  auto mismatch = curl_http_get(get(renamed), ca);
  EXPECT_FALSE(mismatch.has_value());
  // The count is unchanged because the failure happens in the TLS handshake, before any HTTP
  // request is sent.
  EXPECT_EQ(server.requests().size(), before) << "no request may reach an untrusted server";
}

TEST_F(Transport, FetchesHttpsOnlyAlsoAfterRedirects) {
  server.set_routes({
      {"/m.json", {{"body", "{}"}}},
      {"/moved", {{"status", 302}, {"headers", {{"Location", server.url("/m.json")}}}}},
      {"/to-http",
       {{"status", 302},
        {"headers",
         {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/m.json"}}}}},
  });
  auto moved = curl_http_get(get(server.url("/moved")), ca);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "{}");

  // Expect one new request after this: the https /to-http hop reaches the server, but neither the
  // plain http target nor the ftp URL does.
  auto before = server.requests().size();
  EXPECT_FALSE(curl_http_get(get(server.url("/to-http")), ca));
  EXPECT_FALSE(
      curl_http_get(get("http://127.0.0.1:" + std::to_string(server.port()) + "/m.json"), ca));
  EXPECT_FALSE(curl_http_get(get("ftp://127.0.0.1/m.json"), ca));
  // Only the redirecting answer was asked for; nothing went out over plain http.
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(Transport, FailsABodyOverTheLimit) {
  server.set_routes({
      {"/sized", {{"body", std::string(2000, 'a')}}},
      {"/unsized", {{"body", std::string(2000, 'a')}, {"no_length", true}}},
      {"/exact", {{"body", std::string(1000, 'a')}, {"no_length", true}}},
  });
  auto request = get(server.url("/sized"));
  // The limit is inclusive: 2000 bytes fail whether announced by Content-Length or only seen while
  // reading, while exactly 1000 without a length passes.
  request.max_body_bytes = 1000;
  EXPECT_FALSE(curl_http_get(request, ca));
  request.url = server.url("/unsized");
  EXPECT_FALSE(curl_http_get(request, ca));
  request.url = server.url("/exact");
  auto exact = curl_http_get(request, ca);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 1000u);
}

TEST_F(Transport, GivesUpOnAStalledTransferAndARefusedConnection) {
  // The server sends one byte and then nothing for a minute; the stall limit ends the wait.
  server.set_routes({{"/stall", {{"body", "0123456789"}, {"stall", 60}}}});
  auto request = get(server.url("/stall"));
  // One second of no progress is enough to abort, far short of the server's 60-second stall.
  request.stall_timeout = std::chrono::seconds(1);
  auto stalled = curl_http_get(request, ca);
  EXPECT_FALSE(stalled.has_value());

  // Nothing listens on this port, so the connection is refused and the call returns an error.
  auto refused =
      curl_http_get(get("https://127.0.0.1:" + std::to_string(closed_port()) + "/m.json"), ca);
  EXPECT_FALSE(refused.has_value());
}

// An empty authority path (as in the untrusted-server test) adds no authority, but a named file
// that does not exist fails the call instead of being ignored.
TEST_F(Transport, AMissingExtraAuthorityFileIsAnError) {
  server.set_routes({{"/m.json", {{"body", "{}"}}}});
  EXPECT_FALSE(
      curl_http_get(get(server.url("/m.json")), (world.folder() / "no-such-ca.pem").string()));
}

}  // namespace
}  // namespace murlo
