// The whole program on the headless shell with the updater pointed at the local HTTPS server:
// the update thread that set-up starts, the tray item, desktop_info, and installation from the
// tray and at exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <ostream>

#include "app/app.h"
#include "app/task_runtime.h"
#include "bar/bar.h"
#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "main/router.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main_window/main_window.h"
#include "outbox/outbox.h"
#include "shell/common/http.h"
#include "shell/headless/headless_shell.h"
#include "update/pending_update.h"
#include "update_world.h"

namespace murlo {
namespace {

using nlohmann::json;
using test::UpdateWorld;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kWebPage = "https://app.murlo.test/notes";
constexpr std::string_view kManifest = "/app/update-windows-x86_64.json";
constexpr std::string_view kDownload = "/app/Murlo_1.0.3_x64-setup.exe";

class UpdateApp : public ::testing::Test {
 protected:
  UpdateApp() {
    shell.set_roaming_data_folder(roaming);
    shell.set_current_args({"--minimized"});
    shell.set_http_handler(
        [ca = server.ca_file()](const HttpRequest& request) { return curl_http_get(request, ca); });

    BuildValues values = default_build_values();
    values.web_origin = "https://app.murlo.test";
    values.update_endpoints = {server.url("/app/update-{{target}}-{{arch}}.json"),
                               server.url("/mirror/update-{{target}}-{{arch}}.json")};
    values.update_pubkey = world.key().pubkey_base64;
    auto config = build_app_context_from(values, embedded_assets());
    if (!config) throw std::runtime_error(config.error().message);
    app = std::make_unique<App>(shell, std::make_shared<AppConfig>(std::move(*config)));
    app->tasks = std::make_shared<TaskRuntime>();
    first_request = server.requests().size();
  }
  ~UpdateApp() override { shell.stop_threads(); }

  void publish_release() {
    package = "MZ Murlo 1.0.3 installer\n" + std::string(2048, '\x5a');
    publish_release_of(package, "setup.exe", "windows-x86_64", kManifest, kDownload);
  }

  // Release 1.0.3 of `platform`: its manifest at `manifest_path`, the signed `bytes` at
  // `download_path`, signed under `file_name`.
  void publish_release_of(const std::string& bytes, std::string_view file_name,
                          std::string_view platform, std::string_view manifest_path,
                          std::string_view download_path) {
    auto file = world.new_file("package");
    test::write_file_bytes(file, bytes);
    std::string signature =
        world.sign(world.key(), bytes,
                   "timestamp:1700000000\tfile:" + std::string(file_name) + "\tversion:1.0.3");
    json manifest = {{"version", "1.0.3"},
                     {"platforms",
                      {{std::string(platform),
                        {{"url", server.url(download_path)}, {"signature", signature}}}}}};
    server.set_routes({{std::string(manifest_path), {{"body", manifest.dump()}}},
                       {std::string(download_path), {{"body_file", file.string()}}}});
  }

  // Set-up as start-up runs it.
  void start() {
    AppDescription description;
    App& a = *app;
    description.router = [&a](Command command) { return route_command(a, std::move(command)); };
    description.setup = [&a]() { return setup_app(a); };
    description.on_window_event = [&a](std::string_view label, WindowEvent& event) {
      on_window_event(a, label, event);
    };
    ASSERT_TRUE(shell.build(std::move(description), app->config));
    shell.run([&a](RunEvent event) { on_run_event(a, event); });
  }

  std::size_t requests_made() const { return server.requests().size() - first_request; }

  json desktop_info() {
    auto reply = shell.call_command("main", kWebPage, "desktop_info");
    const CommandReply& answer = reply.wait();
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? answer.json() : json();
  }

  void expect_installed() {
    auto starts = shell.installer_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].file_name, "murlo-update-setup.exe");
    EXPECT_EQ(std::string(starts[0].bytes.begin(), starts[0].bytes.end()), package);
    EXPECT_THAT(starts[0].args, ElementsAre("/P", "/UPDATE", "/ARGS", "--minimized"));
    EXPECT_GE(shell.teardowns(), 1);
    ASSERT_FALSE(shell.exit_codes().empty());
    EXPECT_EQ(shell.exit_codes().front(), 0);
  }

  UpdateWorld& world = UpdateWorld::get();
  test::HttpsServer& server = world.server();
  std::size_t first_request = 0;
  std::string package;
  testing::ScratchFolder scratch{"update-app"};
  std::filesystem::path roaming = scratch.path();
  std::unique_ptr<App> app;
  HeadlessShell shell;  // destroyed first: its threads end before the App goes
};

TEST_F(UpdateApp, OffersAReleaseThirtySecondsAfterStart) {
  publish_release();
  start();
  EXPECT_EQ(desktop_info()["updateReady"], nullptr);
  shell.advance(std::chrono::seconds(29));
  EXPECT_EQ(requests_made(), 0u);
  shell.advance(std::chrono::seconds(1));
  EXPECT_EQ(requests_made(), 2u);

  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "update", "quit"));
  EXPECT_EQ(shell.menu_item("update")->text, "Restart to update");
  json info = desktop_info();
  EXPECT_EQ(info["updateReady"], "1.0.3");
  EXPECT_EQ(info["version"], "1.0.2");

  // While it waits to be installed, no turn asks any endpoint.
  shell.advance(UPDATE_INTERVAL * 2);
  EXPECT_EQ(requests_made(), 2u);
}

TEST_F(UpdateApp, TheTrayItemInstallsTheUpdate) {
  publish_release();
  start();
  shell.advance(UPDATE_FIRST_DELAY);
  ASSERT_TRUE(shell.choose_tray_item("update"));
  expect_installed();
}

TEST_F(UpdateApp, QuittingInstallsAPendingUpdate) {
  publish_release();
  start();
  shell.advance(UPDATE_FIRST_DELAY);
  ASSERT_TRUE(shell.choose_tray_item("quit"));
  expect_installed();
}

TEST_F(UpdateApp, QuittingWithoutAnUpdateInstallsNothing) {
  server.set_routes({{std::string(kManifest), {{"status", 204}}}});
  start();
  shell.advance(UPDATE_FIRST_DELAY);
  ASSERT_TRUE(shell.choose_tray_item("quit"));
  EXPECT_THAT(shell.installer_starts(), IsEmpty());
  EXPECT_THAT(shell.exit_codes(), ElementsAre(0));
}

TEST_F(UpdateApp, ChoosingUpdateAfterAFailedInstallationDoesNothing) {
  publish_release();
  start();
  shell.advance(UPDATE_FIRST_DELAY);
  shell.inject_failure(HeadlessOp::StartInstaller, "cannot start");
  ASSERT_TRUE(shell.choose_tray_item("update"));
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
  EXPECT_EQ(desktop_info()["updateReady"], nullptr);
  shell.clear_failures();
  ASSERT_TRUE(shell.choose_tray_item("update"));
  EXPECT_THAT(shell.installer_starts(), IsEmpty());
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
  EXPECT_EQ(shell.restarts(), 0);
  EXPECT_THAT(shell.tray_menu_ids(),
              ElementsAre("new_murl", "voice", "screenshot", "open", "update", "quit"));
}

// ---- The hand-over of the data folder while the new program starts ----------------------------

class UpdateHandover : public UpdateApp {
 protected:
  static constexpr std::string_view kBarPage = "murlo://localhost/bar.html";

  // The web application is ready, one murl is in its hands and one waits behind it; the update
  // is pending.
  void SetUp() override {
    publish_release();
    start();
    shell.fire_page_load("main", kWebPage, PageLoadEvent::Started);
    shell.fire_page_load("main", kWebPage, PageLoadEvent::Finished);
    ASSERT_TRUE(shell.call_command("main", kWebPage, "web_ready").wait().ok);
    for (const char* text : {"first", "second"}) {
      auto reply = shell.call_command("bar", kBarPage, "bar_submit", {{"text", text}});
      ASSERT_EQ(reply.wait().text, "true");
    }
    shell.advance(UPDATE_FIRST_DELAY);
    ASSERT_EQ(desktop_info()["updateReady"], "1.0.3");
  }

  std::filesystem::path folder() const { return roaming / app->config->identifier; }

  // Every file of the data folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder())) {
      if (entry.is_regular_file()) {
        found[entry.path().lexically_relative(folder()).string()] =
            test::read_file_bytes(entry.path());
      }
    }
    return found;
  }

  std::vector<std::string> queued_texts() {
    std::vector<std::string> texts;
    for (const json& murl : json::parse(test::read_file_bytes(folder() / "outbox.json"))) {
      texts.push_back(murl["text"]);
    }
    return texts;
  }

  std::size_t offers() const {
    std::size_t n = 0;
    for (const std::string& script : shell.scripts("main"))
      n += script.find("'capture_text'") != std::string::npos ? 1 : 0;
    return n;
  }

  std::string first_id() {
    return json::parse(test::read_file_bytes(folder() / "outbox.json"))[0]["id"];
  }

  std::vector<std::string> queued_kinds() {
    std::vector<std::string> kinds;
    for (const json& murl : json::parse(test::read_file_bytes(folder() / "outbox.json"))) {
      kinds.push_back(murl["kind"]);
    }
    return kinds;
  }

  // What the user and the web application do while the new program starts: a murl typed into
  // the bar, a voice note, the answer for the murl in flight, new settings, and a minute in
  // which the murl in flight would otherwise count a try and be offered again. Nothing may reach
  // the folder, and no capture is answered yet: it is neither refused nor dropped.
  struct Meanwhile {
    std::optional<PendingReply> typed, spoken, answered, settings;
  };
  void act_meanwhile(Meanwhile& m, const std::map<std::string, std::string>& before) {
    const std::size_t offered = offers();
    m.typed = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed meanwhile"}});
    m.spoken =
        shell.call_command("bar", kBarPage, "bar_submit_voice",
                           {{"base64", "T2dnUyBzcG9rZW4gbWVhbndoaWxl"}, {"mime", "audio/webm"}});
    m.answered = shell.call_command("main", kWebPage, "capture_result",
                                    {{"result", {{"id", first_id()}, {"ok", true}}}});
    m.settings = shell.call_command("main", kWebPage, "set_ui",
                                    {{"ui", {{"signedIn", true}, {"theme", "dark"}}}});
    shell.advance(std::chrono::seconds(60));
    EXPECT_FALSE(m.typed->ready());
    EXPECT_FALSE(m.spoken->ready());
    EXPECT_FALSE(m.answered->ready());
    EXPECT_FALSE(m.settings->ready());
    EXPECT_EQ(offers(), offered);
    EXPECT_EQ(files(), before);
  }
};

TEST_F(UpdateHandover, NothingWritesTheFolderUntilTheNewProgramIsUpAndThenItIsLeftAlone) {
  const auto before = files();
  const std::size_t offered = offers();
  Meanwhile meanwhile;
  shell.while_installer_starts([&]() -> Status {
    act_meanwhile(meanwhile, before);
    return {};
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  expect_installed();
  // The new program has the folder: this one wrote nothing more. The captures went to the new
  // program, in order, and were answered with its answers; the rest goes with this process.
  EXPECT_EQ(files(), before);
  auto passed = shell.passed_commands();
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].first, "bar_submit");
  EXPECT_EQ(passed[0].second, json({{"text", "typed meanwhile"}}));
  EXPECT_EQ(passed[1].first, "bar_submit_voice");
  EXPECT_EQ(passed[1].second["mime"], "audio/webm");
  ASSERT_TRUE(meanwhile.typed->ready());
  EXPECT_EQ(meanwhile.typed->get().text, "true");
  ASSERT_TRUE(meanwhile.spoken->ready());
  EXPECT_EQ(meanwhile.spoken->get().text, "true");
  EXPECT_FALSE(meanwhile.answered->ready());
  EXPECT_FALSE(meanwhile.settings->ready());
  shell.advance(std::chrono::seconds(60));
  EXPECT_EQ(offers(), offered);
  EXPECT_EQ(files(), before);
}

TEST_F(UpdateHandover, TheNewProgramsAnswerIsTheCapturesAnswer) {
  // A full outbox there is false here; a failed save there is a rejection here.
  shell.set_new_program([](std::string_view command, const Json&) -> Result<Answer> {
    if (command == "bar_submit") return Answer{Json(false)};
    return Answer{CommandError{"the murl could not be saved"}};
  });
  std::optional<PendingReply> typed, spoken;
  shell.while_installer_starts([&]() -> Status {
    typed = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed meanwhile"}});
    spoken = shell.call_command("bar", kBarPage, "bar_submit_voice",
                                {{"base64", "T2dnUw=="}, {"mime", "audio/webm"}});
    return {};
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  ASSERT_TRUE(typed->ready() && spoken->ready());
  EXPECT_EQ(typed->get().text, "false");
  EXPECT_FALSE(spoken->get().ok);
  EXPECT_EQ(spoken->get().text, "the murl could not be saved");
}

TEST_F(UpdateHandover, ARefusalOfTheNewProgramIsToldOnStandardError) {
  // An error, and a full outbox (which the new program's own bar shows).
  shell.set_new_program([](std::string_view command, const Json&) -> Result<Answer> {
    if (command == "bar_submit_voice") return Answer{Json(false)};
    return Answer{CommandError{"the new program declined the command"}};
  });
  std::optional<PendingReply> typed, spoken;
  shell.while_installer_starts([&]() -> Status {
    typed = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed meanwhile"}});
    spoken = shell.call_command("bar", kBarPage, "bar_submit_voice",
                                {{"base64", "T2dnUw=="}, {"mime", "audio/webm"}});
    return {};
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  ASSERT_TRUE(typed->ready() && spoken->ready());
  EXPECT_FALSE(typed->get().ok);
  EXPECT_EQ(spoken->get().text, "false");
  EXPECT_THAT(shell.stderr_lines(),
              ElementsAre("[murlo] the new program did not take a capture: "
                          "the new program declined the command",
                          "[murlo] the new program did not take a capture: its outbox is full"));
}

// The new program's side: a capture passed on to it that its full outbox refuses is answered to
// the previous program's bar, which is gone by then, so it comes back into this program's bar
// as this bar's own would: the words in the field with the full outbox's sentence, for a voice
// note the sentence, and the bar shown. A bar whose page does not listen yet (this program has
// just come up) gets them once it does.
TEST_F(UpdateApp, ACapturePassedOnThatAFullOutboxRefusesComesBackIntoThisBar) {
  constexpr std::string_view kBarPage = "murlo://localhost/bar.html";
  start();
  for (std::size_t n = 0; n < OUTBOX_LIMIT; ++n) {
    auto saved = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "murl"}});
    ASSERT_EQ(saved.wait().text, "true");
  }
  hide_bar_window(*app);
  std::vector<std::optional<Answer>> answers;
  auto answered = [&answers](std::optional<Answer> answer) { answers.push_back(answer); };
  auto passed = [&](std::string name, Json args) {
    route_passed_command(*app, std::move(name), std::move(args), answered);
  };
  auto bar_events = [&] {
    std::vector<std::pair<std::string, Json>> found;
    for (const PageEventRecord& event : shell.page_events("bar")) {
      if (event.event == "returned" || event.event == "problem") {
        found.emplace_back(event.event, json::parse(event.payload.value_or("null")));
      }
    }
    return found;
  };
  auto bar_shown = [&] { return shell.is_window_visible("bar").value_or(false); };

  passed("bar_submit", {{"text", "words refused"}});
  passed("bar_submit_voice", {{"base64", "T2dnUw=="}, {"mime", "audio/webm"}});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::get<Json>(*answer), Json(false));
  }
  EXPECT_THAT(bar_events(), IsEmpty());
  EXPECT_FALSE(bar_shown());

  // They come with the answer that brings the page its texts.
  auto state = shell.call_command("bar", kBarPage, "bar_state");
  ASSERT_TRUE(state.wait().ok);
  EXPECT_EQ(state.get().json()["returned"],
            json::parse(R"([{"reason":"full","text":"words refused"},{"reason":"full"}])"));
  EXPECT_TRUE(bar_shown());
  EXPECT_THAT(bar_events(), IsEmpty());

  // Once the page listens, it is shown at once; a capture that is taken changes nothing here.
  hide_bar_window(*app);
  passed("bar_submit", {{"text", "refused later"}});
  using Event = std::pair<std::string, Json>;
  EXPECT_THAT(bar_events(),
              ElementsAre(Event{"returned", {{"reason", "full"}, {"text", "refused later"}}}));
  EXPECT_FALSE(shell.call_command("bar", kBarPage, "bar_state").wait().json().contains("returned"));
  EXPECT_TRUE(bar_shown());
  ASSERT_TRUE(
      shell
          .call_command("main", kWebPage, "capture_result",
                        {{"result",
                          {{"id", json::parse(test::read_file_bytes(
                                      roaming / app->config->identifier / "outbox.json"))[0]["id"]},
                           {"ok", true}}}})
          .wait()
          .ok);
  const std::size_t before = bar_events().size();
  passed("bar_submit", {{"text", "taken"}});
  EXPECT_EQ(std::get<Json>(*answers.back()), Json(true));
  EXPECT_EQ(bar_events().size(), before);
  EXPECT_THAT(shell.stderr_lines(), IsEmpty());
}

// The new program took the first capture and delivered the murl that was in the web
// application's hands, then ended before it took the second: this program writes the folder
// again, from what is on disk, never from its memory of before the switch.
TEST_F(UpdateHandover, ACaptureNotPassedOnIsSavedOverWhatTheNewProgramLeftOnDisk) {
  const json delivered = json::parse(test::read_file_bytes(folder() / "outbox.json"))[0];
  shell.set_new_program([&](std::string_view, const Json& args) -> Result<Answer> {
    if (args["text"] != "typed first") return fail("the new program ended with exit status 1");
    json outbox = json::parse(test::read_file_bytes(folder() / "outbox.json"));
    outbox.erase(outbox.begin());
    json murl = outbox[0];
    murl["id"] = "d1735689700000-7";
    murl["text"] = args["text"];
    outbox.push_back(murl);
    test::write_file_bytes(folder() / "outbox.json", outbox.dump());
    return Answer{Json(true)};
  });
  std::optional<PendingReply> first, second;
  shell.while_installer_starts([&]() -> Status {
    first = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed first"}});
    second = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed second"}});
    return {};
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  ASSERT_TRUE(first->ready() && second->ready());
  EXPECT_EQ(first->get().text, "true");
  EXPECT_EQ(second->get().text, "true");
  EXPECT_THAT(queued_texts(), ElementsAre("second", "typed first", "typed second"));
  for (const json& murl : json::parse(test::read_file_bytes(folder() / "outbox.json")))
    EXPECT_NE(murl["id"], delivered["id"]);
  EXPECT_THAT(shell.stderr_lines(),
              ElementsAre("[murlo] a capture was not passed on to the new program (the new "
                          "program ended with exit status 1); it is saved here"));
  EXPECT_THAT(shell.exit_codes(), ElementsAre(0));
}

TEST_F(UpdateHandover, ACaptureTheNewProgramDoesNotTakeIsSavedHere) {
  shell.set_new_program([](std::string_view, const Json&) -> Result<Answer> {
    return fail("the new program does not listen");
  });
  std::optional<PendingReply> typed;
  shell.while_installer_starts([&]() -> Status {
    typed = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed meanwhile"}});
    return {};
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  ASSERT_TRUE(typed->ready());
  EXPECT_EQ(typed->get().text, "true");
  EXPECT_THAT(queued_texts(), ElementsAre("first", "second", "typed meanwhile"));
  EXPECT_THAT(shell.stderr_lines(),
              ElementsAre("[murlo] a capture was not passed on to the new program (the new "
                          "program does not listen); it is saved here"));
}

TEST_F(UpdateHandover, ANewProgramThatDidNotComeUpGivesTheFolderBackWithWhatWaited) {
  const auto before = files();
  const std::size_t offered = offers();
  Meanwhile meanwhile;
  shell.while_installer_starts([&]() -> Status {
    act_meanwhile(meanwhile, before);
    return fail("the new program ended with exit status 127");
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
  EXPECT_THAT(shell.stderr_lines(),
              ElementsAre("[murlo] the update was not installed: the new program ended with "
                          "exit status 127"));
  EXPECT_THAT(shell.passed_commands(), IsEmpty());
  // The captures were saved and answered, then the answer and the settings went in, in order;
  // the next murl is offered at once.
  ASSERT_TRUE(meanwhile.typed->ready());
  EXPECT_EQ(meanwhile.typed->get().text, "true");
  ASSERT_TRUE(meanwhile.spoken->ready());
  EXPECT_EQ(meanwhile.spoken->get().text, "true");
  ASSERT_TRUE(meanwhile.answered->ready());
  EXPECT_EQ(meanwhile.answered->get().text, "null");
  ASSERT_TRUE(meanwhile.settings->ready());
  EXPECT_THAT(queued_texts(), ElementsAre("second", "typed meanwhile", ""));
  EXPECT_THAT(queued_kinds(), ElementsAre("text", "text", "voice"));
  EXPECT_EQ(json::parse(test::read_file_bytes(folder() / "ui.json"))["theme"], "dark");
  EXPECT_EQ(offers(), offered + 1);
  // Captures are taken at once again.
  auto typed = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed after"}});
  EXPECT_EQ(typed.wait().text, "true");
  EXPECT_THAT(queued_texts(), ElementsAre("second", "typed meanwhile", "", "typed after"));
}

TEST_F(UpdateHandover, AnExceptionDuringTheSwitchRollsItBack) {
  std::optional<PendingReply> typed;
  shell.while_installer_starts([&]() -> Status {
    typed = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed meanwhile"}});
    throw std::bad_alloc();
  });
  EXPECT_ANY_THROW(shell.choose_tray_item("update"));
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
  // The capture was saved; delivery and captures go on.
  ASSERT_TRUE(typed->ready());
  EXPECT_EQ(typed->get().text, "true");
  EXPECT_THAT(queued_texts(), ElementsAre("first", "second", "typed meanwhile"));
  auto after = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed after"}});
  EXPECT_EQ(after.wait().text, "true");
  ASSERT_TRUE(shell
                  .call_command("main", kWebPage, "capture_result",
                                {{"result", {{"id", first_id()}, {"ok", true}}}})
                  .wait()
                  .ok);
  EXPECT_THAT(queued_texts(), ElementsAre("second", "typed meanwhile", "typed after"));
}
// ---- Linux: the new executable put in place; the bar's recording awaited before the windows go

// What the bar does after voice_stop, and when: sends its voice note or word that it holds none
// (an empty command: nothing, a page that does not answer).
struct BarAnswer {
  std::string name;
  std::string command;
  std::chrono::seconds at;
  std::chrono::seconds windows_go;  // after voice_stop
  friend void PrintTo(const BarAnswer& answer, std::ostream* out) { *out << answer.name; }
};

class UpdateOnLinux : public UpdateApp, public ::testing::WithParamInterface<BarAnswer> {
 protected:
  static constexpr std::string_view kBarPage = "murlo://localhost/bar.html";

  // A release of the new executable is pending; the bar's page has loaded. The bar is hidden, as
  // when the new program's window took the focus and a recording under way went as it did.
  void SetUp() override {
    shell.set_platform_name("linux");
    const std::string executable =
        "\x7f"
        "ELF Murlo 1.0.3\n" +
        std::string(2048, '\x5a');
    publish_release_of(executable, "murlo", "linux-x86_64", "/app/update-linux-x86_64.json",
                       "/app/murlo-1.0.3");
    start();
    shell.advance(UPDATE_FIRST_DELAY);
    ASSERT_EQ(desktop_info()["updateReady"], "1.0.3");
    ASSERT_TRUE(shell.call_command("bar", kBarPage, "bar_state").wait().ok);
    ASSERT_FALSE(is_bar_visible(*app));
  }

  // Runs `act` on the UI thread once `after` has passed in virtual time, as a page does that
  // answers then.
  void later(std::chrono::seconds after, std::function<void()> act) {
    ASSERT_TRUE(shell.start_thread([this, after, act = std::move(act)] {
      shell.pause_thread(after);
      (void)shell.post_to_ui_thread(act);
    }));
  }
};

TEST_P(UpdateOnLinux, TheWindowsGoOnceTheBarHasAnsweredVoiceStopOrItsTimeIsUp) {
  const BarAnswer& c = GetParam();
  std::optional<PendingReply> sent;
  shell.while_installer_starts([&]() -> Status {
    if (!c.command.empty()) {
      later(c.at, [&] {
        const Json args = c.command == "bar_submit_voice"
                              ? Json{{"base64", "T2dnUw=="}, {"mime", "audio/webm"}}
                              : Json::object();
        sent = shell.call_command("bar", kBarPage, c.command, args);
      });
    }
    return {};
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  ASSERT_EQ(shell.records_of("replace_program").size(), 1u);

  std::optional<ShellRecord> asked;
  for (const ShellRecord& record : shell.records_of("page_event"))
    if (record.target == "bar" && record.detail["event"] == "voice_stop") asked = record;
  ASSERT_TRUE(asked.has_value());
  const auto awaited = shell.records_of("pages_awaited");
  ASSERT_EQ(awaited.size(), 1u);
  EXPECT_EQ(awaited[0].detail["answered"], !c.command.empty());
  EXPECT_EQ(awaited[0].at - asked->at, c.windows_go);
  const auto teardowns = shell.records_of("teardown");
  ASSERT_FALSE(teardowns.empty());
  EXPECT_GT(teardowns[0].seq, awaited[0].seq) << "the windows went before the wait ended";
  EXPECT_THAT(shell.exit_codes(), ElementsAre(0));

  // A voice note that came is passed on and answered with the new program's answer.
  const auto passed = shell.passed_commands();
  if (c.command == "bar_submit_voice") {
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].first, "bar_submit_voice");
    ASSERT_TRUE(sent && sent->ready());
    EXPECT_EQ(sent->get().text, "true");
  } else {
    EXPECT_THAT(passed, IsEmpty());
  }
  if (c.command.empty()) {
    EXPECT_THAT(shell.stderr_lines(),
                ElementsAre("[murlo] the bar did not answer in 10 s when asked for its "
                            "recording: a recording under way is not passed on to the new "
                            "program"));
  } else {
    EXPECT_THAT(shell.stderr_lines(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    BarAnswers, UpdateOnLinux,
    ::testing::Values(BarAnswer{"VoiceNote", "bar_submit_voice", std::chrono::seconds(3),
                                std::chrono::seconds(3)},
                      BarAnswer{"NothingRecorded", "bar_no_recording", std::chrono::seconds(2),
                                std::chrono::seconds(2)},
                      BarAnswer{"NoAnswer", "", std::chrono::seconds(0), std::chrono::seconds(10)}),
    [](const ::testing::TestParamInfo<BarAnswer>& answer) { return answer.param.name; });

// ---- An ending signal (a log-out, ^C) anywhere in the switch
// -------------------------------------

// Noted, never acted on in the middle: it waits until the switch has rolled back or passed on,
// and only then is the program asked to end, with 128 + the signal.
class UpdateSignal : public UpdateHandover {
 protected:
  // The signal was held when it came, and the program ended after everything else it did.
  void expect_noted_and_acted_on_last(int code) {
    const auto signals = shell.records_of("ending_signal");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].detail["held"], true);
    EXPECT_THAT(shell.exit_codes(), ElementsAre(code));
    const auto released = shell.records_of("release_ending_signals");
    ASSERT_EQ(released.size(), 1u);
    for (const ShellRecord& record : shell.records()) {
      if (record.op == "store_file" || record.op == "pass_to_new_program") {
        EXPECT_LT(record.seq, released[0].seq) << record.op << " " << record.target;
      }
    }
  }
};

TEST_F(UpdateSignal, DuringTheRollBackItEndsTheProgramOnceEverythingIsSaved) {
  const auto before = files();
  Meanwhile meanwhile;
  shell.while_installer_starts([&]() -> Status {
    act_meanwhile(meanwhile, before);
    // It comes as the roll-back saves the first capture it kept.
    shell.send_ending_signal_during(HeadlessOp::StoreFile, SIGTERM,
                                    (folder() / "outbox.json").string());
    return fail("the new program did not come up in 30 s");
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  expect_noted_and_acted_on_last(128 + SIGTERM);
  ASSERT_TRUE(meanwhile.typed->ready() && meanwhile.spoken->ready());
  EXPECT_EQ(meanwhile.typed->get().text, "true");
  EXPECT_EQ(meanwhile.spoken->get().text, "true");
  ASSERT_TRUE(meanwhile.answered->ready() && meanwhile.settings->ready());
  EXPECT_THAT(queued_texts(), ElementsAre("second", "typed meanwhile", ""));
  EXPECT_EQ(json::parse(test::read_file_bytes(folder() / "ui.json"))["theme"], "dark");
}

TEST_F(UpdateSignal, DuringThePassOnEveryCaptureStillGoesToTheNewProgram) {
  const auto before = files();
  Meanwhile meanwhile;
  shell.set_new_program([&](std::string_view command, const Json&) -> Result<Answer> {
    if (command == "bar_submit") shell.send_ending_signal(SIGHUP);
    return Answer{Json(true)};
  });
  shell.while_installer_starts([&]() -> Status {
    act_meanwhile(meanwhile, before);
    return {};
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  expect_noted_and_acted_on_last(128 + SIGHUP);
  EXPECT_EQ(shell.passed_commands().size(), 2u);
  ASSERT_TRUE(meanwhile.typed->ready() && meanwhile.spoken->ready());
  EXPECT_EQ(meanwhile.spoken->get().text, "true");
  EXPECT_EQ(files(), before);
}

TEST_F(UpdateSignal, BeforeAnExceptionItEndsTheProgramAfterTheRollBack) {
  std::optional<PendingReply> typed;
  shell.while_installer_starts([&]() -> Status {
    typed = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "typed meanwhile"}});
    shell.send_ending_signal(SIGINT);
    throw std::bad_alloc();
  });
  EXPECT_ANY_THROW(shell.choose_tray_item("update"));
  expect_noted_and_acted_on_last(128 + SIGINT);
  ASSERT_TRUE(typed->ready());
  EXPECT_EQ(typed->get().text, "true");
  EXPECT_THAT(queued_texts(), ElementsAre("first", "second", "typed meanwhile"));
}

TEST_F(UpdateHandover, AShortcutTheDesktopAcceptsMeanwhileIsSavedOnceTheFolderIsBack) {
  shell.hold_shortcut_verdicts(true);
  auto changed = shell.call_command("main", kWebPage, "set_shortcut",
                                    {{"action", "voice"}, {"accelerator", "Ctrl+Alt+KeyV"}});
  const std::size_t set = shell.held_shortcut_sets().size() - 1;
  const auto before = files();
  shell.while_installer_starts([&]() -> Status {
    shell.give_shortcut_verdict(set, {true, true, true});
    EXPECT_EQ(changed.wait().text, R"({"ok":true})");
    EXPECT_EQ(files(), before);
    return fail("the new program did not come up in 30 s");
  });
  ASSERT_TRUE(shell.choose_tray_item("update"));
  EXPECT_EQ(test::read_file_bytes(folder() / "shortcuts.json"), R"({"voice":"Ctrl+Alt+KeyV"})");
}

}  // namespace
}  // namespace murlo
