// The GTK shell's life cycle, UI thread, platform identity, threads and clocks.
#include "shell/gtk/gtk_components.h"
#include "shell/gtk/gtk_shell_impl.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "shell/common/http.h"

namespace murlo {

// Builds the shell on the calling thread; the constructor records that thread as the UI thread, so
// this must run where gtk_main will later run.
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv, GtkShellOptions options) {
  return std::make_unique<gtk::GtkShell>(argc, argv, options);
}

namespace gtk {
namespace {

// A heap box that carries a closure through GLib's untyped data pointer. Whoever queues it hands
// it to the source, and free_posted deletes it through the destroy notify.
struct Posted {
  std::function<void()> closure;
};

// Returning G_SOURCE_REMOVE makes each posted closure run at most once. GLib then calls
// free_posted. An exception from the closure is reported on standard error and goes no further.
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  guarded("a closure on the UI thread", posted->closure);
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

// Handed from start_thread to the new thread, which takes ownership in thread_main.
struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* thread_main(void* data) {
  // Adopted at once, so the record is freed when the thread's body ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(data));
  if (!start->name.empty()) {
    // The kernel keeps at most 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  std::string what = "thread " + (start->name.empty() ? std::string("(unnamed)") : start->name);
  guarded(what.c_str(), start->body);
  return nullptr;
}

// Returns an empty pointer for a zero width or height, or when the byte count does not match. For
// example, a 16×16 icon needs exactly 16·16·4 = 1024 bytes. The expected size is computed in
// std::size_t. Rows are packed, with a stride of width·4.
GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return {};
  }
  // The bytes are copied into the GBytes, and the pixbuf holds its own reference to them. Dropping
  // ours here therefore leaves the pixels alive for as long as the pixbuf lives.
  GBytes* raw = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(raw, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
  g_bytes_unref(raw);
  return pixbuf;
}

// The windows' icons: the default window icon first (the system's own size), then 128 and 256 px
// for task switchers and docks, which would otherwise blow the small one up.
void set_default_window_icons(const AppConfig& config) {
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  if (config.default_window_icon) {
    if (auto small = pixbuf_of(*config.default_window_icon)) icons.push_back(std::move(small));
  }
  if (config.large_window_icon) {
    if (auto large = pixbuf_of(*config.large_window_icon)) {
      // The 128 px icon is scaled from the large one. The resulting order is small, 128, then
      // large, and a failed scale only drops the middle one.
      auto medium = GObjectPtr<GdkPixbuf>::adopt(
          gdk_pixbuf_scale_simple(large.get(), 128, 128, GDK_INTERP_HYPER));
      if (medium) icons.push_back(std::move(medium));
      icons.push_back(std::move(large));
    }
  }
  // Prepending in reverse keeps the vector's order. The list borrows the pixbufs, which the vector
  // keeps owning; g_list_free releases only the nodes. With no usable icon, GTK's default is left
  // alone.
  GList* list = nullptr;
  for (auto it = icons.rbegin(); it != icons.rend(); ++it)
    list = g_list_prepend(list, it->get());
  if (list != nullptr) gtk_window_set_default_icon_list(list);
  g_list_free(list);
}

}  // namespace

GtkShell::GtkShell(int argc, char** argv, GtkShellOptions options)
    : argc_(argc),
      argv_(argv),
      options_(options),
      ui_thread_(std::this_thread::get_id()),
      program_path_(running_executable()) {
  choose_page_painting();
  // Made here, on the thread that becomes the UI thread, so no two threads ever make one.
  make_tray();
  make_shortcuts();
  make_instance_guard();
  make_window_states();
}

// Windows go first, while the web context they were made from still exists.
GtkShell::~GtkShell() {
  destroy_windows();
  web_context_.reset();
}

// Returns before built_ is set at any failing step, so only a complete build marks the shell
// built. The configuration and description are stored only after the display has opened.
Status GtkShell::build(AppDescription description, std::shared_ptr<const AppConfig> config) {
  if (built_) return fail("the application is already built");
  if (!config) return fail("no application configuration");
  if (Status started = start_components(*this, description, *config); !started) return started;
  // The windows' WM_CLASS (name and class) is the identifier, which also names the installed
  // desktop entry: docks and task bars tie the running windows to that entry's launcher by it.
  // (GTK's start-up sets the class from the name, upper-casing its first letter: set it after.)
  g_set_prgname(config->identifier.c_str());
  g_set_application_name(config->product_name.c_str());
  if (!gtk_init_check(&argc_, &argv_)) return fail("cannot open the display");
  gdk_set_program_class(config->identifier.c_str());
  description_ = std::move(description);
  config_ = std::move(config);
  make_data_private(*this);
  if (auto prepared = prepare_web_context(); !prepared) return prepared;
  watch_desktop_appearance();
  set_default_window_icons(*config_);
  built_ = true;
  return {};
}

// Queued as an idle source, ready runs only once gtk_main is looping. That gives set-up a live
// event loop.
void GtkShell::run(std::function<void(RunEvent)> on_run_event) {
  on_run_event_ = std::move(on_run_event);
  auto ready = [this]() {
    if (description_.setup) {
      // An exception out of set-up is a failed set-up like any other: it ends the program.
      Status setup = [this]() -> Status {
        try {
          return description_.setup();
        } catch (const std::exception& e) {
          return fail(e.what());
        } catch (...) {
          return fail("an unknown exception");
        }
      }();
      if (!setup) {
        write_stderr_line("error while setting up Murlo: " + setup.error().message);
        // A failed set-up ends the process with code 101, so Ready is never reported.
        end_process(101);
      }
    }
    single_instance_ready(*this);
    if (on_run_event_) on_run_event_(RunEvent::Ready);
  };
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(ready)}, free_posted);
  gtk_main();
  // Reached once the loop quits, usually through request_exit. The process ends with that call's
  // code, or 0 if it was never called.
  if (on_run_event_) {
    guarded("the exit handler", [this]() { on_run_event_(RunEvent::Exit); });
  }
  teardown();
  end_process(exit_code_);
}

Status GtkShell::request_exit(int code) {
  return post_to_ui_thread([this, code]() {
    exit_code_ = code;
    if (on_run_event_) on_run_event_(RunEvent::ExitRequested);
    // Without a running loop, only the code and the event take effect.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::teardown() {
  if (!is_ui_thread()) {
    (void)run_on_ui_thread_and_wait(*this, [this]() { teardown(); });
    return;
  }
  stop_components(*this);
  stop_watching_desktop_appearance();
  destroy_windows();
}

void GtkShell::destroy_windows() {
  // Destroying a window reports it and drops it from the table, so take them out first.
  auto windows = std::move(windows_);
  // Clearing leaves the moved-from table surely empty, so windows reported during destruction find
  // nothing to drop.
  windows_.clear();
  for (auto& [label, window] : windows) {
    window->signals.clear();
    if (window->window) gtk_widget_destroy(window->window.get());
  }
}

void GtkShell::exit_process(int code) {
  end_process(code);
}

void GtkShell::end_process(int code) {
  // _exit skips stdio's buffers, so all C streams are flushed here first.
  std::fflush(nullptr);
  // The web processes notice the closed connection and end by themselves; running static
  // destructors while GTK and WebKit threads still run would only risk a crash at exit.
  _exit(code);
}

// Tears down, then starts the executable named by /proc/self/exe with the current arguments, its
// argv[0] replaced by that resolved path. It ends with code 0 even when the link cannot be read or
// the spawn fails; only a failed spawn prints a line.
void GtkShell::restart() {
  teardown();
  std::vector<char*> args;
  std::string self = "/proc/self/exe";
  std::vector<std::string> copies;
  // The copies give g_spawn_async writable strings that are independent of argv_.
  copies.reserve(static_cast<std::size_t>(argc_));
  for (int i = 0; i < argc_; ++i)
    copies.emplace_back(argv_[i]);
  for (auto& a : copies)
    args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  char* program = g_file_read_link(self.c_str(), nullptr);
  if (program != nullptr && !copies.empty()) {
    args[0] = program;
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
      write_stderr_line(std::string("[murlo] could not restart: ") + error->message);
      g_clear_error(&error);
    }
  }
  g_free(program);
  end_process(0);
}

std::string GtkShell::platform_name() const {
  return "linux";
}

std::string GtkShell::platform_arch() const {
  utsname name{};
  if (uname(&name) != 0) return "unknown";
  std::string machine = name.machine;
  // Maps names some systems report to the Linux spelling. For example, "arm64" becomes "aarch64",
  // while "x86_64" passes through unchanged.
  if (machine == "amd64") return "x86_64";
  if (machine == "arm64") return "aarch64";
  return machine;
}

Result<std::filesystem::path> GtkShell::roaming_data_folder() const {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // The XDG rules ignore a relative value.
  if (data_home != nullptr && data_home[0] == '/') return std::filesystem::path(data_home);
  // The order is an absolute XDG_DATA_HOME, then HOME, then the password database. For example,
  // HOME=/home/u gives /home/u/.local/share.
  const char* home = std::getenv("HOME");
  std::string home_text = home != nullptr ? home : "";
  if (home_text.empty()) {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      home_text = entry->pw_dir;
    }
  }
  if (home_text.empty()) return fail("no home folder");
  return std::filesystem::path(home_text) / ".local" / "share";
}

bool GtkShell::is_ui_thread() const {
  return std::this_thread::get_id() == ui_thread_;
}

Status GtkShell::post_to_ui_thread(std::function<void()> closure) {
  if (!closure) return fail("no closure");
  // On the UI thread the closure runs synchronously, before this returns, and is not guarded.
  // Exceptions then reach the caller.
  if (is_ui_thread()) {
    closure();
    return {};
  }
  // A null context means the default main context, which gtk_main iterates. The closure runs there
  // later, once.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new Posted{std::move(closure)}, free_posted);
  return {};
}

std::vector<std::string> GtkShell::current_args() const {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's own path.
  for (int i = 1; i < argc_; ++i)
    args.emplace_back(argv_[i]);
  return args;
}

Result<HttpResponse> GtkShell::http_get(const HttpRequest& request) {
  // Before build there is no configuration, so no test CA file is passed.
  return curl_http_get(request, config_ ? config_->updater.test_ca_file : std::string());
}

Status GtkShell::start_thread(std::function<void()> body, ThreadOptions options) {
  if (!body) return fail("no thread body");
  pthread_attr_t attributes;
  if (int e = pthread_attr_init(&attributes); e != 0) return fail(std::strerror(e));
  // A stack size of 0 keeps the system's default.
  if (options.stack_size != 0) {
    if (int e = pthread_attr_setstacksize(&attributes, options.stack_size); e != 0) {
      pthread_attr_destroy(&attributes);
      return fail(std::strerror(e));
    }
  }
  // A detached thread is never joined; its resources go when the body returns.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{std::move(body), std::move(options.name)};
  pthread_t thread;
  int e = pthread_create(&thread, &attributes, thread_main, start);
  pthread_attr_destroy(&attributes);
  // The new thread never got the record, so it is freed here.
  if (e != 0) {
    delete start;
    return fail(std::strerror(e));
  }
  return {};
}

void GtkShell::pause_thread(std::chrono::nanoseconds duration) {
  // Zero or negative durations return at once.
  if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

MonotonicInstant GtkShell::monotonic_now() {
  // Counts from steady_clock's own epoch. Only differences between two readings mean anything.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

std::int64_t GtkShell::wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void GtkShell::write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // Flushing first keeps earlier buffered stderr output ahead of this line, which goes straight to
  // file descriptor 2.
  std::fflush(stderr);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    // Any error, including an interrupted call, drops the rest of the line.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace gtk
}  // namespace murlo
