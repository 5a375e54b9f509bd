// The main window's first page: shows the bird while the web application is reached, then
// replaces itself with it; shows a calm offline page and keeps trying while it cannot.
(function () {
  'use strict';

  var RETRY_MS = 4000;
  // A probe with no answer by then counts as unreachable: a server that takes the connection
  // and never answers must not hold the page on "Opening Murlo…" for good.
  var PROBE_TIMEOUT_MS = 10000;

  // The same address that boot_state answers; used as it is when boot_state cannot be asked.
  var target = 'https://app.murlo.example/';
  var timer = null;

  var FALLBACK = {
    opening: 'Opening Murlo…',
    offline_title: "Can't reach Murlo",
    offline_body: "Check your internet connection. Murlo opens as soon as you're back online.",
    retry: 'Try again',
  };
  var ELEMENT_OF = {
    opening: 'opening',
    offline_title: 'offline-title',
    offline_body: 'offline-body',
    retry: 'retry',
  };

  var root = document.getElementById('root');

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function setState(state) {
    root.className = state;
  }

  function label(ui) {
    var settings = isObject(ui) ? ui : {};
    var strings = isObject(settings.strings) ? settings.strings : {};
    var html = document.documentElement;
    if (typeof settings.theme === 'string' && settings.theme !== '') html.setAttribute('data-theme', settings.theme);
    if (settings.rtl === true) html.dir = 'rtl';
    Object.keys(FALLBACK).forEach(function (key) {
      var value = Object.prototype.hasOwnProperty.call(strings, key) ? strings[key] : undefined;
      var el = document.getElementById(ELEMENT_OF[key]);
      if (el) el.textContent = typeof value === 'string' && value !== '' ? value : FALLBACK[key];
    });
  }

  function reachable() {
    // A plain-http development server cannot be probed from here; open it straight away.
    if (target.indexOf('http://') === 0) return Promise.resolve(true);
    return new Promise(function (resolve) {
      var controller = typeof AbortController === 'function' ? new AbortController() : null;
      var limit = setTimeout(function () {
        if (controller) controller.abort();
        resolve(false);
      }, PROBE_TIMEOUT_MS);
      function settle(ok) {
        clearTimeout(limit);
        resolve(ok);
      }
      try {
        var init = { mode: 'no-cors', cache: 'no-store' };
        if (controller) init.signal = controller.signal;
        fetch(target, init).then(
          function () {
            settle(true);
          },
          function () {
            settle(false);
          }
        );
      } catch (e) {
        settle(false);
      }
    });
  }

  function cancelRetry() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  function open() {
    cancelRetry();
    reachable().then(function (ok) {
      if (ok) {
        window.location.replace(target);
        return;
      }
      setState('offline');
      // Probes can overlap (an "online" event during a retry); keep a single retry pending.
      cancelRetry();
      timer = setTimeout(open, RETRY_MS);
    });
  }

  label(null);

  document.getElementById('retry').addEventListener('click', function () {
    setState('opening');
    open();
  });
  window.addEventListener('online', open);

  var shell = window.__murloShell;
  var asked;
  try {
    asked = shell && typeof shell.invoke === 'function' ? Promise.resolve(shell.invoke('boot_state')) : Promise.reject(new Error('no page interface'));
  } catch (e) {
    asked = Promise.reject(e);
  }
  asked
    .then(
      function (answer) {
        if (isObject(answer)) {
          if (typeof answer.url === 'string') target = answer.url;
          label(answer.ui);
        } else {
          label(null);
        }
      },
      function () {}
    )
    .then(function () {
      // Sent back here because the web application could not be reached: say so, and try
      // again after the usual pause.
      if (window.location.search === '?offline') {
        setState('offline');
        cancelRetry();
        timer = setTimeout(open, RETRY_MS);
        return;
      }
      open();
    });
})();
