#!/usr/bin/env python3
"""The stand-in web application for the GTK shell's tests: HTTPS on 127.0.0.1 (the trusted
origin) and the same server reached as "localhost" (another origin), with the pages the tests
need. Writes its port to --port-file once it listens."""
import argparse
import http.server
import socket
import ssl
import time
import urllib.parse

PAGES = {
    # The web application's page.
    "/app.html": """<!doctype html><html><head><meta charset="utf-8"><title>app</title></head>
<body style="margin:0;width:100vw;height:100vh"><p>web application</p>
<a id="blank" target="_blank" href="https://example.invalid/blank">blank</a>
<a id="plain" href="https://example.invalid/plain">plain</a>
<a id="mail" href="mailto:someone@example.invalid">mail</a>
<script>
  window.clicks = [];
  document.addEventListener('mousedown', (e) => window.clicks.push([e.screenX, e.screenY]));
  window.rawEvents = 0;
  document.addEventListener('murlo-shell:event', () => { window.rawEvents++; });
</script></body></html>""",
    # A trusted page holding a frame of another origin.
    "/frame-host.html": """<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
  window.frameReport = null;
  window.addEventListener('message', (e) => {
    if (typeof e.data === 'string' && e.data.includes('"own"')) window.frameReport = e.data;
  });
</script>
<iframe id="f" src="https://localhost:{port}/frame.html"></iframe></body></html>""",
    # The frame: tries every way it has to reach the native side, then reports what it saw.
    "/frame.html": """<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const report = {};
  report.own = typeof window.__murloShell;
  report.webkit = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murloShell);
  try { await parent.__murloShell.invoke('web_ready', { from: 'frame' }); report.parent = 'called'; }
  catch (e) { report.parent = String(e && e.name || e); }
  try { parent.document.dispatchEvent(new CustomEvent('murlo-shell:call', { detail: JSON.stringify({ id: 1, command: 'web_ready', args: { from: 'frame' } }) })); report.dispatch = 'dispatched'; }
  catch (e) { report.dispatch = String(e && e.name || e); }
  // Our own document: nothing listens here.
  document.dispatchEvent(new CustomEvent('murlo-shell:call', { detail: JSON.stringify({ id: 2, command: 'web_ready', args: { from: 'frame' } }) }));
  parent.postMessage(JSON.stringify({ id: 3, command: 'web_ready', args: { from: 'frame' } }), '*');
  await new Promise((r) => setTimeout(r, 300));
  parent.postMessage(JSON.stringify(report), '*');
})();
</script></body></html>""",
    # Another origin that calls all the time while it sends the window into the trusted origin.
    "/evil.html": """<!doctype html><html><head><meta charset="utf-8"></head><body><script>
  const shell = window.__murloShell;
  window.refusals = [];
  const call = () => shell.invoke('web_ready', { from: 'evil' }).catch((e) => window.refusals.push(String(e)));
  setInterval(call, 2);
  window.addEventListener('pagehide', call);
  window.addEventListener('unload', call);
  window.go = () => { location.href = 'https://localhost:{port}/redirect?to=' + encodeURIComponent('https://127.0.0.1:{port}/slow-app.html'); };
</script></body></html>""",
}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query).get("to", ["/"])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = url.path
        if path.startswith("/status/"):
            # A gateway's (or a server's) error page.
            body = b"<!doctype html><title>error</title><h1>" + path[8:].encode() + b"</h1>"
            self.send_response(int(path[8:]))
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path == "/drop":
            # The connection ends without an answer.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if path == "/slow-app.html":
            # Keeps the navigation provisional for a while: the old document is still there.
            time.sleep(1.5)
            path = "/app.html"
        page = PAGES.get(path)
        if page is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = page.replace("{port}", str(self.server.server_address[1])).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
