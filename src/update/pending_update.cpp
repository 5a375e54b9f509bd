#include "update/pending_update.h"

#include <exception>
#include <utility>

#include "app/update_switch.h"
#include "bar/bar.h"
#include "state/app_state.h"
#include "tray/tray.h"
#include "update/minisign.h"

namespace murlo {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

HttpRequest request_for(const App& app, std::string url, std::string_view accept) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", std::string(accept)},
                     {"User-Agent", app.config->product_name + "/" + app.config->version_text}};
  return request;
}

// Asks the endpoints in order. A failed request or a status outside 2xx passes on to the next
// endpoint; 204 means no update; the first other 2xx answer is read as the manifest.
Result<std::optional<UpdateRelease>> check_for_update(App& app, const Updater& updater) {
  for (const auto& endpoint : updater.endpoints) {
    HttpRequest request = request_for(app, endpoint, "application/json");
    // A manifest is a few hundred bytes: an endpoint that answers more is refused as it comes,
    // before the body could cost memory (the JSON reader needs many times the text's size).
    request.max_body_bytes = MANIFEST_MAX_BYTES;
    auto response = app.shell.http_get(request);
    if (!response) continue;
    if (response->status == 204) return std::optional<UpdateRelease>{};
    if (response->status < 200 || response->status > 299) continue;
    auto release = read_release_manifest(response->body, updater);
    if (!release) return std::unexpected(release.error());
    if (!is_newer_release(*release, updater)) return std::optional<UpdateRelease>{};
    return std::optional<UpdateRelease>(std::move(*release));
  }
  return fail("no update endpoint answered");
}

Result<std::string> download(App& app, const UpdateRelease& release) {
  // The manifest reader admits https addresses only; checked again here because this address is
  // what the installer's bytes come from.
  auto address = Url::parse(release.url);
  if (!address || address->scheme() != "https") return fail("the download is not https");
  auto response = app.shell.http_get(request_for(app, release.url, "application/octet-stream"));
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) return fail("the download failed");
  return std::move(response->body);
}

Status verify(const App& app, const UpdateRelease& release, std::span<const std::uint8_t> bytes) {
  std::optional<std::string_view> version;
  if (app.config->updater.require_signed_version) version = release.version;
  return verify_minisign(bytes, release.signature, app.config->updater.pubkey, version);
}

void offer_in_tray(App& app) {
  TrayItems* tray = app.tray.get();
  if (tray == nullptr) return;
  auto shown = tray->update_shown.lock();
  if (shown.poisoned()) return;
  if (*shown || !is_update_pending(app)) return;
  // The update item goes directly above quit, so quit is taken out and put back after it.
  (void)app.shell.menu_remove(tray->menu, tray->quit);
  *shown = app.shell.menu_append(tray->menu, tray->update).has_value();
  (void)app.shell.menu_append(tray->menu, tray->quit);
}

void run_cycle(App& app) {
  // An install this user cannot replace (a system-wide one, a read-only folder) is updated by
  // whoever installed it: nothing is asked, downloaded or offered.
  if (!app.shell.can_replace_program()) return;
  auto updater = build_updater(app.config->updater, app.shell.platform_name(),
                               app.shell.platform_arch(), app.config->version_text);
  if (!updater) return;
  auto release = check_for_update(app, *updater);
  if (!release || !*release) return;
  auto bytes = download(app, **release);
  if (!bytes) return;
  if (!verify(app, **release, as_bytes(*bytes))) return;

  if (PendingUpdateState* state = app.pending_update.get()) {
    auto slot = state->slot.lock();
    if (!slot.poisoned()) *slot = PendingUpdate{std::move(**release), std::move(*bytes)};
  }
  offer_in_tray(app);
}

}  // namespace

void run_update_thread(App& app) {
  app.shell.pause_thread(UPDATE_FIRST_DELAY);
  while (true) {
    if (!is_update_pending(app)) check_and_download_update(app);
    app.shell.pause_thread(UPDATE_INTERVAL);
  }
}

void check_and_download_update(App& app) {
  // A cycle fails silently, whatever fails: out of memory while holding a download included.
  try {
    run_cycle(app);
  } catch (const std::exception&) {
  }
}

bool is_update_pending(App& app) {
  PendingUpdateState* state = app.pending_update.get();
  if (state == nullptr) return false;
  auto slot = state->slot.lock();
  return !slot.poisoned() && slot->has_value();
}

std::optional<std::string> pending_update_version(App& app) {
  PendingUpdateState* state = app.pending_update.get();
  if (state == nullptr) return std::nullopt;
  auto slot = state->slot.lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  return (*slot)->update.version;
}

bool install_pending_update(App& app) {
  PendingUpdateState* state = app.pending_update.get();
  if (state == nullptr) return false;
  std::optional<PendingUpdate> pending;
  {
    auto slot = state->slot.lock();
    if (slot.poisoned()) return false;
    pending = std::exchange(*slot, std::nullopt);
  }
  if (!pending) return false;

  // Checked again right before it runs: these very bytes are handed to the installer.
  const std::span<const std::uint8_t> bytes = as_bytes(pending->bytes);
  if (!verify(app, pending->update, bytes)) return false;
  const std::vector<std::string> current_args = app.shell.current_args();
  const std::vector<std::string> args =
      installer_arguments(pending->update.kind, pending->update.installer_args, current_args);

  // The new program reads the data folder as it starts: from here on only it writes there.
  // Whatever this program wrote is on disk already (every save is done when it returns), and a
  // save the delivery ticker began before the switch ends before the new program starts (it
  // asks under the outbox lock whether a switch runs). The switch's end() is its one way out;
  // an exception on the way rolls it back too (the switch's destructor).
  UpdateSwitch update_switch(app);
  if (app.state) (void)app.state->outbox.lock();
  const Status installed =
      pending->update.kind == InstallerKind::Executable
          ? app.shell.replace_program(bytes, args, ask_bar_for_recording(app))
          : app.shell.start_installer(installer_file_name(pending->update.kind), bytes, args);
  stop_awaiting_bar_recording(app);
  return update_switch.end(installed);
}

}  // namespace murlo
