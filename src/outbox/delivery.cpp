// Delivery: the head of the outbox goes to the web application, one murl at a time, and the
// web application's answers remove, retry, hold or return it.
#include "outbox/delivery.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app/update_switch.h"
#include "bar/bar.h"
#include "outbox/outbox.h"
#include "state/app_state.h"
#include "support/base64.h"
#include "support/record_reader.h"
#include "tray/tray.h"

namespace murlo {
namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kBar = "bar";
constexpr std::string_view kBridgeStart =
    "window.__murloDesktop && window.__murloDesktop.dispatch('";

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Hands the script to the UI thread without waiting: the caller may hold the outbox lock, which
// the UI thread may be waiting for.
void evaluate_in_main(App& app, std::string script) {
  Shell& shell = app.shell;
  (void)shell.post_to_ui_thread([&shell, script = std::move(script)]() mutable {
    (void)shell.run_script_in_page(kMain, std::move(script));
  });
}

// The voice/image payload {"dataUrl":"data:<mime>;base64,<bytes>","id":<id>} as a bridge
// script, built in one buffer sized once, with one Base64 pass straight into it.
std::string attachment_script(std::string_view event, std::string_view mime, std::string_view bytes,
                              std::string_view id) {
  const std::string id_json = compact(Json(std::string(id)));
  const std::string head = std::string(kBridgeStart) + std::string(event) +
                           "', {\"dataUrl\":\"data:" + std::string(mime) + ";base64,";
  const std::string tail = "\",\"id\":" + id_json + "});";
  const std::size_t encoded = base64::encoded_size(bytes.size());
  std::string script;
  // Every character is written below, so the buffer is not cleared first: that would be a
  // second pass over 8 MiB while the outbox lock is held.
  script.resize_and_overwrite(
      head.size() + encoded + tail.size(), [&](char* out, std::size_t size) {
        std::copy(head.begin(), head.end(), out);
        base64::encode_into(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            out + head.size());
        std::copy(tail.begin(), tail.end(), out + head.size() + encoded);
        return size;
      });
  return script;
}

std::chrono::nanoseconds seconds(std::int64_t s) {
  return std::chrono::seconds(s);
}

}  // namespace

std::string page_bridge_script(std::string_view event, std::string_view payload_json) {
  std::string script;
  script.reserve(kBridgeStart.size() + event.size() + payload_json.size() + 5);
  script.append(kBridgeStart).append(event).append("', ").append(payload_json).append(");");
  return script;
}

void dispatch_to_web_app(App& app, std::string_view event, const Json& payload) {
  evaluate_in_main(app, page_bridge_script(event, compact(payload)));
}

Result<CaptureResult> read_capture_result(const json::Value& value) {
  CaptureResult result;
  auto status = json::read_record(value, "struct CaptureResult",
                                  {
                                      {"id", result.id, json::required},
                                      {"ok", result.ok, json::required},
                                      {"reason", result.reason},
                                  });
  if (!status) return std::unexpected(status.error());
  return result;
}

std::int64_t retry_delay(std::uint32_t tries) {
  const std::uint32_t shift = std::min(tries == 0 ? 0u : tries - 1, RETRY_SHIFT_CAP);
  return std::min(RETRY_BASE_SECS << shift, RETRY_MAX_SECS);
}

void flush_outbox_head(App& app) {
  AppState& state = *app.state;
  if (!state.page_ready.load()) return;
  // The ticker calls this every second, nearly always with nothing queued: an empty queue costs
  // one lock and nothing else. Finding the window is a call to the UI thread on the real shell
  // and must not happen under the outbox lock (the UI thread may be waiting for it), so it
  // comes after this look and the lock is taken again for the real work.
  {
    auto outbox = state.outbox.lock();
    if (outbox.poisoned() || outbox->items.empty()) return;
  }
  if (!app.shell.window_exists(kMain)) return;

  auto outbox = state.outbox.lock();
  // Asked under the lock: an update's switch takes the lock once after it begins, so no offer (and
  // no save) runs past its start.
  if (outbox.poisoned() || switch_running(app)) return;
  const MonotonicInstant now = app.shell.monotonic_now();
  if (outbox->items.empty()) return;
  Murl& head = outbox->items.front();

  if (head.last_sent) {
    if (*head.last_sent > now || now - *head.last_sent < seconds(ACK_WAIT_SECS)) return;
    head.last_sent.reset();
    head.tries += 1;
    head.next_retry = now + seconds(retry_delay(head.tries));
  }
  if (head.held) return;
  if (head.next_retry && now < *head.next_retry) return;

  head.last_sent = now;

  if (head.kind == "text") {
    Json payload = Json::object();
    payload["id"] = head.id;
    payload["text"] = head.text;
    dispatch_to_web_app(app, "capture_text", payload);
    return;
  }

  std::optional<std::string> bytes;
  auto folder = outbox_files_dir(*outbox);
  if (head.file && is_plain_file_name(*head.file) && folder) {
    if (auto read = app.shell.read_file(*folder / *head.file)) bytes = std::move(*read);
  }
  if (!bytes) {
    const std::string id = head.id;
    remove_murl_by_id(app, *outbox, id);
    return;
  }
  const std::string mime = normalize_mime(head.mime.value_or("application/octet-stream"));
  const std::string_view event = head.kind == "voice" ? "capture_voice" : "capture_image";
  evaluate_in_main(app, attachment_script(event, mime, *bytes, head.id));
}

void release_outbox(App& app) {
  {
    auto outbox = app.state->outbox.lock();
    if (!outbox.poisoned()) {
      for (Murl& murl : outbox->items) {
        murl.held = false;
        murl.next_retry.reset();
        murl.tries = 0;
      }
    }
  }
  flush_outbox_head(app);
}

void run_delivery_ticker(App& app) {
  for (;;) {
    app.shell.pause_thread(std::chrono::milliseconds(DELIVERY_TICK_MS));
    flush_outbox_head(app);
  }
}

void apply_capture_result(App& app, const CaptureResult& result) {
  enum class Then { Nothing, OfferNext, GiveBack };
  Then then = Then::Nothing;
  std::string returned_text;
  {
    auto outbox = app.state->outbox.lock();
    if (outbox.poisoned()) return;
    const MonotonicInstant now = app.shell.monotonic_now();
    auto& items = outbox->items;
    auto found = std::find_if(items.begin(), items.end(),
                              [&](const Murl& murl) { return murl.id == result.id; });
    if (found != items.end()) {
      const std::size_t position = static_cast<std::size_t>(found - items.begin());
      Murl& murl = *found;
      const std::string_view reason = result.reason ? std::string_view(*result.reason) : "";
      if (result.ok || reason == "empty") {
        remove_murl_at(app, *outbox, position);
        then = Then::OfferNext;
      } else if (reason == "offline") {
        murl.last_sent.reset();
        murl.tries += 1;
        murl.next_retry = now + seconds(retry_delay(murl.tries));
        save_outbox_or_tell(app, *outbox);
      } else if (reason == "signed_out") {
        murl.last_sent.reset();
        murl.held = true;
        save_outbox_or_tell(app, *outbox);
      } else if (murl.refusals + 1 < MAX_REFUSALS) {
        murl.last_sent.reset();
        murl.refusals += 1;
        murl.tries += 1;
        murl.next_retry = now + seconds(retry_delay(murl.tries));
        save_outbox_or_tell(app, *outbox);
      } else {
        Murl removed = remove_murl_at(app, *outbox, position);
        returned_text = std::move(removed.text);
        then = Then::GiveBack;
      }
    }
  }

  refresh_tray_waiting(app);

  if (then == Then::OfferNext || (then == Then::GiveBack && returned_text.empty())) {
    flush_outbox_head(app);
  } else if (then == Then::GiveBack) {
    if (app.shell.window_exists(kBar)) {
      Json payload = Json::object();
      payload["reason"] = "failed";
      payload["text"] = returned_text;
      (void)app.shell.send_page_event(kBar, "returned", compact(payload));
    }
    show_bar(app);
  }
}

}  // namespace murlo
