'use strict';
// Screenshots of the three pages in light, dark and right-to-left, written to
// test-output/pages/ for a person to look at. The bar and the toast have transparent windows,
// so they are shot over a busy backdrop standing in for the desktop behind them.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./support/harness');

const STRINGS = {
  placeholder: 'What’s on your mind?',
  listening: 'Listening…',
  full: 'Your outbox is full. Murlo keeps trying to deliver what waits.',
};
const RTL_STRINGS = {
  placeholder: 'ما الذي يدور في ذهنك؟',
  listening: 'أستمع…',
  full: 'صندوق الصادر ممتلئ.',
  opening: 'جارٍ فتح Murlo…',
  offline_title: 'تعذّر الوصول إلى Murlo',
  offline_body: 'تحقق من اتصالك بالإنترنت.',
  retry: 'أعد المحاولة',
};

const BACKDROP =
  'html{background:linear-gradient(135deg,#ffd9a0 0%,#7fb8e6 45%,#2c3e66 100%) !important;min-height:100%}';

const VARIANTS = [
  { name: 'light', colorScheme: 'light', theme: null, rtl: false, strings: STRINGS },
  { name: 'dark', colorScheme: 'dark', theme: null, rtl: false, strings: STRINGS },
  { name: 'rtl', colorScheme: 'light', theme: 'dark', rtl: true, strings: RTL_STRINGS },
];

// A microphone that is granted at once, for the listening bar.
function quietMedia() {
  const track = { stop() {} };
  navigator.mediaDevices.getUserMedia = () => Promise.resolve({ getTracks: () => [track] });
  window.MediaRecorder = class extends EventTarget {
    constructor() {
      super();
      this.mimeType = 'audio/webm';
    }
    start() {}
    stop() {}
  };
  window.AudioContext = class {
    constructor() {
      this.state = 'running';
    }
    createMediaStreamSource() {
      return { connect() {} };
    }
    createAnalyser() {
      return {
        fftSize: 0,
        frequencyBinCount: 64,
        getByteFrequencyData(a) {
          for (let i = 0; i < a.length; i++) a[i] = (Math.sin(i * 0.7) * 0.5 + 0.5) * 230;
        },
      };
    }
    close() {
      return Promise.resolve();
    }
  };
}

describe('page screenshots', { skip: h.skipReason || false, concurrency: 3 }, () => {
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

  async function shoot(page, file) {
    const path = h.screenshotPath(file);
    await page.screenshot({ path });
    assert.ok(fs.statSync(path).size > 1000, file);
  }

  for (const v of VARIANTS) {
    const ui = { strings: v.strings, theme: v.theme, rtl: v.rtl, locale: v.rtl ? 'ar' : 'en' };

    test(`boot page, ${v.name}`, async () => {
      const { page, context } = await h.openPage(browser, server, 'index.html', {
        colorScheme: v.colorScheme,
        reducedMotion: 'reduce',
        viewport: { width: 720, height: 480 },
        shell: { answers: { boot_state: { resolve: { url: 'https://app.murlo.example/', ui } } } },
        beforeGoto: (p) => p.route('https://app.murlo.example/**', (r) => r.abort()),
      });
      await page.waitForFunction(() => document.getElementById('root').className === 'offline');
      await page.evaluate(() => document.fonts.ready);
      await shoot(page, `boot-${v.name}.png`);
      await context.close();
    });

    test(`bar page, ${v.name}`, async () => {
      const { page, context } = await h.openPage(browser, server, 'bar.html', {
        colorScheme: v.colorScheme,
        reducedMotion: 'reduce',
        viewport: { width: 680, height: 260 },
        shell: { answers: { bar_state: { resolve: { ui } }, bar_submit: { hold: true } } },
        init: [[quietMedia]],
      });
      await page.addStyleTag({ content: BACKDROP + 'body{padding:12px}' });
      await page.waitForFunction(() => document.getElementById('q').placeholder !== '');
      await shoot(page, `bar-empty-${v.name}.png`);
      await page.fill('#q', v.rtl ? 'اشترِ الحليب' : 'buy milk and call mum');
      await page.press('#q', 'Enter');
      // the murl waits for its answer, as during an update's switch; then the outbox is full
      await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'saving');
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      await shoot(page, `bar-saving-${v.name}.png`);
      await page.evaluate(() => window.__test.settle('bar_submit', 'resolve', false));
      await page.waitForFunction(() => document.getElementById('card').dataset.mode === 'error');
      await shoot(page, `bar-error-${v.name}.png`);
      await h.emit(page, 'voice_start');
      await page.waitForFunction(() => document.querySelector('#wave i').style.height !== '');
      await shoot(page, `bar-voice-${v.name}.png`);
      await context.close();
    });

    test(`toast page, ${v.name}`, async () => {
      const { page, context } = await h.openPage(browser, server, 'toast.html', {
        colorScheme: v.colorScheme,
        reducedMotion: 'reduce',
        viewport: { width: 420, height: 110 },
      });
      await page.addStyleTag({ content: BACKDROP });
      await h.emit(page, 'toast', { text: v.rtl ? 'تم الحفظ' : 'Kept — on its way', theme: v.theme, rtl: v.rtl, morph: true });
      await page.waitForFunction(() => document.getElementById('shape').classList.contains('landed'));
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      await shoot(page, `toast-${v.name}.png`);
      await context.close();
    });
  }
});
