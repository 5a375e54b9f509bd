// The capture bar's pure rules. Nothing here touches the page or the native side, so every
// result depends on the arguments alone and node can load this file for tests.
var BarLogic = (function () {
  'use strict';

  // Unicode White_Space, which is what the native side trims too. String.prototype.trim differs
  // (it keeps U+0085 and strips U+FEFF), so a draft would not round-trip the same way.
  var WS = '\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000';
  var EDGES = new RegExp('^[' + WS + ']+|[' + WS + ']+$', 'g');

  function trim(text) {
    return typeof text === 'string' ? text.replace(EDGES, '') : '';
  }

  function failureMessage(reason, strings) {
    var map = strings !== null && typeof strings === 'object' ? strings : {};
    var key;
    if (reason === 'full' || reason === 'mic_denied' || reason === 'screen_permission') {
      key = reason;
    } else {
      key = 'failed';
    }
    var text = Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
    return typeof text === 'string' ? text : '';
  }

  // Words held while their murl is being saved are not cleared: Escape only closes the bar.
  function escapeAction(text, held) {
    if (held === true) return 'close';
    return typeof text === 'string' && text.length > 0 ? 'clear' : 'close';
  }

  function restoreDraft(failedText, currentText) {
    var failed = trim(failedText);
    var current = trim(currentText);
    if (failed === '') return current;
    if (current === '' || current === failed) return failed;
    return failed + ' ' + current;
  }

  var MAX_RECORDING_MS = 60000;
  var MIN_RECORDING_MS = 700;

  function keepRecording(durationMs, bytes) {
    return durationMs >= MIN_RECORDING_MS && bytes > 0;
  }

  function formatTimer(ms) {
    var seconds = Math.floor(ms / 1000);
    if (!(seconds > 0)) seconds = 0; // negative, NaN
    if (seconds === Infinity) seconds = 0;
    var rest = seconds % 60;
    return Math.floor(seconds / 60) + ':' + (rest < 10 ? '0' : '') + rest;
  }

  function meterHeights(samples, bars, maxHeight) {
    var count = samples && typeof samples.length === 'number' ? samples.length : 0;
    var n = bars > 0 ? Math.floor(bars) : 0;
    var step = n > 0 ? Math.max(1, Math.floor(count / n)) : 1;
    var heights = [];
    for (var i = 0; i < n; i++) {
      var end = Math.min((i + 1) * step, count);
      var peak = 0;
      for (var j = i * step; j < end; j++) {
        var v = Number(samples[j]);
        if (v > peak) peak = v;
      }
      if (peak > 255) peak = 255;
      heights.push(Math.round(4 + (peak / 255) * (maxHeight - 4)));
    }
    return heights;
  }

  return {
    failureMessage: failureMessage,
    escapeAction: escapeAction,
    restoreDraft: restoreDraft,
    MAX_RECORDING_MS: MAX_RECORDING_MS,
    MIN_RECORDING_MS: MIN_RECORDING_MS,
    keepRecording: keepRecording,
    formatTimer: formatTimer,
    meterHeights: meterHeights,
  };
})();

if (typeof module !== 'undefined' && module.exports) module.exports = BarLogic;
