'use strict';
// The toast page in headless Chromium: the morph from the bar and the pop-in, step by step on
// the page clock, the pill's width, the fade-out, direction and theme.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const WIDTH = 400;

const shape = (page) =>
  page.evaluate(() => {
    const s = document.getElementById('shape');
    return { classes: s.className, width: s.style.width, opacity: s.style.opacity };
  });
const hasClass = (page, c) => page.evaluate((name) => document.getElementById('shape').classList.contains(name), c);

// Logs every change of the shape's classes with the page clock's time.
function logClasses() {
  window.__log = [];
  document.addEventListener('DOMContentLoaded', () => {
    const shape = document.getElementById('shape');
    new MutationObserver(() => window.__log.push({ t: performance.now(), c: shape.className })).observe(shape, {
      attributes: true,
      attributeFilter: ['class'],
    });
  });
}

// Emits a toast and then runs the page clock for ms; answers when (relative to the toast) each
// class first appeared on the shape.
async function play(page, payload, ms = 600) {
  const start = await page.evaluate(() => performance.now());
  await page.evaluate(() => (window.__log.length = 0));
  await h.emit(page, 'toast', payload);
  await page.clock.runFor(ms);
  const log = await page.evaluate(() => window.__log);
  const first = {};
  for (const { t, c } of log) {
    for (const name of c.split(' ')) if (!(name in first)) first[name] = t - start;
  }
  return { first, log: log.map(({ t, c }) => ({ t: t - start, c })) };
}

// Steps the page clock until the shape has the class.
async function until(page, c) {
  for (let i = 0; i < 100; i++) {
    if (await hasClass(page, c)) return;
    await page.clock.runFor(4);
  }
  throw new Error('never got class ' + c);
}

// The width a phrase takes in the pill's font, measured independently of the page's own code.
const textWidth = (page, text) =>
  page.evaluate((t) => {
    const s = document.createElement('span');
    s.style.cssText = 'position:absolute;white-space:nowrap;font-size:17px;font-weight:600;visibility:hidden';
    s.textContent = t;
    document.body.appendChild(s);
    const w = Math.ceil(s.getBoundingClientRect().width);
    s.remove();
    return w;
  }, text);

describe('toast page', { skip: h.skipReason || false, concurrency: 4 }, () => {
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

  const open = (options = {}) =>
    h.openPage(browser, server, 'toast.html', {
      viewport: { width: WIDTH, height: 100 },
      clock: true,
      init: [[logClasses]],
      ...options,
    });

  test('invisible until the first toast; toast_out before any toast keeps it so; it only listens', async () => {
    const { page, context, errors } = await open();
    assert.equal(await page.title(), 'Murlo');
    assert.equal(await page.$eval('#shape', (s) => getComputedStyle(s).opacity), '0');
    assert.deepEqual(await page.evaluate(() => window.__test.listening()), { toast: 1, toast_out: 1 });
    await h.emit(page, 'toast_out');
    await page.clock.runFor(500);
    assert.equal(await page.$eval('#shape', (s) => getComputedStyle(s).opacity), '0');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('shape').getAttribute('role'), document.getElementById('shape').getAttribute('aria-live')]), ['status', 'polite']);
    assert.deepEqual(await h.calls(page), [], 'the toast never invokes a command');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('morph: the bar shape first, the pill two frames later, the hop 240 ms after that', async () => {
    const { page, context } = await open();
    await h.emit(page, 'toast', { text: 'Kept', theme: null, rtl: false, morph: true });
    assert.deepEqual(await shape(page), { classes: 'shape', width: '100%', opacity: '1' });
    assert.equal(await page.textContent('#text'), 'Kept');
    const bar = await page.$eval('#shape', (s) => [s.getBoundingClientRect().height, getComputedStyle(s).borderRadius]);
    assert.deepEqual(bar, [70, '24px']);

    await until(page, 'pill');
    const pill = (await textWidth(page, 'Kept')) + 76;
    assert.deepEqual(await shape(page), { classes: 'shape animate pill', width: `${pill}px`, opacity: '1' });
    await until(page, 'landed');
    assert.equal(await page.$eval('#shape img', (i) => getComputedStyle(i).animationName), 'hop');

    const { first, log } = await play(page, { text: 'Kept', morph: true });
    assert.ok(first.pill > 16 && first.pill <= 32, `the starting pose gets two frames: ${JSON.stringify(log)}`);
    assert.equal(first.animate, first.pill);
    assert.equal(first.landed - first.pill, 240, JSON.stringify(log));
    await context.close();
  });

  test('pop: starts as a lowered, smaller, invisible pill, rises and fades in, hops 180 ms later', async () => {
    const { page, context } = await open();
    await h.emit(page, 'toast', { text: 'Saved for later', theme: null, rtl: false, morph: false });
    const pill = (await textWidth(page, 'Saved for later')) + 76;
    assert.deepEqual(await shape(page), { classes: 'shape pill pop', width: `${pill}px`, opacity: '0' });
    assert.equal(await page.$eval('#shape', (s) => getComputedStyle(s).transform), 'matrix(0.96, 0, 0, 0.96, 0, 6)');
    await until(page, 'animate');
    assert.deepEqual(await shape(page), { classes: 'shape pill animate', width: `${pill}px`, opacity: '1' });

    const { first, log } = await play(page, { text: 'Saved for later', morph: false });
    assert.equal(first.pop, 0, JSON.stringify(log));
    assert.ok(first.animate > 16 && first.animate <= 32, `two frames: ${JSON.stringify(log)}`);
    assert.equal(log.find((e) => e.t === first.animate).c, 'shape pill animate');
    assert.equal(first.landed - first.animate, 180, JSON.stringify(log));
    await context.close();
  });

  test('a second toast restarts from the beginning and the first one\'s steps are dropped', async () => {
    const { page, context } = await open();
    await h.emit(page, 'toast', { text: 'First', rtl: false, morph: true });
    await until(page, 'pill');
    await page.clock.runFor(200);
    // the first toast's hop is due 40 ms into the second one
    const { first, log } = await play(page, { text: 'Second one', rtl: false, morph: true });
    assert.deepEqual(log[0], { t: 0, c: 'shape' }, 'back to the bar shape at once');
    assert.equal(first.landed - first.pill, 240, `no early hop: ${JSON.stringify(log)}`);
    assert.equal(await page.textContent('#text'), 'Second one');

    await h.emit(page, 'toast', { text: 'Third', rtl: false, morph: false });
    assert.equal((await shape(page)).classes, 'shape pill pop');
    await context.close();
  });

  test('pill width: text width + 76, 76 for no text, never wider than the window less 16', async () => {
    const { page, context } = await open();
    await h.emit(page, 'toast', { text: '', rtl: false, morph: false });
    assert.equal((await shape(page)).width, '76px');
    const long = 'This phrase is far too long to fit into the little toast window at all';
    await h.emit(page, 'toast', { text: long, rtl: false, morph: false });
    assert.equal((await shape(page)).width, `${WIDTH - 16}px`);
    await until(page, 'animate');
    const line = await page.evaluate(() => {
      const t = document.getElementById('text');
      return { whiteSpace: getComputedStyle(t).whiteSpace, height: t.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(t).fontSize) * 1.5 };
    });
    assert.equal(line.whiteSpace, 'nowrap');
    assert.ok(line.height < line.lineHeight, 'one line');
    await context.close();
  });

  test('toast_out fades whatever shows, and cancels the steps of a toast still starting', async () => {
    const { page, context } = await open();
    await h.emit(page, 'toast', { text: 'Kept', rtl: false, morph: true });
    await until(page, 'pill');
    await page.clock.runFor(300);
    await h.emit(page, 'toast_out');
    assert.deepEqual(await shape(page), { classes: 'shape animate pill landed', width: (await shape(page)).width, opacity: '0' });
    assert.equal(await page.$eval('#shape', (s) => getComputedStyle(s).transitionDuration.split(', ')[6]), '0.16s');

    await h.emit(page, 'toast', { text: 'Kept', rtl: false, morph: false });
    await h.emit(page, 'toast_out'); // before the pop's frames ran
    await page.clock.runFor(500);
    assert.equal((await shape(page)).opacity, '0', 'the pop step must not bring it back');
    assert.equal(await hasClass(page, 'landed'), false);
    await context.close();
  });

  test('rtl puts the bird at the right end; the direction is reset by the next toast', async () => {
    const { page, context } = await open({ clock: false });
    await h.emit(page, 'toast', { text: 'נשמר', rtl: true, morph: false });
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    await page.waitForFunction(() => document.getElementById('shape').classList.contains('landed'));
    const [bird, text] = await page.evaluate(() => [document.querySelector('#shape img').getBoundingClientRect().left, document.getElementById('text').getBoundingClientRect().left]);
    assert.ok(bird > text, `bird ${bird} right of text ${text}`);
    await h.emit(page, 'toast', { text: 'Kept', morph: false });
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
    await context.close();
  });

  test('theme: null follows the system, light and dark override it', async () => {
    const cases = [
      { scheme: 'light', theme: null, surface: 'rgba(250, 250, 248, 0.97)', text: 'rgb(10, 10, 10)' },
      { scheme: 'dark', theme: null, surface: 'rgba(30, 30, 52, 0.97)', text: 'rgb(245, 245, 245)' },
      { scheme: 'dark', theme: 'light', surface: 'rgba(250, 250, 248, 0.97)', text: 'rgb(10, 10, 10)' },
      { scheme: 'light', theme: 'dark', surface: 'rgba(30, 30, 52, 0.97)', text: 'rgb(245, 245, 245)' },
    ];
    const { page: p0, context: c0 } = await open({ colorScheme: 'light' });
    for (const c of cases) {
      await p0.emulateMedia({ colorScheme: c.scheme });
      await h.emit(p0, 'toast', { text: 'Kept', theme: c.theme, rtl: false, morph: false });
      const got = await p0.$eval('#shape', (s) => [getComputedStyle(s).backgroundColor, getComputedStyle(s).color]);
      assert.deepEqual(got, [c.surface, c.text], JSON.stringify(c));
      assert.equal(await p0.evaluate(() => document.documentElement.hasAttribute('data-theme')), c.theme !== null);
    }
    await c0.close();
  });

  test('malformed payloads never throw; an absent page interface leaves the page invisible', async () => {
    const { page, context, errors } = await open();
    for (const payload of [undefined, null, 'text', 5, { text: 5, theme: 3, rtl: 'yes', morph: 'yes' }]) {
      await h.emit(page, 'toast', payload);
      assert.equal(await page.textContent('#text'), '');
      assert.equal((await shape(page)).width, '76px');
    }
    await page.evaluate(() => window.__test.emitRaw('toast', null));
    await page.evaluate(() => window.__test.emitRaw('toast_out', undefined));
    assert.deepEqual(errors, []);
    await context.close();

    const bare = await open({ shell: false });
    assert.equal(await bare.page.$eval('#shape', (s) => getComputedStyle(s).opacity), '0');
    assert.deepEqual(bare.errors, []);
    await bare.context.close();
  });

  test('layout of the pill and the motion rules, with and without reduced motion', async () => {
    const { page, context } = await open({ clock: false });
    for (const reducedMotion of ['no-preference', 'reduce']) {
      await page.emulateMedia({ reducedMotion });
      await page.reload();
      await h.emit(page, 'toast', { text: 'Kept', rtl: false, morph: true });
      await page.waitForFunction(() => document.getElementById('shape').classList.contains('landed'));
      // On a slow machine the pill may still be growing when it lands: read the rules once every
      // transition and the bird's hop have run out.
      const got = await page.evaluate(async () => {
        await Promise.all(document.getAnimations().map((a) => a.finished));
        const s = getComputedStyle(document.getElementById('shape'));
        const i = getComputedStyle(document.querySelector('#shape img'));
        const t = getComputedStyle(document.getElementById('text'));
        return {
          pill: [s.height, s.borderRadius, s.paddingLeft, s.paddingRight, s.boxShadow, s.columnGap],
          img: [i.width, i.height, i.borderRadius, i.animationName],
          text: [t.fontSize, t.fontWeight, t.transitionDelay],
          transition: [s.transitionProperty, s.transitionDuration],
        };
      });
      const still = reducedMotion === 'reduce';
      assert.deepEqual(got, {
        pill: ['52px', '26px', '8px', '20px', 'rgba(10, 10, 20, 0.18) 0px 6px 18px 0px', '12px'],
        img: ['34px', '34px', '50%', still ? 'none' : 'hop'],
        text: ['17px', '600', still ? '0s' : '0.11s'],
        transition: still
          ? ['opacity', '0.12s']
          : [
              'width, height, border-radius, padding, padding-inline-start, padding-inline-end, opacity, transform',
              '0.24s, 0.24s, 0.24s, 0.24s, 0.24s, 0.24s, 0.16s, 0.18s',
            ],
      });
    }
    await context.close();
  });
});
