// The GTK shell in a real web view, under Xvfb (see run-under-xvfb): the page interface and its
// access check, page events, the navigation hooks, the windows' input and focus behaviour and
// the microphone of the capture bar; and the single-instance guard, in programs of its own.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "shell/common/assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_shell_testing.h"

namespace murlo {
namespace {

using namespace std::chrono_literals;
using gtk_testing::pump_until;

// ---- What the shell handed the program ----------------------------------------------------

struct Seen {
  // One command as the router saw it: its name, the window label, the calling page's address and
  // its arguments.
  struct Call {
    std::string name, window, page_url;
    Json args;
  };
  // Every command that reached test_router, in order. Commands refused by the access check never
  // add one.
  std::vector<Call> calls;
  // Addresses the main window's new-window hook received.
  std::vector<std::string> new_windows;
  // Every address the navigation filter was asked about, admitted or not.
  std::vector<std::string> navigations;
  // Load reports of the main window as address and stage. load_and_wait clears it before each
  // load.
  std::vector<std::pair<std::string, PageLoadEvent>> loads;
  std::vector<std::pair<std::string, WindowEvent>> window_events;       // the program's handler
  std::vector<std::pair<std::string, WindowEvent>> bar_handler_events;  // the bar's own handler
};

// Shared by all tests and by the shell's callbacks. Tests clear the parts they check before
// acting, because earlier tests leave entries behind.
Seen seen;
// Built in main before the tests run, together with the windows it makes, which persist from test
// to test.
std::unique_ptr<Shell> shell;
std::string app_origin;    // https://127.0.0.1:PORT (trusted)
std::string other_origin;  // https://localhost:PORT (not trusted)

// True when any recorded command had an object argument whose "from" member equals `from`. Pages
// tag their calls this way so a test can tell which document made one.
bool called_from(std::string_view from) {
  return std::ranges::any_of(seen.calls, [&](const Seen::Call& c) {
    return c.args.is_object() && c.args.value("from", "") == from;
  });
}

// The program's router, as tests need it: it records every command and answers most of them.
bool test_router(Command command) {
  // Recorded before any answer, so a test sees the call even when the answer comes later.
  seen.calls.push_back({command.name(), command.window(), command.page_url(), command.args()});
  const std::string name = command.name();
  if (name == "show_main") return false;  // declined: the shell answers "not found"
  if (name == "set_ui") {
    // An error answer reaches the page as a rejection with exactly this text.
    command.answer(CommandError{"the settings are not valid"});
    return true;
  }
  if (name == "boot_state") {
    // The boot page loads the address given here, which is how the suite's set-up ends on the test
    // server's app.html.
    command.answer(Json{{"url", app_origin + "/app.html"}});
    return true;
  }
  if (name == "desktop_info") {
    // Answered later, from another thread.
    std::thread([c = std::move(command)]() mutable {
      c.answer(JsonText{R"({"from":"worker"})"});
    }).detach();
    return true;
  }
  // The default answer echoes the command and window, for example
  // {"command":"bar_state","window":"bar"}, which tests compare as text.
  command.answer(Json{{"command", name}, {"window", command.window()}});
  return true;
}

// ---- The asset table: the real pages plus this folder's test pages ------------------------

std::deque<std::string> storage;
// Holds views into `storage`. Pushing to the back of a deque leaves earlier elements where they
// are, so the keys and bytes these views refer to stay valid.
std::vector<EmbeddedAsset> entries;

// Combines the real embedded entries with every file of the test pages folder. Each file is
// compressed as the build does it and keyed by "/" plus its file name.
AssetTable test_assets() {
  AssetTable real = embedded_assets();
  for (std::size_t i = 0; i < real.size; ++i)
    entries.push_back(real.entries[i]);
  for (const auto& file : std::filesystem::directory_iterator(MURLO_GTK_TEST_PAGES)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string packed(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = packed.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(size);
    storage.push_back("/" + file.path().filename().string());
    // The key is viewed right after it is pushed, and pushing the bytes next does not move it.
    std::string_view key = storage.back();
    storage.push_back(std::move(packed));
    entries.push_back({key, storage.back()});
  }
  // Sorts by the key member alone, through a projection, because lookups need sorted keys.
  std::ranges::sort(entries, {}, &EmbeddedAsset::key);
  return AssetTable{entries.data(), entries.size()};
}

// ---- Helpers ------------------------------------------------------------------------------

// Runs an async function body in the window's page; its result as JSON.
Json in_page(std::string_view label, std::string body, std::chrono::milliseconds timeout = 10s) {
  // A script failure counts as a test failure and yields null.
  auto result = gtk_testing::run_in_page(*shell, label, std::move(body), timeout);
  if (!result) {
    ADD_FAILURE() << "script in " << label << " failed: " << result.error().message;
    return nullptr;
  }
  // Parsed with exceptions turned off, so a result that is not JSON does not throw.
  return Json::parse(*result, nullptr, false);
}

// The outcome of invoke(command, args) in the window's page: "ok:<json>" or "err:<text>".
std::string invoke_in(std::string_view label, std::string_view command, std::string args = "{}") {
  // The command name is quoted through JSON so it forms a valid script string. args is pasted in
  // as script, which is why a test can pass new Uint8Array([1, 2]).
  Json answer = in_page(label, "return await window.__murloShell.invoke(" +
                                   Json(std::string(command)).dump() + ", " + args +
                                   ").then((v) => 'ok:' + JSON.stringify(v), (e) => 'err:' + e);");
  // A string answer is returned bare. Anything else, such as the null of a failed script, is
  // returned as its JSON text.
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

bool finished_loading(std::string_view address) {
  return std::ranges::any_of(seen.loads, [&](const auto& load) {
    return load.first == address && load.second == PageLoadEvent::Finished;
  });
}

// Clearing the log first keeps an older Finished for the same address from ending the wait. The
// wait compares against the parsed URL's text form.
void load_and_wait(std::string_view label, const std::string& address) {
  auto url = Url::parse(address);
  ASSERT_TRUE(url) << address;
  seen.loads.clear();
  ASSERT_TRUE(shell->load_url(label, *url));
  ASSERT_TRUE(pump_until([&]() { return finished_loading(url->str()); }, 15s))
      << "no load of " << address;
}

// Ready means the document has finished loading and the shell's page interface is present.
bool page_ready(std::string_view label) {
  Json answer =
      in_page(label, "return document.readyState === 'complete' && !!window.__murloShell;");
  return answer.is_boolean() && answer.get<bool>();
}

void wait_ready(std::string_view label) {
  ASSERT_TRUE(pump_until([&]() { return page_ready(label); }, 15s)) << label << " never loaded";
}

// What happened so far, for failure messages.
std::string history() {
  std::ostringstream out;
  for (const auto& [address, event] : seen.loads) {
    out << (event == PageLoadEvent::Started    ? "started "
            : event == PageLoadEvent::Finished ? "finished "
                                               : "failed ")
        << address << "; ";
  }
  for (const auto& call : seen.calls)
    out << "call " << call.name << " from " << call.page_url << "; ";
  return out.str();
}

// Returns std::system's raw wait status, so 0 means the shell command succeeded.
int run(const std::string& command) {
  return std::system(command.c_str());
}

// ---- The three windows of the program -----------------------------------------------------

WindowSpec undecorated(std::string label, std::string page) {
  // The shape the bar and the toast share: small, hidden at first, frameless, transparent, above
  // other windows and off the taskbar. Callers change what differs.
  WindowSpec spec;
  spec.label = std::move(label);
  spec.page = std::move(page);
  spec.title = "Murlo";
  spec.width = 720;
  spec.height = 72;
  spec.visible = false;
  spec.resizable = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  return spec;
}

class GtkShellTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The windows outlive it, so the check at the start
  // keeps a repeated run from making them twice.
  static void SetUpTestSuite() {
    if (shell->window_exists("main")) return;
    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Murlo";
    main.width = 1280;
    main.height = 820;
    main.min_width = 420;
    main.min_height = 600;
    // The last of the three windows to be made share one web process; main runs in its own, as
    // WebApplicationRunsApartFromTheEmbeddedPages counts.
    main.own_web_process = true;
    // Refuses /blocked.html and every file: address. Returning false keeps the page where it was.
    main.on_navigation = [](const Url& address) {
      seen.navigations.push_back(address.str());
      return address.path() != "/blocked.html" && address.scheme() != "file";
    };
    main.on_new_window = [](const Url& address) { seen.new_windows.push_back(address.str()); };
    main.on_page_load = [](const Url& address, PageLoadEvent event) {
      seen.loads.emplace_back(address.str(), event);
    };
    ASSERT_TRUE(shell->create_window(main));
    // At the origin, main lies under the screen points that xdotool clicks later.
    ASSERT_TRUE(shell->set_window_position("main", {0, 0}));

    WindowSpec bar = undecorated("bar", "bar.html");
    bar.shadow = true;
    // Only the bar asks for the microphone. The microphone test expects main and the toast to be
    // refused it.
    bar.microphone = true;
    ASSERT_TRUE(shell->create_window(bar));
    // A second handler beside the program's on_window_event, so a test can check that both get the
    // bar's events.
    ASSERT_TRUE(shell->add_window_event_handler("bar", [](std::string_view label, WindowEvent& e) {
      seen.bar_handler_events.emplace_back(std::string(label), e);
    }));

    WindowSpec toast = undecorated("toast", "toast.html");
    toast.shadow = false;
    // The toast never takes focus, neither as a window nor in its page.
    // FocusChangesOfTheBarAreReported expects focus_window to fail for it.
    toast.focused = false;
    toast.focusable = false;
    toast.page_focus = false;
    ASSERT_TRUE(shell->create_window(toast));
    // Clicks on the toast reach whatever lies below it. ClicksPassThroughTheToast checks both
    // settings.
    ASSERT_TRUE(shell->set_click_through("toast", true));

    // The boot page asks for its target and replaces itself with the web application.
    ASSERT_TRUE(pump_until([]() { return finished_loading(app_origin + "/app.html"); }, 20s))
        << "the boot page never reached the web application; " << history();
    wait_ready("bar");
    wait_ready("toast");
  }
};

// ---- The page interface and the access check ----------------------------------------------

TEST_F(GtkShellTest, BootPageAsksForItsTargetAndReachesTheWebApplication) {
  // The suite's set-up already waited for the boot page to reach app.html, so its boot_state call
  // is in the log.
  auto boot =
      std::ranges::find_if(seen.calls, [](const auto& c) { return c.name == "boot_state"; });
  ASSERT_NE(boot, seen.calls.end());
  EXPECT_EQ(boot->window, "main");
  EXPECT_EQ(boot->page_url, "murlo://localhost/index.html");
}

TEST_F(GtkShellTest, PageInterfaceIsOneFrozenObject) {
  // Tries to replace the interface object and its invoke method from inside the page. Both
  // attempts must leave the same frozen object, whose only keys are invoke and listen.
  Json answer = in_page("bar", R"(
    const shell = window.__murloShell;
    const before = shell.invoke;
    try { window.__murloShell = null; } catch (_) {}
    try { shell.invoke = () => 1; } catch (_) {}
    return [Object.isFrozen(shell), window.__murloShell === shell, shell.invoke === before,
            Object.keys(shell).sort().join(',')];)");
  EXPECT_EQ(answer, Json::parse(R"([true, true, true, "invoke,listen"])"));
}

TEST_F(GtkShellTest, EmbeddedPagesAreServedWithTheirMediaTypes) {
  // fetch resolves names against the bar page's address. The misspelt name still answers with
  // HTML, because the asset layer falls back to the boot page.
  Json answer = in_page("bar", R"(
    const out = {};
    for (const name of ['bar.css', 'bar.js', 'bird.png', 'bar', 'misspelt.js']) {
      const r = await fetch(name);
      out[name] = r.headers.get('content-type');
    }
    out.title = document.title;
    out.secure = window.isSecureContext;
    return out;)");
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["bar.css"], "text/css");
  EXPECT_EQ(answer["bird.png"], "image/png");
  // Only the start is compared, since the header may carry a charset parameter.
  EXPECT_TRUE(answer["bar.js"].get<std::string>().starts_with("text/javascript"));
  EXPECT_TRUE(answer["bar"].get<std::string>().starts_with("text/html"));
  EXPECT_TRUE(answer["misspelt.js"].get<std::string>().starts_with("text/html"));
  EXPECT_EQ(answer["title"], "Murlo");
  EXPECT_EQ(answer["secure"], true);
}

TEST_F(GtkShellTest, BarPageCallsBarCommandsAndNothingElse) {
  seen.calls.clear();
  // The router's default answer comes back, and the log shows the bar window and page as the
  // caller.
  EXPECT_EQ(invoke_in("bar", "bar_state"), R"(ok:{"command":"bar_state","window":"bar"})");
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].window, "bar");
  EXPECT_EQ(seen.calls[0].page_url, "murlo://localhost/bar.html");
  EXPECT_EQ(invoke_in("bar", "bar_resize", R"({"height": 100})"),
            R"(ok:{"command":"bar_resize","window":"bar"})");
  EXPECT_EQ(seen.calls.back().args, Json::parse(R"({"height": 100})"));
  for (const char* refused :
       {"set_ui", "boot_state", "web_ready", "debug_log", "opener_open_url", "window_close"}) {
    EXPECT_EQ(invoke_in("bar", refused),
              std::string("err:Command ") + refused + " not allowed by ACL");
  }
  // Refused commands never reach the router, so only the two calls above are logged.
  EXPECT_EQ(seen.calls.size(), 2u);
  // The toast page may only listen.
  EXPECT_EQ(invoke_in("toast", "bar_state"), "err:Command bar_state not allowed by ACL");
}

TEST_F(GtkShellTest, BootPageMayCallBootStateButNoBarCommand) {
  // The local test page in main is judged by local grants instead of the web application's grants.
  load_and_wait("main", "murlo://localhost/t-local.html");
  seen.calls.clear();
  EXPECT_TRUE(invoke_in("main", "boot_state").starts_with("ok:"));
  EXPECT_EQ(invoke_in("main", "web_ready"), R"(ok:{"command":"web_ready","window":"main"})");
  EXPECT_EQ(invoke_in("main", "bar_state"), "err:Command bar_state not allowed by ACL");
  EXPECT_EQ(invoke_in("main", "bar_submit", R"({"text":"x"})"),
            "err:Command bar_submit not allowed by ACL");
  EXPECT_EQ(invoke_in("main", "listen", R"({"event":"ui"})"),
            "err:Command listen not allowed by ACL");
  // Only boot_state and web_ready got through; the three refused calls were never logged.
  EXPECT_EQ(seen.calls.size(), 2u);
}

TEST_F(GtkShellTest, WebApplicationCallsMainCommandsOnly) {
  load_and_wait("main", app_origin + "/app.html?x=1#y");
  seen.calls.clear();
  EXPECT_EQ(invoke_in("main", "web_ready", R"({"n": 1})"),
            R"(ok:{"command":"web_ready","window":"main"})");
  ASSERT_EQ(seen.calls.size(), 1u);
  // The page address reaches the router whole, query and fragment included.
  EXPECT_EQ(seen.calls[0].page_url, app_origin + "/app.html?x=1#y");
  EXPECT_EQ(invoke_in("main", "boot_state"), "err:Command boot_state not allowed by ACL");
  for (const char* bar : {"bar_state", "bar_submit", "bar_submit_voice", "bar_show"}) {
    EXPECT_EQ(invoke_in("main", bar), std::string("err:Command ") + bar + " not allowed by ACL");
  }
  // listen is a command too, and its refusal reaches the page as a rejected promise with the same
  // message.
  Json listen = in_page("main", R"(
    return await window.__murloShell.listen('ui', () => {}).then(() => 'listening', (e) => String(e));)");
  EXPECT_EQ(listen, "Command listen not allowed by ACL");
  EXPECT_EQ(seen.calls.size(), 1u);
  // The router's own outcomes reach the page as they are.
  EXPECT_EQ(invoke_in("main", "show_main"), "err:Command show_main not found");
  EXPECT_EQ(invoke_in("main", "set_ui", R"({"ui": {}})"), "err:the settings are not valid");
  // Answered by the worker thread; the raw JsonText arrives unchanged.
  EXPECT_EQ(invoke_in("main", "desktop_info"), R"(ok:{"from":"worker"})");
  // A typed array is not passed on as an object: the router sees null or an empty value.
  EXPECT_EQ(invoke_in("main", "notify_list", "new Uint8Array([1, 2])"),
            R"(ok:{"command":"notify_list","window":"main"})");
  EXPECT_TRUE(seen.calls.back().args.is_null() || seen.calls.back().args.empty());
}

TEST_F(GtkShellTest, WebApplicationRunsApartFromTheEmbeddedPages) {
  // Two web processes: one for the remote web application in `main`, one shared by bar and toast.
  load_and_wait("main", app_origin + "/app.html");
  // pgrep counts this process's direct children named WebKitWebProces, the process name as the
  // kernel cuts it to 15 characters. test compares that count with 2.
  EXPECT_EQ(run("test \"$(pgrep -c -P " + std::to_string(getpid()) + " WebKitWebProces)\" = 2"), 0);
}

TEST_F(GtkShellTest, OtherHostsAndPlainHttpAreRefusedEverything) {
  // The same server under the host name localhost matches no grant, so even commands the web
  // application may call are refused.
  load_and_wait("main", other_origin + "/app.html");
  seen.calls.clear();
  EXPECT_EQ(invoke_in("main", "web_ready"), "err:Command web_ready not allowed by ACL");
  EXPECT_EQ(invoke_in("main", "boot_state"), "err:Command boot_state not allowed by ACL");
  // None of the refused calls reached the router.
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(GtkShellTest, CrossOriginFrameReachesNothing) {
  load_and_wait("main", other_origin + "/app.html");  // the frame's certificate is known now
  // The loop waits until the host page has written the frame's findings into window.frameReport as
  // JSON text.
  load_and_wait("main", app_origin + "/frame-host.html");
  seen.calls.clear();
  Json report;
  ASSERT_TRUE(pump_until(
      [&]() {
        report = in_page("main", "return window.frameReport;");
        return report.is_string();
      },
      15s));
  Json frame = Json::parse(report.get<std::string>());
  // The frame sees neither the shell's interface nor the webkit object. Reaching into its parent
  // and dispatching there both fail with SecurityError.
  EXPECT_EQ(frame["own"], "undefined");
  EXPECT_EQ(frame["webkit"], "undefined");
  EXPECT_EQ(frame["parent"], "SecurityError");
  EXPECT_EQ(frame["dispatch"], "SecurityError");
  // The host page itself still calls.
  EXPECT_TRUE(invoke_in("main", "web_ready", R"({"from":"host"})").starts_with("ok:"));
  EXPECT_FALSE(called_from("frame"));
  EXPECT_TRUE(called_from("host"));
}

TEST_F(GtkShellTest, DocumentRedirectingIntoTheTrustedOriginCannotCall) {
  // go() sends the page to slow-app.html on the trusted origin. No call the old document makes,
  // tagged "evil", may reach the router.
  load_and_wait("main", other_origin + "/evil.html");
  seen.calls.clear();
  seen.loads.clear();
  in_page("main", "window.go(); return true;");
  ASSERT_TRUE(pump_until([]() { return finished_loading(app_origin + "/slow-app.html"); }, 20s));
  EXPECT_FALSE(called_from("evil"));
  // The document that replaced it may call.
  EXPECT_TRUE(invoke_in("main", "web_ready", R"({"from":"trusted"})").starts_with("ok:"));
  EXPECT_TRUE(called_from("trusted"));
}

// ---- Page events ----------------------------------------------------------------------------

constexpr const char* kListen = R"(
  window.got = window.got || [];
  await window.__murloShell.listen('probe', (e) => window.got.push(e.payload));
  return true;)";

std::size_t received(std::string_view label) {
  Json n = in_page(label, "return (window.got || []).length;");
  return n.is_number() ? n.get<std::size_t>() : 0;
}

TEST_F(GtkShellTest, EventsReachTheListenersOfBarAndToastOnly) {
  load_and_wait("main", app_origin + "/app.html");
  // Both embedded pages listen for probe. main cannot, because the access check refuses it listen.
  EXPECT_EQ(in_page("bar", kListen), true);
  EXPECT_EQ(in_page("toast", kListen), true);
  std::size_t bar_before = received("bar");
  std::size_t toast_before = received("toast");
  EXPECT_TRUE(shell->send_page_event("bar", "probe", R"({"n":1})"));
  // No payload reaches the page as null, as the toast check below shows.
  EXPECT_TRUE(shell->send_page_event("toast", "probe", std::nullopt));
  // An event nobody listens for is still sent successfully.
  EXPECT_TRUE(shell->send_page_event("bar", "unheard", R"(2)"));
  // A payload that is not valid JSON is refused before it is sent.
  EXPECT_FALSE(shell->send_page_event("bar", "probe", "{not json"));
  // The web application never gets one, not even on the document the interface uses.
  EXPECT_FALSE(shell->send_page_event("main", "probe", R"({"n":1})"));
  ASSERT_TRUE(pump_until(
      [&]() { return received("bar") > bar_before && received("toast") > toast_before; }, 10s));
  EXPECT_EQ(in_page("bar", "return window.got[window.got.length - 1];"), Json::parse(R"({"n":1})"));
  EXPECT_EQ(in_page("toast", "return window.got[window.got.length - 1];"), nullptr);
  // A page's own emit goes through the access check too, and on to the listening pages.
  EXPECT_EQ(invoke_in("bar", "emit", R"({"event":"probe","payload":{"from":"bar"}})"), "ok:null");
  // toast_before + 1, because the toast already got the shell's earlier probe.
  ASSERT_TRUE(pump_until([&]() { return received("toast") > toast_before + 1; }, 10s));
  EXPECT_EQ(in_page("toast", "return window.got[window.got.length - 1];"),
            Json::parse(R"({"from":"bar"})"));
  EXPECT_EQ(invoke_in("toast", "bar_state"), "err:Command bar_state not allowed by ACL");
  // rawEvents on main's page must still be zero after all the sends above.
  EXPECT_EQ(in_page("main", "return window.rawEvents;"), 0);
  // Unlistening stops delivery.
  in_page("bar", R"(
    window.got2 = [];
    const stop = await window.__murloShell.listen('second', (e) => window.got2.push(e.payload));
    await stop();
    return true;)");
  // The probe sent after it is a marker. Once the bar has 3, the earlier "second" event has had
  // its chance to arrive, and got2 must still be empty.
  EXPECT_TRUE(shell->send_page_event("bar", "second", "1"));
  EXPECT_TRUE(shell->send_page_event("bar", "probe", "3"));
  ASSERT_TRUE(pump_until(
      [&]() { return in_page("bar", "return window.got[window.got.length - 1];") == 3; }, 10s));
  EXPECT_EQ(in_page("bar", "return window.got2.length;"), 0);
}

// ---- Navigation hooks -----------------------------------------------------------------------

TEST_F(GtkShellTest, WindowOpenWithAGestureReachesTheHandlerAndBlankLinksOpenNothing) {
  // Scripts run here count as user actions, so window.open reaches the hook with its address,
  // returns null in the page, and makes no window.
  load_and_wait("main", app_origin + "/app.html");
  seen.new_windows.clear();
  seen.calls.clear();
  EXPECT_EQ(in_page("main", "return window.open('https://example.invalid/popup');"), nullptr);
  ASSERT_TRUE(pump_until([]() { return !seen.new_windows.empty(); }, 10s));
  EXPECT_EQ(seen.new_windows[0], "https://example.invalid/popup");
  // Links for a new window go to the URL opener's command, which no page is granted.
  in_page("main", R"(
    document.getElementById('blank').click();
    document.getElementById('plain').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
    document.getElementById('plain').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, shiftKey: true }));
    return true;)");
  // A request no click or key caused never reaches the handler. (The scripts here run as if
  // the user had acted, and a short timer inherits that, as in a browser: this one is long
  // enough that it no longer does.)
  in_page("main", R"(
    setTimeout(() => { window.timerOpened = window.open('https://example.invalid/timer'); }, 1500);
    return true;)");
  // Waits until the late timer has fired, whatever its window.open returned.
  ASSERT_TRUE(pump_until(
      [&]() { return in_page("main", "return 'timerOpened' in window;") == true; }, 10s));
  // The sentinel is opened after everything the earlier steps could have caused, so once two
  // addresses are logged the list is final.
  in_page("main", "window.open('https://example.invalid/sentinel'); return true;");
  ASSERT_TRUE(pump_until([]() { return seen.new_windows.size() >= 2; }, 10s));
  EXPECT_EQ(seen.new_windows, (std::vector<std::string>{"https://example.invalid/popup",
                                                        "https://example.invalid/sentinel"}));
  // No link click reached the URL opener's command either: the router saw no call at all.
  EXPECT_TRUE(seen.calls.empty());
  // None of these steps navigated main away from its page.
  EXPECT_EQ(in_page("main", "return location.href;"), app_origin + "/app.html");
  EXPECT_FALSE(shell->window_exists("popup"));
}

TEST_F(GtkShellTest, NavigationFilterAndOtherSchemesKeepThePage) {
  load_and_wait("main", app_origin + "/app.html");
  seen.navigations.clear();
  // The filter must be asked about the blocked address, and it refuses it.
  in_page("main", "location.href = '/blocked.html'; return true;");
  ASSERT_TRUE(pump_until(
      []() { return std::ranges::count(seen.navigations, app_origin + "/blocked.html") > 0; },
      10s));
  // A mailto link and a file: address follow, then an ordinary load after which the log is
  // checked.
  in_page("main", "document.getElementById('mail').click(); return true;");
  in_page("main", "location.href = 'file:///etc/hostname'; return true;");
  load_and_wait("main", app_origin + "/app.html?after");
  EXPECT_FALSE(std::ranges::any_of(seen.loads, [](const auto& l) {
    return l.first.find("blocked") != std::string::npos || l.first.starts_with("mailto:") ||
           l.first.starts_with("file:");
  }));
  // Page-load reports come in pairs with the loading address.
  auto started =
      std::ranges::find(seen.loads, std::pair<std::string, PageLoadEvent>{
                                        app_origin + "/app.html?after", PageLoadEvent::Started});
  EXPECT_NE(started, seen.loads.end());
}

// ---- Windows --------------------------------------------------------------------------------

std::size_t clicks_in(std::string_view label) {
  Json n = in_page(label, "return (window.clicks || []).length;");
  return n.is_number() ? n.get<std::size_t>() : 0;
}

TEST_F(GtkShellTest, ClicksPassThroughTheToast) {
  load_and_wait("main", app_origin + "/app.html");
  // At (200,200) the 720 by 72 toast spans x 200 to 920 and y 200 to 272, so the point (400,230)
  // clicked below lies on it and on main beneath it.
  ASSERT_TRUE(shell->set_window_position("toast", {200, 200}));
  ASSERT_TRUE(shell->show_window("toast"));
  in_page("toast", R"(
    window.clicks = [];
    document.addEventListener('mousedown', (e) => window.clicks.push(1));
    return true;)");
  ASSERT_TRUE(pump_until([]() { return shell->is_window_visible("toast").value_or(false); }, 5s));
  // Pumps the loop for half a second under a condition that never holds.
  pump_until([]() { return false; }, 500ms);  // let the X server map it

  // xdotool moves the pointer on the X display and clicks. With pass-through on, main must get the
  // mousedown.
  ASSERT_EQ(run("xdotool mousemove 400 230 click 1"), 0);
  ASSERT_TRUE(pump_until([]() { return clicks_in("main") == 1; }, 5s))
      << "main got no click: " << in_page("main", "return [location.href, window.clicks];")
      << " toast " << clicks_in("toast");
  EXPECT_EQ(clicks_in("toast"), 0u);

  // The same click without the pass-through lands on the toast, so the check above means something.
  ASSERT_TRUE(shell->set_click_through("toast", false));
  // Ten pixels further right, still on the toast.
  ASSERT_EQ(run("xdotool mousemove 410 230 click 1"), 0);
  ASSERT_TRUE(pump_until([]() { return clicks_in("toast") == 1; }, 5s)) << "toast got no click";
  EXPECT_EQ(clicks_in("main"), 1u);
  // Restores the set-up's state for later tests.
  ASSERT_TRUE(shell->set_click_through("toast", true));
  ASSERT_TRUE(shell->hide_window("toast"));
}

bool has_event(const std::vector<std::pair<std::string, WindowEvent>>& events,
               std::string_view label, WindowEventKind kind, bool focused) {
  return std::ranges::any_of(events, [&](const auto& e) {
    return e.first == label && e.second.kind == kind && e.second.focused == focused;
  });
}

// Focus gained is checked in the program's handler. Focus lost is checked in the bar's handler and
// then in the program's handler, so both handlers see both kinds.
TEST_F(GtkShellTest, FocusChangesOfTheBarAreReported) {
  seen.window_events.clear();
  seen.bar_handler_events.clear();
  ASSERT_TRUE(shell->show_window("bar"));
  ASSERT_TRUE(shell->focus_window("bar"));
  ASSERT_TRUE(pump_until(
      []() { return has_event(seen.window_events, "bar", WindowEventKind::Focused, true); }, 5s));
  ASSERT_TRUE(shell->focus_window("main"));
  ASSERT_TRUE(pump_until(
      []() { return has_event(seen.bar_handler_events, "bar", WindowEventKind::Focused, false); },
      5s));
  EXPECT_TRUE(has_event(seen.window_events, "bar", WindowEventKind::Focused, false));
  // Refused because the toast was made unfocusable.
  EXPECT_FALSE(shell->focus_window("toast"));  // it takes no focus at all
  ASSERT_TRUE(shell->hide_window("bar"));
  // A failed query counts as visible here, so only a real false passes.
  EXPECT_EQ(shell->is_window_visible("bar").value_or(true), false);
}

bool prefers_dark(std::string_view label) {
  Json dark = in_page(label, "return matchMedia('(prefers-color-scheme: dark)').matches;");
  return dark.is_boolean() && dark.get<bool>();
}

// GTK keeps one dark preference for the whole screen, which every page sees as
// prefers-color-scheme: the bar's theme must not reach the other windows' pages through it.
TEST_F(GtkShellTest, AWindowsThemeStaysWithThatWindow) {
  // main starts light, so a dark answer later could only come through the bar's theme.
  ASSERT_FALSE(prefers_dark("main"));
  for (WindowTheme theme : {WindowTheme::Dark, WindowTheme::Light, WindowTheme::Dark}) {
    ASSERT_TRUE(shell->set_window_theme("bar", theme));
    pump_until([]() { return false; }, 500ms);  // a change reaches the pages within frames
    EXPECT_FALSE(prefers_dark("main"));
    EXPECT_FALSE(prefers_dark("toast"));
  }
  ASSERT_TRUE(shell->set_window_theme("bar", WindowTheme::FollowSystem));
  EXPECT_FALSE(prefers_dark("main"));
  // An unknown label is refused.
  EXPECT_FALSE(shell->set_window_theme("nowhere", WindowTheme::Dark));
}

// ---- Failures at the edges of the contract ------------------------------------------------

TEST_F(GtkShellTest, WorkThatThrowsOnTheUiThreadComesBackAsAnError) {
  std::optional<Result<int>> from_worker;
  // The worker blocks in run_on_ui_thread_and_wait while this thread pumps the loop that runs the
  // work. Without pumping, the call could not finish.
  std::thread worker([&]() {
    from_worker = run_on_ui_thread_and_wait(
        *shell, []() -> int { throw std::runtime_error("the window went away"); });
  });
  EXPECT_TRUE(pump_until([&]() { return from_worker.has_value(); }, 5s));
  worker.join();
  ASSERT_TRUE(from_worker.has_value());
  ASSERT_FALSE(*from_worker);
  // The exception's text comes back behind a fixed prefix.
  EXPECT_EQ(from_worker->error().message, "the work on the UI thread failed: the window went away");
  // The UI thread's loop still serves the next caller.
  std::optional<Result<int>> next;
  std::thread again([&]() { next = run_on_ui_thread_and_wait(*shell, []() { return 5; }); });
  EXPECT_TRUE(pump_until([&]() { return next.has_value(); }, 5s));
  again.join();
  EXPECT_EQ(next->value_or(0), 5);
}

TEST_F(GtkShellTest, AnExceptionOutOfSetUpEndsTheProgramWith101) {
  // The child's standard error goes to a file under HOME, to be searched afterwards.
  const std::string out = std::string(std::getenv("HOME")) + "/set-up.stderr";
  // A program that ran on after the failed set-up would never end: give it 20 s.
  int status = run("timeout 20 /proc/" + std::to_string(getpid()) + "/exe --throwing-set-up 2>'" +
                   out + "'");
  // /proc/<pid>/exe starts this same test binary, which main sends to run_throwing_set_up. An end
  // by timeout would not give 101.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("error while setting up Murlo: the tray could not be made\n"),
            std::string::npos)
      << text;
}

TEST_F(GtkShellTest, TwoKeyNamesForOneXKeyCannotBothBeHeld) {
  // MediaPlay and MediaPlayPause are both XF86AudioPlay: the second holder is refused and the
  // first keeps its grab.
  Shortcut play{.alt = true, .code = "MediaPlay"};
  // A second key name that maps to the same X key as play.
  Shortcut play_pause{.alt = true, .code = "MediaPlayPause"};
  ASSERT_TRUE(shell->register_shortcut(play));
  EXPECT_FALSE(shell->register_shortcut(play_pause));
  // Registering the held shortcut again succeeds.
  EXPECT_TRUE(shell->register_shortcut(play)) << "the same shortcut again keeps its one grab";
  shell->unregister_all_shortcuts();
  EXPECT_TRUE(shell->register_shortcut(play_pause)) << "free again once unregistered";
  shell->unregister_all_shortcuts();
}

TEST_F(GtkShellTest, CloseRequestsCanBeRefusedOrLetThrough) {
  // The program keeps `main` (it hides it instead) and lets any other window close for good.
  seen.window_events.clear();
  // A visible window with the local test page, which the program lets close.
  WindowSpec extra = undecorated("extra", "t-local.html");
  extra.visible = true;
  ASSERT_TRUE(shell->create_window(extra));
  // Only main gets a handler that calls prevent_close on a close request.
  ASSERT_TRUE(shell->add_window_event_handler("main", [](std::string_view, WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) e.prevent_close();
  }));
  pump_until([]() { return false; }, 300ms);  // let the X server map it
  // Both requests are made: main's is refused and extra's goes through.
  ASSERT_TRUE(gtk_testing::request_close(*shell, "main"));
  ASSERT_TRUE(gtk_testing::request_close(*shell, "extra"));
  // Once extra no longer exists, its Destroyed event is in the log.
  ASSERT_TRUE(pump_until([]() { return !shell->window_exists("extra"); }, 5s));
  EXPECT_TRUE(has_event(seen.window_events, "main", WindowEventKind::CloseRequested, false));
  EXPECT_TRUE(has_event(seen.window_events, "extra", WindowEventKind::CloseRequested, false));
  EXPECT_TRUE(has_event(seen.window_events, "extra", WindowEventKind::Destroyed, false));
  EXPECT_FALSE(has_event(seen.window_events, "main", WindowEventKind::Destroyed, false));
  EXPECT_TRUE(shell->window_exists("main"));
  EXPECT_EQ(shell->is_window_visible("main").value_or(false), true);
  // A destroyed window cannot be shown again.
  EXPECT_FALSE(shell->show_window("extra"));
}

TEST_F(GtkShellTest, PlacementUsesPhysicalPixels) {
  auto primary = shell->primary_display();
  ASSERT_TRUE(primary);
  ASSERT_TRUE(primary->has_value());
  // The size of the test display, in physical pixels.
  EXPECT_EQ((*primary)->width, 1920u);
  EXPECT_EQ((*primary)->height, 1080u);
  auto at = shell->display_at_point(100, 100);
  ASSERT_TRUE(at && at->has_value());
  // A point left of the screen lies on no display: a success that holds no value.
  EXPECT_FALSE(shell->display_at_point(-5, 100).value().has_value());
  ASSERT_EQ(run("xdotool mousemove 321 123"), 0);
  ASSERT_TRUE(pump_until(
      []() {
        auto p = shell->pointer_location();
        return p && p->x == 321 && p->y == 123;
      },
      5s));
  // The reported corner must equal the requested place exactly; the bar has no frame to offset it.
  ASSERT_TRUE(shell->set_window_position("bar", {600, 237}));
  ASSERT_TRUE(shell->show_window("bar"));
  ASSERT_TRUE(pump_until(
      []() {
        auto p = shell->window_corner_position("bar");
        return p && p->x == 600 && p->y == 237;
      },
      5s));
  ASSERT_TRUE(shell->hide_window("bar"));
}

// ---- Cookies --------------------------------------------------------------------------------

// The names of the cookies in the web view's store on disk (none while it is not there yet).
std::set<std::string> stored_cookies() {
  // The store lies at XDG_DATA_HOME/app.murlo.gtktest/webview/cookies.sqlite. With the variable
  // unset, the path is relative.
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path store = std::filesystem::path(data != nullptr ? data : "") /
                                "app.murlo.gtktest/webview/cookies.sqlite";
  std::set<std::string> names;
  sqlite3* db = nullptr;
  // Opened read-only, so a missing store fails to open and gives an empty set. The busy timeout
  // lets the query wait while the web view holds a lock.
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(
        db, "SELECT name || '@' || host FROM moz_cookies",
        [](void* into, int, char** values, char**) {
          // Each row yields "name@host", and a null value adds an empty name.
          static_cast<std::set<std::string>*>(into)->insert(values[0] != nullptr ? values[0] : "");
          return 0;
        },
        &names, nullptr);
  }
  // Closing a null handle does nothing, and a handle from a failed open still needs closing.
  sqlite3_close(db);
  return names;
}

TEST_F(GtkShellTest, TheWebApplicationKeepsCookiesOnDiskAndTheEmbeddedPagesNone) {
  load_and_wait("main", app_origin + "/app.html");
  // Two secure cookies on the trusted origin: kept has a max age, session has none.
  EXPECT_EQ(in_page("main", R"(
    document.cookie = 'kept=1; max-age=3600; path=/; secure';
    document.cookie = 'session=1; path=/; secure';
    return document.cookie;)"),
            "kept=1; session=1");
  Json embedded = in_page("bar", R"(
    document.cookie = 'embedded=1; max-age=3600; path=/';
    return document.cookie;)");
  // The embedded page keeps no cookie at all.
  EXPECT_EQ(embedded, "");
  ASSERT_TRUE(pump_until([]() { return stored_cookies().contains("kept@127.0.0.1"); }, 5s))
      << "the cookie with an expiry never reached the store";
  // Only the cookie with an expiry reaches the disk; the session cookie does not.
  EXPECT_EQ(stored_cookies(), std::set<std::string>{"kept@127.0.0.1"});
}

// ---- The microphone -------------------------------------------------------------------------

TEST_F(GtkShellTest, BarRecordsAudioMp4WithoutTheFocus) {
  ASSERT_TRUE(shell->show_window("bar"));
  // The bar is shown while main holds the focus, so the bar records without it.
  ASSERT_TRUE(shell->focus_window("main"));
  // The shell was made with mock capture devices, so there is sound without hardware. Bytes 4 to 7
  // of an MP4 file hold the type of its first box.
  Json answer = in_page("bar", R"(
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const recorder = new MediaRecorder(stream, { mimeType: 'audio/mp4' });
    const chunks = [];
    recorder.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
    const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
    recorder.start();
    await new Promise((resolve) => setTimeout(resolve, 2500));
    recorder.stop();
    await stopped;
    stream.getTracks().forEach((t) => t.stop());
    const blob = new Blob(chunks, { type: recorder.mimeType });
    const head = new Uint8Array(await blob.slice(0, 12).arrayBuffer());
    return { type: recorder.mimeType, size: blob.size,
             box: String.fromCharCode(head[4], head[5], head[6], head[7]) };)",
                        30s);
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_TRUE(answer["type"].get<std::string>().starts_with("audio/mp4")) << answer;
  // More than 1000 bytes means the recording holds more than a bare header.
  EXPECT_GT(answer["size"].get<int>(), 1000) << answer;
  EXPECT_EQ(answer["box"], "ftyp") << answer;
  ASSERT_TRUE(shell->hide_window("bar"));
  // Nothing else gets the microphone: neither the remote site nor an embedded page of a window
  // that did not ask for it (a page there may wait for the focus, which never comes: unanswered
  // is refused too).
  for (std::string_view label : {"main", "toast"}) {
    Json other = in_page(label, R"(
    if (!navigator.mediaDevices) return 'no devices';
    const asked = navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name);
    return await Promise.race([asked, new Promise((resolve) => setTimeout(() => resolve('unanswered'), 3000))]);)");
    EXPECT_NE(other, "granted") << label;
  }
}

// ---- Pages that end or fail -----------------------------------------------------------------

bool load_failed(const std::string& address) {
  return std::ranges::count(seen.loads, std::pair{address, PageLoadEvent::Failed}) > 0;
}

std::string main_document() {
  Json href = in_page("main", "return location.href;");
  return href.is_string() ? href.get<std::string>() : href.dump();
}

TEST_F(GtkShellTest, FailedTopLevelLoadsAreReportedAndShowNothingOfTheirOwn) {
  struct Case {
    std::string path;
    bool failed;
  };
  // A dropped connection and 502, 503 and 504 count as failed loads. 500 and 404 are shown as the
  // server sent them.
  const std::vector<Case> cases = {
      {"/drop", true},       {"/status/502", true},  {"/status/503", true},
      {"/status/504", true}, {"/status/500", false}, {"/status/404", false},
  };
  for (const Case& c : cases) {
    // Each case starts from app.html, which a failed load must leave in place.
    load_and_wait("main", app_origin + "/app.html");
    seen.loads.clear();
    const std::string address = app_origin + c.path;
    ASSERT_TRUE(shell->load_url("main", *Url::parse(address)));
    if (c.failed) {
      ASSERT_TRUE(pump_until([&]() { return load_failed(address); }, 15s))
          << c.path << ": " << history();
      // Neither WebKit's error text nor the gateway's page: the window keeps what it had until
      // the program loads something else.
      pump_until([]() { return false; }, 300ms);
      EXPECT_EQ(main_document(), app_origin + "/app.html") << c.path;
    } else {
      ASSERT_TRUE(pump_until([&]() { return finished_loading(address); }, 15s)) << c.path;
      EXPECT_FALSE(load_failed(address)) << c.path;
      EXPECT_EQ(main_document(), address) << c.path;
    }
  }
}

// tell_failed_load hands the shell a load ending of the given kind for `address`. It returns
// whether the shell took it as a failure.
TEST_F(GtkShellTest, HowALoadEndsDecidesWhetherItIsAFailure) {
  using gtk_testing::LoadEnding;
  struct Case {
    LoadEnding ending;
    const char* name;
    bool failed;          // reported as a failed load, and WebKit shows nothing of its own
    const char* refusal;  // else, what WebKit's page says instead (nullptr: it keeps the page)
  };
  const std::vector<Case> cases = {
      {LoadEnding::Replaced, "replaced", false, nullptr},
      {LoadEnding::CancelledUnder, "cancelled under WebKit", true, nullptr},
      {LoadEnding::CertificateRefused, "certificate refused", false, "certificate"},
      {LoadEnding::ConnectionRefused, "connection refused", true, nullptr},
  };
  const std::string address = app_origin + "/told.html";
  for (const Case& c : cases) {
    // Each case starts from the local test page.
    load_and_wait("main", "murlo://localhost/t-local.html");
    seen.loads.clear();
    auto taken = gtk_testing::tell_failed_load(*shell, "main", address, c.ending);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error().message;
    EXPECT_EQ(*taken, c.failed) << c.name;
    EXPECT_EQ(load_failed(address), c.failed) << c.name << ": " << history();
    // Without a refusal text there is no WebKit page to look for.
    if (c.refusal == nullptr) continue;
    // WebKit's page stands in for the address.
    ASSERT_TRUE(pump_until([&]() { return finished_loading(address); }, 15s))
        << c.name << ": WebKit never showed its page; " << history();
    Json text = in_page("main", "return document.body ? document.body.innerText : '';");
    ASSERT_TRUE(text.is_string()) << c.name << ": " << text;
    // The body of WebKit's page must contain the refusal's word, such as "certificate".
    EXPECT_NE(text.get<std::string>().find(c.refusal), std::string::npos) << c.name << ": " << text;
  }
}

// The port is the text after the last colon of app_origin.
TEST_F(GtkShellTest, AnUntrustedCertificateIsNeverShownAndLeavesMainAWayBack) {
  // The test certificate is allowed for two host names only; under a third it is not trusted.
  const std::string untrusted =
      "https://localhost.:" + app_origin.substr(app_origin.rfind(':') + 1) + "/app.html";
  const std::string before = "murlo://localhost/t-local.html";
  load_and_wait("main", before);
  seen.loads.clear();
  ASSERT_TRUE(shell->load_url("main", *Url::parse(untrusted)));
  // WebKit ends the load one of two ways, and which one is a matter of timing: refused, with its
  // own page about the certificate loaded in its place, or given up under it with no reason
  // told, which the shell reports as a failed load while the window keeps its page for the
  // program to replace.
  ASSERT_TRUE(
      pump_until([&]() { return load_failed(untrusted) || finished_loading(untrusted); }, 20s))
      << "the load of the untrusted address never ended; " << history();
  Json text = in_page("main", "return document.body ? document.body.innerText : '';");
  ASSERT_TRUE(text.is_string()) << text;
  // No "web application" in the body means the page behind the certificate was not shown.
  EXPECT_EQ(text.get<std::string>().find("web application"), std::string::npos)
      << "the page behind the untrusted certificate was shown";
  if (load_failed(untrusted)) {
    EXPECT_EQ(main_document(), before) << history();
  } else {
    EXPECT_NE(text.get<std::string>().find("certificate"), std::string::npos)
        << "main shows neither the refusal nor its own page: " << text << "; " << history();
  }
}

TEST_F(GtkShellTest, AnEndedWebProcessIsReportedWithItsReason) {
  // The bar and the toast share their process: ending it ends both pages.
  auto ended = [](std::string_view label) {
    return std::ranges::any_of(seen.window_events, [&](const auto& e) {
      return e.first == label && e.second.kind == WindowEventKind::PageEnded;
    });
  };
  seen.window_events.clear();
  // Ending the toast's process must end the bar as well, since the two share it.
  ASSERT_TRUE(gtk_testing::end_web_process(*shell, "toast"));
  ASSERT_TRUE(pump_until([&]() { return ended("toast") && ended("bar"); }, 10s));
  // A short extra wait gives any PageEnded for main time to arrive before it is ruled out.
  pump_until([]() { return false; }, 300ms);
  EXPECT_FALSE(ended("main"));
  for (const auto& [label, event] : seen.window_events) {
    if (event.kind == WindowEventKind::PageEnded) {
      EXPECT_EQ(event.reason, "ended on request") << label;
    }
  }
  // Events to a page that is gone fail instead of going nowhere; a new load brings it back.
  EXPECT_FALSE(shell->send_page_event("toast", "toast", std::nullopt));
  for (std::string label : {"bar", "toast"}) {
    // A fresh load of each page brings it back, after which sends succeed again.
    ASSERT_TRUE(shell->load_url(label, *Url::parse("murlo://localhost/" + label + ".html")));
    wait_ready(label);
  }
  EXPECT_TRUE(shell->send_page_event("toast", "toast", std::nullopt));
}

// ---- The single-instance guard, in programs of its own ------------------------------------

// This test program started again as a guarded program (run_guarded below), its standard output
// read here line by line, its standard error in a file.
class GuardedProgram {
 public:
  // Starts /proc/self/exe with --guarded and the arguments, and only the given environment.
  // Standard output goes into a pipe and standard error into the file. The pipe is close-on-exec,
  // but dup2 onto fd 1 clears that flag on the copy, so the child keeps only its standard output
  // end.
  GuardedProgram(const std::vector<std::string>& args, const std::vector<std::string>& variables,
                 const std::filesystem::path& stderr_file) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{"/proc/self/exe", "--guarded"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into `all` and envp into `names`, both alive until posix_spawn returns.
    for (std::string& arg : all)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> names = variables;
    std::vector<char*> envp;
    for (std::string& variable : names)
      envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The write end is closed here so that reads see end of file once the child has exited.
    close(out[1]);
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn");
    // A pidfd becomes readable when the process ends, which exit_code polls under a time limit.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~GuardedProgram() {
    // A program whose end was never collected is killed and reaped, so it does not outlive the
    // test.
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    if (pidfd_ >= 0) close(pidfd_);
  }
  GuardedProgram(const GuardedProgram&) = delete;
  GuardedProgram& operator=(const GuardedProgram&) = delete;

  // The next line it writes; empty when its output ends or the time is up first.
  std::string next_line(std::chrono::milliseconds limit = 30s) {
    // The deadline covers the whole call: each poll waits only for the time still left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Whole lines already buffered are returned before anything more is read.
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) return "";
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // read returns 0 once every holder of the write end has closed it.
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Its exit code once it ends; -1 when it has not ended within the limit.
  int exit_code(std::chrono::milliseconds limit = 30s) {
    if (status_ < 0) {
      pollfd ended{pidfd_, POLLIN, 0};
      // The limit covers the whole wait. A pidfd of -1 is ignored by poll, so the call times out
      // and returns -1.
      if (poll(&ended, 1, static_cast<int>(limit.count())) != 1) return -1;
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_) return -1;
      // A death by signal is given as 128 plus the signal number; SIGKILL gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int pidfd_ = -1;
  // Stays -1 until the end is collected; the destructor kills only while it is -1.
  int status_ = -1;
  std::string buffered_;
};

// The environment of this program without XDG_RUNTIME_DIR, and with the cache folder given.
std::vector<std::string> without_runtime_folder(const std::filesystem::path& cache) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view text = *variable;
    if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("XDG_CACHE_HOME="))
      variables.emplace_back(text);
  }
  variables.push_back("XDG_CACHE_HOME=" + cache.string());
  return variables;
}

// A fresh folder whose path is `length` bytes long, under HOME.
std::filesystem::path folder_of_length(const std::string& tag, std::size_t length) {
  // The final folder's name takes the length minus the base's length minus one byte for the slash.
  // A 20-byte base and length 100 give 79 'c's. Old contents under the base are removed first.
  std::filesystem::path base = std::filesystem::path(std::getenv("HOME")) / tag;
  std::filesystem::path folder = base / std::string(length - base.string().size() - 1, 'c');
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(folder);
  return folder;
}

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SingleInstanceGuard, StaysSingleWithoutXdgRuntimeDirWhateverTheCachePathAndIdentifier) {
  struct Case {
    const char* what;
    std::string identifier;
    std::size_t cache_length;
  };
  // 18 bytes of prefix plus 82 give a 100-byte identifier.
  const std::string long_identifier = "app.murlo.gtktest." + std::string(82, 'x');
  // With the socket named <identifier>.instance.sock in cache/murlo-runtime, even the 100-byte
  // cache gives 100 + 15 + 23 + 14 = 152 bytes, past the 107 an address holds.
  const Case cases[] = {
      {"a cache folder path of 100 bytes", "app.murlo.gtktest.guard", 100},
      {"a cache folder path of 240 bytes", "app.murlo.gtktest.guard", 240},
      {"an identifier of 100 bytes too", long_identifier, 100},
  };
  const std::filesystem::path home = std::getenv("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path cache = folder_of_length("guard-cache", c.cache_length);
    ASSERT_EQ(cache.string().size(), c.cache_length);
    const auto variables = without_runtime_folder(cache);
    GuardedProgram first({c.identifier}, variables, home / "guard-first.stderr");
    // "up" means the first program holds the guard and has run its set-up.
    ASSERT_EQ(first.next_line(), "up") << text_of(home / "guard-first.stderr");
    const std::filesystem::path runtime = cache / "murlo-runtime";
    if (c.identifier.size() < 60) {
      // The socket's name an earlier version gives it, which an update's programs share.
      EXPECT_TRUE(std::filesystem::exists(runtime / (c.identifier + ".instance.sock")));
    }

    // A second launch hands its arguments over and ends with 0; the first takes them (and ends).
    GuardedProgram second({c.identifier, "second launch"}, variables, home / "guard-second.stderr");
    // The second launch finds the first, hands over its arguments and exits 0 without running a
    // set-up of its own.
    EXPECT_EQ(second.exit_code(), 0) << text_of(home / "guard-second.stderr");
    // Its output ends with no line, so next_line returns empty.
    EXPECT_EQ(second.next_line(), "") << "the second launch ran as a program of its own";
    // The first program prints the handed-over last argument, then on_second_instance ends it with
    // 0.
    EXPECT_EQ(first.next_line(), "launch: second launch");
    EXPECT_EQ(first.exit_code(), 0);
  }
}

}  // namespace
}  // namespace murlo

// The program that AnExceptionOutOfSetUpEndsTheProgramWith101 starts: a set-up hook that throws.
int run_throwing_set_up(int argc, char** argv) {
  using namespace murlo;
  auto throwing = make_gtk_shell(argc, argv);
  BuildValues values = default_build_values();
  // Its own identifier keeps this program apart from the running test program's guard.
  values.identifier = "app.murlo.gtktest.setup";
  auto config = build_app_context_from(values, embedded_assets());
  if (!config) return 2;
  AppDescription description;
  description.router = [](Command) { return false; };
  // The set-up hook throws. The caller expects exit code 101 and this text on standard error.
  description.setup = []() -> Status { throw std::runtime_error("the tray could not be made"); };
  if (!throwing->build(std::move(description),
                       std::make_shared<const AppConfig>(std::move(*config)))) {
    return 2;
  }
  throwing->run([](RunEvent) {});
  return 3;  // run never returns
}

// The program the SingleInstanceGuard tests start: `--guarded <identifier> [argument]`. It holds
// the single-instance guard of the identifier and says "up" once set-up has run; a launch handed
// over to it is written as "launch: <its last argument>", and then it ends with 0.
int run_guarded(int argc, char** argv) {
  using namespace murlo;
  // argv[1] is --guarded and argv[2] the identifier; with no identifier it exits 2.
  if (argc < 3) return 2;
  auto guarded = make_gtk_shell(argc, argv);
  BuildValues values = default_build_values();
  values.identifier = argv[2];
  auto config = build_app_context_from(values, embedded_assets());
  if (!config) return 2;
  AppDescription description;
  description.router = [](Command) { return false; };
  // Captures guarded by reference, which holds because the handler runs inside guarded->run, while
  // this frame still lives.
  description.on_second_instance = [&guarded](std::vector<std::string> args, std::string) {
    // std::endl flushes, so the reader sees the line at once through the pipe.
    std::cout << "launch: " << (args.empty() ? "" : args.back()) << std::endl;
    guarded->exit_process(0);
  };
  description.setup = []() -> Status {
    std::cout << "up" << std::endl;
    return {};
  };
  if (!guarded->build(std::move(description),
                      std::make_shared<const AppConfig>(std::move(*config)))) {
    return 2;
  }
  guarded->run([](RunEvent) {});
  return 3;  // run never returns
}

// One binary plays three parts. The two child programs are chosen by the first argument, checked
// before gtest sees the arguments; otherwise the tests run.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--throwing-set-up") {
    return run_throwing_set_up(argc, argv);
  }
  if (argc > 1 && std::string_view(argv[1]) == "--guarded") return run_guarded(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const char* port = std::getenv("MURLO_TEST_PORT");
  const char* ca = std::getenv("MURLO_TEST_CA");
  if (port == nullptr || ca == nullptr) {
    std::cerr << "MURLO_TEST_PORT and MURLO_TEST_CA must be set (see run-under-xvfb)\n";
    return 2;
  }
  using namespace murlo;
  app_origin = std::string("https://127.0.0.1:") + port;
  other_origin = std::string("https://localhost:") + port;
  GtkShellOptions options;
  // Fake capture devices give the bar's microphone sound to record.
  options.mock_capture_devices = true;
  if (const char* certificate = std::getenv("MURLO_TEST_SERVER_CERT")) {
    options.test_server_certificate = certificate;
    // The test certificate is accepted for these two host names only, which is why "localhost."
    // with a dot is not trusted.
    options.test_server_hosts = {"127.0.0.1", "localhost"};
  }
  shell = make_gtk_shell(argc, argv, options);
  BuildValues values = default_build_values();
  values.web_origin = app_origin;
  values.test_ca_file = ca;
  values.identifier = "app.murlo.gtktest";
  auto config = build_app_context_from(values, test_assets());
  if (!config) {
    std::cerr << "configuration: " << config.error().message << "\n";
    return 2;
  }
  AppDescription description;
  description.router = test_router;
  // Logs every window event of every window.
  description.on_window_event = [](std::string_view label, WindowEvent& event) {
    seen.window_events.emplace_back(std::string(label), event);
  };
  auto built =
      shell->build(std::move(description), std::make_shared<const AppConfig>(std::move(*config)));
  if (!built) {
    std::cerr << "build: " << built.error().message << "\n";
    return 2;
  }
  // run is never called here; the tests drive the loop themselves through pump_until.
  int result = RUN_ALL_TESTS();
  // Streams are flushed before exit_process ends the program with the tests' result.
  std::fflush(nullptr);
  shell->exit_process(result);
}
