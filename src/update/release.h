#pragma once
// What the updater reads from a release manifest, and how it turns a release into an installer
// command line.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_config.h"
#include "support/result.h"
#include "support/semver.h"

namespace murlo {

// Msi and Nsis are the Windows forms. On Linux the program is one executable with every page
// inside it, so its release is the new executable itself, put in place of the running one.
enum class InstallerKind { Msi, Nsis, Executable };

// A release manifest is a few hundred bytes; an endpoint's answer is read up to this much and no
// further, apart from the far larger cap of the download itself.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 1024 * 1024;

// A release announced for this platform, with what installing it needs.
struct UpdateRelease {
  std::string version;          // as announced (desktop_info's updateReady)
  Semver semver;                // the same, parsed
  std::string url;              // the installer's https download address
  std::string signature;        // Base64 of a minisign signature file
  std::string current_version;  // the running program's version
  InstallerKind kind = InstallerKind::Nsis;
  std::vector<std::string> installer_args;  // configured extra installer arguments (none)
};

// The updater built from the configured settings: the endpoints with "{{target}}" and "{{arch}}"
// filled in, each an https address.
struct Updater {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string target;
  std::string arch;
  std::string current_version;
  Semver current;
};

// Fails when the settings are unusable: no endpoint, an endpoint that is no https address, an
// install mode other than "passive", a current version that is no semantic version.
Result<Updater> build_updater(const UpdaterSettings& settings, std::string_view target,
                              std::string_view arch, std::string_view current_version);

// Reads a release manifest (the JSON text an endpoint answered) for "<target>-<arch>": the
// member of `platforms`, or else `url` and `signature` at the top level. A field that is null
// counts as absent. Fails on unreadable JSON, a missing or mistyped field, a version that is no
// semantic version, a download address that is no https address or, for the "windows" target,
// names neither an .msi nor an .exe file. For any other target the download is the new
// executable, whatever its name.
Result<UpdateRelease> read_release_manifest(std::string_view json_text, const Updater& updater);

// Whether the release is to be offered: strictly greater than the running version under
// semantic-version precedence (so never a downgrade, never the same version again).
bool is_newer_release(const UpdateRelease& release, const Updater& updater);

// The installer kind named by the download address's file name: ".msi" or ".exe" (any case).
std::optional<InstallerKind> installer_kind_of(std::string_view url);

// The arguments the installer is started with, in passive mode (progress shown, nothing asked).
// An MSI package is run through "msiexec.exe" of the system folder as "/i" <package> followed
// by these; an NSIS installer is run itself with them. `current_args` are the running program's
// own arguments, handed on so that the updated program starts the same way.
std::vector<std::string> installer_arguments(InstallerKind kind,
                                             std::span<const std::string> installer_args,
                                             std::span<const std::string> current_args);

// The file name the installer is written under.
std::string installer_file_name(InstallerKind kind);

}  // namespace murlo
