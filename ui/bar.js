// The capture bar page: one field, Return sends, Escape clears then closes; voice notes record in
// the same bar. Delivery happens natively; this page only shows what could not be kept, and that
// a murl is being saved while its answer is slow to come (an update's switch holds it).
(function () {
  'use strict';

  var L = window.BarLogic;

  var WAVE_BARS = 28;
  var METER_MAX_PX = 34;
  var CLOCK_MS = 250;
  var FFT_SIZE = 128;
  var DEFAULT_MIME = 'audio/mp4';
  // The web application's texts have no sentence for a murl that waits for its answer, so the
  // bar carries its own; it is not translated.
  var SAVING = 'Saving\u2026';

  var html = document.documentElement;
  var card = document.getElementById('card');
  var field = document.getElementById('q');
  var listeningLabel = document.getElementById('listening');
  var wave = document.getElementById('wave');
  var clock = document.getElementById('timer');
  var message = document.getElementById('message');

  var strings = {};
  var recording = null;
  // The sentence of the last problem, shown until it is cleared (null: none).
  var problem = null;
  // The words whose bar_submit is unanswered: { words, returned: [{ text, reason }] }. They stay
  // in the field, which takes no typing meanwhile, so Return cannot send them twice and nothing
  // typed is lost when the answer empties the field. Words handed back meanwhile wait for it.
  var held = null;
  // Voice notes whose bar_submit_voice is unanswered.
  var voiceSaving = 0;
  // Counts microphone requests, so a late answer to an earlier one cannot take over the bar.
  var voiceAttempt = 0;
  // Recordings ended to be sent whose bar_submit_voice is not asked for yet.
  var unsent = 0;
  // voice_stop (an update's switch) waits for its answer: the voice note of the recording it
  // ended, or bar_no_recording once nothing more will be sent.
  var stopAsked = false;

  function noop() {}

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  // Unicode white space, as the native side trims; see bar-logic.js.
  var WS = '\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000';
  var EDGES = new RegExp('^[' + WS + ']+|[' + WS + ']+$', 'g');
  function trim(value) {
    return text(value).replace(EDGES, '');
  }

  function invoke(command, args) {
    var shell = window.__murloShell;
    if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error('no page interface'));
    try {
      return Promise.resolve(args === undefined ? shell.invoke(command) : shell.invoke(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function tell(command, args) {
    invoke(command, args).catch(noop);
  }

  function listen(event, handler) {
    var shell = window.__murloShell;
    if (!shell || typeof shell.listen !== 'function') return;
    try {
      Promise.resolve(
        shell.listen(event, function (e) {
          handler(isObject(e) ? e.payload : undefined);
        })
      ).catch(noop);
    } catch (e) {
      // no events then; the field still works
    }
  }

  function mode() {
    return card.getAttribute('data-mode');
  }

  function setMode(value) {
    card.setAttribute('data-mode', value);
  }

  function syncHasText() {
    card.classList.toggle('has-text', trim(field.value) !== '');
  }

  // The bar at rest (no recording): a problem first, else the waiting line while a murl is
  // being saved, else the bare field.
  function rest() {
    card.classList.remove('sending');
    if (problem !== null) {
      message.textContent = problem;
      setMode('error');
    } else if (held !== null || voiceSaving > 0) {
      message.textContent = SAVING;
      setMode('saving');
    } else {
      message.textContent = '';
      setMode('input');
    }
  }

  function clearProblem() {
    problem = null;
    rest();
  }

  function showProblem(sentence) {
    problem = sentence;
    rest();
  }

  function applyUi(ui) {
    if (!isObject(ui)) return;
    strings = isObject(ui.strings) ? ui.strings : {};
    if (typeof ui.theme === 'string' && ui.theme !== '') html.setAttribute('data-theme', ui.theme);
    else html.removeAttribute('data-theme');
    html.dir = ui.rtl === true ? 'rtl' : 'ltr';
    if (typeof ui.locale === 'string' && ui.locale !== '') html.lang = ui.locale;
    var placeholder = text(strings.placeholder);
    field.placeholder = placeholder;
    field.setAttribute('aria-label', placeholder !== '' ? placeholder : 'Murlo');
    listeningLabel.textContent = text(strings.listening);
  }

  // Words handed back go in front of the draft with their sentence; during a recording the
  // sentence waits for the bar to come to rest.
  function comeBack(words, reason) {
    if (held !== null) {
      held.returned.push({ text: words, reason: reason });
      return;
    }
    field.value = L.restoreDraft(words, field.value);
    problem = L.failureMessage(reason, strings);
    if (mode() !== 'voice') rest();
    syncHasText();
  }

  function hold(words) {
    held = { words: words, returned: [] };
    field.readOnly = true;
    card.classList.add('held');
  }

  function answered(outcome) {
    var done = held;
    held = null;
    field.readOnly = false;
    card.classList.remove('held');
    if (outcome === 'saved') {
      field.value = '';
      syncHasText();
      if (mode() !== 'voice') rest();
    } else {
      comeBack(done.words, outcome);
    }
    done.returned.forEach(function (r) {
      comeBack(r.text, r.reason);
    });
  }

  function send() {
    if (held !== null) return; // one text, one murl: its answer is awaited
    var words = trim(field.value);
    if (words === '') return;
    hold(words);
    clearProblem();
    invoke('bar_submit', { text: words }).then(
      function (accepted) {
        if (accepted === true) answered('saved');
        else answered(accepted === false ? 'full' : 'failed');
      },
      function () {
        answered('failed');
      }
    );
  }

  // ---- voice notes ----

  function stopTracks(stream) {
    try {
      stream.getTracks().forEach(function (track) {
        track.stop();
      });
    } catch (e) {
      // nothing more to release
    }
  }

  function restMeter() {
    for (var i = 0; i < wave.children.length; i++) wave.children[i].style.height = '';
  }

  function startMeter(rec) {
    try {
      var Context = window.AudioContext || window.webkitAudioContext;
      var audio = new Context();
      rec.audio = audio;
      var source = audio.createMediaStreamSource(rec.stream);
      var analyser = audio.createAnalyser();
      analyser.fftSize = FFT_SIZE;
      source.connect(analyser);
      if (audio.state !== 'running') {
        try {
          Promise.resolve(audio.resume()).catch(noop);
        } catch (e) {
          // a meter that stays flat is fine
        }
      }
      var magnitudes = new Uint8Array(analyser.frequencyBinCount);
      var bars = wave.children;
      var frame = function () {
        if (recording !== rec) return;
        analyser.getByteFrequencyData(magnitudes);
        var heights = L.meterHeights(magnitudes, WAVE_BARS, METER_MAX_PX);
        for (var i = 0; i < bars.length && i < heights.length; i++) bars[i].style.height = heights[i] + 'px';
        rec.frame = requestAnimationFrame(frame);
      };
      rec.frame = requestAnimationFrame(frame);
    } catch (e) {
      // no meter; the recording goes on without it
    }
  }

  function closeAudio(rec) {
    if (!rec.audio) return;
    try {
      Promise.resolve(rec.audio.close()).catch(noop);
    } catch (e) {
      // already closed
    }
    rec.audio = null;
  }

  function encode(blob) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var url = text(reader.result);
        var comma = url.indexOf(',');
        resolve(comma < 0 ? '' : url.slice(comma + 1));
      };
      reader.onerror = function () {
        reject(reader.error);
      };
      reader.readAsDataURL(blob);
    });
  }

  function answerNoRecording() {
    stopAsked = false;
    tell('bar_no_recording');
  }

  // A recording ended to be sent went out as a voice note, or had nothing to send.
  function voiceSettled(rec, sent) {
    if (!rec.unsent) return;
    rec.unsent = false;
    unsent--;
    if (sent) stopAsked = false;
    else if (stopAsked && unsent === 0) answerNoRecording();
  }

  function finishVoice(rec) {
    if (rec.finished) return;
    rec.finished = true;
    stopTracks(rec.stream);
    closeAudio(rec);
    var duration = performance.now() - rec.start;
    var type = text(rec.recorder.mimeType) || DEFAULT_MIME;
    var blob = new Blob(rec.chunks, { type: type });
    if (!rec.send) return;
    // A newer recording may own the bar by now; leave its mode alone.
    var current = function () {
      return voiceAttempt === rec.attempt;
    };
    if (!L.keepRecording(duration, blob.size)) {
      voiceSettled(rec, false);
      if (current()) {
        rest();
        tell('bar_hide');
      }
      return;
    }
    var saving = false;
    encode(blob)
      .then(function (base64) {
        var answer = invoke('bar_submit_voice', { base64: base64, mime: type });
        voiceSettled(rec, true);
        // Shown once asked, so an answer that comes at once hides the bar before it grows.
        saving = true;
        voiceSaving++;
        if (current() && mode() === 'voice') {
          message.textContent = SAVING;
          card.classList.add('sending');
        }
        return answer;
      })
      .then(
        function (accepted) {
          // false means the outbox is full, and only that; any other answer is a failure.
          if (accepted === true) return null;
          return accepted === false ? 'full' : 'failed';
        },
        function () {
          // The recording could not be read, or the native side could not keep it.
          voiceSettled(rec, false);
          return 'failed';
        }
      )
      .then(function (reason) {
        if (saving) voiceSaving--;
        if (current() && reason !== null) {
          // A recording cannot be handed back like words: say so and bring the bar back.
          showProblem(L.failureMessage(reason, strings));
          tell('bar_show');
        } else if (current() || mode() !== 'voice') {
          rest();
        }
      });
  }

  function begin(stream, attempt) {
    var recorder;
    try {
      recorder = new MediaRecorder(stream);
    } catch (e) {
      stopTracks(stream);
      showProblem(L.failureMessage('failed', strings));
      return;
    }
    var rec = {
      stream: stream,
      recorder: recorder,
      chunks: [],
      start: performance.now(),
      send: false,
      frame: 0,
      clock: 0,
      limit: 0,
      audio: null,
      attempt: attempt,
      finished: false,
      unsent: false,
    };
    recorder.addEventListener('dataavailable', function (e) {
      if (e.data && e.data.size > 0) rec.chunks.push(e.data);
    });
    recorder.addEventListener('stop', function () {
      finishVoice(rec);
    });
    try {
      recorder.start();
    } catch (e) {
      stopTracks(stream);
      showProblem(L.failureMessage('failed', strings));
      return;
    }
    recording = rec;
    rec.clock = setInterval(function () {
      clock.textContent = L.formatTimer(performance.now() - rec.start);
    }, CLOCK_MS);
    rec.limit = setTimeout(function () {
      if (recording === rec) stopVoice(true);
    }, L.MAX_RECORDING_MS);
    startMeter(rec);
  }

  function startVoice() {
    if (recording) return;
    var attempt = ++voiceAttempt;
    clearProblem();
    setMode('voice');
    card.classList.add('starting');
    clock.textContent = '0:00';
    restMeter();
    var asked;
    try {
      asked = Promise.resolve(navigator.mediaDevices.getUserMedia({ audio: true }));
    } catch (e) {
      asked = Promise.reject(e);
    }
    asked.then(
      function (stream) {
        if (attempt !== voiceAttempt || recording) {
          stopTracks(stream);
          return;
        }
        card.classList.remove('starting');
        if (mode() !== 'voice') {
          // closed or stopped while the microphone opened
          stopTracks(stream);
          return;
        }
        begin(stream, attempt);
      },
      function () {
        if (attempt !== voiceAttempt || recording) return;
        card.classList.remove('starting');
        showProblem(L.failureMessage('mic_denied', strings));
      }
    );
  }

  function stopVoice(sendIt) {
    var rec = recording;
    if (!rec) {
      card.classList.remove('starting');
      if (mode() === 'voice') {
        rest();
        tell('bar_hide');
      }
      return;
    }
    recording = null;
    rec.send = sendIt;
    if (sendIt) {
      rec.unsent = true;
      unsent++;
    }
    clearInterval(rec.clock);
    clearTimeout(rec.limit);
    if (rec.frame) cancelAnimationFrame(rec.frame);
    rec.frame = 0;
    if (!sendIt) {
      rest();
      tell('bar_hide');
    }
    try {
      rec.recorder.stop();
    } catch (e) {
      finishVoice(rec);
    }
  }

  // ---- load ----

  for (var i = 0; i < WAVE_BARS; i++) wave.appendChild(document.createElement('i'));

  field.addEventListener('keydown', function (e) {
    if (e.isComposing || e.keyCode === 229) return;
    if (mode() === 'voice') return; // the document's handler has these keys while recording
    if (e.key === 'Enter') {
      e.preventDefault();
      send();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      if (L.escapeAction(field.value, held !== null) === 'clear') {
        field.value = '';
        clearProblem();
        syncHasText();
      } else {
        // The mode stays, so a message line is still there when the bar comes back.
        tell('bar_hide');
      }
    }
  });

  document.addEventListener('keydown', function (e) {
    if (mode() !== 'voice') return;
    if (e.key === 'Enter') {
      e.preventDefault();
      stopVoice(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      stopVoice(false);
    }
  });

  field.addEventListener('input', function () {
    if (mode() === 'error') clearProblem();
    syncHasText();
  });

  card.addEventListener('mousedown', function (e) {
    if (e.target === field || mode() === 'voice') return;
    e.preventDefault();
    field.focus();
  });

  // Nothing said is thrown away: a recording under way is sent when the bar loses the focus, or
  // when the native side ends it (voice_stop, below).
  function endRecording() {
    if (recording) stopVoice(true);
  }

  window.addEventListener('blur', endRecording);

  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(function () {
      tell('bar_resize', { height: Math.ceil(card.getBoundingClientRect().height) });
    }).observe(card);
  }

  listen('ui', applyUi);
  listen('shown', function () {
    if (mode() === 'voice') return;
    field.focus();
    field.select();
  });
  listen('voice_start', startVoice);
  // An update's switch: what is recorded is sent, and the native side waits for it or for word
  // that nothing (more) is.
  listen('voice_stop', function () {
    stopAsked = true;
    if (recording) stopVoice(true);
    else if (unsent === 0) answerNoRecording();
  });
  listen('voice_toggle', function () {
    if (mode() === 'voice') stopVoice(true);
    else startVoice();
  });
  listen('problem', function (payload) {
    showProblem(L.failureMessage(isObject(payload) ? payload.reason : undefined, strings));
  });
  listen('returned', function (payload) {
    if (isObject(payload) && typeof payload.text === 'string') comeBack(payload.text, payload.reason);
  });

  window.addEventListener('focus', function () {
    if (mode() !== 'voice') field.focus();
  });

  // Its answer also carries what was handed back before the page listened (an update's new
  // program brings back a capture its outbox refused), said in the texts it brings.
  invoke('bar_state').then(function (answer) {
    if (!isObject(answer)) return;
    applyUi(answer.ui);
    if (!Array.isArray(answer.returned)) return;
    answer.returned.forEach(function (r) {
      if (!isObject(r)) return;
      if (typeof r.text === 'string') comeBack(r.text, r.reason);
      else showProblem(L.failureMessage(r.reason, strings));
    });
  }, noop);

  syncHasText();
})();
