/*
 * Checks the configured updater settings and an endpoint's release manifest, turning them into an
 * Updater and an UpdateRelease, then derives the installer's file name and command line from the
 * release's kind. build_updater runs first; the Updater it returns supplies the target, arch and
 * parsed current version that read_release_manifest and is_newer_release compare against. The
 * manifest's download address then sets the InstallerKind, which installer_arguments and
 * installer_file_name switch on. Every refusal is a Result carrying a fail message, and JSON is
 * parsed in no-exception mode, so bad input never throws out of this code.
 */
#include "update/release.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "support/url.h"

namespace murlo {
namespace {

// Each search resumes just past the inserted text, so the replacement is never scanned again: with
// `"` replaced by `""`, the text a"b becomes a""b and the next search starts at index 3, past both
// quotes.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Parsing must succeed, the scheme must be exactly "https" and a host must be present and
// non-empty; any one missing refuses the address.
bool is_https_address(std::string_view text) {
  auto url = Url::parse(text);
  return url && url->scheme() == "https" && url->host() && !url->host()->empty();
}

// A text member of a JSON object: absent (or null), or present as a string (anything else is an
// error).
Result<std::optional<std::string>> text_member(const nlohmann::json& object, std::string_view key) {
  // Both a missing key and a JSON null give an empty optional, so a manifest may write null for
  // any optional field; a number or object under the key is an error naming that key.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return fail("`" + std::string(key) + "` is not a string");
  return std::optional<std::string>(found->get<std::string>());
}

// Windows command-line quoting for the text of an MSI property: an argument with white space or
// a quote, or an empty one, is wrapped in quotes, and its quotes are doubled.
std::string quote_for_property(const std::string& arg) {
  // Examples: x stays x; a b becomes "a b"; a"b becomes "a""b"; an empty argument becomes "" so it
  // still counts as one argument.
  bool plain = !arg.empty() && arg.find_first_of(" \t\"") == std::string::npos;
  if (plain) return arg;
  return "\"" + replace_all(arg, "\"", "\"\"") + "\"";
}

}  // namespace

Result<Updater> build_updater(const UpdaterSettings& settings, std::string_view target,
                              std::string_view arch, std::string_view current_version) {
  // The checks run in this order and the first failure is the one reported.
  if (settings.endpoints.empty()) return fail("no update endpoint is configured");
  if (settings.windows_install_mode != "passive") return fail("unsupported install mode");
  auto current = Semver::parse(current_version);
  if (!current) return fail("the program's version is no semantic version");
  Updater updater;
  // One endpoint that is not an https address fails the whole build; none is skipped.
  for (const auto& endpoint : settings.endpoints) {
    // The target is filled in first, then the arch: "{{target}}-{{arch}}.json" with windows and
    // x86_64 becomes "windows-x86_64.json".
    std::string address =
        replace_all(replace_all(endpoint, "{{target}}", target), "{{arch}}", arch);
    if (!is_https_address(address)) return fail("an update endpoint is not an https address");
    updater.endpoints.push_back(std::move(address));
  }
  updater.pubkey = settings.pubkey;
  updater.require_signed_version = settings.require_signed_version;
  updater.target = std::string(target);
  updater.arch = std::string(arch);
  updater.current_version = std::string(current_version);
  // The version is kept both as the announced text (copied into each release) and parsed (for the
  // newer-than comparison).
  updater.current = std::move(*current);
  return updater;
}

Result<UpdateRelease> read_release_manifest(std::string_view json_text, const Updater& updater) {
  // With exceptions off, malformed text yields a discarded value, checked next, instead of
  // throwing.
  auto manifest = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return fail("the release manifest is not a JSON object");
  }
  auto version = text_member(manifest, "version");
  // A version that is present but not a string fails here with text_member's message; only an
  // absent or null version reaches the next check.
  if (!version) return std::unexpected(version.error());
  if (!*version) return fail("the release manifest has no `version`");
  // notes and pub_date are only type-checked; their values are not kept in the release.
  for (auto key : {"notes", "pub_date"}) {
    if (auto optional = text_member(manifest, key); !optional) {
      return std::unexpected(optional.error());
    }
  }
  auto semver = Semver::parse(**version);
  if (!semver) return fail("the release's version is no semantic version");

  // The entry for this platform, or else the top-level download of a manifest made for it.
  const nlohmann::json* entry = nullptr;
  // For example target "windows" and arch "x86_64" look up the member "windows-x86_64".
  std::string platform_key = updater.target + "-" + updater.arch;
  // A null `platforms`, like a missing one, counts as absent; a present `platforms` without this
  // key also leaves entry null.
  if (auto platforms = manifest.find("platforms");
      platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("`platforms` is not an object");
    if (auto found = platforms->find(platform_key);
        found != platforms->end() && !found->is_null()) {
      if (!found->is_object()) return fail("the platform entry is not an object");
      entry = &*found;
    }
  }
  auto present = [&](const char* key) {
    auto found = manifest.find(key);
    return found != manifest.end() && !found->is_null();
  };
  // The top-level fallback is used only when no platform entry was found and both url and
  // signature are present and non-null at the top level.
  if (entry == nullptr) {
    if (!present("url") || !present("signature")) {
      return fail("the release manifest has no download for " + platform_key);
    }
    entry = &manifest;
  }
  // A platform entry that exists but lacks url or signature does not fall back to the top level;
  // it fails at the check below.
  auto url = text_member(*entry, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = text_member(*entry, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*url || !*signature) return fail("the release manifest has no download for " + platform_key);
  if (!is_https_address(**url)) return fail("the download address is not an https address");
  // Outside the "windows" target the download counts as the new executable, whatever its file
  // name.
  std::optional<InstallerKind> kind = InstallerKind::Executable;
  if (updater.target == "windows") {
    kind = installer_kind_of(**url);
    if (!kind) return fail("the download is neither an MSI package nor an installer program");
  }

  // installer_args stays empty; nothing here reads it from the manifest.
  UpdateRelease release;
  release.version = std::move(**version);
  release.semver = std::move(*semver);
  release.url = std::move(**url);
  release.signature = std::move(**signature);
  release.current_version = updater.current_version;
  release.kind = *kind;
  return release;
}

bool is_newer_release(const UpdateRelease& release, const Updater& updater) {
  // Only strictly greater counts, so an equal or lower version gives false.
  return compare_precedence(release.semver, updater.current) == std::strong_ordering::greater;
}

std::optional<InstallerKind> installer_kind_of(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string& path = parsed->path();
  // With no slash in the path, rfind gives npos and npos + 1 wraps to 0, so the whole path is the
  // name. Example: "/dl/Murlo_1.2.MSI" gives "murlo_1.2.msi", an Msi.
  std::string name = path.substr(path.rfind('/') + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The size check refuses a name that is only the extension, such as ".msi".
  if (name.size() > 4 && name.ends_with(".msi")) return InstallerKind::Msi;
  if (name.size() > 4 && name.ends_with(".exe")) return InstallerKind::Nsis;
  return std::nullopt;
}

std::vector<std::string> installer_arguments(InstallerKind kind,
                                             std::span<const std::string> installer_args,
                                             std::span<const std::string> current_args) {
  std::vector<std::string> args;
  switch (kind) {
    case InstallerKind::Msi: {
      args = {"/passive", "/promptrestart"};
      args.insert(args.end(), installer_args.begin(), installer_args.end());
      args.emplace_back("AUTOLAUNCHAPP=True");
      // The program's arguments are joined into one property value, each quoted by
      // quote_for_property: {"--tray", "a b"} gives LAUNCHAPPARGS=--tray "a b"; with no arguments
      // the property is "LAUNCHAPPARGS=".
      std::string launch_args;
      for (const auto& arg : current_args) {
        if (!launch_args.empty()) launch_args += ' ';
        launch_args += quote_for_property(arg);
      }
      args.push_back("LAUNCHAPPARGS=" + launch_args);
      break;
    }
    case InstallerKind::Nsis:
      // For NSIS the program's arguments follow /ARGS as separate items, unquoted, after any
      // configured installer arguments.
      args = {"/P", "/UPDATE"};
      args.insert(args.end(), installer_args.begin(), installer_args.end());
      args.emplace_back("/ARGS");
      args.insert(args.end(), current_args.begin(), current_args.end());
      break;
    case InstallerKind::Executable:
      // The new executable is started as the program itself, with the program's own arguments.
      args.assign(current_args.begin(), current_args.end());
      break;
  }
  return args;
}

std::string installer_file_name(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::Msi:
      return "murlo-update.msi";
    case InstallerKind::Nsis:
      return "murlo-update-setup.exe";
    case InstallerKind::Executable:
      break;
  }
  // Executable falls out of the switch and gets the program's own name.
  return "murlo";
}

}  // namespace murlo
