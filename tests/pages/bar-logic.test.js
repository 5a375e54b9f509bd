'use strict';
// The capture bar's pure rules, straight from ui/bar-logic.js under node.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const BarLogic = require(path.join(__dirname, '..', '..', 'ui', 'bar-logic.js'));

test('BarLogic carries exactly its six rules and two limits', () => {
  assert.deepEqual(Object.keys(BarLogic).sort(), [
    'MAX_RECORDING_MS',
    'MIN_RECORDING_MS',
    'escapeAction',
    'failureMessage',
    'formatTimer',
    'keepRecording',
    'meterHeights',
    'restoreDraft',
  ]);
  assert.equal(BarLogic.MAX_RECORDING_MS, 60000);
  assert.equal(BarLogic.MIN_RECORDING_MS, 700);
});

test('failureMessage picks the sentence for the reason and never invents one', () => {
  const strings = {
    full: 'Outbox full',
    mic_denied: 'Microphone blocked',
    screen_permission: 'Allow screen recording',
    failed: 'Could not save',
  };
  const cases = [
    ['full', strings, 'Outbox full'],
    ['mic_denied', strings, 'Microphone blocked'],
    ['screen_permission', strings, 'Allow screen recording'],
    ['failed', strings, 'Could not save'],
    ['anything else', strings, 'Could not save'],
    [undefined, strings, 'Could not save'],
    [null, strings, 'Could not save'],
    [42, strings, 'Could not save'],
    ['FULL', strings, 'Could not save'],
    ['full', undefined, ''],
    ['full', null, ''],
    ['failed', 'not an object', ''],
    ['full', { full: '' }, ''],
    ['full', { failed: 'Could not save' }, ''],
    ['full', { full: 7 }, ''],
    ['toString', strings, 'Could not save'],
    ['failed', {}, ''],
  ];
  for (const [reason, map, want] of cases) {
    assert.equal(BarLogic.failureMessage(reason, map), want, `reason ${String(reason)}`);
  }
});

test('escapeAction clears any text first and closes on an empty field; held words only close', () => {
  const cases = [
    ['half a thought', undefined, 'clear'],
    ['   ', undefined, 'clear'],
    ['\n', undefined, 'clear'],
    ['', undefined, 'close'],
    [undefined, undefined, 'close'],
    [null, undefined, 'close'],
    ['half a thought', false, 'clear'],
    ['half a thought', true, 'close'],
    ['', true, 'close'],
    ['half a thought', 'yes', 'clear'],
  ];
  for (const [text, held, want] of cases) assert.equal(BarLogic.escapeAction(text, held), want, `${JSON.stringify(text)}, held ${held}`);
});

test('restoreDraft puts returned words in front of what was typed since', () => {
  const cases = [
    ['buy milk', '', 'buy milk'],
    ['buy milk', 'call mum', 'buy milk call mum'],
    ['buy milk', 'buy milk', 'buy milk'],
    ['', 'call mum', 'call mum'],
    ['  buy milk ', ' call mum', 'buy milk call mum'],
    ['buy milk', '  buy milk\t', 'buy milk'],
    ['   ', '  call mum ', 'call mum'],
    ['', '', ''],
    [undefined, undefined, ''],
    [undefined, 'call mum', 'call mum'],
    ['buy milk', null, 'buy milk'],
    // Unicode white space counts (no-break space, line separator, ideographic space, NEL)
    ['\u00A0buy milk\u2028', '\u3000call mum\u0085', 'buy milk call mum'],
    // a byte-order mark is not white space and stays
    ['\uFEFFbuy milk', '', '\uFEFFbuy milk'],
  ];
  for (const [failed, current, want] of cases) {
    assert.equal(BarLogic.restoreDraft(failed, current), want, `${JSON.stringify(failed)} + ${JSON.stringify(current)}`);
  }
});

test('keepRecording wants at least 700 ms and some bytes', () => {
  const cases = [
    [699, 9000, false],
    [700, 9000, true],
    [5000, 0, false],
    [60000, 1, true],
    [699.99, 1, false],
    [NaN, 100, false],
    [1000, NaN, false],
    [1000, -1, false],
  ];
  for (const [ms, bytes, want] of cases) assert.equal(BarLogic.keepRecording(ms, bytes), want, `${ms} ms, ${bytes} bytes`);
});

test('formatTimer reads minutes and two-digit seconds', () => {
  const cases = [
    [0, '0:00'],
    [999, '0:00'],
    [1000, '0:01'],
    [7400, '0:07'],
    [59999, '0:59'],
    [60000, '1:00'],
    [61000, '1:01'],
    [-5, '0:00'],
    [-60000, '0:00'],
    [600000, '10:00'],
    [6000000, '100:00'],
    [NaN, '0:00'],
  ];
  for (const [ms, want] of cases) assert.equal(BarLogic.formatTimer(ms), want, String(ms));
});

test('meterHeights turns magnitudes into one height per bar', () => {
  assert.deepEqual(BarLogic.meterHeights([0, 0, 255, 255, 128, 0], 3, 34), [4, 34, 19]);

  const silent = BarLogic.meterHeights(new Array(64).fill(0), 24, 34);
  assert.equal(silent.length, 24);
  assert.ok(silent.every((h) => h === 4));

  // 64 samples over 28 bars: a step of 2, so samples 56..63 are never looked at
  const tail = new Array(64).fill(0);
  for (let i = 56; i < 64; i++) tail[i] = 255;
  assert.deepEqual(BarLogic.meterHeights(tail, 28, 34), new Array(28).fill(4));
  const pairs = new Array(64).fill(0);
  pairs[54] = 255; // bar 27 covers samples 54 and 55
  pairs[1] = 255; // bar 0 covers samples 0 and 1
  const h = BarLogic.meterHeights(pairs, 28, 34);
  assert.equal(h[0], 34);
  assert.equal(h[27], 34);
  assert.ok(h.slice(1, 27).every((x) => x === 4));

  // fewer samples than bars: a step of 1, rest at 4
  assert.deepEqual(BarLogic.meterHeights([255, 0, 51], 5, 34), [34, 4, 10, 4, 4]);

  // a typed array, as the analyser gives it; halves round up (4 + 30 * 17/255 = 6)
  assert.deepEqual(BarLogic.meterHeights(Uint8Array.from([17, 0]), 2, 34), [6, 4]);
  assert.deepEqual(BarLogic.meterHeights(Uint8Array.from([102]), 1, 9), [6]); // 4 + 2 = 6
  assert.deepEqual(BarLogic.meterHeights(Uint8Array.from([51]), 1, 11.5), [6]); // 4 + 1.5 = 5.5 -> 6

  // no samples at all still gives every bar, at rest
  assert.deepEqual(BarLogic.meterHeights([], 4, 34), [4, 4, 4, 4]);
  assert.deepEqual(BarLogic.meterHeights([255], 0, 34), []);

  // whatever comes in, every height stays between 4 and the maximum
  const wild = BarLogic.meterHeights([300, -20, 255, 0], 4, 34);
  assert.ok(wild.every((x) => x >= 4 && x <= 34), String(wild));
});
