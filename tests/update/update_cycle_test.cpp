// Update cycles, the tray item, installation and the update thread's timing, on the headless
// shell (virtual time) with the real transport against the local HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/common/http.h"
#include "shell/headless/headless_shell.h"
#include "tray/tray.h"
#include "update/pending_update.h"
#include "update_world.h"

#include "closed_port.h"

namespace murlo {
namespace {

using nlohmann::json;
using test::SignatureForm;
using test::UpdateWorld;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first endpoint's manifest path once `{{target}}` and `{{arch}}` are filled in as windows and
// x86_64; the tests compare it with the paths the server logged.
constexpr std::string_view kManifestA = "/a/update-windows-x86_64.json";
constexpr std::string_view kManifestB = "/b/update-windows-x86_64.json";
constexpr std::string_view kDownload = "/dl/Murlo_1.0.3_x64-setup.exe";

using testing::closed_port;

// Each version yields different bytes, so a test can tell which release's package was kept or
// handed to the installer; the 4096 patterned bytes follow the version line.
std::string package_bytes(std::string_view version) {
  std::string bytes = "MZ installer for Murlo " + std::string(version) + '\n';
  for (int i = 0; i < 4096; ++i)
    bytes += static_cast<char>(i * 31 & 0xff);
  return bytes;
}

// What a release server publishes: a package, its signature and a manifest.
struct Publication {
  std::string version = "1.0.3";
  std::string bytes = package_bytes("1.0.3");
  std::string signed_bytes;     // what the signature covers; `bytes` when empty
  std::string trusted_comment;  // "timestamp:...\tfile:...\tversion:<version>" when empty
  SignatureForm form = SignatureForm::Prehashed;
  // Signs with the world's second key, which does not match the public key the fixture puts in the
  // configuration.
  bool other_key = false;
  std::string download_path = std::string(kDownload);
  std::string download_url;  // the server's address of download_path when empty
  bool top_level = false;    // url and signature at the top level instead of under platforms
  std::string platform = "windows-x86_64";
};

// Each test gets a fresh App on a fresh headless shell, but the server and signing keys come from
// the process-wide UpdateWorld and are shared by every test.
class UpdateCycle : public ::testing::Test {
 protected:
  // HTTP goes through curl and trusts the test server's CA. There are two endpoints, so fallback
  // can be tested. first_request skips the log lines that earlier tests left on the shared server.
  UpdateCycle() {
    shell.set_http_handler(
        [ca = server.ca_file()](const HttpRequest& request) { return curl_http_get(request, ca); });
    // These arguments come back in the installer's arguments in
    // InstallsTheVerifiedBytesAndEndsTheProcess.
    shell.set_current_args({"--minimized"});
    auto config = std::make_shared<AppConfig>();
    config->product_name = "Murlo";
    config->version_text = "1.0.2";
    config->version = *Semver::parse("1.0.2");
    config->updater.endpoints = {server.url("/a/update-{{target}}-{{arch}}.json"),
                                 server.url("/b/update-{{target}}-{{arch}}.json")};
    config->updater.pubkey = world.key().pubkey_base64;
    this->config = config;
    app = std::make_unique<App>(shell, config);
    // An empty pending state, which tests later clear, poison or reset to check each path.
    app->pending_update = std::make_shared<PendingUpdateState>();
    first_request = server.requests().size();
  }
  // Stops any thread started with start_thread, such as the update thread in the timing test,
  // before the members go.
  ~UpdateCycle() override { shell.stop_threads(); }

  // The tray as set-up builds it: five fixed items in the menu, the update item kept aside.
  void make_tray() {
    auto tray = std::make_shared<TrayItems>();
    auto item = [&](std::string_view id, bool enabled = true) {
      auto made = shell.create_menu_item(id, id, enabled);
      EXPECT_TRUE(made.has_value());
      return *made;
    };
    // The waiting item is created disabled and, like the update item, is not placed in the menu.
    tray->waiting = item("waiting", false);
    tray->new_murl = item("new_murl");
    tray->voice = item("voice");
    tray->screenshot = item("screenshot");
    tray->open = item("open");
    tray->update = item("update");
    tray->quit = item("quit");
    auto menu =
        shell.create_menu({tray->new_murl, tray->voice, tray->screenshot, tray->open, tray->quit});
    ASSERT_TRUE(menu.has_value());
    tray->menu = *menu;
    TraySpec spec;
    spec.id = "murlo";
    spec.menu = *menu;
    ASSERT_TRUE(shell.create_tray(std::move(spec)));
    app->tray = tray;
  }

  // Publishes a release: the package at its path, the manifest under `manifest_path`.
  json publish(const Publication& release, std::string_view manifest_path = kManifestA) {
    // A fresh file for each publication, so a later publish does not overwrite a package an
    // earlier route still serves.
    auto package = world.new_file("package");
    test::write_file_bytes(package, release.bytes);
    std::string comment = release.trusted_comment.empty()
                              ? "timestamp:1700000000\tfile:setup.exe\tversion:" + release.version
                              : release.trusted_comment;
    // The signature covers `signed_bytes` when set, so the package served and the bytes signed can
    // differ to simulate tampering.
    std::string signature = world.sign(
        release.other_key ? world.other_key() : world.key(),
        release.signed_bytes.empty() ? release.bytes : release.signed_bytes, comment, release.form);
    std::string url =
        release.download_url.empty() ? server.url(release.download_path) : release.download_url;
    json manifest = {
        {"version", release.version}, {"notes", "Fixes"}, {"pub_date", "2024-05-01T10:00:00Z"}};
    if (release.top_level) {
      manifest["url"] = url;
      manifest["signature"] = signature;
    } else {
      manifest["platforms"][release.platform] = {{"url", url}, {"signature", signature}};
    }
    // Routes build up in the `routes` member, so publishing under kManifestB and then kManifestA
    // serves both; tests reset `routes` to start over.
    routes[std::string(manifest_path)] = {{"body", manifest.dump()}};
    routes[release.download_path] = {{"body_file", package.string()}};
    server.set_routes(routes);
    // Returned so a caller can serve an altered form of the same manifest, as the size-cap test
    // does.
    return manifest;
  }

  // Adds or replaces one path's answer and rewrites the whole route table for the server.
  void route(std::string_view path, json answer) {
    routes[std::string(path)] = std::move(answer);
    server.set_routes(routes);
  }

  // Requests the server saw since the test began.
  std::vector<json> new_requests() const {
    auto all = server.requests();
    // Relies on first_request being no larger than the log, which only grows; tests that loop
    // reset first_request before each cycle.
    return {all.begin() + static_cast<std::ptrdiff_t>(first_request), all.end()};
  }
  std::vector<std::string> new_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : new_requests())
      paths.push_back(request["path"]);
    return paths;
  }

  std::string pending_bytes() {
    auto slot = app->pending_update->slot.lock();
    // An empty string when nothing is pending, so comparing it with a package's bytes fails rather
    // than crashing.
    return slot->has_value() ? (*slot)->bytes : std::string();
  }

  UpdateWorld& world = UpdateWorld::get();
  test::HttpsServer& server = world.server();
  json routes = json::object();
  std::size_t first_request = 0;
  std::shared_ptr<AppConfig> config;
  std::unique_ptr<App> app;
  HeadlessShell shell;  // destroyed first: its threads end before the App goes
};

// The Accept header tells the manifest request from the package request: JSON first, then
// octet-stream.
TEST_F(UpdateCycle, DownloadsVerifiesAndKeepsANewerRelease) {
  publish({});
  check_and_download_update(*app);
  EXPECT_TRUE(is_update_pending(*app));
  EXPECT_EQ(pending_update_version(*app), "1.0.3");
  EXPECT_EQ(pending_bytes(), package_bytes("1.0.3"));

  auto requests = new_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], kManifestA);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(requests[1]["path"], kDownload);
  EXPECT_EQ(requests[1]["headers"]["Accept"], "application/octet-stream");
}

TEST_F(UpdateCycle, AcceptsBothManifestFormsAndBothSignatureForms) {
  const struct {
    const char* name;
    bool top_level;
    SignatureForm form;
  } cases[] = {
      {"platform entry, prehashed", false, SignatureForm::Prehashed},
      {"top level, legacy", true, SignatureForm::Legacy},
  };
  for (const auto& c : cases) {
    *app->pending_update->slot.lock() = std::nullopt;
    Publication release;
    release.top_level = c.top_level;
    release.form = c.form;
    publish(release);
    check_and_download_update(*app);
    EXPECT_EQ(pending_update_version(*app), "1.0.3") << c.name;
  }
}

TEST_F(UpdateCycle, AFailingFirstEndpointPassesOnToTheSecond) {
  const struct {
    const char* name;
    json first;  // the first endpoint's answer; null: nothing listens there
  } cases[] = {
      {"connection refused", nullptr},
      {"status 500", {{"status", 500}, {"body", "down"}}},
      {"status 404", {{"status", 404}}},
      {"status 302 without a location", {{"status", 302}}},
  };
  for (const auto& c : cases) {
    *app->pending_update->slot.lock() = std::nullopt;
    // Drops the previous case's kManifestA route so an earlier answer does not leak into this
    // case.
    routes = json::object();
    publish({}, kManifestB);
    if (c.first.is_null()) {
      // Nothing listens on this port, so the server logs no request for the first endpoint and
      // `expected` leaves kManifestA out.
      config->updater.endpoints[0] = "https://127.0.0.1:" + std::to_string(closed_port()) +
                                     "/a/update-{{target}}-{{arch}}.json";
    } else {
      config->updater.endpoints[0] = server.url("/a/update-{{target}}-{{arch}}.json");
      route(kManifestA, c.first);
    }
    // Reset for each case so new_paths holds only this cycle's requests.
    first_request = server.requests().size();
    check_and_download_update(*app);
    EXPECT_EQ(pending_update_version(*app), "1.0.3") << c.name;
    std::vector<std::string> expected = {std::string(kManifestB), std::string(kDownload)};
    if (!c.first.is_null()) expected.insert(expected.begin(), std::string(kManifestA));
    EXPECT_EQ(new_paths(), expected) << c.name;
  }
}

TEST_F(UpdateCycle, NoContentMeansNoUpdateWithoutAskingTheSecondEndpoint) {
  publish({}, kManifestB);
  // A 204 from the first endpoint means there is no update; the release published under kManifestB
  // is never fetched.
  route(kManifestA, {{"status", 204}});
  check_and_download_update(*app);
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_THAT(new_paths(), ElementsAre(kManifestA));
}

TEST_F(UpdateCycle, EveryEndpointFailingEndsTheCycle) {
  route(kManifestA, {{"status", 500}});
  route(kManifestB, {{"status", 503}});
  check_and_download_update(*app);
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_THAT(new_paths(), ElementsAre(kManifestA, kManifestB));
}

TEST_F(UpdateCycle, OffersOnlyAStrictlyNewerVersion) {
  const struct {
    const char* version;
    bool offered;
  } cases[] = {
      {"1.0.2", false},         {"1.0.2-beta", false}, {"1.0.1", false},
      {"1.0.2+build.5", false}, {"1.0.3-beta", true},  {"1.1.0", true},
  };
  for (const auto& c : cases) {
    *app->pending_update->slot.lock() = std::nullopt;
    Publication release;
    release.version = c.version;
    publish(release);
    first_request = server.requests().size();
    check_and_download_update(*app);
    EXPECT_EQ(is_update_pending(*app), c.offered) << c.version;
    // Nothing is downloaded for a release that is not offered.
    EXPECT_EQ(new_paths().size(), c.offered ? 2u : 1u) << c.version;
  }
}

TEST_F(UpdateCycle, DropsADownloadThatFailsItsChecks) {
  Publication wrong_key;
  wrong_key.other_key = true;
  Publication tampered;
  tampered.signed_bytes = package_bytes("1.0.3") + "trailer";
  Publication no_version;
  no_version.trusted_comment = "timestamp:1700000000\tfile:setup.exe";
  Publication other_version;
  other_version.trusted_comment = "timestamp:1700000000\tfile:setup.exe\tversion:1.0.4";
  // A copy of the tampered case signed in the legacy form, so both signature forms must catch the
  // mismatch.
  Publication legacy_tampered = tampered;
  legacy_tampered.form = SignatureForm::Legacy;
  const struct {
    const char* name;
    Publication release;
  } cases[] = {
      {"another key", wrong_key},
      {"tampered bytes", tampered},
      {"tampered bytes, legacy signature", legacy_tampered},
      {"no version field", no_version},
      {"another version in the trusted comment", other_version},
  };
  make_tray();
  // The slot is not cleared between cases because no case may leave anything pending.
  for (const auto& c : cases) {
    publish(c.release);
    first_request = server.requests().size();
    check_and_download_update(*app);
    EXPECT_FALSE(is_update_pending(*app)) << c.name;
    EXPECT_EQ(new_paths().size(), 2u) << c.name << ": the package was downloaded and refused";
  }
  // A refused package must also leave the tray without the update item.
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "quit"));
}

TEST_F(UpdateCycle, EndsWithoutAUsableDownload) {
  Publication other_platform;
  other_platform.platform = "linux-x86_64";
  Publication plain_http;
  // The download address is plain http on the server's port; it is refused before any request, so
  // only the manifest is logged.
  plain_http.download_url =
      "http://127.0.0.1:" + std::to_string(server.port()) + std::string(kDownload);
  Publication gone;
  gone.download_path = "/dl/gone-setup.exe";
  const struct {
    const char* name;
    Publication release;
    std::vector<std::string> asked;
  } cases[] = {
      {"no entry for windows-x86_64", other_platform, {std::string(kManifestA)}},
      {"plain http download address", plain_http, {std::string(kManifestA)}},
      {"404 download", gone, {std::string(kManifestA), "/dl/gone-setup.exe"}},
  };
  for (const auto& c : cases) {
    routes = json::object();
    publish(c.release);
    // publish always adds the download route, so the 404 case removes it afterwards.
    if (c.release.download_path == "/dl/gone-setup.exe") {
      routes.erase("/dl/gone-setup.exe");
      server.set_routes(routes);
    }
    first_request = server.requests().size();
    check_and_download_update(*app);
    EXPECT_FALSE(is_update_pending(*app)) << c.name;
    EXPECT_EQ(new_paths(), c.asked) << c.name;
  }
  // An unreadable manifest from the first endpoint that answers 2xx ends the cycle too.
  route(kManifestA, {{"body", "<html>maintenance</html>"}});
  check_and_download_update(*app);
  EXPECT_FALSE(is_update_pending(*app));
}

TEST_F(UpdateCycle, AnUnusableConfigurationEndsTheCycleWithoutARequest) {
  publish({});
  // A plain-http endpoint and then an empty endpoint list; neither may reach the server.
  config->updater.endpoints = {"http://127.0.0.1:" + std::to_string(server.port()) +
                               "/a/update-{{target}}-{{arch}}.json"};
  check_and_download_update(*app);
  config->updater.endpoints.clear();
  check_and_download_update(*app);
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_THAT(new_paths(), IsEmpty());
}

TEST_F(UpdateCycle, AManifestLargerThanItsCapIsRefusedAsItComes) {
  // The first endpoint answers a readable manifest padded with white space; over the cap it is
  // refused like a failed request, so the second endpoint is asked.
  Publication second;
  second.version = "1.0.4";
  second.bytes = package_bytes("1.0.4");
  second.download_path = "/dl/Murlo_1.0.4_x64-setup.exe";
  const struct {
    const char* name;
    std::size_t size;
    bool no_length;  // the body ends when the connection closes: counted as it arrives
    const char* version;
  } cases[] = {
      {"exactly the cap", MANIFEST_MAX_BYTES, false, "1.0.3"},
      {"one byte over, announced", MANIFEST_MAX_BYTES + 1, false, "1.0.4"},
      {"one byte over, unannounced", MANIFEST_MAX_BYTES + 1, true, "1.0.4"},
  };
  for (const auto& c : cases) {
    *app->pending_update->slot.lock() = std::nullopt;
    routes = json::object();
    publish(second, kManifestB);
    // The first endpoint's manifest is the serialised 1.0.3 manifest padded with spaces to exactly
    // `c.size` bytes. `c.size` must not be smaller than the serialised form, or the subtraction
    // wraps.
    auto oversized = publish({}, kManifestA).dump();
    oversized.append(c.size - oversized.size(), ' ');
    route(kManifestA, {{"body", oversized}, {"no_length", c.no_length}});
    check_and_download_update(*app);
    // At the cap the first endpoint's 1.0.3 is kept. One byte over, it fails like a failed
    // request, and the second endpoint's 1.0.4 wins whether or not the length was announced.
    EXPECT_EQ(pending_update_version(*app), c.version) << c.name;
  }
  // Only the manifest has the small cap: the download keeps the package's.
  auto requests = shell.http_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    bool manifest = request.url.ends_with(".json");
    EXPECT_EQ(request.max_body_bytes, manifest ? MANIFEST_MAX_BYTES : HttpRequest{}.max_body_bytes)
        << request.url;
  }
}

TEST_F(UpdateCycle, AnInstallThisUserCannotReplaceAsksOffersAndDownloadsNothing) {
  make_tray();
  publish({});
  // When the installed program cannot be replaced, the cycle sends no request, so no manifest is
  // fetched either.
  shell.set_program_replaceable(false);
  check_and_download_update(*app);
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_THAT(new_paths(), IsEmpty());
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "quit"));
  // Once the user can replace it (say, the folder made writable), the next cycle offers it.
  shell.set_program_replaceable(true);
  check_and_download_update(*app);
  EXPECT_EQ(pending_update_version(*app), "1.0.3");
}

TEST_F(UpdateCycle, OffersTheUpdateInTheTrayAboveQuitOnce) {
  make_tray();
  publish({});
  check_and_download_update(*app);
  // The update item goes just before quit, and update_shown records that it is in the menu.
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "update", "quit"));
  EXPECT_TRUE(*app->tray->update_shown.lock());

  // Another successful cycle (a newer release while one is pending) inserts nothing more.
  Publication newer;
  newer.version = "1.0.4";
  newer.bytes = package_bytes("1.0.4");
  publish(newer);
  // A direct cycle checks again even while an update is pending and replaces it with the newer
  // release.
  check_and_download_update(*app);
  EXPECT_EQ(pending_update_version(*app), "1.0.4");
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "update", "quit"));
}

TEST_F(UpdateCycle, KeepsTheUpdateWhenTheTrayCannotShowIt) {
  publish({});
  // No tray: the update is kept all the same.
  check_and_download_update(*app);
  EXPECT_TRUE(is_update_pending(*app));

  // The update item cannot be appended: the flag stays false and quit is back at the end.
  *app->pending_update->slot.lock() = std::nullopt;
  make_tray();
  shell.inject_failure(HeadlessOp::MenuAppend, "no room", "update");
  check_and_download_update(*app);
  EXPECT_TRUE(is_update_pending(*app));
  EXPECT_FALSE(*app->tray->update_shown.lock());
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "quit"));
}

TEST_F(UpdateCycle, APoisonedTrayFlagLeavesTheMenuAlone) {
  make_tray();
  // With the flag poisoned, the cycle still keeps the update but does not touch the menu.
  app->tray->update_shown.poison_for_test();
  publish({});
  check_and_download_update(*app);
  EXPECT_TRUE(is_update_pending(*app));
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "quit"));
}

TEST_F(UpdateCycle, AnAbsentOrPoisonedStateDropsTheDownload) {
  make_tray();
  publish({});
  // A poisoned slot drops the download; the queries then report nothing pending and installation
  // refuses.
  app->pending_update->slot.poison_for_test();
  check_and_download_update(*app);
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_EQ(pending_update_version(*app), std::nullopt);
  EXPECT_FALSE(install_pending_update(*app));

  // With no pending state at all, the same three calls report nothing and install nothing.
  app->pending_update.reset();
  check_and_download_update(*app);
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_EQ(pending_update_version(*app), std::nullopt);
  EXPECT_FALSE(install_pending_update(*app));
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "quit"));
  EXPECT_THAT(shell.installer_starts(), IsEmpty());
}

TEST_F(UpdateCycle, InstallsTheVerifiedBytesAndEndsTheProcess) {
  const struct {
    const char* name;
    const char* path;
    const char* file_name;
    std::vector<std::string> args;
  } cases[] = {
      {"NSIS installer",
       "/dl/Murlo_1.0.3_x64-setup.exe",
       "murlo-update-setup.exe",
       {"/P", "/UPDATE", "/ARGS", "--minimized"}},
      {"MSI package",
       "/dl/Murlo_1.0.3_x64_en-US.msi",
       "murlo-update.msi",
       {"/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=--minimized"}},
  };
  // The download path's suffix decides the installer's file name and arguments, and the arguments
  // carry the fixture's current arguments. The slot is not cleared, because installation empties
  // it.
  for (const auto& c : cases) {
    Publication release;
    release.download_path = c.path;
    publish(release);
    check_and_download_update(*app);
    ASSERT_TRUE(is_update_pending(*app)) << c.name;
    // The shell's records build up over both cases, so each case counts from the size before its
    // own install.
    auto starts_before = shell.installer_starts().size();
    auto exits_before = shell.exit_codes().size();

    EXPECT_TRUE(install_pending_update(*app)) << c.name;
    auto starts = shell.installer_starts();
    ASSERT_EQ(starts.size(), starts_before + 1) << c.name;
    const InstallerStart& start = starts.back();
    EXPECT_EQ(start.file_name, c.file_name);
    EXPECT_EQ(std::string(start.bytes.begin(), start.bytes.end()), package_bytes("1.0.3"));
    EXPECT_EQ(start.args, c.args) << c.name;
    auto exits = shell.exit_codes();
    ASSERT_EQ(exits.size(), exits_before + 1);
    // A successful install ends the process with exit code 0, recorded here by the headless shell.
    EXPECT_EQ(exits.back(), 0);
    EXPECT_FALSE(is_update_pending(*app)) << "the slot is emptied by the installation";
  }
}

TEST_F(UpdateCycle, AFailedInstallationLosesTheUpdateAndKeepsTheProgramRunning) {
  make_tray();
  publish({});
  check_and_download_update(*app);
  shell.inject_failure(HeadlessOp::StartInstaller, "cannot start");
  // A failed start loses the update and records no exit, so the program keeps running.
  EXPECT_FALSE(install_pending_update(*app));
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_EQ(pending_update_version(*app), std::nullopt);
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
  // Asked again, there is nothing to install; the tray item stays where it was.
  shell.clear_failures();
  EXPECT_FALSE(install_pending_update(*app));
  EXPECT_THAT(shell.installer_starts(), IsEmpty());
  // The update item is not removed from the tray after the failure.
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "update", "quit"));
}

TEST_F(UpdateCycle, VerifiesAgainBeforeInstalling) {
  publish({});
  check_and_download_update(*app);
  {
    // The kept bytes change after the download (they must never reach the installer so).
    auto slot = app->pending_update->slot.lock();
    ASSERT_TRUE(slot->has_value());
    (*slot)->bytes[100] ^= 0x20;
  }
  EXPECT_FALSE(install_pending_update(*app));
  EXPECT_FALSE(is_update_pending(*app));
  EXPECT_THAT(shell.installer_starts(), IsEmpty());
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
}

TEST_F(UpdateCycle, NothingPendingInstallsNothing) {
  EXPECT_FALSE(install_pending_update(*app));
  EXPECT_THAT(shell.installer_starts(), IsEmpty());
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
}

TEST_F(UpdateCycle, TheThreadWaitsThirtySecondsThenSixHoursAfterEachTurn) {
  // The first endpoint answers 204, so each early turn asks only kManifestA.
  route(kManifestA, {{"status", 204}});
  // The thread runs on virtual time, so advance moves its waits forward exactly. settle lets it
  // reach its first wait before time moves.
  ASSERT_TRUE(shell.start_thread([this] { run_update_thread(*app); }));
  shell.settle();
  // The first check comes only after 30 seconds; at 29 nothing has been asked.
  shell.advance(std::chrono::seconds(29));
  EXPECT_THAT(new_paths(), IsEmpty());
  shell.advance(std::chrono::seconds(1));
  EXPECT_THAT(new_paths(), ElementsAre(kManifestA));

  // After each turn the next one comes one UPDATE_INTERVAL later, not a second sooner.
  shell.advance(UPDATE_INTERVAL - std::chrono::seconds(1));
  EXPECT_EQ(new_paths().size(), 1u);
  shell.advance(std::chrono::seconds(1));
  EXPECT_EQ(new_paths().size(), 2u);

  // A release appears: the next turn downloads it, and no turn after that asks anything.
  make_tray();
  publish({});
  shell.advance(UPDATE_INTERVAL);
  // Two more requests: the newly published manifest and its package.
  EXPECT_EQ(new_paths().size(), 4u);
  EXPECT_TRUE(is_update_pending(*app));
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "update", "quit"));
  // While an update is pending, the thread's turns send no request.
  shell.advance(UPDATE_INTERVAL * 3);
  EXPECT_EQ(new_paths().size(), 4u);

  // Once the update is gone again (a failed installation), the next turn looks anew.
  shell.inject_failure(HeadlessOp::StartInstaller, "cannot start");
  // The failed installation empties the slot, so the next turn fetches the manifest and package
  // again.
  EXPECT_FALSE(install_pending_update(*app));
  shell.advance(UPDATE_INTERVAL);
  EXPECT_EQ(new_paths().size(), 6u);
  EXPECT_TRUE(is_update_pending(*app));
}

}  // namespace
}  // namespace murlo
