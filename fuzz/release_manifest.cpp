// Release manifests as an update endpoint answers them, read for this build's platform.
// Properties: an accepted release's version is the semantic version it announces, written
// back as announced; its download is an https address naming the installer kind it is read
// as; whether it is offered is exactly whether it is newer than the running version.
#include <compare>

#include "fuzz_check.h"
#include "support/url.h"
#include "update/release.h"

namespace {

const murlo::Updater& updater() {
  static const murlo::Updater built = [] {
    murlo::UpdaterSettings settings;
    settings.endpoints = {"https://updates.murlo.example/desktop/update-{{target}}-{{arch}}.json"};
    settings.pubkey = "key";
    auto result = murlo::build_updater(settings, "windows", "x86_64", "1.0.2");
    if (!result) std::abort();
    return *result;
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  auto release = murlo::read_release_manifest(murlo::fuzz::text_of(data, size), updater());
  if (!release) return 0;
  check(release->semver.str() == release->version, "the version is written back as announced");
  check(release->current_version == updater().current_version, "the running version is kept");
  auto url = murlo::Url::parse(release->url);
  check(url && url->scheme() == "https", "the download is an https address");
  check(murlo::installer_kind_of(release->url) == release->kind,
        "the installer kind is the download's");
  check(murlo::is_newer_release(*release, updater()) ==
            (murlo::compare_precedence(release->semver, updater().current) > 0),
        "a release is offered exactly when it is newer");
  const std::string args[] = {"--flag"};
  (void)murlo::installer_arguments(release->kind, {}, args);
  return 0;
}
