// Start-up: describe the application to the shell, build the configuration on a thread of its
// own, build the application and hand the main thread to the event loop.
#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "main/router.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main_window/main_window.h"
#include "shortcuts/shortcuts.h"
#include "update/pending_update.h"

namespace murlo {
namespace {

// The configuration build gets a stack of 8 MiB; the error message below states the same size, so
// the two must change together.
constexpr std::size_t kConfigStackBytes = 8u * 1024 * 1024;

// Shared between the caller and the configuration thread: the thread writes `result` and the
// caller reads it only after the join. `result` stays empty if the thread finishes without
// assigning it.
struct ConfigJob {
  const ConfigBuilder* build = nullptr;
  std::optional<Result<std::shared_ptr<const AppConfig>>> result;
};

// Turns any exception from the builder into a failed result, so no exception leaves the thread
// function; a non-standard exception becomes "unknown failure".
void* run_config_job(void* raw) {
  auto* job = static_cast<ConfigJob*>(raw);
  pthread_setname_np(pthread_self(), "murlo-config");
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = fail(e.what());
  } catch (...) {
    job->result = fail("unknown failure");
  }
  return nullptr;
}

// Runs the configuration build on a joined thread with an 8 MiB stack.
Result<std::shared_ptr<const AppConfig>> build_config_on_thread(Shell& shell,
                                                                const ConfigBuilder& build,
                                                                bool& thread_failed) {
  // The thread gets a pointer to this object on the caller's stack; the join below keeps it alive
  // until the thread has finished with it.
  ConfigJob job;
  job.build = &build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, run_config_job, &job);
  // The attributes are only needed by pthread_create, so they are released right after it, whether
  // or not it succeeded.
  pthread_attr_destroy(&attr);
  // The flag tells app_main that the failure has already been written to stderr here, so it does
  // not print a second message.
  if (error != 0) {
    thread_failed = true;
    shell.write_stderr_line(std::string("unable to create thread with 8MiB stack: ") +
                            std::strerror(error));
    return fail(std::strerror(error));
  }
  pthread_join(thread, nullptr);
  if (!job.result) return fail("the configuration thread ended without a result");
  return std::move(*job.result);
}

}  // namespace

// The builder's errors pass through unchanged; a success is stored as a shared, read-only
// AppConfig.
ConfigBuilder default_config_builder() {
  return []() -> Result<std::shared_ptr<const AppConfig>> {
    auto config = build_app_context(embedded_assets());
    if (!config) return std::unexpected(config.error());
    return std::shared_ptr<const AppConfig>(std::make_shared<AppConfig>(std::move(*config)));
  };
}

// Every handler captures `app` by reference; this holds because app_main never deletes the App it
// binds here.
AppDescription app_description(App& app) {
  AppDescription description;
  description.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, std::move(args), std::move(cwd));
  };
  description.window_state.excluded_windows = {"bar", "toast"};
  description.on_global_shortcut = [&app](const Shortcut& shortcut, ShortcutEventKind kind) {
    on_global_shortcut(app, shortcut, kind);
  };
  description.router = [&app](Command command) { return route_command(app, std::move(command)); };
  description.on_passed_command = [&app](std::string name, Json args, Command::Responder answer) {
    route_passed_command(app, std::move(name), std::move(args), std::move(answer));
  };
  description.setup = [&app]() { return setup_app(app); };
  description.on_window_event = [&app](std::string_view label, WindowEvent& event) {
    on_window_event(app, label, event);
  };
  return description;
}

int app_main(Shell& shell) {
  return app_main(shell, default_config_builder());
}

int app_main(Shell& shell, const ConfigBuilder& build_config) {
  // The handle lives for the whole process: handlers and threads hold on to it until the
  // process ends, so it is never destroyed.
  static auto* handles = new std::vector<App*>();
  // The App starts with no configuration, which is set only once the build succeeds and before
  // shell.build; setup_app's window specs read `app.config->product_name`.
  auto* app = new App(shell, nullptr);
  handles->push_back(app);
  App& a = *app;

  AppDescription description = app_description(a);

  bool thread_failed = false;
  auto config = build_config_on_thread(shell, build_config, thread_failed);
  if (!config) {
    if (!thread_failed) {
      shell.write_stderr_line("murlo: the generated configuration failed during its creation: " +
                              config.error().message);
    }
    // Both fatal start-up paths, a failed configuration and a failed shell build, return 101.
    return 101;
  }
  a.config = std::move(*config);

  if (Status built = shell.build(std::move(description), a.config); !built) {
    shell.write_stderr_line("error while building Murlo: " + built.error().message);
    return 101;
  }

  // The return value of 0 is reached only if run() returns.
  shell.run([&a](RunEvent event) { on_run_event(a, event); });
  return 0;
}

void on_run_event(App& app, RunEvent event) {
  // On exit a pending update is installed; its outcome is ignored because the process is ending
  // anyway.
  if (event == RunEvent::Exit) (void)install_pending_update(app);
}

}  // namespace murlo
