// The main window's first page: shows the bird while the web application is reached, then
// replaces itself with it; shows a calm offline page and keeps trying while it cannot.
(function () {
  'use strict';

  var RETRY_MS = 4000;
  // Without an answer by then the page says it cannot reach the web application. The probe is not
  // given up for that: a slow server (a cold start, a slow link) opens as soon as it answers.
  var OFFLINE_AFTER_MS = 10000;
  // Probes waiting for an answer at once, at most: the first one, which waits as long as the
  // server takes, and two later ones, so that a server that took a request, never answered it
  // and then recovered is asked afresh. A server that never answers holds three requests, not one
  // more every retry.
  var MOST_PROBES = 3;
  // A later probe with no answer by then is given up, which lets the next retry ask again over a
  // fresh connection. Retries come 14 s apart while nothing answers (10 s, then 4 s), so a
  // recovered server is asked again within 35 s, or 49 s when "online" or "Try again" started two
  // probes together; a server slower than this is still waited for by the first probe.
  var GIVE_UP_MS = 45000;

  // The same address that boot_state answers; used as it is when boot_state cannot be asked.
  var target = 'https://app.murlo.example/';
  var timer = null; // the next retry
  var verdict = null; // the time limit of the newest probe
  var probes = []; // the probes under way, oldest first
  var newest = null; // the probe that last started
  var opened = false;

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

  function cancelRetry() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  function cancelVerdict() {
    if (verdict !== null) {
      clearTimeout(verdict);
      verdict = null;
    }
  }

  function openWebApp() {
    if (opened) return;
    opened = true;
    cancelRetry();
    cancelVerdict();
    // A slow server takes as long again to send the web application's page: the opening state
    // shows until that page replaces this one, also where the time limit has shown the offline one.
    // The web view draws this page no more once it starts loading another one, so it goes there
    // only once the opening state has been drawn.
    setState('opening');
    afterDrawn(function () {
      window.location.replace(target);
    });
  }

  // Calls then once what the page shows now has been drawn: at the second frame from now, or at
  // once while the page is hidden (it draws nothing, and its frames may never come).
  function afterDrawn(then) {
    var done = false;
    function once() {
      if (done) return;
      done = true;
      document.removeEventListener('visibilitychange', once);
      then();
    }
    if (document.visibilityState === 'hidden') {
      once();
      return;
    }
    document.addEventListener('visibilitychange', once);
    requestAnimationFrame(function () {
      requestAnimationFrame(once);
    });
  }

  function unreachable() {
    cancelVerdict();
    setState('offline');
    // Probes can overlap (an "online" event during a retry); keep a single retry pending.
    cancelRetry();
    timer = setTimeout(retry, RETRY_MS);
  }

  function retry() {
    timer = null;
    probe(false);
  }

  function forget(p) {
    var i = probes.indexOf(p);
    if (i >= 0) probes.splice(i, 1);
    if (p.limit !== null) clearTimeout(p.limit);
    p.limit = null;
  }

  function giveUp(p) {
    p.givenUp = true;
    forget(p);
    if (p.controller) p.controller.abort();
  }

  // Asks the web application's address whether the server answers; any answer opens it, whichever
  // probe brings it. fresh: asked for by the user or by the network coming back, which is worth a
  // new request even while the most probes wait (the oldest later one makes room); a retry then
  // waits for its turn.
  function probe(fresh) {
    cancelRetry();
    if (opened) return;
    // A plain-http development server cannot be probed from here; open it straight away.
    if (target.indexOf('http://') === 0) {
      openWebApp();
      return;
    }
    if (probes.length >= MOST_PROBES) {
      var later = probes.filter(function (q) {
        return !q.patient;
      });
      if (!fresh || !later.length) {
        timer = setTimeout(retry, RETRY_MS);
        return;
      }
      giveUp(later[0]);
    }
    var p = {
      controller: typeof AbortController === 'function' ? new AbortController() : null,
      // The one probe never given up: it waits as long as the server takes.
      patient: !probes.some(function (q) {
        return q.patient;
      }),
      limit: null,
      givenUp: false,
    };
    probes.push(p);
    if (!p.patient) {
      p.limit = setTimeout(function () {
        giveUp(p);
      }, GIVE_UP_MS);
    }
    cancelVerdict();
    verdict = setTimeout(unreachable, OFFLINE_AFTER_MS);
    function failed() {
      // Only the newest probe speaks for the page, and only until its time limit has spoken.
      var speaks = !p.givenUp && p === newest && verdict !== null;
      forget(p);
      if (speaks) unreachable();
    }
    newest = p;
    try {
      var init = { mode: 'no-cors', cache: 'no-store' };
      if (p.controller) init.signal = p.controller.signal;
      fetch(target, init).then(openWebApp, failed);
    } catch (e) {
      failed();
    }
  }

  label(null);

  document.getElementById('retry').addEventListener('click', function () {
    setState('opening');
    probe(true);
  });
  window.addEventListener('online', function () {
    probe(true);
  });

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
        timer = setTimeout(retry, RETRY_MS);
        return;
      }
      probe(false);
    });
})();
