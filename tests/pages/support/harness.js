'use strict';
// Shared fixtures for the page tests: a local server for ui/, Debian's Chromium driven by
// playwright-core, and a stand-in for the shell's page interface that records every invoke and
// lets a test emit events and choose answers.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const UI = path.join(__dirname, '..', '..', '..', 'ui');
const OUTPUT = path.join(__dirname, '..', '..', '..', 'test-output', 'pages');
const CHROMIUM = '/usr/bin/chromium';

// Why the browser tests cannot run here, or null when they can.
const skipReason = fs.existsSync(CHROMIUM)
  ? null
  : `Chromium is not installed at ${CHROMIUM} (scripts/install-deps installs Debian's chromium); page tests skipped`;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Serves the files of ui/ on 127.0.0.1; a test page may also be served from memory.
function startServer() {
  const extra = new Map();
  const server = http.createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (extra.has(pathname)) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(extra.get(pathname));
      return;
    }
    const name = pathname === '/' ? 'index.html' : pathname.slice(1);
    const file = path.join(UI, name);
    if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}/`;
      resolve({
        base,
        serve(pathname, body) {
          extra.set(pathname, body);
        },
        close: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(() => done());
          }),
      });
    });
  });
}

async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    throw new Error('playwright-core is missing: run scripts/install-deps (npm ci) first');
  }
  // launch() gives every run a fresh, throw-away user data dir.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Runs in the page before its own scripts: the stand-in page interface.
function installShell(initial) {
  let config = initial;
  try {
    const saved = sessionStorage.getItem('__standInShell');
    if (saved) config = JSON.parse(saved);
  } catch (e) {
    // no storage: keep the initial answers
  }
  const calls = [];
  const listeners = {};
  const answers = Object.assign({}, config && config.answers);
  const held = [];
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__test = {
    calls,
    answers,
    held,
    emit(event, payload) {
      const handlers = (listeners[event] || []).slice();
      for (const h of handlers) h({ event, id: 1, payload: copy(payload) });
      return handlers.length;
    },
    // Sends an event object that is not the usual shape, to prove the page copes.
    emitRaw(event, raw) {
      const handlers = (listeners[event] || []).slice();
      for (const h of handlers) h(raw);
      return handlers.length;
    },
    listening() {
      const out = {};
      for (const k of Object.keys(listeners)) out[k] = listeners[k].length;
      return out;
    },
    // Settles the oldest held invoke of a command.
    settle(command, how, value) {
      const i = held.findIndex((h) => h.command === command);
      if (i < 0) throw new Error('no held invoke of ' + command);
      const h = held.splice(i, 1)[0];
      if (how === 'reject') h.reject(value);
      else h.resolve(copy(value));
    },
  };
  window.__murloShell = {
    invoke(command, args) {
      calls.push({ command, args: copy(args) === undefined ? null : copy(args), argc: arguments.length });
      const a = answers[command];
      if (a === undefined) return Promise.resolve(null);
      if (a.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      if ('reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(copy(a.resolve));
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        const list = listeners[event] || [];
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
  };
}

// Opens a page of ui/ in a fresh context. Options: shell (stand-in config, or false for no page
// interface), init (more init scripts, [fn, arg] pairs), clock (install and pause the page
// clock), colorScheme, reducedMotion, viewport.
async function openPage(browser, server, name, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 800, height: 600 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
    serviceWorkers: 'block',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  if (options.shell !== false) await page.addInitScript(installShell, options.shell || {});
  for (const [fn, arg] of options.init || []) await page.addInitScript(fn, arg);
  if (options.clock) {
    // Paused well ahead of the start, so a slow machine cannot have passed it already.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(3600000);
  }
  if (options.beforeGoto) await options.beforeGoto(page);
  await page.goto(server.base + name);
  return { page, context, errors };
}

// Loads the page again with other stand-in answers (and media features), which is much cheaper
// than a fresh context for a table of cases.
async function reopen(page, shellConfig, media) {
  await page.evaluate((c) => sessionStorage.setItem('__standInShell', JSON.stringify(c)), shellConfig);
  if (media) await page.emulateMedia(media);
  await page.reload();
}

// The invokes recorded so far, optionally of one command.
async function calls(page, command) {
  const all = await page.evaluate(() => window.__test.calls);
  return command ? all.filter((c) => c.command === command) : all;
}

async function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__test.emit(e, p), [event, payload]);
}

function screenshotPath(name) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  return path.join(OUTPUT, name);
}

module.exports = { skipReason, startServer, launchBrowser, openPage, reopen, calls, emit, screenshotPath };
