// Measures the memory one update cycle costs when an endpoint answers a huge manifest: the peak
// resident size of a process that runs one check against a 100 MiB manifest, next to one that
// runs it against an ordinary manifest of a few hundred bytes (the baseline), each the median of
// five runs, each run in a fresh process. The manifest's own cap keeps the first flat.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "shell/common/http.h"
#include "shell/headless/headless_shell.h"
#include "update/pending_update.h"
#include "update_world.h"

namespace murlo {
namespace {

using nlohmann::json;

// One check in a child process; answers the child's peak resident size in KiB. `uncapped`
// lifts the manifest's own cap to the download's, to show what the cap saves.
long peak_kib_of_one_check(test::HttpsServer& server, const std::string& manifest_path,
                           bool uncapped = false) {
  int report[2];
  if (pipe(report) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    {
      HeadlessShell shell;
      shell.set_http_handler([ca = server.ca_file(), uncapped](HttpRequest request) {
        if (uncapped) request.max_body_bytes = HttpRequest{}.max_body_bytes;
        return curl_http_get(request, ca);
      });
      auto config = std::make_shared<AppConfig>();
      config->product_name = "Murlo";
      config->version_text = "1.0.2";
      config->version = *Semver::parse("1.0.2");
      config->updater.endpoints = {server.url(manifest_path)};
      config->updater.pubkey = test::UpdateWorld::get().key().pubkey_base64;
      App app(shell, config);
      app.pending_update = std::make_shared<PendingUpdateState>();
      check_and_download_update(app);
      shell.stop_threads();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    (void)!write(report[1], &usage.ru_maxrss, sizeof usage.ru_maxrss);
    _exit(0);
  }
  close(report[1]);
  long kib = -1;
  if (read(report[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  close(report[0]);
  waitpid(child, nullptr, 0);
  return kib;
}

long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int measure() {
  auto& world = test::UpdateWorld::get();
  auto& server = world.server();
  // Both manifests announce a release that is not newer, so nothing is downloaded: the figure
  // is the check alone. The huge one is the same manifest padded with white space (readable
  // JSON, were it read).
  std::string manifest =
      json{{"version", "1.0.2"},
           {"platforms", {{"windows-x86_64", {{"url", server.url("/a.exe")}, {"signature", "S"}}}}}}
          .dump();
  std::string huge = manifest + std::string(100u * 1024 * 1024 - manifest.size(), ' ');
  auto huge_file = world.new_file("huge-manifest");
  test::write_file_bytes(huge_file, huge);
  huge.clear();
  huge.shrink_to_fit();
  server.set_routes(
      {{"/small.json", {{"body", manifest}}}, {"/huge.json", {{"body_file", huge_file.string()}}}});

  constexpr int kRuns = 5;
  std::vector<long> small_runs;
  std::vector<long> huge_runs;
  std::vector<long> uncapped_runs;
  for (int i = 0; i < kRuns; ++i) {
    small_runs.push_back(peak_kib_of_one_check(server, "/small.json"));
    huge_runs.push_back(peak_kib_of_one_check(server, "/huge.json"));
    uncapped_runs.push_back(peak_kib_of_one_check(server, "/huge.json", true));
  }
  const long small = median(small_runs);
  const long big = median(huge_runs);
  const long uncapped = median(uncapped_runs);
  if (small <= 0 || big <= 0 || uncapped <= 0) {
    std::fprintf(stderr, "a measuring process failed\n");
    return 1;
  }
  std::printf("peak RSS of one update check (median of %d fresh processes):\n", kRuns);
  std::printf("  manifest of %zu bytes (baseline): %ld KiB\n", manifest.size(), small);
  std::printf("  manifest of 100 MiB:              %ld KiB\n", big);
  std::printf("  ratio to the baseline: %.3f (difference %+ld KiB)\n",
              static_cast<double>(big) / static_cast<double>(small), big - small);
  std::printf(
      "  for comparison, the 100 MiB manifest read up to the download's cap: %ld KiB "
      "(ratio %.3f)\n",
      uncapped, static_cast<double>(uncapped) / static_cast<double>(small));
  return 0;
}

}  // namespace
}  // namespace murlo

int main() {
  return murlo::measure();
}
