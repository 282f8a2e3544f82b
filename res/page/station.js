'use strict';
// The operator's page: one tile per slot, redrawn from each state the station pushes. Every
// text from the station is set as text, never as markup.
(function () {
  const slots = document.getElementById('slots');
  const tiles = new Map();
  // How long each state took from the slot's change to this page, in ms (the last 20000).
  const latencies = [];
  window.kelvo = { latencies: latencies };

  function text(el, value) {
    if (el.textContent !== value) el.textContent = value;
  }

  // The token comes once in the address the station printed; it leaves the address bar at once
  // (no history entry, no bookmark, no referrer holds it) and stays in this tab's storage, which
  // is this station's alone: another port of the same host has its own. It travels in a header,
  // never in a cookie, which the browser would send to every port of the host.
  const given = new URLSearchParams(location.search).get('token');
  if (given !== null) {
    sessionStorage.setItem('kelvo-token', given);
    history.replaceState(null, '', location.pathname);
  }
  const token = sessionStorage.getItem('kelvo-token') || '';
  function headers(more) {
    return Object.assign(token ? { Authorization: 'Bearer ' + token } : {}, more || {});
  }

  async function post(name, action, body) {
    const path = name === null ? '/api/' + action : '/api/slots/' + encodeURIComponent(name) + '/' + action;
    const res = await fetch(path, {
      method: 'POST',
      headers: headers({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body || {}),
      credentials: 'omit',
    });
    if (res.ok) return { status: res.status, why: '' };
    try {
      return { status: res.status, why: (await res.json()).error || res.statusText };
    } catch (e) {
      return { status: res.status, why: res.statusText };
    }
  }

  // Writes a failed unit's backup back, once the operator has checked that the unit in the
  // fixture is the one named: the request names it, so a tile that changed meanwhile is refused.
  async function restore(slotName, unit) {
    if (!window.confirm('Restore unit ' + unit + ' in slot ' + slotName + '? Check that the unit in ' +
                        'the fixture is ' + unit + ': its backup (firmware and EEPROM as they ' +
                        'were before its update) is written back.')) {
      return '';
    }
    const res = await post(slotName, 'restore', { unit: unit });
    return res.status === 409 ? '' : res.why;  // a refusal shows in the tile's refusal
  }

  function makeTile(slot) {
    const tile = document.getElementById('tile').content.firstElementChild.cloneNode(true);
    tile.dataset.slot = slot.name;
    const input = tile.querySelector('input[name=unit]');
    input.setAttribute('aria-label', 'unit id for slot ' + slot.name);
    tile.querySelector('.stop').setAttribute('aria-label', 'stop slot ' + slot.name);
    const answer = tile.querySelector('.answer');
    tile.querySelector('form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const unit = input.value.trim();
      input.value = '';
      text(answer, '');
      // A refused scan (409) shows in the tile's refusal, for every browser alike.
      const res = await post(slot.name, 'start', { unit: unit });
      text(answer, res.status === 409 ? '' : res.why);
    });
    tile.querySelector('.stop').addEventListener('click', async () => {
      text(answer, (await post(slot.name, 'stop')).why);
    });
    tile.querySelector('button[name=restore]').addEventListener('click', async () => {
      text(answer, await restore(slot.name, tile.dataset.unit));
    });
    slots.appendChild(tile);
    tiles.set(slot.name, tile);
    return tile;
  }

  function drawSlot(slot) {
    const tile = tiles.get(slot.name) || makeTile(slot);
    tile.dataset.state = slot.state;
    const q = (selector) => tile.querySelector(selector);
    text(q('.name'), slot.name);
    text(q('.port'), slot.port);
    text(q('.unit-id'), slot.unit_id);
    tile.dataset.unit = slot.unit_id;
    const running = slot.state === 'running';
    const phases = {
      idle: 'free: scan a unit',
      waiting: slot.restoring ? 'restoring: switch the unit on' : 'waiting for the unit: switch it on',
      running: (slot.restoring ? 'Restore: ' : '') + slot.phase,
    };
    text(q('.phase'), phases[slot.state] || '');
    q('.fill').style.width = (running ? slot.position : slot.state === 'pass' ? 100 : 0) + '%';
    text(q('.percent'), running ? slot.position + ' %' : '');
    text(q('.left'), running && slot.seconds_left !== null ? slot.seconds_left + ' s left' : '');
    const verdicts = { pass: 'PASS', fail: 'FAIL', stopped: 'STOPPED', restored: 'RESTORED' };
    const verdict = verdicts[slot.state];
    text(q('.verdict'), verdict ? verdict + '  ' + slot.seconds.toFixed(1) + ' s' : '');
    text(q('.reason'), slot.state === 'fail' || slot.state === 'stopped' ? slot.reason : '');
    text(q('.refusal'), slot.refusal ? 'REFUSED: ' + slot.refusal : '');
    q('button[name=restore]').hidden = !slot.restorable;
    const c = slot.counts;
    text(q('.counts'), 'units ' + c.units + ', passed ' + c.passed + ', failed ' + c.failed +
         ', open ' + c.open + ', restored ' + c.restored + ', attempts ' + c.attempts +
         '; first-pass yield ' +
         percent(c.first_pass_yield) + ', final yield ' + percent(c.final_yield));
  }

  function drawEnded(ended) {
    const body = document.getElementById('ended');
    const rows = ended.map((e) => {
      const row = document.createElement('tr');
      const cells = [e.ended.replace('T', ' ').replace(/\.\d+Z$/, ' UTC'), e.slot, e.unit_id,
                     e.result.toUpperCase(), e.seconds.toFixed(1) + ' s', e.reason];
      cells.forEach((value, i) => {
        const cell = document.createElement('td');
        cell.textContent = value;
        if (i === 3) cell.className = e.result;
        row.appendChild(cell);
      });
      return row;
    });
    body.replaceChildren(...rows);
  }

  function percent(fraction) {
    return fraction === null || fraction === undefined ? '-' : Math.round(100 * fraction) + ' %';
  }

  function drawOpen(open) {
    const rows = open.map((u) => {
      const row = document.createElement('tr');
      const ended = u.ended.replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
      for (const value of [u.unit_id, u.slot, u.reason, u.recovery || '', ended]) {
        const cell = document.createElement('td');
        cell.textContent = value;
        row.appendChild(cell);
      }
      if (u.restorable) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = 'Restore';
        button.setAttribute('aria-label', 'restore unit ' + u.unit_id + ' in slot ' + u.slot);
        button.addEventListener('click', async () => {
          const why = await restore(u.slot, u.unit_id);
          if (why) text(link, why);
        });
        row.cells[3].prepend(button, ' ');
      }
      return row;
    });
    document.getElementById('open-list').replaceChildren(...rows);
    document.getElementById('open-units').dataset.count = String(open.length);
  }

  // The release the station sends, and the order: what an operator checks against the job.
  function drawFirmware(f, fields) {
    const el = document.getElementById('firmware');
    const name = [f.name || 'firmware', f.version || ''].join(' ').trim();
    const order = fields['work-order'] ? '  ·  order ' + fields['work-order'] : '';
    text(el, f.pinned
      ? name + '  ·  flash ' + f.flash_sha256.slice(0, 12) + '  ·  eeprom ' + f.eeprom_sha256.slice(0, 12) + order
      : name + '  ·  NOT PINNED: the station file gives no digests for its files' + order);
    el.className = f.pinned ? 'pinned' : 'not-pinned';
  }

  // Draws the slots given, and the counts, open units and last units when the state has them.
  function draw(state, slots) {
    slots.forEach(drawSlot);
    if (state.counts !== undefined) {
      const c = state.counts || { units: 0, passed: 0, failed: 0, open: 0, restored: 0, attempts: 0 };
      for (const key of ['units', 'passed', 'failed', 'open', 'restored', 'attempts']) {
        text(document.getElementById(key), String(c[key]));
      }
      text(document.getElementById('first-pass-yield'), percent(c.first_pass_yield));
      text(document.getElementById('yield'), percent(c.final_yield));
      drawOpen(state.open_units || []);
      text(document.getElementById('summary'), state.summary || '');
      if (state.firmware) drawFirmware(state.firmware, state.fields || {});
      text(document.getElementById('operator-name'),
           state.operator ? 'Operator: ' + state.operator : 'nobody signed in');
      document.body.dataset.operator = state.operator || '';
      drawEnded(state.ended);
      text(document.getElementById('refusal'), state.refusal ? 'REFUSED: ' + state.refusal : '');
    }
    document.body.dataset.seq = state.seq;
  }

  const link = document.getElementById('link');
  const offline = document.getElementById('offline');
  // The operator signs in with a badge scan or a typed name and Enter; every unit started then
  // carries the name in its record.
  const signIn = document.getElementById('sign-in');
  const operatorBox = signIn.querySelector('input[name=operator]');
  async function sign(name) {
    const res = await fetch('/api/operator', {
      method: 'POST',
      headers: headers({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ name: name }),
      credentials: 'omit',
    });
    if (!res.ok) {
      let why = res.statusText;
      try { why = (await res.json()).error || why; } catch (e) { /* the status says it */ }
      text(link, why);
    }
  }
  signIn.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = operatorBox.value.trim();
    operatorBox.value = '';
    if (name) sign(name);
  });
  signIn.querySelector('button[name=sign-out]').addEventListener('click', () => sign(''));
  const endShift = document.querySelector('button[name=end-shift]');
  endShift.addEventListener('click', async () => {
    if (!window.confirm('End the shift? No new unit starts; the running ones finish, then the station ends.')) return;
    const res = await post(null, 'end-shift');
    if (res.why) text(link, res.why);
  });
  // Across the whole page when the station has ended or cannot be reached: nothing here is
  // live then, and no box or button acts; it comes back by itself with the station.
  function setLive(live, why) {
    document.body.classList.toggle('offline', !live);
    text(offline, live ? '' : why);
    for (const control of document.querySelectorAll('input, button')) control.disabled = !live;
  }
  // The station sends its whole state as the stream begins, then what changed: the slots that
  // changed, and the totals and last units when they did. Every slot in a change counts for the
  // latency; nothing of a whole state, which may be old.
  function onState(data) {
    const state = JSON.parse(data);
    if (!state.whole) {
      const now = Date.now();
      for (const slot of state.slots) {
        latencies.push(now - slot.changed_ms);
        if (latencies.length > 20000) latencies.shift();
      }
    }
    draw(state, state.slots);
  }

  // The station's stream of states (Server-Sent Events), read with fetch so that it carries the
  // token's header as every other request does; a lost link is tried again every second.
  async function watch() {
    for (;;) {
      let why = 'no link to the station: retrying…';
      try {
        const res = await fetch('/api/events', { headers: headers(), credentials: 'omit' });
        if (res.ok) {
          link.className = 'link';
          text(link, 'live');
          setLive(true, '');
          const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
          let buffer = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffer += value;
            let end;
            while ((end = buffer.indexOf('\n\n')) >= 0) {
              const data = buffer.slice(0, end).split('\n')
                .filter((line) => line.startsWith('data: '))
                .map((line) => line.slice(6)).join('\n');
              buffer = buffer.slice(end + 2);
              if (data) onState(data);
            }
          }
        } else if (res.status === 401) {
          why = 'open the page with the address the station printed (it holds the token)';
        }
      } catch (e) {
        // the station went away or was never there: said below, tried again
      }
      link.className = 'link lost';
      text(link, why);
      const ended = document.getElementById('summary').textContent !== '';
      setLive(false, (ended ? 'The shift has ended and the station with it: ' :
                      'The station cannot be reached: ') + 'nothing on this page is live (' +
                     why + ')');
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
  watch();
})();
