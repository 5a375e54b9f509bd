// The updater's settings, the release manifest in both forms, version precedence and the
// installer's command line.
#include "update/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace murlo {
namespace {

using ::testing::ElementsAre;

// The fixed pubkey only needs to be non-empty text for build_updater; the endpoint list is what
// each test varies.
UpdaterSettings settings_with(std::vector<std::string> endpoints) {
  UpdaterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = "key";
  return settings;
}

// Builds a Windows x86_64 updater with one https endpoint, for the given current version. A
// refused build is reported as a test failure here.
Updater windows_updater(std::string_view current = "1.0.2") {
  auto updater = build_updater(settings_with({"https://updates.example/u.json"}), "windows",
                               "x86_64", current);
  EXPECT_TRUE(updater.has_value());
  return *updater;
}

TEST(BuildUpdater, FillsTargetAndArchIntoEveryEndpoint) {
  // Every {{target}} and {{arch}} is replaced, including repeats: the second endpoint names target
  // twice and becomes windows/x86_64/windows.json.
  auto updater =
      build_updater(settings_with({"https://a.example/desktop/update-{{target}}-{{arch}}.json",
                                   "https://b.example/{{target}}/{{arch}}/{{target}}.json"}),
                    "windows", "x86_64", "1.0.2");
  ASSERT_TRUE(updater.has_value());
  EXPECT_THAT(updater->endpoints,
              ElementsAre("https://a.example/desktop/update-windows-x86_64.json",
                          "https://b.example/windows/x86_64/windows.json"));
  EXPECT_EQ(updater->current_version, "1.0.2");
}

TEST(BuildUpdater, RefusesUnusableSettings) {
  // Settings with no endpoints cannot be used.
  EXPECT_FALSE(build_updater(settings_with({}), "windows", "x86_64", "1.0.2"));
  // Only https addresses are ever asked, so a plain-http endpoint makes the settings unusable.
  EXPECT_FALSE(build_updater(settings_with({"https://a.example/u.json", "http://b.example/u.json"}),
                             "windows", "x86_64", "1.0.2"));
  // An endpoint that is not an address, a current version that is not a semantic version, and
  // windows_install_mode "quiet" each make the settings unusable.
  EXPECT_FALSE(build_updater(settings_with({"not an address"}), "windows", "x86_64", "1.0.2"));
  EXPECT_FALSE(build_updater(settings_with({"https://a.example/u.json"}), "windows", "x86_64",
                             "one point oh"));
  auto quiet = settings_with({"https://a.example/u.json"});
  quiet.windows_install_mode = "quiet";
  EXPECT_FALSE(build_updater(quiet, "windows", "x86_64", "1.0.2"));
}

TEST(ReleaseManifest, ReadsThePlatformEntry) {
  // The entry is picked by the key target-arch, here windows-x86_64, and the linux entry is
  // ignored. The .exe download gives Nsis, and current_version is copied from the updater.
  auto release = read_release_manifest(R"({
    "version": "1.0.3", "notes": "Fixes", "pub_date": "2024-05-01T10:00:00Z",
    "platforms": {
      "linux-x86_64": {"url": "https://dl.example/murlo.AppImage", "signature": "L"},
      "windows-x86_64": {"url": "https://dl.example/Murlo_1.0.3_x64-setup.exe", "signature": "W"}
    }})",
                                       windows_updater());
  ASSERT_TRUE(release.has_value()) << release.error().message;
  EXPECT_EQ(release->version, "1.0.3");
  EXPECT_EQ(release->url, "https://dl.example/Murlo_1.0.3_x64-setup.exe");
  EXPECT_EQ(release->signature, "W");
  EXPECT_EQ(release->kind, InstallerKind::Nsis);
  EXPECT_EQ(release->current_version, "1.0.2");
}

TEST(ReleaseManifest, ReadsTheTopLevelForm) {
  // Without a platforms object, the top-level url and signature are used; the .msi name gives the
  // Msi kind.
  auto release = read_release_manifest(
      R"({"version": "2.0.0", "url": "https://dl.example/Murlo_2.0.0_x64_en-US.msi", "signature": "S"})",
      windows_updater());
  ASSERT_TRUE(release.has_value()) << release.error().message;
  EXPECT_EQ(release->url, "https://dl.example/Murlo_2.0.0_x64_en-US.msi");
  EXPECT_EQ(release->signature, "S");
  EXPECT_EQ(release->kind, InstallerKind::Msi);
}

// Each manifest must be refused. This covers a wrong JSON shape or type, a version that is not a
// full semantic version, a missing platform entry, url or signature, a download that is not https,
// and a file name that is neither .msi nor .exe with a name before it.
TEST(ReleaseManifest, RefusesManifestsWithoutAUsableDownload) {
  const struct {
    const char* name;
    const char* json;
  } cases[] = {
      {"not JSON", "<html>"},
      {"an array", "[]"},
      {"no version", R"({"url": "https://d.example/a.exe", "signature": "S"})"},
      {"version a number", R"({"version": 1, "url": "https://d.example/a.exe", "signature": "S"})"},
      {"version no semver",
       R"({"version": "1.0", "url": "https://d.example/a.exe", "signature": "S"})"},
      {"notes not text",
       R"({"version": "1.0.3", "notes": 5, "url": "https://d.example/a.exe", "signature": "S"})"},
      {"no entry for this platform",
       R"({"version": "1.0.3", "platforms": {"linux-x86_64": {"url": "https://d.example/a.exe", "signature": "S"}}})"},
      {"entry without signature",
       R"({"version": "1.0.3", "platforms": {"windows-x86_64": {"url": "https://d.example/a.exe"}}})"},
      {"entry without url",
       R"({"version": "1.0.3", "platforms": {"windows-x86_64": {"signature": "S"}}})"},
      {"signature not text",
       R"({"version": "1.0.3", "url": "https://d.example/a.exe", "signature": ["S"]})"},
      {"platforms not an object", R"({"version": "1.0.3", "platforms": []})"},
      {"top level without signature", R"({"version": "1.0.3", "url": "https://d.example/a.exe"})"},
      {"plain http download",
       R"({"version": "1.0.3", "url": "http://d.example/a.exe", "signature": "S"})"},
      {"file download", R"({"version": "1.0.3", "url": "file:///tmp/a.exe", "signature": "S"})"},
      {"neither msi nor exe",
       R"({"version": "1.0.3", "url": "https://d.example/a.zip", "signature": "S"})"},
      {"a bare .exe name",
       R"({"version": "1.0.3", "url": "https://d.example/.exe", "signature": "S"})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_release_manifest(c.json, windows_updater())) << c.name;
  }
}

TEST(ReleaseManifest, NullReadsAsAbsent) {
  // A null optional field is treated as absent, and a null form falls through to the other form. A
  // null platforms or a null platform entry uses the top-level url, and a null top-level url uses
  // the entry.
  const struct {
    const char* name;
    const char* json;
    bool usable;
  } cases[] = {
      {"null notes and pub_date",
       R"({"version": "1.0.3", "notes": null, "pub_date": null,
           "platforms": {"windows-x86_64": {"url": "https://d.example/a.exe", "signature": "S"}}})",
       true},
      {"null notes, top-level form",
       R"({"version": "1.0.3", "notes": null, "url": "https://d.example/a.exe", "signature": "S"})",
       true},
      {"null top-level url beside the platform entry",
       R"({"version": "1.0.3", "url": null, "signature": null,
           "platforms": {"windows-x86_64": {"url": "https://d.example/a.exe", "signature": "S"}}})",
       true},
      {"null platforms beside the top-level form",
       R"({"version": "1.0.3", "platforms": null, "url": "https://d.example/a.exe", "signature": "S"})",
       true},
      {"null entry for this platform beside the top-level form",
       R"({"version": "1.0.3", "platforms": {"windows-x86_64": null},
           "url": "https://d.example/a.exe", "signature": "S"})",
       true},
      // A required field that is null is as missing as one left out.
      {"null version", R"({"version": null, "url": "https://d.example/a.exe", "signature": "S"})",
       false},
      {"null signature",
       R"({"version": "1.0.3", "url": "https://d.example/a.exe", "signature": null})", false},
      {"null url in the entry",
       R"({"version": "1.0.3", "platforms": {"windows-x86_64": {"url": null, "signature": "S"}}})",
       false},
  };
  for (const auto& c : cases) {
    auto release = read_release_manifest(c.json, windows_updater());
    EXPECT_EQ(release.has_value(), c.usable) << c.name;
    // Every usable case is built to resolve to the same download, so the check also proves which
    // form was taken.
    if (release) {
      EXPECT_EQ(release->url, "https://d.example/a.exe") << c.name;
    }
  }
}

TEST(ReleaseManifest, ALinuxReleaseIsTheNewExecutableWhateverItsName) {
  // On linux the endpoint is filled the same way, and the linux-x86_64 entry is picked over the
  // Windows one.
  auto updater = build_updater(settings_with({"https://u.example/{{target}}-{{arch}}.json"}),
                               "linux", "x86_64", "1.0.2");
  ASSERT_TRUE(updater.has_value());
  EXPECT_THAT(updater->endpoints, ElementsAre("https://u.example/linux-x86_64.json"));
  for (const char* url : {"https://d.example/murlo", "https://d.example/murlo-1.0.3-x86_64",
                          "https://d.example/setup.exe"}) {
    std::string json =
        std::string(R"({"version": "1.0.3", "platforms": {"linux-x86_64": {"url": ")") + url +
        R"(", "signature": "S"}, "windows-x86_64": {"url": "https://d.example/a.msi", "signature": "W"}}})";
    auto release = read_release_manifest(json, *updater);
    ASSERT_TRUE(release.has_value()) << url;
    // Any linux download counts as the new executable, whatever its name, even one ending in .exe.
    EXPECT_EQ(release->kind, InstallerKind::Executable) << url;
    EXPECT_EQ(release->url, url);
    EXPECT_EQ(release->signature, "S");
  }
  // Started as the program itself, with the program's own arguments and nothing else.
  std::vector<std::string> none;
  std::vector<std::string> current = {"--minimized", "two words"};
  // For an executable, the current arguments are passed on unchanged and nothing is added.
  EXPECT_THAT(installer_arguments(InstallerKind::Executable, none, current),
              ElementsAre("--minimized", "two words"));
  // The Windows forms stay the Windows target's only ones.
  EXPECT_FALSE(read_release_manifest(
      R"({"version": "1.0.3", "url": "https://d.example/murlo", "signature": "S"})",
      windows_updater()));
}

TEST(ReleaseManifest, InstallerKindFromTheDownloadFileName) {
  // The kind comes from the last path segment, case-insensitively, with query and fragment
  // ignored. Murlo.MSI?token=a.exe is Msi because the .exe appears only in the query.
  EXPECT_EQ(installer_kind_of("https://d.example/x/Murlo.msi"), InstallerKind::Msi);
  EXPECT_EQ(installer_kind_of("https://d.example/x/Murlo.MSI?token=a.exe"), InstallerKind::Msi);
  EXPECT_EQ(installer_kind_of("https://d.example/x/setup.exe#frag"), InstallerKind::Nsis);
  // Here .msi is in a directory name and in a query value, not in the final segment, so no kind is
  // found.
  EXPECT_EQ(installer_kind_of("https://d.example/x.msi/setup"), std::nullopt);
  EXPECT_EQ(installer_kind_of("https://d.example/download?file=a.msi"), std::nullopt);
}

TEST(ReleaseManifest, OffersOnlyStrictlyNewerVersions) {
  // Only a strictly higher precedence counts. A prerelease ranks below its release (1.0.2-beta is
  // not newer than 1.0.2), build metadata is ignored (1.0.2+build.7 equals 1.0.2), and numeric
  // prerelease parts compare as numbers (beta.11 is above beta.2).
  const struct {
    const char* current;
    const char* release;
    bool newer;
  } cases[] = {
      {"1.0.2", "1.0.2", false},
      {"1.0.2", "1.0.2-beta", false},
      {"1.0.2", "1.0.3-beta", true},
      {"1.0.2", "1.0.1", false},
      {"1.0.2", "1.0.2+build.7", false},
      {"1.0.2", "1.0.3", true},
      {"1.0.2", "1.1.0", true},
      {"1.0.2", "2.0.0", true},
      {"1.0.2", "0.9.9", false},
      {"1.0.3-beta", "1.0.3", true},
      {"1.0.3-beta.2", "1.0.3-beta.11", true},
      {"1.0.3-beta.11", "1.0.3-beta.2", false},
  };
  for (const auto& c : cases) {
    auto updater = windows_updater(c.current);
    std::string json = std::string(R"({"version": ")") + c.release +
                       R"(", "url": "https://d.example/a.exe", "signature": "S"})";
    auto release = read_release_manifest(json, updater);
    // ASSERT, because every release in the table must parse before its precedence can be compared.
    ASSERT_TRUE(release.has_value()) << c.release;
    EXPECT_EQ(is_newer_release(*release, updater), c.newer) << c.release << " over " << c.current;
  }
}

TEST(InstallerArguments, NsisRunsPassiveWithTheCurrentArguments) {
  std::vector<std::string> none;
  std::vector<std::string> current = {"--minimized", "two words"};
  // The NSIS switches come first and /ARGS is always present. Each current argument follows as its
  // own element, with no quoting.
  EXPECT_THAT(installer_arguments(InstallerKind::Nsis, none, none),
              ElementsAre("/P", "/UPDATE", "/ARGS"));
  EXPECT_THAT(installer_arguments(InstallerKind::Nsis, none, current),
              ElementsAre("/P", "/UPDATE", "/ARGS", "--minimized", "two words"));
}

TEST(InstallerArguments, MsiRunsPassiveAndRelaunchesWithTheCurrentArguments) {
  std::vector<std::string> none;
  // LAUNCHAPPARGS is present even with no arguments, as an empty value.
  EXPECT_THAT(installer_arguments(InstallerKind::Msi, none, none),
              ElementsAre("/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="));
  std::vector<std::string> current = {"--minimized", "C:\\My Files", "say \"hi\"", ""};
  // The current arguments are joined into the single LAUNCHAPPARGS value. A plain argument stays
  // bare, one with a space is quoted, inner quotes are doubled, and an empty argument becomes "".
  EXPECT_THAT(installer_arguments(InstallerKind::Msi, none, current),
              ElementsAre("/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                          "LAUNCHAPPARGS=--minimized \"C:\\My Files\" \"say \"\"hi\"\"\" \"\""));
  std::vector<std::string> extra = {"ALLUSERS=1"};
  // Extra installer arguments are placed after the fixed switches and before AUTOLAUNCHAPP.
  EXPECT_THAT(installer_arguments(InstallerKind::Msi, extra, none),
              ElementsAre("/passive", "/promptrestart", "ALLUSERS=1", "AUTOLAUNCHAPP=True",
                          "LAUNCHAPPARGS="));
}

}  // namespace
}  // namespace murlo
