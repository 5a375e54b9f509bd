/*
 * Holds the two scripts injected into each page and converts between their JSON event details and
 * native values. page_interface_script defines window.__murloShell, whose invoke sends a numbered
 * call that parse_page_call turns into a PageCall. The native side settles that call with the text
 * from page_reply_resolved or page_reply_rejected, and pushes events with page_event_detail.
 * Answers and event payloads travel as JSON text inside the JSON detail, so the script parses
 * twice. link_click_script builds on invoke and returns early unless the interface script ran
 * first.
 */
#include "shell/common/page_interface.h"

namespace murlo {
namespace {

// The page's own world. It runs before any script of the page, so it keeps its own references
// to the built-ins it needs; a page that later replaces them only confuses itself. The native
// side trusts nothing that comes from here: it checks the origin and the grants itself.
constexpr std::string_view kPageInterface = R"JS((() => {
  'use strict';
  const win = window;
  if (Object.prototype.hasOwnProperty.call(win, '__murloShell')) return;
  const doc = document;
  const apply = Reflect.apply;
  const addListener = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const MapCtor = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const mapForEach = Map.prototype.forEach;
  const ArrayBufferCtor = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const report = console.error;
  const toText = String;
  const CALL = 'murlo-shell:call';
  const REPLY = 'murlo-shell:reply';
  const EVENT = 'murlo-shell:event';
  const pending = new MapCtor();
  const listeners = new MapCtor();
  let nextId = 1;

  apply(addListener, doc, [REPLY, (e) => {
    let reply;
    try { reply = parse(e.detail); } catch (_) { return; }
    if (!reply || typeof reply.id !== 'number') return;
    const entry = apply(mapGet, pending, [reply.id]);
    if (!entry) return;
    apply(mapDelete, pending, [reply.id]);
    if (!reply.ok) { entry.reject(toText(reply.error)); return; }
    let value;
    try { value = parse(reply.value); } catch (err) { entry.reject(toText(err)); return; }
    entry.resolve(value);
  }]);

  apply(addListener, doc, [EVENT, (e) => {
    let message;
    try { message = parse(e.detail); } catch (_) { return; }
    if (!message || typeof message.event !== 'string') return;
    let payload = null;
    if (typeof message.payload === 'string') {
      try { payload = parse(message.payload); } catch (_) { payload = null; }
    }
    apply(mapForEach, listeners, [(entry) => {
      if (entry.event !== message.event) return;
      try { entry.handler(freeze({ event: message.event, payload })); } catch (err) { apply(report, console, [err]); }
    }]);
  }]);

  function invoke(command, args) {
    return new PromiseCtor((resolve, reject) => {
      if (typeof command !== 'string') { reject('the command name must be a string'); return; }
      const message = { id: nextId++, command };
      if (args instanceof ArrayBufferCtor || isView(args)) {
        message.bytes = true;
      } else {
        message.args = args === undefined ? {} : args;
      }
      let detail;
      try { detail = stringify(message); } catch (err) { reject(toText(err)); return; }
      apply(mapSet, pending, [message.id, { resolve, reject }]);
      apply(dispatch, doc, [new Custom(CALL, { detail })]);
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string') return PromiseCtor.reject('the event name must be a string');
    if (typeof handler !== 'function') return PromiseCtor.reject('the handler must be a function');
    return invoke('listen', { event }).then((id) => {
      apply(mapSet, listeners, [id, { event, handler }]);
      return () => {
        apply(mapDelete, listeners, [id]);
        return invoke('unlisten', { event, eventId: id }).then(() => undefined, () => undefined);
      };
    });
  }

  defineProperty(win, '__murloShell', {
    value: freeze({ invoke: freeze(invoke), listen: freeze(listen) }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// The URL opener's link-click script: links meant for a new window go to the opener component
// instead. No page is granted the opener's command, so such a click opens nothing at all.
constexpr std::string_view kLinkClick = R"JS((() => {
  'use strict';
  const shell = window.__murloShell;
  if (!shell) return;
  const invoke = shell.invoke;
  const URLCtor = URL;
  const Anchor = HTMLAnchorElement;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    let link = null;
    for (const node of e.composedPath()) {
      if (node instanceof Anchor) { link = node; break; }
    }
    if (!link || !link.href) return;
    let target = '';
    if (link.hasAttribute('target')) {
      target = link.target;
    } else {
      const base = document.querySelector('base');
      if (base) target = base.target;
    }
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URLCtor(link.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    invoke('opener_open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";

}  // namespace

// The script does nothing if __murloShell already exists, so a second injection keeps the first
// object. Call ids start at 1 and only grow, matching parse_page_call's refusal of 0. A reply with
// an unknown id is ignored, and each pending promise is removed when it settles, so a second reply
// for the same id changes nothing. listen gets its listener id as the answer to the 'listen'
// command and stores the handler under it.
std::string_view page_interface_script() {
  return kPageInterface;
}
// The script acts only on primary-button clicks without Alt or Meta that no handler has already
// prevented, on an anchor found along the event's composed path. It takes the click when the
// link's target, or else the base element's target, is _blank, or when Ctrl or Shift is held, and
// only for http, https, mailto and tel addresses. It then prevents the default navigation and
// swallows the command's refusal.
std::string_view link_click_script() {
  return kLinkClick;
}

Result<PageCall> parse_page_call(std::string_view detail) {
  // With exceptions off, unparsable text yields a discarded value, which is not an object and so
  // fails the next check.
  nlohmann::json message = nlohmann::json::parse(detail, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return fail("a page call is not a JSON object");
  auto id = message.find("id");
  // invoke numbers calls from 1, so an id that is missing, negative, fractional or zero cannot
  // come from it.
  if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
    return fail("a page call has no id");
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return fail("a page call has no command");
  PageCall call;
  call.id = id->get<std::uint64_t>();
  call.command = command->get<std::string>();
  auto bytes = message.find("bytes");
  // Only a literal true marks raw bytes; a missing flag or a value of another type counts as
  // false. The script sends no args with a bytes call, so those stay null.
  call.bytes_payload = bytes != message.end() && bytes->is_boolean() && bytes->get<bool>();
  // Absent args stay a null JSON value; present ones are kept as sent, of any type.
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  return call;
}

std::string page_reply_resolved(std::uint64_t id, std::string_view answer_json) {
  // The answer is stored as a string, not embedded: for id 3 and answer {"a":1} the detail is
  // {"id":3,"ok":true,"value":"{\"a\":1}"}, and the script parses value again. The replace handler
  // writes invalid UTF-8 as U+FFFD instead of throwing.
  nlohmann::json reply = {{"id", id}, {"ok", true}, {"value", answer_json}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string page_reply_rejected(std::uint64_t id, std::string_view message) {
  // The message reaches the page's rejection as plain text; replace again keeps invalid UTF-8 from
  // throwing.
  nlohmann::json reply = {{"id", id}, {"ok", false}, {"error", message}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string page_event_detail(std::string_view event, const std::optional<std::string>& payload) {
  nlohmann::json detail = {{"event", event}, {"payload", nullptr}};
  // Like a reply's value, the payload is JSON text that the script parses itself. Text it cannot
  // parse reaches handlers as null, as does a missing payload.
  if (payload) detail["payload"] = *payload;
  return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace murlo
