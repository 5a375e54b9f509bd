'use strict';
// The boot page in headless Chromium: opening and offline states, the retry clock, the "online"
// event, the http:// shortcut and the stored texts.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const WEB_APP = 'https://app.murlo.example/';

// Counts the page's probes (fetch calls) in the page itself, so a test can tell right after a
// clock step whether a probe started, without waiting for the network; keeps each probe's start
// and end on the page's clock (__probes) and the most under way at once.
function countFetches() {
  const original = window.fetch.bind(window);
  window.__fetches = [];
  window.__settled = 0;
  window.__probes = [];
  window.__mostPending = 0;
  window.fetch = function (url, init) {
    window.__fetches.push({ url: String(url), mode: init && init.mode, cache: init && init.cache });
    const probe = { started: Date.now(), ended: null };
    window.__probes.push(probe);
    const pending = window.__probes.filter((p) => p.ended === null).length;
    window.__mostPending = Math.max(window.__mostPending, pending);
    const count = () => {
      if (probe.ended !== null) return;
      window.__settled++;
      probe.ended = Date.now();
    };
    // A probe given up ends when the page aborts it, not a few reactions later.
    if (init && init.signal) init.signal.addEventListener('abort', count);
    return original(url, init).then(
      (v) => (count(), v),
      (e) => {
        count();
        throw e;
      }
    );
  };
}

// Holds every probe of the web application until the test answers it; a navigation there is
// answered with a stand-in page at once.
async function controlProbes(page) {
  const waiting = [];
  const wakers = [];
  await page.route(WEB_APP + '**', (route) => {
    if (route.request().resourceType() === 'document') {
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>web app</title><p>web app</p>' });
    }
    waiting.push(route);
    while (wakers.length) wakers.shift()();
  });
  return {
    async next() {
      while (!waiting.length) await new Promise((r) => wakers.push(r));
      return waiting.shift();
    },
  };
}

// Advances the page clock by ms in steps of one second, taking every probe that starts on the
// way into taken (in the order they started).
async function runTaking(page, probes, taken, ms) {
  for (let left = ms; left > 0; left -= 1000) {
    await page.clock.runFor(Math.min(1000, left));
    const started = await fetches(page);
    while (taken.length < started) taken.push(await probes.next());
  }
}

// Runs in the page: says on the console what it shows as it starts going to another page, since
// page.evaluate waits for a navigation under way to end.
const NAVIGATING = 'navigating, showing: ';
function reportOnNavigate(prefix) {
  navigation.addEventListener('navigate', () => {
    const visible = ['opening', 'offline-title', 'offline-body', 'retry']
      .map((id) => document.getElementById(id))
      .filter((el) => el && getComputedStyle(el).display !== 'none')
      .map((el) => [el.id, el.textContent]);
    const root = document.getElementById('root');
    console.log(prefix + JSON.stringify({ state: root && root.className, visible }));
  });
}

// Answers a probe, then holds the web application's page the boot page goes to, as a slow server
// does, and checks the boot page shows its opening state as it starts going there: its clock stands
// still until the page loads, so that is what it shows until the page replaces it. Then lets the
// page load.
async function answerThenLoad(page, probe, answer) {
  let reported;
  const navigating = new Promise((resolve) => (reported = resolve));
  const onConsole = (m) => {
    if (m.text().startsWith(NAVIGATING)) reported(JSON.parse(m.text().slice(NAVIGATING.length)));
  };
  page.on('console', onConsole);
  let arrived;
  const loading = new Promise((resolve) => (arrived = resolve));
  // Routes set up later are asked first: probes go on to controlProbes.
  await page.route(WEB_APP, (route) => {
    if (route.request().resourceType() !== 'document') return route.fallback();
    arrived(route);
  });
  const before = await page.evaluate(() => window.__settled);
  await probe.fulfill(answer);
  // The boot page goes there once it has drawn its opening state, two frames on.
  await page.waitForFunction((n) => window.__settled > n, before);
  await page.clock.runFor(100);
  const load = await within(loading, 10000, "the boot page going to the web application's page");
  const shown = await within(navigating, 10000, 'the boot page reporting what it shows');
  page.off('console', onConsole);
  assert.deepEqual(shown, { state: 'opening', visible: [['opening', 'Opening Murlo…']] }, 'the opening state while the page loads');
  await load.fulfill({ status: 200, contentType: 'text/html', body: '<title>web app</title><p>web app</p>' });
  await page.waitForURL(WEB_APP);
}

// Runs in the page: document.visibilityState says "hidden" while window.__hidden is set.
function fakeVisibility(hidden) {
  window.__hidden = hidden;
  Object.defineProperty(document, 'visibilityState', { get: () => (window.__hidden ? 'hidden' : 'visible') });
}

// What promise gives, or a failure naming what did not come within ms (real time, not the page's).
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Resolves once n probes have been answered and the page has acted on the answers.
const settled = (page, n) => page.waitForFunction((k) => window.__settled === k, n);
const fetches = (page) => page.evaluate(() => window.__fetches.length);
const state = (page) => page.evaluate(() => document.getElementById('root').className);
const visibleText = (page) =>
  page.evaluate(() =>
    ['opening', 'offline-title', 'offline-body', 'retry']
      .filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none')
      .map((id) => [id, document.getElementById(id).textContent])
  );

describe('boot page', { skip: h.skipReason || false, concurrency: 4 }, () => {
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

  async function open(options) {
    let probes;
    const fetched = [];
    const opened = await h.openPage(browser, server, (options && options.name) || 'index.html', {
      clock: true,
      ...options,
      init: [[countFetches], [reportOnNavigate, NAVIGATING], ...((options && options.init) || [])],
      beforeGoto: async (page) => {
        probes = await controlProbes(page);
        page.on('request', (r) => {
          if (r.resourceType() === 'fetch') fetched.push(r.url());
        });
      },
    });
    return { ...opened, probes, fetched };
  }

  test('without a page interface: fallback texts, opening then offline, bird bobs only while opening', async () => {
    const { page, context, probes, errors } = await open({ shell: false });
    const probe = await probes.next();
    assert.equal(await state(page), 'opening');
    assert.deepEqual(await visibleText(page), [['opening', 'Opening Murlo…']]);
    assert.equal(await page.title(), 'Murlo');
    assert.equal(await page.$eval('img', (i) => getComputedStyle(i).animationName), 'bob');
    assert.deepEqual(await page.evaluate(() => window.__fetches), [{ url: WEB_APP, mode: 'no-cors', cache: 'no-store' }]);

    await probe.abort('internetdisconnected');
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');
    assert.deepEqual(await visibleText(page), [
      ['offline-title', "Can't reach Murlo"],
      ['offline-body', "Check your internet connection. Murlo opens as soon as you're back online."],
      ['retry', 'Try again'],
    ]);
    assert.equal(await page.$eval('img', (i) => getComputedStyle(i).animationName), 'none');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('retries every 4 s while offline; automatic retries keep the offline texts', async () => {
    const { page, context, probes } = await open({ shell: { answers: { boot_state: { resolve: { url: WEB_APP, ui: {} } } } } });
    await (await probes.next()).abort();
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');
    assert.equal(await fetches(page), 1);

    await page.clock.runFor(3999);
    assert.equal(await fetches(page), 1);
    await page.clock.runFor(1);
    assert.equal(await fetches(page), 2);
    const second = await probes.next();
    assert.equal(await state(page), 'offline', 'an automatic retry does not bring the opening text back');
    await second.abort();
    await settled(page, 2);

    await page.clock.runFor(4000);
    assert.equal(await fetches(page), 3);
    await (await probes.next()).abort();
    await context.close();
  });

  test('"online" probes at once and cancels the pending retry', async () => {
    const { page, context, probes } = await open({});
    await (await probes.next()).abort();
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');

    await page.clock.runFor(1000);
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    assert.equal(await fetches(page), 2);
    const probe = await probes.next();
    assert.equal(await state(page), 'offline');

    // The old retry was due 3 s from now; it must be gone.
    await page.clock.runFor(3000);
    assert.equal(await fetches(page), 2);
    await probe.abort();
    await settled(page, 2);
    await page.clock.runFor(3999);
    assert.equal(await fetches(page), 2);
    await page.clock.runFor(1);
    assert.equal(await fetches(page), 3, 'exactly one retry stays scheduled');
    await (await probes.next()).abort();
    await context.close();
  });

  test('overlapping probes leave no stray retry behind', async () => {
    const { page, context, probes } = await open({});
    await (await probes.next()).abort();
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');
    // Two "online" events while offline: two probes in flight at once, both failing.
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    assert.equal(await fetches(page), 3);
    await (await probes.next()).abort();
    await (await probes.next()).abort();
    await settled(page, 3);
    // A later "online" must be able to cancel every retry that is pending.
    await page.clock.runFor(1000);
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await (await probes.next()).abort();
    await settled(page, 4);
    await page.clock.runFor(3999);
    assert.equal(await fetches(page), 4, 'no retry left over from the overlapping probes');
    await page.clock.runFor(1);
    assert.equal(await fetches(page), 5);
    await (await probes.next()).abort();
    await context.close();
  });

  test('the retry button shows the opening text while it probes, and a reachable probe opens the web application', async () => {
    const { page, context, probes } = await open({});
    await (await probes.next()).abort();
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');
    const depth = await page.evaluate(() => history.length);
    await page.click('#retry');
    const probe = await probes.next();
    assert.equal(await state(page), 'opening');
    assert.deepEqual(await visibleText(page), [['opening', 'Opening Murlo…']]);
    await answerThenLoad(page, probe, { status: 204, body: '' });
    assert.equal(await page.evaluate(() => history.length), depth, 'the boot page is not kept in the history');
    await context.close();
  });

  test('an opaque or error answer still counts as reachable and opens the web application in the opening state', async () => {
    const { page, context, probes } = await open({});
    await answerThenLoad(page, await probes.next(), { status: 503, body: 'down for maintenance' });
    await context.close();
  });

  // A probe is never thrown away for its time limit: whichever answers first opens the web
  // application, the offline state shown from 10 s on until then and the opening state again
  // while the web application's page loads. Retries start 14 s apart (10 s without an answer,
  // then 4 s).
  for (const c of [
    { what: 'the first probe answered after 25 s, the later ones never', answer: 0, at: 25000, started: 2 },
    { what: 'the first probe never answered, the second one is', answer: 1, at: 20000, started: 2 },
    { what: 'the first two never answered, the third one is after 40 s', answer: 2, at: 40000, started: 3 },
  ]) {
    test(`beyond the time limit: ${c.what}, opens the web application in the opening state`, async () => {
      const { page, context, probes } = await open({});
      const taken = [await probes.next()];
      await page.clock.runFor(9999);
      assert.equal(await state(page), 'opening');
      await page.clock.runFor(1);
      await page.waitForFunction(() => document.getElementById('root').className === 'offline');
      assert.equal(await fetches(page), 1);
      await page.clock.runFor(3999);
      assert.equal(await fetches(page), 1);
      await page.clock.runFor(1);
      assert.equal(await fetches(page), 2);
      await runTaking(page, probes, taken, c.at - 14000);
      assert.equal(taken.length, c.started);
      assert.equal(await state(page), 'offline');
      assert.equal(await page.evaluate(() => window.__settled), 0, 'no probe given up');
      await answerThenLoad(page, taken[c.answer], { status: 200, body: '' });
      await context.close();
    });
  }

  test('a server that never answers: three probes wait at most, the first for good; a recovered one is asked within 49 s', async (t) => {
    const { page, context, probes } = await open({});
    const taken = [await probes.next()];
    await runTaking(page, probes, taken, 50000);
    // Full (the first probe and two later ones): "online" and "Try again" each ask afresh, in
    // place of the oldest later probe.
    const waiting = () => page.evaluate(() => window.__probes.filter((p) => p.ended === null).length);
    assert.equal(await waiting(), 3);
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    assert.deepEqual([await fetches(page), await waiting()], [4, 3]);
    await runTaking(page, probes, taken, 1000);
    await page.click('#retry');
    assert.equal(await state(page), 'opening');
    assert.deepEqual([await fetches(page), await waiting()], [5, 3]);
    await runTaking(page, probes, taken, 10000);
    assert.equal(await state(page), 'offline');
    await runTaking(page, probes, taken, 300000 - 61000);
    const log = await page.evaluate(() => window.__probes.map((p) => [p.started, p.ended]));
    const start = log[0][0];
    const starts = log.map(([s]) => (s - start) / 1000);
    t.diagnostic(`probes started at ${starts.join(', ')} s; ${starts.filter((s) => s < 120).length} in the first 2 min`);
    assert.ok((await page.evaluate(() => window.__mostPending)) <= 3, 'at most three probes wait at once');
    assert.equal(log[0][1], null, 'the first probe waits for good');
    const gaps = starts.slice(1).map((s, i) => s - starts[i]);
    assert.ok(Math.max(...gaps) <= 49, `a new probe within 49 s of the last: ${starts.join(', ')}`);
    assert.ok(300 - starts[starts.length - 1] <= 49, `probes go on: ${starts.join(', ')}`);
    // Given-up probes end: only three are left, and the newest one's answer opens the page.
    const before = log.length;
    while ((await fetches(page)) === before) await page.clock.runFor(1000);
    taken.push(await probes.next());
    assert.equal(await waiting(), 3);
    await answerThenLoad(page, taken[taken.length - 1], { status: 200, body: '' });
    await context.close();
  });

  test('sent back offline: the offline state at once, the first probe after 4 s, then the opening state and the web application', async () => {
    const { page, context, probes } = await open({ name: 'index.html?offline' });
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');
    assert.deepEqual(
      (await visibleText(page)).map(([id]) => id),
      ['offline-title', 'offline-body', 'retry']
    );
    assert.equal(await fetches(page), 0);
    await page.clock.runFor(3999);
    assert.equal(await fetches(page), 0);
    await page.clock.runFor(1);
    assert.equal(await fetches(page), 1);
    await (await probes.next()).abort();
    await settled(page, 1);
    assert.equal(await state(page), 'offline');
    await page.clock.runFor(4000);
    assert.equal(await fetches(page), 2);
    await answerThenLoad(page, await probes.next(), { status: 200, body: '' });
    await context.close();
  });

  // A hidden page draws no frames, and may get none: it goes to the web application without
  // waiting for them.
  for (const c of [
    { what: 'hidden from the start', hiddenFirst: true },
    { what: 'hidden while it waits for its frames', hiddenFirst: false },
  ]) {
    test(`an answer opens the web application without frames in a page ${c.what}`, async () => {
      const { page, context, probes } = await open({ init: [[fakeVisibility, c.hiddenFirst]] });
      const probe = await probes.next();
      const before = await page.evaluate(() => window.__settled);
      await probe.fulfill({ status: 200, body: '' });
      if (!c.hiddenFirst) {
        await page.waitForFunction((n) => window.__settled > n, before);
        await page.evaluate(() => {
          window.__hidden = true;
          document.dispatchEvent(new Event('visibilitychange'));
        });
      }
      await page.waitForURL(WEB_APP);
      await context.close();
    });
  }

  test('an http:// address from boot_state is opened without a probe', async () => {
    const devServer = server.base + 'dev-server/';
    server.serve('/dev-server/', '<title>dev</title>');
    const { page, context, fetched } = await open({
      shell: { answers: { boot_state: { resolve: { url: devServer, ui: {} } } } },
    });
    await page.clock.runFor(100); // the frames that draw the opening state
    await page.waitForURL(devServer);
    assert.equal(await page.title(), 'dev');
    assert.deepEqual(fetched, [], 'no probe of a plain-http address');
    await context.close();
  });

  test('stored texts: non-empty overrides shown as they are, empty or non-text ones fall back', async () => {
    const ui = {
      strings: { opening: 'Murlo öffnet…', offline_title: '', offline_body: '   ', retry: 5, locale: 'de' },
      theme: 'dark',
      rtl: true,
      locale: 'de',
    };
    const { page, context, probes, errors } = await open({
      shell: { answers: { boot_state: { resolve: { url: 42, ui } } } },
    });
    const probe = await probes.next();
    assert.equal(probe.request().url(), WEB_APP, 'a url that is not a text leaves the built-in address');
    assert.deepEqual(await visibleText(page), [['opening', 'Murlo öffnet…']]);
    assert.deepEqual(await page.evaluate(() => window.__test.calls), [{ command: 'boot_state', args: null, argc: 1 }]);
    await probe.abort();
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');
    assert.deepEqual(await visibleText(page), [
      ['offline-title', "Can't reach Murlo"],
      ['offline-body', '   '],
      ['retry', 'Try again'],
    ]);
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en', 'the locale is not applied');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(26, 26, 46)');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('theme: stored theme beats the system preference; without one the system decides', async () => {
    const cases = [
      { scheme: 'light', theme: 'dark', bg: 'rgb(26, 26, 46)', button: 'rgb(93, 212, 206)', text: 'rgb(26, 26, 46)' },
      { scheme: 'dark', theme: 'light', bg: 'rgb(250, 250, 248)', button: 'rgb(58, 175, 169)', text: 'rgb(255, 255, 255)' },
      { scheme: 'dark', theme: undefined, bg: 'rgb(26, 26, 46)', button: 'rgb(93, 212, 206)', text: 'rgb(26, 26, 46)' },
      { scheme: 'light', theme: '', bg: 'rgb(250, 250, 248)', button: 'rgb(58, 175, 169)', text: 'rgb(255, 255, 255)' },
    ];
    const { page, context, probes } = await open({});
    await (await probes.next()).abort();
    for (const c of cases) {
      const ui = { theme: c.theme, rtl: false, strings: {} };
      await h.reopen(page, { answers: { boot_state: { resolve: { url: WEB_APP, ui } } } }, { colorScheme: c.scheme });
      await (await probes.next()).abort();
      await page.waitForFunction(() => document.getElementById('root').className === 'offline');
      const got = await page.evaluate(() => {
        const b = getComputedStyle(document.getElementById('retry'));
        return {
          bg: getComputedStyle(document.body).backgroundColor,
          button: b.backgroundColor,
          text: b.color,
          dir: document.documentElement.dir,
        };
      });
      assert.deepEqual(got, { bg: c.bg, button: c.button, text: c.text, dir: '' }, JSON.stringify(c));
    }
    await context.close();
  });

  test('a refused or malformed boot_state leaves the fallbacks and probes the built-in address', async () => {
    const answers = [
      { reject: 'Command boot_state not allowed by ACL' },
      { resolve: null },
      { resolve: 'nonsense' },
      { resolve: { url: null, ui: 'not an object' } },
      { resolve: { ui: { strings: ['opening'], theme: 7, rtl: 'yes' } } },
    ];
    const { page, context, probes, errors } = await open({});
    await (await probes.next()).abort();
    for (const answer of answers) {
      await h.reopen(page, { answers: { boot_state: answer } });
      const probe = await probes.next();
      assert.equal(probe.request().url(), WEB_APP);
      assert.deepEqual(await visibleText(page), [['opening', 'Opening Murlo…']]);
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
      assert.equal(await page.evaluate(() => document.documentElement.dir), '');
      await probe.abort();
      await page.waitForFunction(() => document.getElementById('root').className === 'offline');
      assert.deepEqual(errors, [], JSON.stringify(answer));
    }
    await context.close();
  });

  test('layout: bird 88 px in a circle, heading 22 px bold, button 48 px with radius 14', async () => {
    const { page, context, probes } = await open({});
    await (await probes.next()).abort();
    await page.waitForFunction(() => document.getElementById('root').className === 'offline');
    const got = await page.evaluate(() => {
      const img = document.querySelector('img');
      const s = (el) => getComputedStyle(el);
      const r = img.getBoundingClientRect();
      return {
        img: [r.width, r.height, s(img).borderRadius],
        h1: [s(document.getElementById('offline-title')).fontSize, s(document.getElementById('offline-title')).fontWeight],
        p: [s(document.getElementById('offline-body')).maxWidth, s(document.getElementById('offline-body')).color],
        button: [
          document.getElementById('retry').getBoundingClientRect().height >= 48,
          s(document.getElementById('retry')).borderRadius,
          s(document.getElementById('retry')).fontWeight,
          s(document.getElementById('retry')).cursor,
        ],
        gap: s(document.getElementById('root')).rowGap,
      };
    });
    assert.deepEqual(got, {
      img: [88, 88, '50%'],
      h1: ['22px', '700'],
      p: ['380px', 'rgb(115, 115, 115)'],
      button: [true, '14px', '600', 'pointer'],
      gap: '16px',
    });
    await context.close();
  });

  test('under reduced motion the bird stays still', async () => {
    const { page, context, probes } = await open({ reducedMotion: 'reduce' });
    await probes.next();
    assert.equal(await state(page), 'opening');
    assert.equal(await page.$eval('img', (i) => getComputedStyle(i).animationName), 'none');
    await context.close();
  });
});
