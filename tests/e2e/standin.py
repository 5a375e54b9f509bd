"""A local HTTPS stand-in for the Murlo web application.

Its page defines window.__murloDesktop.dispatch, calls set_ui and web_ready through
window.__murloShell.invoke, reports every event it receives to this server, answers captures as the
test chooses, runs commands the test queues (long poll, so it costs nothing at rest), and when the
server is gone answers captures "offline", waits for the server and reloads.
"""

import json
import select
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# How late a slow server (a cold start, a slow link) answers each request for the page.
SLOW_ANSWER = 25.0

PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>Murlo stand-in</title></head>
<body style="font: 18px sans-serif; background: #fafaf8; color: #222; margin: 24px">
<h1>Murlo stand-in web application</h1>
<p>Events received from the desktop program:</p>
<pre id="log" style="white-space: pre-wrap"></pre>
<script>
(function () {
  'use strict';
  var shell = window.__murloShell;
  var log = document.getElementById('log');
  var down = false;
  // Commands go only to the newest page: a page that is gone may still have a poll waiting.
  var token = Math.random().toString(36).slice(2);
  function note(text) { log.textContent = (text + '\n' + log.textContent).slice(0, 3000); }
  function post(path, body) {
    return fetch(path, { method: 'POST', cache: 'no-store',
                         headers: { 'content-type': 'application/json' },
                         body: JSON.stringify(body) })
      .then(function (r) { if (!r.ok) throw new Error('status ' + r.status); return r.json(); });
  }
  function whenBack() {
    if (down) return;
    down = true;
    note('the server is gone; waiting for it');
    (function probe() {
      fetch('/health', { cache: 'no-store' }).then(function (r) {
        if (r.ok) location.reload(); else setTimeout(probe, 300);
      }, function () { setTimeout(probe, 300); });
    })();
  }
  function summary(payload) {
    if (payload && typeof payload.dataUrl === 'string') {
      return { id: payload.id, dataUrlHead: payload.dataUrl.slice(0, 40),
               dataUrlLength: payload.dataUrl.length };
    }
    return payload;
  }
  function answer(id, result) {
    return shell.invoke('capture_result', { result: Object.assign({ id: id }, result) });
  }
  window.__murloDesktop = {
    dispatch: function (event, payload) {
      note(event + ' ' + JSON.stringify(summary(payload)));
      var capture = event.indexOf('capture_') === 0 && payload && typeof payload.id === 'string';
      post('/report', { event: event, payload: summary(payload) }).then(function (reply) {
        if (capture && reply && reply.answer) {
          return answer(payload.id, reply.answer).then(function () {
            return post('/report', { event: 'answered', payload: { id: payload.id, answer: reply.answer } });
          });
        }
      }, function () {
        if (capture) answer(payload.id, { ok: false, reason: 'offline' });
        whenBack();
      }).catch(function (e) { note('error ' + e); });
    }
  };
  // What the page itself sees, and a plain backdrop that screenshots can measure against.
  function pageCommand(name, args) {
    if (name === 'colorScheme') {
      return Promise.resolve(matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
    }
    if (name === 'navigate') {
      // A link the web application follows, a moment after the answer has gone out.
      setTimeout(function () { location.href = '/?navigated=' + Date.now(); }, 100);
      return Promise.resolve(true);
    }
    if (name === 'backdrop') {
      var backdrop = document.getElementById('backdrop');
      if (backdrop) backdrop.remove();
      if (args.color) {
        backdrop = document.createElement('div');
        backdrop.id = 'backdrop';
        backdrop.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:' + args.color;
        document.body.appendChild(backdrop);
      }
      return new Promise(function (done) {
        requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });
      });
    }
    if (name === 'signIn') {
      // The usual sign-in: the server's HttpOnly cookie with an expiry (and a session cookie
      // beside it), a cookie and a value of the page's own script.
      return fetch('/sign-in?value=' + encodeURIComponent(args.value), { method: 'POST',
                                                                        cache: 'no-store' })
        .then(function (r) {
          if (!r.ok) throw new Error('sign-in status ' + r.status);
          document.cookie = 'murlo_script=' + args.value + '; max-age=86400; path=/; secure';
          document.cookie = 'murlo_tab=' + args.value + '; path=/; secure';
          localStorage.setItem('murlo_stored', args.value);
          note('signed in as ' + args.value);
          return true;
        });
    }
    if (name === 'signedIn') {
      // What the page itself sees, and what the server receives from it now.
      return fetch('/cookies', { cache: 'no-store' }).then(function (r) { return r.json(); })
        .then(function (server) {
          note('cookies sent: ' + (server.cookie || 'none') + '; page cookies: ' +
               (document.cookie || 'none') + '; stored: ' + localStorage.getItem('murlo_stored'));
          return { script: document.cookie, stored: localStorage.getItem('murlo_stored'),
                   server: server.cookie };
        });
    }
    if (name === 'script') return Promise.resolve(new Function(args.source)());
    return Promise.reject(new Error('no page command ' + name));
  }
  function commands() {
    fetch('/next?token=' + token, { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (reply) {
      if (!reply.command) return commands();
      var c = reply.command;
      var work = c.name.indexOf('page.') === 0 ? pageCommand(c.name.slice(5), c.args || {})
                                               : shell.invoke(c.name, c.args || {});
      work.then(function (value) {
        return post('/result', { id: c.id, ok: true, value: value === undefined ? null : value });
      }, function (error) {
        return post('/result', { id: c.id, ok: false, value: String(error) });
      }).then(commands, whenBack);
    }, whenBack);
  }
  shell.invoke('set_ui', { ui: { signedIn: true } }).then(function () {
    return shell.invoke('web_ready');
  }).then(function () {
    return post('/report', { event: 'ready', payload: { token: token } });
  }).then(commands, function (e) { note('start failed: ' + e); whenBack(); });
})();
</script>
</body></html>
"""


class StandIn:
    """The server, run in the test's own process so a test can change its answers directly."""

    def __init__(self, port, cert, key):
        self.port = port
        self.cert = cert
        self.key = key
        self.lock = threading.Condition()
        self.events = []  # (event, payload) in arrival order
        self.answers = {}  # capture id -> list of answers still to give (a dict, or "hold")
        self.default_answer = {"ok": True}
        self.released = set()  # ids whose held answer may now be given
        self.commands = []
        self.results = {}
        self.next_command_id = 1
        self.server = None
        self.thread = None
        self.stopping = False
        self.generation = 0
        self.page_loads = 0
        self.page_token = None  # the newest page's, from its "ready" report
        self.page_cookies = []  # the Cookie header of every navigation to the page ("" for none)
        # How the server answers a request for the web application's page (the boot page's
        # probe asks for it too): None as usual, "drop" the connection, "502" from a gateway,
        # "silent": take the request and never answer it (not even after the fault ends), or
        # "slow": answer it as usual, SLOW_ANSWER seconds late.
        self.fault = None
        self.faulted = 0  # requests for the page that met a fault
        self.faulted_log = []  # (arrival on the monotonic clock, Sec-Fetch-Mode) of each
        self.held = 0  # requests for the page taken and neither answered nor given up yet
        self.most_held = 0

    # ---- control from the test ----
    def start(self):
        with self.lock:
            self.generation += 1
        handler = self._handler(self.generation)
        deadline = time.monotonic() + 10
        while True:
            try:
                server = ThreadingHTTPServer(("127.0.0.1", self.port), handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        server.daemon_threads = True
        # A page that goes away mid-request (a reload, the program quitting) is no error here.
        server.handle_error = lambda request, client_address: None
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        with self.lock:
            self.stopping = False
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def stop(self):
        with self.lock:
            self.stopping = True
            self.lock.notify_all()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def set_fault(self, fault):
        with self.lock:
            self.fault = fault
            self.faulted = 0
            self.faulted_log = []
            self.most_held = self.held
            self.lock.notify_all()

    def faulted_requests(self):
        with self.lock:
            return self.faulted

    def faulted_arrivals(self):
        """(arrival, Sec-Fetch-Mode) of each request that met the fault, and the most held at
        once since it was set."""
        with self.lock:
            return list(self.faulted_log), self.most_held

    def plan(self, capture_id_or_text, answers):
        """Answers to give, in order, for a capture whose id or text matches."""
        with self.lock:
            self.answers[capture_id_or_text] = list(answers)

    def reset(self):
        """Forgets every plan and lets every held answer go (after a failed test)."""
        with self.lock:
            for key in list(self.answers):
                self.released.add(key)
            self.answers = {}
            self.lock.notify_all()

    def release(self, key):
        with self.lock:
            self.released.add(key)
            self.lock.notify_all()

    def wait_event(self, predicate, timeout, start_index=0):
        """The first event from start_index on for which predicate(event, payload) holds."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for index in range(start_index, len(self.events)):
                    event, payload = self.events[index]
                    if predicate(event, payload):
                        return index, event, payload
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.lock.wait(min(remaining, 0.2))

    def mark(self):
        with self.lock:
            return len(self.events)

    def invoke(self, name, args=None, timeout=15):
        """Has the page call a command; answers (ok, value)."""
        with self.lock:
            command_id = self.next_command_id
            self.next_command_id += 1
            self.commands.append({"id": command_id, "name": name, "args": args or {}})
            self.lock.notify_all()
            deadline = time.monotonic() + timeout
            while command_id not in self.results:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"the page did not run {name}")
                self.lock.wait(min(remaining, 0.2))
            result = self.results.pop(command_id)
        return result["ok"], result["value"]

    # ---- the server side ----
    def _answer_for(self, payload):
        keys = [payload.get("id"), payload.get("text")]
        with self.lock:
            for key in keys:
                if key is not None and self.answers.get(key):
                    answer = self.answers[key].pop(0)
                    if answer == "hold":
                        while key not in self.released and not self.stopping:
                            self.lock.wait(0.2)
                        self.released.discard(key)
                        if self.stopping:
                            return "drop"
                        return self._answer_for(payload) if self.answers.get(key) else self.default_answer
                    return answer
            return self.default_answer

    def _handler(self, generation):
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body:
                    self.wfile.write(body)

            def _json(self, value):
                self._send(200, json.dumps(value).encode())

            def _drop(self):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

            def _hold(self, seconds):
                """Keeps the request unanswered for seconds; False if the server stopped or the
                client gave up meanwhile."""
                deadline = time.monotonic() + seconds
                with standin.lock:
                    standin.held += 1
                    standin.most_held = max(standin.most_held, standin.held)
                try:
                    while True:
                        with standin.lock:
                            if standin.stopping or generation != standin.generation:
                                return False
                        remaining = deadline - time.monotonic()
                        if remaining <= 0:
                            return True
                        # Nothing more comes on the connection while its client waits for the
                        # answer: it turns readable when the client closes it.
                        readable, _, _ = select.select([self.connection], [], [],
                                                       min(remaining, 0.5))
                        if readable and self._closed_by_client():
                            return False
                finally:
                    with standin.lock:
                        standin.held -= 1
                        standin.lock.notify_all()

            def _closed_by_client(self):
                self.connection.settimeout(0)
                try:
                    return self.connection.recv(1) == b""
                except ssl.SSLWantReadError:
                    return False  # a TLS record with nothing for the application
                except OSError:
                    return True
                finally:
                    self.connection.settimeout(None)

            def _body(self):
                length = int(self.headers.get("Content-Length", "0"))
                return json.loads(self.rfile.read(length) or b"null")

            def _gone(self):
                # A stopped server is down for connections that were already open too: the
                # page's keep-alive connection must not outlive it.
                with standin.lock:
                    gone = standin.stopping or generation != standin.generation
                if gone:
                    self._drop()
                return gone

            def do_GET(self):
                if self._gone():
                    return
                path = self.path.split("?")[0]
                if path == "/":
                    with standin.lock:
                        fault = standin.fault
                        if fault is not None:
                            standin.faulted += 1
                            standin.faulted_log.append((time.monotonic(),
                                                        self.headers.get("Sec-Fetch-Mode")))
                            standin.lock.notify_all()
                        else:
                            standin.page_loads += 1
                            # The page itself, not the boot page's look at whether the server is up.
                            if self.headers.get("Sec-Fetch-Mode") == "navigate":
                                standin.page_cookies.append(self.headers.get("Cookie", ""))
                    if fault == "drop":
                        self._drop()
                    elif fault == "502":
                        self._send(502, b"<h1>502 Bad Gateway</h1>", "text/html")
                    elif fault == "silent":
                        self._hold(300)
                        self._drop()
                    elif fault == "slow":
                        if self._hold(SLOW_ANSWER):
                            self._send(200, PAGE.encode(), "text/html; charset=utf-8")
                        else:
                            self._drop()
                    else:
                        self._send(200, PAGE.encode(), "text/html; charset=utf-8")
                elif path == "/health":
                    self._send(200, b"{}")
                elif path == "/cookies":
                    self._json({"cookie": self.headers.get("Cookie", "")})
                elif path == "/next":
                    token = self.path.partition("token=")[2]
                    deadline = time.monotonic() + 20
                    with standin.lock:
                        def newest():
                            return token == standin.page_token
                        while newest() and not standin.commands and not standin.stopping:
                            remaining = deadline - time.monotonic()
                            if remaining <= 0:
                                break
                            standin.lock.wait(remaining)
                        stopping = standin.stopping
                        ready = standin.commands and newest() and not stopping
                        command = standin.commands.pop(0) if ready else None
                    if stopping:
                        self._drop()
                    else:
                        self._json({"command": command} if command else {})
                elif path.startswith("/update"):
                    self._send(204)  # no update
                elif path == "/favicon.ico":
                    self._send(404, b"")
                else:
                    self._send(404, b"{}")

            def do_POST(self):
                if self._gone():
                    return
                path = self.path.split("?")[0]
                body = self._body()
                if path == "/sign-in":
                    value = self.path.partition("value=")[2]
                    self.send_response(200)
                    # A sign-in's cookie (an expiry, out of the page's reach) and a session one.
                    self.send_header("Set-Cookie", f"murlo_signin={value}; Max-Age=86400; Path=/; "
                                     "Secure; HttpOnly; SameSite=Lax")
                    self.send_header("Set-Cookie", f"murlo_session={value}; Path=/; Secure; "
                                     "HttpOnly; SameSite=Lax")
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Cache-Control", "no-store")
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")
                    return
                if path == "/report":
                    event = body.get("event")
                    payload = body.get("payload") or {}
                    with standin.lock:
                        standin.events.append((event, payload))
                        if event == "ready":
                            standin.page_token = payload.get("token")
                        standin.lock.notify_all()
                    if event and event.startswith("capture_"):
                        answer = standin._answer_for(payload)
                        if answer == "drop":
                            self._drop()
                            return
                        self._json({"answer": answer})
                    else:
                        self._json({})
                elif path == "/result":
                    with standin.lock:
                        standin.results[body["id"]] = body
                        standin.lock.notify_all()
                    self._json({})
                else:
                    self._send(404, b"{}")

        return Handler
