"use strict";
// The viewer page: frames arrive as binary messages (a JSON header and raw arrays),
// state and results as JSON text. Only the newest frame is drawn.
(() => {
  const token = document.body.dataset.token;
  const $ = (id) => document.getElementById(id);
  const withToken = (path) => path + (path.includes("?") ? "&" : "?") + "token=" + token;
  const stats = (window.kovaStats = {
    frames: 0, frame: null, received: null, latency: null, latencies: [], minLatency: null, mode: null,
    drawnFps: 0, dropped: 0, paused: false,
  });
  let hello = null, pending = null, current = null, selected = "distance", socket = null;
  let range = null, controlsMode = null, pointView = null, lastState = null, drawScheduled = false;
  let paused = false, held = [];  // frames received while paused, oldest first, for stepping
  const latencyWindow = 30, heldMax = 64;
  const drawTimes = [];
  // Controls the user has just sent, by name: [value, time]; the server's echo does not
  // overwrite them until it reports that value or a moment has passed.
  const sent = {};

  // --- socket ----------------------------------------------------------------------
  function connect() {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    socket = new WebSocket(`${scheme}://${location.host}/ws?token=${token}`);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      $("connection").textContent = "live";
      $("connection").className = "good";
    };
    socket.onclose = () => {
      $("connection").textContent = "offline"; $("connection").className = "bad";
      setTimeout(connect, 1000);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") { onMessage(JSON.parse(event.data)); return; }
      const frame = { buffer: event.data, receivedAt: performance.now() };
      stats.received = headerOf(frame.buffer).frame;
      lastFrameAt = Date.now();
      if (paused) {
        if (held.length < heldMax) held.push(frame);
        return;
      }
      pending = frame;
      if (!drawScheduled) { drawScheduled = true; requestAnimationFrame(drawPending); }
    };
  }
  const send = (message) => socket && socket.readyState === 1 && socket.send(JSON.stringify(message));
  let lastFrameAt = 0;
  setInterval(() => {
    if (socket && socket.readyState === 1) {
      const stalled = Date.now() - lastFrameAt > 2000;
      $("connection").textContent = stalled ? "no frames" : "live";
      $("connection").className = stalled ? "bad" : "good";
    }
  }, 500);

  function onMessage(message) {
    if (message.type === "hello") {
      hello = message;
      $("source").textContent = message.source;
      $("snapshot-ply").disabled = !message.features.ply;
      $("snapshot-ply").title = message.features.ply ? "" : "PLY needs point clouds, not available in this build";
    } else if (message.type === "state") {
      showState(message);
    } else if (message.type === "recording") {
      showRecording(message.recording);
    } else if (message.type === "error") {
      $("result").textContent = message.message;
      $("result").className = "refused";
    }
  }

  // --- frames ----------------------------------------------------------------------
  function headerOf(buffer) {
    const length = new DataView(buffer).getUint32(0, true);
    return JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  }

  function parse(buffer) {
    const length = new DataView(buffer).getUint32(0, true);
    const header = headerOf(buffer);
    const base = 4 + length, arrays = {};
    for (const a of header.arrays) {
      const count = a.shape.reduce((x, y) => x * y, 1);
      const Type = a.dtype === "<f4" ? Float32Array : Uint16Array;
      arrays[a.name] = new Type(buffer, base + a.offset, count);
    }
    header.images = header.arrays.map((a) => a.name).filter((n) => n !== "points");
    return { header, arrays };
  }

  function drawPending() {
    drawScheduled = false;
    if (!pending || !hello) return;
    const frame = pending;
    pending = null;
    show(frame);
  }

  function show(frame) {
    const previous = current ? current.header : null;
    current = parse(frame.buffer);
    const h = current.header;
    stats.frames++;
    if (previous && !paused && h.mode === previous.mode && h.frame > previous.frame + 1) {
      stats.dropped += h.frame - previous.frame - 1;
    }
    stats.frame = h.frame;
    stats.mode = h.mode;
    showImageButtons(h.images);
    if (selected === "3d") { drawPoints(); $("legend").replaceChildren(); delete $("legend").dataset.key; }
    else drawImage();
    if (twoPanes()) drawPane2();
    showReadout();
    // The frame's wait on the server, then this page's own receive-to-draw time: each on
    // one clock, so neither can run backwards.
    const now = performance.now();
    const latency = Math.max(0, parseFloat(h.age) || 0) + Math.max(0, now - frame.receivedAt);
    stats.latencies.push(latency);
    if (stats.latencies.length > latencyWindow) stats.latencies.shift();
    stats.latency = stats.latencies.reduce((a, b) => a + b, 0) / stats.latencies.length;
    stats.minLatency = stats.minLatency === null ? latency : Math.min(stats.minLatency, latency);
    drawTimes.push(now);
    while (drawTimes.length && now - drawTimes[0] > 2000) drawTimes.shift();
    stats.drawnFps = drawTimes.length > 1 ? (drawTimes.length - 1) * 1000 / (now - drawTimes[0]) : 0;
    $("frame-number").textContent = h.frame;
    $("fps").textContent = h.fps.toFixed(1);
    $("drawn-fps").textContent = stats.drawnFps.toFixed(1);
    $("dropped").textContent = stats.dropped;
    $("temperature").textContent = h.temperature == null ? "–" : h.temperature.toFixed(1);
    $("latency").textContent = stats.latency.toFixed(0);
  }

  // --- pause and step ------------------------------------------------------------------
  function setPaused(on) {
    paused = stats.paused = on;
    held = [];
    $("pause").textContent = on ? "resume" : "pause";
    $("pause").classList.toggle("on", on);
    $("step").disabled = !on;
  }
  $("pause").onclick = () => setPaused(!paused);
  $("step").onclick = () => {
    // The frame after the one shown: the first held one that is newer.
    while (held.length && current && headerOf(held[0].buffer).frame <= current.header.frame) held.shift();
    if (held.length) show(held.shift());
  };

  const hasPoints = (mode) => !lastState || (lastState.pointModes || []).includes(mode);

  function showImageButtons(names) {
    const all = names.concat(["3d"]);
    if (!names.includes(selected) && !(selected === "3d" && hasPoints(stats.mode))) select(names[0]);
    const nav = $("images");
    if (nav.dataset.names !== all.join()) {
      nav.dataset.names = all.join();
      nav.replaceChildren(...all.map((name) => {
        const b = document.createElement("button");
        b.textContent = name === "3d" ? "3D" : name;
        b.dataset.name = name;
        if (name === "3d" && !hello.features.pointClouds) b.title = "needs point clouds, not available in this build";
        b.onclick = () => select(name);
        return b;
      }));
    }
    for (const b of nav.children) {
      b.classList.toggle("on", b.dataset.name === selected);
      if (b.dataset.name === "3d" && hello.features.pointClouds) {
        b.disabled = !hasPoints(stats.mode);
        b.title = b.disabled ? `${stats.mode} frames hold no distance, so no points: 3D needs DIST_AMP or DIST_AMP_HDR` : "";
      }
    }
  }

  function select(name) {
    selected = name;
    range = null;
    const threeD = name === "3d";
    $("image").hidden = threeD;
    $("points").hidden = !threeD || !hello.features.pointClouds;
    $("points-missing").hidden = !threeD || hello.features.pointClouds;
    $("points-missing").textContent = "The 3D view needs point clouds, not available in this build.";
    send({ op: "points", on: threeD });
    if (current) threeD ? drawPoints() : drawImage();
    showImageButtons(current ? current.header.images : []);
  }

  const isCoded = (name) => name === "distance" || name === "amplitude";
  const unitOf = (name) => (name === "distance" ? " mm" : "");

  function autoRange(data, name, range) {
    const limit = isCoded(name) ? hello.errorStart : Infinity;
    const values = [];
    for (let i = 0; i < data.length; i += 7) if (data[i] < limit) values.push(data[i]);
    if (!values.length) return [0, 1];
    values.sort((a, b) => a - b);
    let lo = values[Math.floor(values.length * 0.01)], hi = values[Math.floor(values.length * 0.99)];
    const step = name === "distance" ? 100 : 1;
    lo = Math.floor(lo / step) * step;
    hi = Math.max(Math.ceil(hi / step) * step, lo + step);
    // Settle on a range instead of flickering with every frame.
    if (range && range.name === name && Math.abs(range.lo - lo) <= 2 * step && Math.abs(range.hi - hi) <= 2 * step) {
      return [range.lo, range.hi];
    }
    return [lo, hi];
  }

  function currentRange(data, name) {
    let lo, hi;
    if ($("auto-range").checked) {
      [lo, hi] = autoRange(data, name, range);
      $("range-lo").value = lo;
      $("range-hi").value = hi;
    } else {
      lo = Number($("range-lo").value);
      hi = Math.max(Number($("range-hi").value), lo + 1);
    }
    range = { name, lo, hi };
    return range;
  }

  // Whole multiples of the frame's size where the window has room (crisp pixels, exact
  // readouts), a fraction of it where it has not.
  function fit() {
    const box = $("canvases"), canvas = $("image"), panes = twoPanes() ? 2 : 1;
    const room = (box.clientWidth - 10 * (panes - 1)) / panes, w = canvas.width;
    if (!room || !w) return;
    const scale = room >= w ? Math.floor(room / w) : room / w;
    const width = Math.floor(w * scale) + "px";
    for (const c of [canvas, $("points"), $("image2"), $("colourbar"), $("colourbar-labels")]) {
      if (c.style.width !== width) c.style.width = width;
    }
  }
  window.addEventListener("resize", fit);

  function drawImage() {
    const { header, arrays } = current;
    const name = selected, data = arrays[name];
    if (!data) return;
    const { lo, hi } = currentRange(data, name);
    const { coded, lut, colour } = paint($("image"), header, data, name, lo, hi);
    drawColourBar(lut, lo, hi, unitOf(name), !colour);
    showLegend(coded, data.length);
  }

  // --- the second pane ---------------------------------------------------------------
  const twoPanes = () => $("two-panes").checked;
  let range2 = null;

  function drawPane2() {
    const { header, arrays } = current, choice = $("pane2-image");
    if (choice.dataset.names !== header.images.join()) {
      const keep = choice.value;
      choice.dataset.names = header.images.join();
      choice.replaceChildren(...header.images.map((n) => new Option(n, n)));
      // The image the first pane does not show, unless the user chose one.
      choice.value = header.images.includes(keep) ? keep : header.images.find((n) => n !== selected) || header.images[0];
    }
    const name = choice.value, data = arrays[name];
    if (!data) return;
    const [lo, hi] = autoRange(data, name, range2);
    range2 = { name, lo, hi };
    paint($("image2"), header, data, name, lo, hi);
    $("pane2-range").textContent = `${name} ${lo}–${hi}${unitOf(name)}`;
  }

  $("two-panes").onchange = () => {
    const on = twoPanes();
    $("pane2").hidden = !on;
    $("pane2-image").hidden = !on;
    fit();
    if (on && current) drawPane2();
  };

  // Draws one image into a canvas; returns the error codes it found and the colours used.
  function paint(canvas, header, data, name, lo, hi) {
    if (canvas.width !== header.width || canvas.height !== header.height) {
      canvas.width = header.width;
      canvas.height = header.height;
    }
    fit();
    const colour = name === "distance" || name === "amplitude";
    const lut = colour ? hello.colourLut : hello.grayLut;
    const limit = colour ? hello.errorStart : Infinity, coded = {};
    const image = new ImageData(header.width, header.height);
    const px = image.data, scale = 254 / (hi - lo);
    for (let i = 0, j = 0; i < data.length; i++, j += 4) {
      const v = data[i];
      if (v >= limit) {
        coded[v] = (coded[v] || 0) + 1;
        const err = hello.errorColours[v] || hello.errorColour;
        px[j] = err[0]; px[j + 1] = err[1]; px[j + 2] = err[2];
      } else {
        let t = (v - lo) * scale;
        t = t < 0 ? 0 : t > 254 ? 254 : t;
        // Raw images on a square-root scale, as in the saved pictures.
        if (!colour) t = Math.sqrt(t / 254) * 254;
        const k = 3 * ((t + 0.5) | 0);
        px[j] = lut[k]; px[j + 1] = lut[k + 1]; px[j + 2] = lut[k + 2];
      }
      px[j + 3] = 255;
    }
    canvas.getContext("2d").putImageData(image, 0, 0);
    return { coded, lut, colour };
  }

  // Every error code in the image: its colour, its name and the share of pixels it covers.
  function showLegend(coded, total) {
    const codes = Object.keys(coded).map(Number).sort((a, b) => a - b);
    const key = codes.map((c) => `${c}:${Math.round((1000 * coded[c]) / total)}`).join();
    const legend = $("legend");
    if (legend.dataset.key === key) return;
    legend.dataset.key = key;
    legend.replaceChildren(...codes.map((c) => {
      const item = document.createElement("span");
      item.className = "legend-item";
      item.dataset.code = c;
      const swatch = document.createElement("i");
      swatch.style.background = `rgb(${(hello.errorColours[c] || hello.errorColour).join(",")})`;
      item.append(swatch, `${hello.errorCodes[c] || "error " + c} ${((100 * coded[c]) / total).toFixed(1)} %`);
      return item;
    }));
  }

  // Evenly labelled from lo to hi: each position has the colour its value has in the image,
  // on the raw images' square-root scale too.
  function drawColourBar(lut, lo, hi, unit, sqrt) {
    const bar = $("colourbar"), ctx = bar.getContext("2d");
    const img = ctx.createImageData(bar.width, bar.height);
    for (let x = 0; x < bar.width; x++) {
      const t = x / (bar.width - 1);
      const k = 3 * (((sqrt ? Math.sqrt(t) : t) * 254 + 0.5) | 0);
      for (let y = 0; y < bar.height; y++) {
        const j = 4 * (y * bar.width + x);
        img.data[j] = lut[k]; img.data[j + 1] = lut[k + 1]; img.data[j + 2] = lut[k + 2]; img.data[j + 3] = 255;
      }
    }
    ctx.putImageData(img, 0, 0);
    $("bar-lo").textContent = lo + unit;
    $("bar-mid").textContent = Math.round((lo + hi) / 2) + unit;
    $("bar-hi").textContent = hi + unit;
  }

  // --- hover -----------------------------------------------------------------------
  function describe(name, value) {
    if (isCoded(name) && value >= hello.errorStart) {
      return `${name} ${hello.errorCodes[value] || "error"} (${value})`;
    }
    return `${name} ${value}${unitOf(name)}`;
  }

  let hover = null;  // the pixel under the pointer, read out again with every frame

  function showReadout() {
    if (!current || !hover) return;
    const h = current.header, [x, y] = hover;
    if (x >= h.width || y >= h.height) return;
    const i = y * h.width + x;
    const parts = h.images.map((name) => describe(name, current.arrays[name][i]));
    $("readout").textContent = `x ${x} y ${y} · ` + parts.join(" · ");
  }

  $("image").addEventListener("mousemove", (event) => {
    if (!current) return;
    const canvas = event.currentTarget, h = current.header;
    const x = Math.floor((event.offsetX * h.width) / canvas.clientWidth);
    const y = Math.floor((event.offsetY * h.height) / canvas.clientHeight);
    if (x < 0 || y < 0 || x >= h.width || y >= h.height) return;
    hover = [x, y];
    showReadout();
  });
  $("image").addEventListener("mouseleave", () => { hover = null; });

  // --- 3D --------------------------------------------------------------------------
  function drawPoints() {
    if (!hello.features.pointClouds || !current || !current.arrays.points) return;
    if (!pointView) pointView = new window.KovaPoints($("points"));
    const d = current.arrays.distance;
    const { lo, hi } = currentRange(d, "distance");
    pointView.update(current.arrays.points, d, lo, hi, hello.colourLut);
    drawColourBar(hello.colourLut, lo, hi, " mm");
  }

  // --- controls --------------------------------------------------------------------
  function editing(name, input) {
    // Focused, or typed into (emptied, say) and not yet committed.
    if (document.activeElement === input || input.dataset.dirty) return true;
    const s = sent[name];
    return !!s && Date.now() - s[1] < 1500;
  }

  function setControl(name, value) {
    sent[name] = [value, Date.now()];
    send({ op: "set", name, value });
  }

  function showState(state) {
    lastState = state;
    $("mode-name").textContent = state.mode;
    const form = $("controls");
    if (controlsMode !== state.mode) {
      controlsMode = state.mode;
      const rows = [];
      let group = null;
      for (const c of state.controls) {
        if (c.group && c.group !== group) {
          group = c.group;
          const heading = document.createElement("h3");
          heading.className = "group";
          heading.textContent = group;
          rows.push(heading);
        }
        rows.push(makeControl(c));
      }
      form.replaceChildren(...rows);
    }
    const result = state.result;
    if (result && sent[result.name] && String(sent[result.name][0]) === String(result.requested)) {
      delete sent[result.name];  // the answer to the newest value sent
    }
    for (const c of state.controls) {
      const row = form.querySelector(`[data-name="${c.name}"]`);
      if (!row) continue;
      const input = row.querySelector("input, select");
      const number = row.querySelector("input[type=number]");
      if (c.kind === "switch") input.checked = c.value !== 0;
      else if (c.kind === "menu") input.value = nameOfMode(c);
      else {
        // A value being edited or just sent stays as the user has it.
        if (!editing(c.name, input) && !editing(c.name, number)) {
          input.value = c.value;
          number.value = c.value;
        }
        const choice = row.querySelector("select.calibrated");
        if (choice && document.activeElement !== choice) {
          choice.value = (c.calibrated || []).includes(c.value) ? String(c.value) : "other";
        }
      }
      row.querySelector("output").textContent = shown(c);
      row.classList.remove("refused");
    }
    const box = $("result");
    if (result) {
      const warnings = result.warnings || [];
      box.textContent = result.ok
        ? `${result.name} set` + (warnings.length ? `; the library warns: ${warnings.join(" ")}` : "")
        : `${result.name}: ${result.message}`;
      box.className = result.ok ? (warnings.length ? "warning" : "") : "refused";
      const row = form.querySelector(`[data-name="${result.name}"]`);
      if (row && !result.ok) row.classList.add("refused");
    }
    const ply = $("snapshot-ply");
    if (hello && hello.features.ply) {
      ply.disabled = !hasPoints(state.mode);
      ply.title = ply.disabled ? `${state.mode} frames hold no distance: PLY needs DIST_AMP or DIST_AMP_HDR` : "";
    }
    if (current) showImageButtons(current.header.images);
    showRecording(state.recording);
  }

  function shown(c) {
    if (c.kind === "menu") return nameOfMode(c);
    if (c.unit === "Hz") return c.value / 1e6 + " MHz";
    return c.value + (c.unit ? " " + c.unit : "");
  }

  const modeNames = { 0: "DIST_AMP", 1: "GRAYSCALE", 2: "DIST_AMP_HDR", 4: "DCS4" };
  const nameOfMode = (c) => modeNames[c.value] || String(c.value);

  function makeControl(c) {
    const row = document.createElement("div");
    row.className = "control";
    row.dataset.name = c.name;
    const label = document.createElement("label");
    label.textContent = c.name;
    const range = c.kind === "slider" ? ` (${c.min} to ${c.max}${c.unit ? " " + c.unit : ""})` : "";
    label.title = (c.description || c.name) + range;
    const output = document.createElement("output");
    let input, number = null, choice = null;
    if (c.kind === "menu") {
      input = document.createElement("select");
      for (const o of c.options) input.add(new Option(o, o));
      input.onchange = () => send({ op: "set", name: c.name, value: input.value });
    } else if (c.kind === "switch") {
      input = document.createElement("input");
      input.type = "checkbox";
      input.onchange = () => send({ op: "set", name: c.name, value: input.checked ? 1 : 0 });
    } else {
      input = document.createElement("input");
      input.type = "range";
      Object.assign(input, { min: c.min, max: c.max, step: c.step });
      number = document.createElement("input");
      number.type = "number";
      Object.assign(number, { min: c.min, max: c.max, step: 1, id: "number-" + c.name });
      number.title = `${c.name}${c.unit ? " in " + c.unit : ""}, ${c.min} to ${c.max}`;
      input.oninput = () => { number.value = input.value; };
      input.onchange = () => setControl(c.name, Number(input.value));
      number.oninput = () => { number.dataset.dirty = "1"; };
      number.onchange = () => {
        if (number.value === "") { number.dataset.dirty = "1"; return; }
        delete number.dataset.dirty;
        input.value = number.value;
        setControl(c.name, Number(number.value));
      };
      if (c.calibrated && c.calibrated.length) {
        // The calibrated frequencies first; any other is the user's to type, with the library's warning.
        choice = document.createElement("select");
        choice.className = "calibrated";
        choice.id = "calibrated-" + c.name;
        for (const f of c.calibrated) choice.add(new Option(`${f / 1e6} MHz (calibrated)`, String(f)));
        choice.add(new Option("other (uncalibrated)", "other"));
        choice.onchange = () => {
          if (choice.value !== "other") setControl(c.name, Number(choice.value));
          else number.focus();
        };
      }
    }
    input.id = "control-" + c.name;
    label.htmlFor = input.id;
    if (number) row.append(label, input, number, output);
    else row.append(label, input, output);
    if (choice) {
      const spacer = document.createElement("span");
      row.append(spacer, choice);
    }
    return row;
  }

  // --- actions ---------------------------------------------------------------------
  function showRecording(rec) {
    const button = $("record");
    button.disabled = !rec.available;
    button.title = rec.available ? "" : rec.why;
    button.classList.toggle("on", !!rec.on);
    button.textContent = rec.on ? "stop recording" : "record";
    let text = rec.why || "";
    if (rec.available && rec.file) {
      text = `${rec.file} ${(rec.bytes / 1e6).toFixed(1)} MB`;
      if (rec.on) text += `, ${(rec.seconds || 0).toFixed(0)} s` + (rec.dropped ? `, ${rec.dropped} sets dropped` : "");
    }
    $("record-state").textContent = text;
  }

  function download(path) {
    const a = document.createElement("a");
    a.href = withToken(path);
    a.download = "";
    document.body.append(a);
    a.click();
    a.remove();
  }

  $("snapshot-png").onclick = () => {
    const name = selected === "3d" ? "distance" : selected;
    // The range shown, when the user set it; the server's own otherwise.
    const manual = !$("auto-range").checked && range ? `&lo=${Math.round(range.lo)}&hi=${Math.round(range.hi)}` : "";
    download(`/snapshot.png?image=${name}${manual}`);
  };
  $("reset").onclick = () => send({ op: "reset" });
  $("snapshot-ply").onclick = () => download("/snapshot.ply");
  $("record").onclick = () => send({ op: "record", on: !$("record").classList.contains("on") });
  $("auto-range").onchange = () => { range = null; };
  connect();
})();
