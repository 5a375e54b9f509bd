'use strict';
// The capture bar page in headless Chromium, with a stand-in page interface and a fake
// microphone, recorder and audio analyser.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const STRINGS = {
  placeholder: 'What’s on your mind?',
  listening: 'Listening…',
  full: 'Your outbox is full.',
  failed: 'That murl could not be saved.',
  mic_denied: 'Murlo can’t use the microphone.',
  screen_permission: 'Allow screen recording.',
};
const UI = { strings: STRINGS, theme: null, rtl: false, locale: 'en-GB' };

// A microphone, recorder and audio context under the test's control.
function installMedia(config) {
  const m = (window.__media = {
    mic: config.mic || 'grant', // 'grant' | 'deny' | 'hold'
    bytes: config.bytes === undefined ? 3000 : config.bytes,
    mime: config.mime === undefined ? 'audio/webm;codecs=opus' : config.mime,
    stopThrows: false,
    level: 255,
    requests: [],
    pending: [],
    streams: [],
    recorders: [],
    contexts: [],
    analysers: [],
  });
  function makeStream() {
    const track = { kind: 'audio', stopped: false, stop() { this.stopped = true; } };
    const stream = { tracks: [track], getTracks() { return this.tracks.slice(); }, getAudioTracks() { return this.tracks.slice(); } };
    m.streams.push(stream);
    return stream;
  }
  navigator.mediaDevices.getUserMedia = function (constraints) {
    m.requests.push(JSON.parse(JSON.stringify(constraints)));
    if (m.mic === 'deny') return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    if (m.mic === 'hold') return new Promise((resolve, reject) => m.pending.push({ resolve, reject }));
    return Promise.resolve(makeStream());
  };
  m.openMic = () => m.pending.shift().resolve(makeStream());
  m.refuseMic = () => m.pending.shift().reject(new DOMException('Permission denied', 'NotAllowedError'));
  class FakeRecorder extends EventTarget {
    constructor(stream, options) {
      super();
      this.stream = stream;
      this.options = options;
      this.mimeType = m.mime;
      this.state = 'inactive';
      this.startArgs = null;
      m.recorders.push(this);
    }
    start(...args) {
      this.state = 'recording';
      this.startArgs = args.length;
    }
    stop() {
      if (m.stopThrows) throw new DOMException('cannot stop', 'InvalidStateError');
      this.state = 'inactive';
      // The real recorder delivers its data and then "stop", both after stop() returns.
      Promise.resolve().then(() => {
        const data = new Event('dataavailable');
        data.data = new Blob([new Uint8Array(m.bytes).fill(0x4d)], { type: this.mimeType });
        this.dispatchEvent(data);
        this.dispatchEvent(new Event('stop'));
      });
    }
  }
  window.MediaRecorder = FakeRecorder;
  class FakeAudioContext {
    constructor() {
      this.state = 'suspended';
      this.resumed = 0;
      this.closed = false;
      m.contexts.push(this);
    }
    resume() {
      this.resumed++;
      this.state = 'running';
      return Promise.resolve();
    }
    close() {
      this.closed = true;
      this.state = 'closed';
      return Promise.reject(new Error('closing failed, which the page ignores'));
    }
    createMediaStreamSource(stream) {
      this.source = stream;
      return { connect(node) { this.to = node; } };
    }
    createAnalyser() {
      const analyser = {
        fftSize: 2048,
        get frequencyBinCount() { return this.fftSize / 2; },
        getByteFrequencyData(array) { array.fill(m.level); },
      };
      m.analysers.push(analyser);
      return analyser;
    }
  }
  window.AudioContext = FakeAudioContext;
}

const mode = (page) => page.getAttribute('#card', 'data-mode');
const cardClasses = (page) => page.evaluate(() => [...document.getElementById('card').classList].sort().join(' '));
const fieldValue = (page) => page.inputValue('#q');
const messageText = (page) => page.textContent('#message');
const media = (page) =>
  page.evaluate(() => ({
    requests: window.__media.requests.length,
    recorders: window.__media.recorders.length,
    tracksStopped: window.__media.streams.map((s) => s.tracks.every((t) => t.stopped)),
    contextsClosed: window.__media.contexts.map((c) => c.closed),
  }));
const commandNames = async (page) => (await h.calls(page)).map((c) => c.command).filter((c) => c !== 'bar_resize');

describe('bar page', { skip: h.skipReason || false, concurrency: 4 }, () => {
  let browser;
  let server;
  before(async () => {
    server = await h.startServer();
    browser = await h.launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });

  async function open(options = {}) {
    const answers = { bar_state: { resolve: { ui: UI, platform: 'windows' } }, ...(options.answers || {}) };
    const opened = await h.openPage(browser, server, 'bar.html', {
      viewport: { width: 680, height: 180 },
      clock: options.clock !== false,
      shell: options.shell === false ? false : { answers },
      init: [[installMedia, options.media || {}]],
      colorScheme: options.colorScheme,
      reducedMotion: options.reducedMotion,
    });
    if (options.shell !== false) {
      await opened.page.waitForFunction(() => document.getElementById('q').placeholder !== '');
    }
    return opened;
  }

  // Loads the page again in the same context with other answers (cheaper than a new context).
  async function again(page, answers = {}, media) {
    await h.reopen(page, { answers: { bar_state: { resolve: { ui: UI, platform: 'windows' } }, ...answers } }, media);
    await page.waitForFunction(() => document.getElementById('q').placeholder !== '');
  }

  // Starts a recording with the microphone granted at once and waits until it records.
  async function record(page) {
    await h.emit(page, 'voice_start');
    await page.waitForFunction(() => window.__media.recorders.length === 1 && !document.getElementById('card').classList.contains('starting'));
  }

  async function voiceSubmissions(page) {
    return h.calls(page, 'bar_submit_voice');
  }

  // Answers the oldest held invoke of a command.
  async function settle(page, command, how, value) {
    await page.evaluate(([c, hw, v]) => window.__test.settle(c, hw, v), [command, how, value]);
  }

  // Resolves after a task of the page's own, so every answer handled by then has had its effect
  // (the page clock is paused, so no timer can serve).
  async function settled(page) {
    await page.evaluate(
      () =>
        new Promise((r) => {
          const c = new MessageChannel();
          c.port1.onmessage = () => r();
          c.port2.postMessage(0);
        })
    );
  }

  // What the bar shows while a murl waits for its answer.
  const waiting = (page) =>
    page.evaluate(async () => {
      const hint = document.getElementById('hint');
      await Promise.all(hint.getAnimations().map((a) => a.finished)); // its fade
      const m = document.getElementById('message');
      const q = document.getElementById('q');
      return {
        mode: document.getElementById('card').dataset.mode,
        line: getComputedStyle(m).display === 'none' ? null : m.textContent,
        colour: getComputedStyle(m).color,
        field: q.value,
        readOnly: q.readOnly,
        hint: getComputedStyle(hint).opacity,
      };
    });
  const MUTED = 'rgb(107, 107, 107)';

  test('at load: bar_state applied, seven events listened to, 28 meter bars, one resize to 72 px', async () => {
    const { page, context, errors } = await open();
    assert.equal(await page.title(), 'Murlo');
    const calls = await h.calls(page);
    assert.deepEqual(calls.filter((c) => c.command === 'bar_state'), [{ command: 'bar_state', args: null, argc: 1 }]);
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_resize'));
    assert.deepEqual((await h.calls(page, 'bar_resize'))[0].args, { height: 72 });
    assert.deepEqual(await page.evaluate(() => window.__test.listening()), {
      ui: 1,
      shown: 1,
      voice_start: 1,
      voice_stop: 1,
      voice_toggle: 1,
      problem: 1,
      returned: 1,
    });
    assert.equal(await page.$$eval('#wave > i', (bars) => bars.length), 28);
    assert.equal(await mode(page), 'input');
    assert.equal(await cardClasses(page), 'card');
    assert.deepEqual(
      await page.evaluate(() => {
        const q = document.getElementById('q');
        return {
          placeholder: q.placeholder,
          label: q.getAttribute('aria-label'),
          listening: document.getElementById('listening').textContent,
          lang: document.documentElement.lang,
          dir: document.documentElement.dir,
          theme: document.documentElement.getAttribute('data-theme'),
          attrs: ['autocomplete', 'autocorrect', 'autocapitalize', 'spellcheck'].map((a) => q.getAttribute(a)),
          hint: document.getElementById('hint').textContent,
          roles: [document.getElementById('message').getAttribute('role'), document.getElementById('listening').getAttribute('aria-live')],
          hidden: ['.bird', '#wave', '#timer', '#hint'].map((s) => document.querySelector(s).getAttribute('aria-hidden')),
          draggable: document.querySelector('.bird img').getAttribute('draggable'),
        };
      }),
      {
        placeholder: STRINGS.placeholder,
        label: STRINGS.placeholder,
        listening: 'Listening…',
        lang: 'en-GB',
        dir: 'ltr',
        theme: null,
        attrs: ['off', 'off', 'off', 'false'],
        hint: '↵',
        roles: ['alert', 'polite'],
        hidden: ['true', 'true', 'true', 'true'],
        draggable: 'false',
      }
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without a page interface the field still works and nothing throws', async () => {
    const { page, context, errors } = await open({ shell: false, clock: false });
    await page.focus('#q');
    await page.keyboard.type('hello');
    await page.keyboard.press('Enter');
    assert.equal(await fieldValue(page), 'hello');
    // with no answer, the words stay with the (empty) "failed" sentence
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
    assert.equal(await page.getAttribute('#q', 'aria-label'), 'Murlo');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Return: blank fields send nothing; text is sent trimmed and an accepted one empties the field', async () => {
    const { page, context } = await open({ answers: { bar_submit: { resolve: true } } });
    await page.focus('#q');
    await page.keyboard.press('Enter');
    await page.keyboard.type('   ');
    assert.equal(await cardClasses(page), 'card', 'spaces are not text');
    await page.keyboard.press('Enter');
    assert.deepEqual(await h.calls(page, 'bar_submit'), []);

    await page.fill('#q', '  buy milk\u00A0 ');
    assert.equal(await cardClasses(page), 'card has-text');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('q').value === '');
    assert.deepEqual((await h.calls(page, 'bar_submit')).map((c) => c.args), [{ text: 'buy milk' }]);
    assert.equal(await cardClasses(page), 'card');
    assert.equal(await mode(page), 'input');
    await context.close();
  });

  test('an outbox that is full keeps the words with the "full" sentence; the next keystroke clears it', async () => {
    const { page, context } = await open({ answers: { bar_submit: { resolve: false } } });
    await page.fill('#q', 'buy milk');
    await page.press('#q', 'Enter');
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
    assert.equal(await fieldValue(page), 'buy milk');
    assert.equal(await messageText(page), STRINGS.full);
    assert.equal(await page.$eval('#message', (m) => getComputedStyle(m).display), 'block');
    await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === 'bar_resize').some((c) => c.args.height > 72));
    assert.ok(!(await commandNames(page)).includes('bar_hide'), 'the bar stays up');

    await page.press('#q', 'x');
    assert.equal(await mode(page), 'input');
    assert.equal(await messageText(page), '');
    assert.equal(await fieldValue(page), 'buy milkx');
    await page.waitForFunction(() => {
      const r = window.__test.calls.filter((c) => c.command === 'bar_resize');
      return r[r.length - 1].args.height === 72;
    });
    await context.close();
  });

  test('a rejected or odd bar_submit answer keeps the words with the "failed" sentence', async () => {
    const { page, context } = await open();
    for (const answer of [{ reject: 'Command bar_submit not allowed by ACL' }, { resolve: null }, { resolve: 'yes' }]) {
      await again(page, { bar_submit: answer });
      await page.fill('#q', 'call mum');
      await page.press('#q', 'Enter');
      await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
      assert.equal(await fieldValue(page), 'call mum');
      assert.equal(await messageText(page), STRINGS.failed, JSON.stringify(answer));
    }
    await context.close();
  });

  test('Return, Escape and shown again while bar_submit is unanswered send nothing more; the waiting line gives way to the answer', async () => {
    const { page, context, errors } = await open();
    const cases = [
      [['resolve', true], { mode: 'input', line: null, field: '' }],
      [['resolve', false], { mode: 'error', line: STRINGS.full, field: 'buy milk' }],
      [['reject', 'the murl was not saved: No space left on device'], { mode: 'error', line: STRINGS.failed, field: 'buy milk' }],
      [['resolve', null], { mode: 'error', line: STRINGS.failed, field: 'buy milk' }],
    ];
    for (const [answer, outcome] of cases) {
      await again(page, { bar_submit: { hold: true } });
      await page.fill('#q', ' buy milk ');
      for (let i = 0; i < 3; i++) await page.press('#q', 'Enter');
      assert.deepEqual(await waiting(page), { mode: 'saving', line: 'Saving\u2026', colour: MUTED, field: ' buy milk ', readOnly: true, hint: '0' });
      await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === 'bar_resize').some((c) => c.args.height > 72));
      // typing changes nothing while the words are held
      await page.keyboard.type('and eggs');
      await page.keyboard.press('Backspace');
      assert.equal(await fieldValue(page), ' buy milk ');
      // Escape closes the bar with the words held; shown again (the tray's "New murl"), Return
      // still adds nothing, and the bar is closed again before the answer comes
      await page.press('#q', 'Escape');
      assert.equal(await fieldValue(page), ' buy milk ');
      await page.evaluate(() => document.getElementById('q').blur());
      await h.emit(page, 'shown');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Escape');
      assert.equal((await waiting(page)).line, 'Saving\u2026');
      assert.deepEqual(await commandNames(page), ['bar_state', 'bar_submit', 'bar_hide', 'bar_hide'], JSON.stringify(answer));
      assert.deepEqual((await h.calls(page, 'bar_submit'))[0].args, { text: 'buy milk' });

      await settle(page, 'bar_submit', ...answer);
      await page.waitForFunction((m) => document.getElementById('card').dataset.mode === m, outcome.mode);
      const got = await waiting(page);
      assert.deepEqual({ mode: got.mode, line: got.line, field: got.field, readOnly: got.readOnly }, { ...outcome, readOnly: false }, JSON.stringify(answer));
      assert.ok(!(await commandNames(page)).includes('bar_show'), 'the bar stays as the user left it');
      // answered, the next Return sends again
      await page.fill('#q', 'call mum');
      await page.press('#q', 'Enter');
      assert.equal((await h.calls(page, 'bar_submit')).length, 2);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('words handed back while a murl is being saved wait for its answer, then go in front', async () => {
    const { page, context } = await open({ answers: { bar_submit: { hold: true } } });
    await page.fill('#q', 'buy milk');
    await page.press('#q', 'Enter');
    await h.emit(page, 'returned', { text: 'call mum', reason: 'failed' });
    assert.deepEqual(await waiting(page), { mode: 'saving', line: 'Saving\u2026', colour: MUTED, field: 'buy milk', readOnly: true, hint: '0' });
    await settle(page, 'bar_submit', 'resolve', true);
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
    assert.equal(await fieldValue(page), 'call mum');
    assert.equal(await messageText(page), STRINGS.failed);
    await context.close();
  });

  test('a recording made while words are being saved keeps the bar its own until it ends', async () => {
    const { page, context } = await open({ answers: { bar_submit: { hold: true } } });
    await page.fill('#q', 'buy milk');
    await page.press('#q', 'Enter');
    await record(page);
    await page.keyboard.press('Escape'); // dropped: the bar rests on the words still held
    assert.deepEqual(await waiting(page), { mode: 'saving', line: 'Saving\u2026', colour: MUTED, field: 'buy milk', readOnly: true, hint: '0' });
    await h.emit(page, 'voice_start');
    await page.waitForFunction(() => window.__media.recorders.length === 2 && !document.getElementById('card').classList.contains('starting'));
    await settle(page, 'bar_submit', 'resolve', false);
    await page.waitForFunction(() => !document.getElementById('q').readOnly);
    assert.equal(await mode(page), 'voice', 'the answer waits for the recording to end');
    await page.keyboard.press('Escape');
    assert.deepEqual(await waiting(page), { mode: 'error', line: STRINGS.full, colour: 'rgb(217, 83, 79)', field: 'buy milk', readOnly: false, hint: '1' });
    assert.deepEqual(await commandNames(page), ['bar_state', 'bar_submit', 'bar_hide', 'bar_hide']);
    await context.close();
  });

  test('returned words go in front of the draft; problem shows its sentence; malformed payloads change nothing', async () => {
    const { page, context, errors } = await open();
    await page.fill('#q', 'call mum');
    for (const payload of [undefined, null, 'buy milk', { reason: 'failed' }, { text: 5, reason: 'failed' }]) {
      await h.emit(page, 'returned', payload);
    }
    await page.evaluate(() => window.__test.emitRaw('returned', null));
    await page.evaluate(() => window.__test.emitRaw('returned', 'junk'));
    assert.equal(await fieldValue(page), 'call mum');
    assert.equal(await mode(page), 'input');

    await h.emit(page, 'returned', { text: 'buy milk', reason: 'failed' });
    assert.equal(await fieldValue(page), 'buy milk call mum');
    assert.equal(await messageText(page), STRINGS.failed);
    assert.equal(await mode(page), 'error');
    assert.equal(await cardClasses(page), 'card has-text');
    assert.ok(!(await commandNames(page)).includes('bar_show'), 'the native side shows the bar itself');

    await page.fill('#q', '');
    const cases = [
      [{ reason: 'full' }, STRINGS.full],
      [{ reason: 'mic_denied' }, STRINGS.mic_denied],
      [{ reason: 'screen_permission' }, STRINGS.screen_permission],
      [{ reason: 'whatever' }, STRINGS.failed],
      [undefined, STRINGS.failed],
      ['full', STRINGS.failed],
    ];
    for (const [payload, sentence] of cases) {
      await h.emit(page, 'problem', payload);
      assert.equal(await messageText(page), sentence, JSON.stringify(payload));
      assert.equal(await mode(page), 'error');
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('what bar_state brings back is said in its texts: words in the field with their sentence, a voice note by its sentence', async () => {
    const state = (returned) => ({ bar_state: { resolve: { ui: UI, platform: 'linux', returned } } });
    const { page, context, errors } = await open({ answers: state([{ reason: 'full', text: 'words refused' }]) });
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
    assert.equal(await fieldValue(page), 'words refused');
    assert.equal(await messageText(page), STRINGS.full);
    await again(page, state([{ reason: 'full' }]));
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
    assert.equal(await fieldValue(page), '');
    assert.equal(await messageText(page), STRINGS.full);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Escape clears the words and the message first, then closes the bar; the mode stays for next time', async () => {
    const { page, context } = await open();
    await page.fill('#q', 'half a thought');
    await h.emit(page, 'problem', { reason: 'full' });
    await page.press('#q', 'Escape');
    assert.equal(await fieldValue(page), '');
    assert.equal(await mode(page), 'input');
    assert.equal(await messageText(page), '');
    assert.ok(!(await commandNames(page)).includes('bar_hide'));
    await page.press('#q', 'Escape');
    assert.deepEqual((await h.calls(page, 'bar_hide')).map((c) => c.argc), [1]);

    await page.fill('#q', '   ');
    await page.press('#q', 'Escape');
    assert.equal(await fieldValue(page), '', 'spaces are text for Escape');
    assert.equal((await h.calls(page, 'bar_hide')).length, 1);

    await h.emit(page, 'problem', { reason: 'full' });
    await page.press('#q', 'Escape');
    assert.equal((await h.calls(page, 'bar_hide')).length, 2);
    assert.equal(await mode(page), 'error', 'a message line is still there when the bar comes back');
    await context.close();
  });

  test('keys during a text composition are left alone', async () => {
    const { page, context } = await open({ answers: { bar_submit: { resolve: true } } });
    await page.fill('#q', 'かな');
    const prevented = await page.evaluate(() => {
      const q = document.getElementById('q');
      const out = [];
      for (const key of ['Enter', 'Escape']) {
        const e = new KeyboardEvent('keydown', { key, isComposing: true, bubbles: true, cancelable: true });
        q.dispatchEvent(e);
        out.push(e.defaultPrevented);
      }
      return out;
    });
    assert.deepEqual(prevented, [false, false]);
    assert.equal(await fieldValue(page), 'かな');
    assert.deepEqual(await commandNames(page), ['bar_state']);
    await context.close();
  });

  test('shown focuses the field and selects a kept draft; a press on the card keeps the caret in the field', async () => {
    const { page, context } = await open({ clock: false });
    await page.fill('#q', 'kept draft');
    await page.evaluate(() => document.getElementById('q').blur());
    await h.emit(page, 'shown');
    assert.deepEqual(
      await page.evaluate(() => {
        const q = document.getElementById('q');
        return [document.activeElement === q, q.selectionStart, q.selectionEnd];
      }),
      [true, 0, 10]
    );
    await page.evaluate(() => document.getElementById('q').blur());
    await page.mouse.click(20, 30); // on the bird
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    await page.evaluate(() => document.getElementById('q').blur());
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    await context.close();
  });

  test('ui: rtl turns the page and the bird leans the other way; no theme removes data-theme; absent ui does nothing', async () => {
    const { page, context, errors } = await open({ reducedMotion: 'reduce' });
    const lean = () => page.$eval('.bird', (b) => getComputedStyle(b).transform);
    await page.fill('#q', 'hello');
    assert.equal(await lean(page), 'matrix(0.987688, -0.156434, 0.156434, 0.987688, 0, 0)'); // -9 degrees

    await h.emit(page, 'ui', { strings: { placeholder: '' }, theme: 'dark', rtl: true, locale: 'ar' });
    assert.deepEqual(
      await page.evaluate(() => [
        document.documentElement.dir,
        document.documentElement.getAttribute('data-theme'),
        document.documentElement.lang,
        document.getElementById('q').placeholder,
        document.getElementById('q').getAttribute('aria-label'),
        document.getElementById('listening').textContent,
      ]),
      ['rtl', 'dark', 'ar', '', 'Murlo', '']
    );
    assert.equal(await lean(page), 'matrix(0.987688, 0.156434, -0.156434, 0.987688, 0, 0)'); // +9 degrees

    await h.emit(page, 'ui', { strings: STRINGS, theme: '', rtl: false, locale: '' });
    assert.deepEqual(
      await page.evaluate(() => [document.documentElement.dir, document.documentElement.hasAttribute('data-theme'), document.documentElement.lang]),
      ['ltr', false, 'ar']
    );
    for (const payload of [undefined, null, 'dark', 7]) await h.emit(page, 'ui', payload);
    assert.equal(await page.getAttribute('#q', 'placeholder'), STRINGS.placeholder);
    // without strings the failure sentences are empty, never invented
    await h.emit(page, 'ui', { rtl: false });
    await h.emit(page, 'problem', { reason: 'full' });
    assert.equal(await messageText(page), '');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('colours follow data-theme over the system preference', async () => {
    const cases = [
      { scheme: 'light', theme: null, tint: 'rgba(250, 250, 248, 0.72)', danger: 'rgb(217, 83, 79)', caret: 'rgb(58, 175, 169)' },
      { scheme: 'dark', theme: null, tint: 'rgba(26, 26, 46, 0.62)', danger: 'rgb(240, 140, 124)', caret: 'rgb(93, 212, 206)' },
      { scheme: 'dark', theme: 'light', tint: 'rgba(250, 250, 248, 0.72)', danger: 'rgb(217, 83, 79)', caret: 'rgb(58, 175, 169)' },
      { scheme: 'light', theme: 'dark', tint: 'rgba(26, 26, 46, 0.62)', danger: 'rgb(240, 140, 124)', caret: 'rgb(93, 212, 206)' },
    ];
    const { page, context } = await open();
    for (const c of cases) {
      await again(page, { bar_state: { resolve: { ui: { ...UI, theme: c.theme } } } }, { colorScheme: c.scheme });
      const got = await page.evaluate(() => ({
        tint: getComputedStyle(document.getElementById('card')).backgroundColor,
        danger: getComputedStyle(document.getElementById('message')).color,
        caret: getComputedStyle(document.getElementById('q')).caretColor,
        bar: getComputedStyle(document.querySelector('#wave i')).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(got, { tint: c.tint, danger: c.danger, caret: c.caret, bar: 'rgb(240, 140, 124)', body: 'rgba(0, 0, 0, 0)' }, JSON.stringify(c));
    }
    await context.close();
  });

  test('recording road: listening, clock, meter, Return sends the recording as Base64 with its type', async () => {
    const { page, context } = await open({ answers: { bar_submit_voice: { resolve: true } } });
    await h.emit(page, 'voice_start');
    await page.waitForFunction(() => window.__media.recorders.length === 1);
    assert.equal(await mode(page), 'voice');
    assert.deepEqual(await page.evaluate(() => window.__media.requests), [{ audio: true }]);
    assert.equal(await page.evaluate(() => window.__media.recorders[0].startArgs), 0, 'no time slice');
    assert.equal(await page.textContent('#timer'), '0:00');
    assert.deepEqual(
      await page.evaluate(() => ['#q', '#listening', '#wave', '#timer', '#message'].map((s) => getComputedStyle(document.querySelector(s)).display)),
      ['none', 'block', 'flex', 'block', 'none']
    );
    assert.equal(await page.$eval('#hint', (e) => getComputedStyle(e).opacity), '1');

    await page.clock.runFor(1000);
    assert.equal(await page.textContent('#timer'), '0:01');
    const meter = await page.evaluate(() => ({
      fft: window.__media.analysers[0].fftSize,
      resumed: window.__media.contexts[0].resumed,
      heights: [...document.querySelectorAll('#wave i')].map((i) => i.style.height),
    }));
    assert.deepEqual(meter, { fft: 128, resumed: 1, heights: new Array(28).fill('34px') });

    await page.evaluate(() => (window.__media.level = 0));
    await page.clock.runFor(6500);
    assert.equal(await page.textContent('#timer'), '0:07');
    assert.equal(await page.$eval('#wave i', (i) => i.style.height), '4px');

    await h.emit(page, 'shown');
    assert.notEqual(await page.evaluate(() => document.activeElement && document.activeElement.id), 'q', 'shown leaves the focus alone');

    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_submit_voice'));
    const [sent] = await voiceSubmissions(page);
    assert.equal(sent.args.mime, 'audio/webm;codecs=opus');
    assert.deepEqual(Buffer.from(sent.args.base64, 'base64'), Buffer.alloc(3000, 0x4d));
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'input');
    assert.deepEqual(await media(page), { requests: 1, recorders: 1, tracksStopped: [true], contextsClosed: [true] });
    assert.ok(!(await commandNames(page)).includes('bar_show'));
    assert.ok(!(await commandNames(page)).includes('bar_hide'), 'the native side hides the bar after a kept recording');
    // the clock stopped with the recording
    await page.clock.runFor(5000);
    assert.equal(await page.textContent('#timer'), '0:07');
    await context.close();
  });

  test('a recording shorter than 700 ms or without data is not sent and the bar is hidden', async () => {
    const { page, context } = await open();
    for (const [ms, bytes] of [
      [699, 3000],
      [2000, 0],
    ]) {
      await again(page);
      await page.evaluate((b) => (window.__media.bytes = b), bytes);
      await record(page);
      await page.clock.runFor(ms);
      await h.emit(page, 'voice_toggle');
      await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_hide'));
      assert.deepEqual(await voiceSubmissions(page), []);
      assert.equal(await mode(page), 'input');
      assert.deepEqual((await media(page)).tracksStopped, [true]);
    }
    await context.close();
  });

  test('a recording stops by itself at 60 s and is sent', async () => {
    const { page, context } = await open({ answers: { bar_submit_voice: { resolve: true } }, media: { mime: '' } });
    await record(page);
    await page.clock.runFor(59999);
    assert.equal(await page.evaluate(() => window.__media.recorders[0].state), 'recording');
    assert.equal(await page.textContent('#timer'), '0:59');
    await page.clock.runFor(1);
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_submit_voice'));
    const [sent] = await voiceSubmissions(page);
    assert.equal(sent.args.mime, 'audio/mp4', 'a recorder that names no type');
    await context.close();
  });

  test('a recording refused for a full outbox says "full", one that failed says "failed"; both bring the bar back', async () => {
    const { page, context } = await open();
    for (const [answer, sentence] of [
      [{ resolve: false }, STRINGS.full],
      [{ reject: 'the voice note was not saved: No space left on device' }, STRINGS.failed],
      [{ resolve: null }, STRINGS.failed],
    ]) {
      await again(page, { bar_submit_voice: answer });
      await record(page);
      await page.clock.runFor(1500);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
      assert.equal(await messageText(page), sentence, JSON.stringify(answer));
      assert.deepEqual(await commandNames(page), ['bar_state', 'bar_submit_voice', 'bar_show']);
    }
    await context.close();
  });

  test('Escape drops a recording at once', async () => {
    const { page, context } = await open();
    await record(page);
    await page.clock.runFor(3000);
    await page.keyboard.press('Escape');
    assert.equal(await mode(page), 'input');
    await page.waitForFunction(() => window.__media.streams[0].tracks[0].stopped);
    assert.deepEqual(await commandNames(page), ['bar_state', 'bar_hide']);
    await context.close();
  });

  test('losing the focus sends a recording, but does nothing while the microphone opens or without one', async () => {
    const { page, context, errors } = await open();
    const blur = () => page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await again(page, { bar_submit_voice: { resolve: true } });
    await blur();
    assert.equal(await mode(page), 'input');
    await page.evaluate(() => (window.__media.mic = 'hold'));
    await h.emit(page, 'voice_start');
    assert.equal(await cardClasses(page), 'card starting');
    await blur();
    assert.equal(await mode(page), 'voice');
    assert.deepEqual(await commandNames(page), ['bar_state']);
    await page.evaluate(() => window.__media.openMic());
    await page.waitForFunction(() => window.__media.recorders.length === 1);
    assert.equal(await cardClasses(page), 'card');
    await page.clock.runFor(2000);
    await blur();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_submit_voice'));
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'input');
    assert.deepEqual(await commandNames(page), ['bar_state', 'bar_submit_voice']);
    assert.deepEqual((await media(page)).tracksStopped, [true]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  // An update's switch waits for the answer to voice_stop: the voice note, or word that nothing
  // (more) will be sent.
  test('voice_stop sends a recording, or answers bar_no_recording when it sends nothing', async () => {
    const { page, context, errors } = await open();
    const cases = [
      { name: 'no recording', recorded: null, sent: ['bar_no_recording'] },
      { name: 'the microphone still opening', recorded: 'opening', sent: ['bar_no_recording'] },
      { name: 'a recording', recorded: 2000, sent: ['bar_submit_voice'] },
      { name: 'a recording too short to keep', recorded: 100, sent: ['bar_no_recording', 'bar_hide'] },
    ];
    for (const c of cases) {
      await again(page, { bar_submit_voice: { resolve: true } });
      if (c.recorded === 'opening') {
        await page.evaluate(() => (window.__media.mic = 'hold'));
        await h.emit(page, 'voice_start');
      } else if (c.recorded !== null) {
        await record(page);
        await page.clock.runFor(c.recorded);
      }
      await h.emit(page, 'voice_stop');
      await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_submit_voice' || c.command === 'bar_no_recording'));
      await page.clock.runFor(1000); // nothing more comes
      assert.deepEqual(await commandNames(page), ['bar_state', ...c.sent], c.name);
    }
    // Ended by the focus going just before, the recording's note is the answer, once it is read.
    await again(page, { bar_submit_voice: { resolve: true } });
    await record(page);
    await page.clock.runFor(2000);
    await page.evaluate(() => {
      window.dispatchEvent(new Event('blur'));
      window.__test.emit('voice_stop');
    });
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_submit_voice'));
    await page.clock.runFor(1000);
    assert.deepEqual(await commandNames(page), ['bar_state', 'bar_submit_voice']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('one recording gives one bar_submit_voice, shown as being saved; a recording started meanwhile is a new one', async () => {
    const { page, context } = await open({ answers: { bar_submit_voice: { hold: true } } });
    await record(page);
    await page.clock.runFor(1500);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('card').classList.contains('sending'));
    assert.deepEqual(await waiting(page), { mode: 'voice', line: 'Saving\u2026', colour: MUTED, field: '', readOnly: false, hint: '0' });
    assert.equal(await page.$eval('.bird', (b) => getComputedStyle(b).animationName), 'none');
    // the focus going, voice_stop and Return again end nothing more; Return leaves for the field
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await h.emit(page, 'voice_stop'); // the note is on its way already: nothing more will be
    await page.keyboard.press('Enter');
    assert.deepEqual(await waiting(page), { mode: 'saving', line: 'Saving\u2026', colour: MUTED, field: '', readOnly: false, hint: '0' });
    await page.keyboard.press('Enter');
    assert.deepEqual(await commandNames(page), ['bar_state', 'bar_submit_voice', 'bar_no_recording', 'bar_hide']);

    await h.emit(page, 'voice_toggle'); // a new recording
    await page.waitForFunction(() => window.__media.recorders.length === 2 && !document.getElementById('card').classList.contains('starting'));
    await page.clock.runFor(1500);
    await h.emit(page, 'voice_toggle');
    await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === 'bar_submit_voice').length === 2);
    // the first answer leaves the newer recording's waiting line alone
    await settle(page, 'bar_submit_voice', 'resolve', true);
    await settled(page);
    assert.deepEqual(await cardClasses(page), 'card sending');
    await settle(page, 'bar_submit_voice', 'resolve', false);
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
    assert.equal(await messageText(page), STRINGS.full);
    assert.equal(await cardClasses(page), 'card');
    assert.deepEqual(await commandNames(page), ['bar_state', 'bar_submit_voice', 'bar_no_recording', 'bar_hide', 'bar_submit_voice', 'bar_show']);
    assert.equal((await voiceSubmissions(page)).length, 2);
    await context.close();
  });

  test('voice_toggle while the microphone opens closes the bar and releases the microphone once it opens', async () => {
    const { page, context } = await open({ media: { mic: 'hold' } });
    await h.emit(page, 'voice_toggle');
    assert.equal(await mode(page), 'voice');
    assert.equal(await page.$eval('#listening', (e) => getComputedStyle(e).opacity), '0.4');
    await h.emit(page, 'voice_toggle');
    assert.equal(await mode(page), 'input');
    assert.equal(await cardClasses(page), 'card');
    assert.deepEqual(await commandNames(page), ['bar_state', 'bar_hide']);
    await page.evaluate(() => window.__media.openMic());
    await page.waitForFunction(() => window.__media.streams.length === 1 && window.__media.streams[0].tracks[0].stopped);
    assert.equal(await page.evaluate(() => window.__media.recorders.length), 0);
    assert.equal(await mode(page), 'input');
    await context.close();
  });

  test('a late microphone from an earlier start never takes over a newer one', async () => {
    const { page, context } = await open({ answers: { bar_submit_voice: { resolve: true } }, media: { mic: 'hold' } });
    await h.emit(page, 'voice_start');
    await h.emit(page, 'voice_toggle'); // closes while opening
    await h.emit(page, 'voice_start'); // asks again
    await page.evaluate(() => window.__media.openMic()); // the first answer arrives late
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    assert.equal(await page.evaluate(() => window.__media.recorders.length), 0);
    assert.equal(await page.evaluate(() => window.__media.streams[0].tracks[0].stopped), true);
    await page.evaluate(() => window.__media.openMic());
    await page.waitForFunction(() => window.__media.recorders.length === 1);
    assert.equal(await page.evaluate(() => window.__media.recorders[0].stream === window.__media.streams[1]), true);
    assert.equal(await mode(page), 'voice');
    await context.close();
  });

  test('a refused microphone shows the mic_denied sentence; a recording start clears an old message', async () => {
    const { page, context } = await open({ media: { mic: 'deny' } });
    await h.emit(page, 'problem', { reason: 'full' });
    await h.emit(page, 'voice_start');
    await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
    assert.equal(await messageText(page), STRINGS.mic_denied);
    assert.equal(await cardClasses(page), 'card');
    assert.equal(await page.evaluate(() => window.__media.recorders.length), 0);
    await context.close();
  });

  test('a recorder that cannot stop still finishes: the microphone is released', async () => {
    const { page, context } = await open();
    await record(page);
    await page.clock.runFor(2000);
    await page.evaluate(() => (window.__media.stopThrows = true));
    await h.emit(page, 'voice_toggle');
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'bar_hide'));
    assert.deepEqual(await media(page), { requests: 1, recorders: 1, tracksStopped: [true], contextsClosed: [true] });
    assert.equal(await mode(page), 'input');
    await context.close();
  });

  test('motion: listening bird, meter transitions, and none of it under reduced motion', async () => {
    const { page, context } = await open();
    for (const reducedMotion of ['no-preference', 'reduce']) {
      await again(page, {}, { reducedMotion });
      await record(page);
      const got = await page.evaluate(() => ({
        bird: getComputedStyle(document.querySelector('.bird')).animationName,
        bar: getComputedStyle(document.querySelector('#wave i')).transitionDuration,
      }));
      const still = reducedMotion === 'reduce';
      assert.deepEqual(got, still ? { bird: 'none', bar: '0s' } : { bird: 'listen', bar: '0.08s' });
      await h.emit(page, 'voice_toggle'); // too short: back to input
      await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'input');
      await h.emit(page, 'problem', { reason: 'failed' });
      assert.equal(await page.$eval('.bird', (b) => getComputedStyle(b).animationName), still ? 'none' : 'shake');
    }
    await context.close();
  });
});
