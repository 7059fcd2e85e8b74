"use strict";
// The viewer page: frames arrive as binary messages (a JSON header and raw arrays),
// state and results as JSON text. Only the newest frame is drawn.
(() => {
  const token = document.body.dataset.token;
  const $ = (id) => document.getElementById(id);
  const withToken = (path) => path + (path.includes("?") ? "&" : "?") + "token=" + token;
  const stats = (window.kovaStats = {
    frames: 0, frame: null, received: null, latency: null, latencies: [], minLatency: null, mode: null,
    drawnFps: 0, dropped: 0, paused: false, set: null,
  });
  let hello = null, pending = null, current = null, selected = "distance", socket = null;
  let range = null, controlsMode = null, pointView = null, lastState = null, drawScheduled = false;
  let replay = null;  // the replay's transport as the server reports it; null for a camera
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
      // A paused replay sends nothing, and is not stalled for it.
      const held = replay && !replay.playing;
      const stalled = !held && Date.now() - lastFrameAt > 2000;
      $("connection").textContent = held ? "paused" : stalled ? "no frames" : "live";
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
    if (h.set != null) {
      stats.set = h.set;
      $("set-number").textContent = h.set;
      if (!$("position").dataset.dragging) $("position").value = h.set;
    }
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

  // --- the replay's transport ------------------------------------------------------------
  function showReplay(state) {
    replay = state || null;
    $("transport").hidden = !replay;
    // A replay pauses at the source; freezing the display alone would only hide that.
    $("pause").hidden = $("step").hidden = !!replay;
    if (!replay) return;
    $("position").max = Math.max(replay.sets - 1, 0);
    $("set-count").textContent = replay.sets;
    $("play").textContent = replay.playing ? "pause" : "play";
    $("play").classList.toggle("on", !replay.playing);
    $("replay-step").disabled = replay.playing;
  }
  $("play").onclick = () => replay && send({ op: "transport", play: !replay.playing });
  $("replay-step").onclick = () => send({ op: "transport", step: true });
  $("position").oninput = () => { $("position").dataset.dragging = "1"; };
  $("position").onchange = () => {
    delete $("position").dataset.dragging;
    send({ op: "transport", seek: Number($("position").value) });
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
    $("points-missing").hidden = !threeD || hello.features.pointClouds;
    $("points-missing").textContent = "The 3D view needs point clouds, not available in this build.";
    if (threeD && pane2Points() && current) {
      // One 3D view at a time: the second pane goes back to an image.
      $("pane2-image").value = current.header.images.find((n) => n !== "distance") || current.header.images[0];
    }
    placePoints();
    wantPoints();
    if (current) threeD ? drawPoints() : drawImage();
    showImageButtons(current ? current.header.images : []);
  }

  const isCoded = (name) => name === "distance" || name === "amplitude";
  const inMm = (name) => name === "distance" || name === "height";
  const unitOf = (name) => (inMm(name) ? " mm" : "");

  function autoRange(data, name, range) {
    const limit = isCoded(name) ? hello.errorStart : Infinity;
    const values = [];
    for (let i = 0; i < data.length; i += 7) if (data[i] < limit) values.push(data[i]);
    if (!values.length) return [0, 1];
    values.sort((a, b) => a - b);
    let lo = values[Math.floor(values.length * 0.01)], hi = values[Math.floor(values.length * 0.99)];
    const step = inMm(name) ? 100 : 1;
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
    drawHistogram(data, name, lo, hi);
    showSelection();
  }

  // --- histogram with draggable min and max ----------------------------------------------
  let histogram = null;  // {lo, hi} of its axis, and the colour range marked on it
  const redraw = () => { if (current) selected === "3d" ? drawPoints() : drawImage(); };

  function drawHistogram(data, name, lo, hi) {
    const canvas = $("histogram"), ctx = canvas.getContext("2d"), W = canvas.width, H = canvas.height;
    const limit = isCoded(name) ? hello.errorStart : Infinity;
    let min = Infinity, max = -Infinity;
    for (let i = 0; i < data.length; i += 3) {
      const v = data[i];
      if (v < limit) { if (v < min) min = v; if (v > max) max = v; }
    }
    if (min > max) { min = 0; max = 1; }
    // The axis holds the image's values and the marked range, so a marker can go past either end.
    const a = Math.min(min, lo, 0), b = Math.max(max, hi) * 1.05 + 1, bins = new Uint32Array(W / 4);
    for (let i = 0; i < data.length; i += 3) {
      const v = data[i];
      if (v < limit) bins[Math.min(bins.length - 1, ((v - a) / (b - a) * bins.length) | 0)]++;
    }
    const top = Math.sqrt(Math.max(...bins)) || 1;
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = "#6c7a91";
    bins.forEach((n, k) => {
      const h = (Math.sqrt(n) / top) * (H - 4);
      ctx.fillRect(k * 4, H - h, 3, h);
    });
    histogram = stats.histogram = { a, b, lo, hi, name };
    ctx.fillStyle = "#fff";
    for (const v of [lo, hi]) ctx.fillRect(Math.round(((v - a) / (b - a)) * (W - 1)) - 1, 0, 3, H);
  }

  let dragging = null;  // "lo" or "hi" while a histogram marker is dragged
  const histogramValue = (event) => {
    const canvas = $("histogram"), x = (event.offsetX * canvas.width) / canvas.clientWidth;
    return histogram.a + (x / (canvas.width - 1)) * (histogram.b - histogram.a);
  };
  $("histogram").addEventListener("mousedown", (event) => {
    if (!histogram) return;
    const v = histogramValue(event);
    dragging = Math.abs(v - histogram.lo) <= Math.abs(v - histogram.hi) ? "lo" : "hi";
    event.preventDefault();
  });
  window.addEventListener("mouseup", () => { dragging = null; });
  $("histogram").addEventListener("mousemove", (event) => {
    if (!dragging || !histogram) return;
    const step = inMm(histogram.name) ? 10 : 1;
    const v = Math.round(histogramValue(event) / step) * step;
    let lo = histogram.lo, hi = histogram.hi;
    if (dragging === "lo") lo = Math.min(v, hi - step);
    else hi = Math.max(v, lo + step);
    $("auto-range").checked = false;
    $("range-lo").value = lo;
    $("range-hi").value = hi;
    redraw();
  });

  // --- rectangle selection ------------------------------------------------------------
  let selection = null, selecting = null;  // [x0, y0, x1, y1] in image pixels, inclusive

  function imagePixel(event) {
    const canvas = $("image"), h = current.header;
    return [Math.max(0, Math.min(h.width - 1, Math.floor((event.offsetX * h.width) / canvas.clientWidth))),
      Math.max(0, Math.min(h.height - 1, Math.floor((event.offsetY * h.height) / canvas.clientHeight)))];
  }

  function meanAndSpread(data, rect, width, limit) {
    let n = 0, valid = 0, sum = 0, squares = 0;
    for (let y = rect[1]; y <= rect[3]; y++) for (let x = rect[0]; x <= rect[2]; x++) {
      const v = data[y * width + x];
      n++;
      if (v >= limit) continue;
      valid++; sum += v; squares += v * v;
    }
    const mean = valid ? sum / valid : NaN;
    return { n, valid, mean, std: valid ? Math.sqrt(Math.max(0, squares / valid - mean * mean)) : NaN };
  }

  function showSelection() {
    const rect = selecting || selection;
    if (!rect || !current) return;
    const h = current.header, parts = [];
    const ctx = $("image").getContext("2d");
    ctx.strokeStyle = "#fff";
    ctx.setLineDash([3, 2]);
    ctx.strokeRect(rect[0] + 0.5, rect[1] + 0.5, rect[2] - rect[0], rect[3] - rect[1]);
    let share = null;
    for (const name of ["distance", "amplitude", "grayscale"]) {
      const data = current.arrays[name];
      if (!data) continue;
      const s = meanAndSpread(data, rect, h.width, isCoded(name) ? hello.errorStart : Infinity);
      if (name === "distance" || share === null) share = s.valid / s.n;
      parts.push(`${name} mean ${s.mean.toFixed(1)}${unitOf(name)} std ${s.std.toFixed(1)}${unitOf(name)}`);
    }
    const w = rect[2] - rect[0] + 1, hgt = rect[3] - rect[1] + 1;
    $("selection").textContent = `selection ${w}×${hgt} px at ${rect[0]} ${rect[1]} · ` + parts.join(" · ")
      + (share === null ? "" : ` · valid ${(100 * share).toFixed(1)} %`);
    $("selection").dataset.valid = share;
  }

  $("image").addEventListener("mousedown", (event) => {
    if (!current) return;
    const [x, y] = imagePixel(event);
    selecting = [x, y, x, y];
    selecting.from = [x, y];
    event.preventDefault();
  });
  $("image").addEventListener("mousemove", (event) => {
    if (!selecting || !current) return;
    const [x, y] = imagePixel(event), [x0, y0] = selecting.from;
    const from = selecting.from;
    selecting = [Math.min(x, x0), Math.min(y, y0), Math.max(x, x0), Math.max(y, y0)];
    selecting.from = from;
    redraw();
  });
  window.addEventListener("mouseup", () => {
    if (!selecting) return;
    // A click without a drag clears the selection.
    const single = selecting[0] === selecting[2] && selecting[1] === selecting[3];
    selection = single ? null : selecting;
    selecting = null;
    if (!selection) $("selection").textContent = "drag over the image to select a rectangle";
    redraw();
  });

  // --- the second pane ---------------------------------------------------------------
  const twoPanes = () => $("two-panes").checked;
  const pane2Points = () => twoPanes() && $("pane2-image").value === "3d";
  const wantPoints = () => send({ op: "points", on: selected === "3d" || pane2Points() });
  let range2 = null;

  // The one 3D canvas goes to the pane that shows 3D.
  function placePoints() {
    const points = $("points"), inPane2 = pane2Points() && selected !== "3d";
    const home = inPane2 ? $("pane2") : $("canvases");
    if (points.parentNode !== home) home.insertBefore(points, inPane2 ? $("pane2-range") : $("points-missing"));
    points.hidden = !hello.features.pointClouds || !(selected === "3d" || inPane2);
    $("image2").hidden = inPane2;
    $("points-tools").hidden = points.hidden;
  }

  function drawPane2() {
    const { header, arrays } = current, choice = $("pane2-image");
    const offered = header.images.concat(hello.features.pointClouds && hasPoints(header.mode) ? ["3d"] : []);
    if (choice.dataset.names !== offered.join()) {
      const keep = choice.value;
      choice.dataset.names = offered.join();
      choice.replaceChildren(...offered.map((n) => new Option(n === "3d" ? "3D" : n, n)));
      // The image the first pane does not show, unless the user chose one.
      choice.value = offered.includes(keep) ? keep : header.images.find((n) => n !== selected) || header.images[0];
      placePoints();
      wantPoints();
    }
    if (choice.value === "3d") {
      if (selected !== "3d") drawPoints(false);
      return;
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
    placePoints();
    wantPoints();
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
  let heights = null;  // mm above the camera's axis, per pixel; reused from frame to frame

  function colourValues(points, by) {
    if (by !== "height") return current.arrays[by];
    const n = points.length / 3;
    if (!heights || heights.length !== n) heights = new Float32Array(n);
    for (let i = 0; i < n; i++) heights[i] = -1000 * points[3 * i + 1];  // y points down
    return heights;
  }

  // In the first pane with its colour bar and range; in the second with its own range.
  function drawPoints(main = true) {
    if (!hello.features.pointClouds || !current || !current.arrays.points) return;
    if (!pointView) {
      pointView = window.kovaPoints = new window.KovaPoints($("points"));
      pointView.onpick = showPick;
    }
    const by = $("colour-by").value, values = colourValues(current.arrays.points, by);
    if (main) {
      const { lo, hi } = currentRange(values, by);
      pointView.update(current.arrays.points, values, lo, hi, hello.colourLut);
      drawColourBar(hello.colourLut, lo, hi, unitOf(by));
    } else {
      const [lo, hi] = autoRange(values, by, range2);
      range2 = { name: by, lo, hi };
      pointView.update(current.arrays.points, values, lo, hi, hello.colourLut);
      $("pane2-range").textContent = `3D by ${by} ${lo}–${hi}${unitOf(by)}`;
    }
  }

  function showPick(p) {
    if (!p) { $("readout").textContent = "no point there"; return; }
    const w = current.header.width, m = (v) => v.toFixed(3) + " m";
    $("readout").textContent = `point x ${m(p.x)} y ${m(p.y)} z ${m(p.z)} · pixel ${p.pixel % w} ${Math.floor(p.pixel / w)}`
      + ` · ${describe("distance", current.arrays.distance[p.pixel])}`;
  }

  $("colour-by").onchange = () => { range = range2 = null; redraw(); if (current && twoPanes()) drawPane2(); };
  $("pane2-image").onchange = () => { range2 = null; placePoints(); wantPoints(); if (current) drawPane2(); };
  $("point-size").oninput = () => pointView && pointView.setPointSize(Number($("point-size").value));
  $("reset-view").onclick = () => pointView && pointView.reset();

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
    showReplay(state.replay);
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
