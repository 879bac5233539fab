// The live view of a Sorvanta skin: a heat map of the latest frame, plots of
// chosen taxels over the last 10 s, the sensor's state, zero and record.
//
// The server sends JSON texts (hello, state, recording, zero, error) and binary
// updates; an update's layout is described in the server's updates.py. Typed
// arrays read the values in the machine's byte order: little-endian, as the
// server writes them, on every machine a browser runs on today.
"use strict";

(function () {
  const token = new URLSearchParams(location.search).get("token") || "";
  const HISTORY_S = 10;      // seconds kept for the plots and the automatic scale
  const HEADER_BYTES = 64;
  const PLOT_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                        "#17becf", "#e377c2", "#8c564b", "#bcbd22", "#7f7f7f"];
  // Cold to hot: dark blue, cyan, green, yellow, red.
  const STOPS = [[0.0, 24, 32, 120], [0.25, 0, 150, 220], [0.5, 40, 190, 80],
                 [0.75, 245, 210, 30], [1.0, 210, 30, 30]];
  const LUT = buildLut(256);

  const el = (id) => document.getElementById(id);
  const map = el("map"), ctx = map.getContext("2d");
  const tooltip = el("tooltip");

  const view = {
    hello: null,
    update: null,           // the newest update
    history: [],            // {t, latest, low, high} of the last HISTORY_S seconds
    geometry: null,
    selected: new Map(),    // cell index -> {colour, canvas, label}
    hover: null,            // {index, x, y} of the cell under the pointer
    drawPending: false,
    updates: 0,
    delays: [],             // ms from a frame's decoding on the host to its drawing here
    low: 0, high: 0,
    socket: null,
  };

  function buildLut(size) {
    const lut = [];
    for (let i = 0; i < size; i++) {
      const p = i / (size - 1);
      let k = 1;
      while (k < STOPS.length - 1 && STOPS[k][0] < p) k++;
      const [p0, r0, g0, b0] = STOPS[k - 1], [p1, r1, g1, b1] = STOPS[k];
      const f = (p - p0) / (p1 - p0);
      const rgb = [r0 + f * (r1 - r0), g0 + f * (g1 - g0), b0 + f * (b1 - b0)].map(Math.round);
      lut.push({rgb: rgb, css: "rgb(" + rgb.join(",") + ")"});
    }
    return lut;
  }

  function level(value, low, high) {
    if (!Number.isFinite(value)) return -1;
    if (high <= low) return 0.5;
    return Math.min(1, Math.max(0, (value - low) / (high - low)));
  }

  function colourOf(value) {
    const p = level(value, view.low, view.high);
    return p < 0 ? null : LUT[Math.round(p * (LUT.length - 1))];
  }

  function formatValue(value) {
    if (!Number.isFinite(value)) return String(value);
    if (Number.isInteger(value)) return String(value);
    const magnitude = Math.abs(value);
    if (magnitude !== 0 && (magnitude >= 1e6 || magnitude < 1e-3)) return value.toExponential(4);
    return value.toPrecision(6).replace(/\.?0+$/, "");
  }

  // -- messages ---------------------------------------------------------------

  function decode(buffer) {
    const data = new DataView(buffer);
    if (buffer.byteLength < HEADER_BYTES || data.getUint8(0) !== 1) return null;
    const Values = data.getUint8(1) === 1 ? Uint16Array : Float64Array;
    const n = data.getUint32(4, true);
    const bytes = n * Values.BYTES_PER_ELEMENT;
    if (buffer.byteLength !== HEADER_BYTES + 3 * bytes) return null;
    return {
      n: n,
      frames: data.getUint32(8, true),
      channels: data.getUint32(12, true),
      seq: data.getFloat64(16, true),
      hostTime: data.getFloat64(24, true),
      rate: data.getFloat64(32, true),
      dropped: data.getFloat64(40, true),
      malformed: data.getFloat64(48, true),
      captured: data.getFloat64(56, true),
      latest: new Values(buffer, HEADER_BYTES, n),
      low: new Values(buffer, HEADER_BYTES + bytes, n),
      high: new Values(buffer, HEADER_BYTES + 2 * bytes, n),
    };
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const socket = new WebSocket(scheme + location.host + "/ws?token=" + encodeURIComponent(token));
    socket.binaryType = "arraybuffer";
    view.socket = socket;
    let opened = false;
    socket.onopen = () => { opened = true; };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        onText(JSON.parse(event.data));
      } else {
        const update = decode(event.data);
        if (update) onUpdate(update);
      }
    };
    socket.onclose = () => {
      setConnection("closed", opened ? "the server stopped" : "the server refused this page");
      el("zero").disabled = true;
      el("record").disabled = true;
    };
  }

  function send(request) {
    if (view.socket && view.socket.readyState === WebSocket.OPEN) {
      view.socket.send(JSON.stringify(request));
    }
  }

  function onText(message) {
    switch (message.type) {
      case "hello": onHello(message); break;
      case "state": setConnection(message.connection, message.detail); break;
      case "recording": onRecording(message); break;
      case "zero": onZero(message); break;
      case "error": showMessage(message.text); break;
    }
  }

  function onHello(hello) {
    view.hello = hello;
    el("port").textContent = hello.port;
    el("protocol").textContent = hello.protocol;
    el("channels").textContent = hello.channels || "-";  // 0 before the first frame
    el("values").textContent = hello.values;
    const zero = el("zero");
    zero.disabled = !hello.zero.enabled;
    zero.title = hello.zero.reason || "tare every sensor (it must be unloaded)";
    const record = el("record");
    record.disabled = !hello.record.enabled;
    if (!hello.record.enabled) {
      record.textContent = "Recording needs the [record] extra";
      record.title = hello.record.reason;
    } else {
      record.title = "record every frame into HDF5 on the host";
    }
    view.geometry = null;
  }

  function setConnection(state, detail) {
    const node = el("connection");
    const words = {streaming: "streaming", waiting: "waiting", silent: "no frames",
                   disconnected: "disconnected", closed: "server closed"};
    node.textContent = words[state] || state;
    node.className = "state " + state;
    node.title = detail || "";
    if (state === "disconnected") {
      el("zero").disabled = true;
      showMessage("sensor disconnected" + (detail ? ": " + detail : ""));
    }
  }

  function onRecording(message) {
    const button = el("record"), note = el("record-state");
    if (!view.hello || !view.hello.record.enabled) return;
    button.classList.toggle("active", message.active);
    button.textContent = message.active ? "Stop recording" : "Start recording";
    if (message.active) {
      note.textContent = "recording " + message.file + ": " + message.frames + " frames";
    } else if (message.file) {
      note.textContent = "saved " + message.file + " (" + message.frames + " frames)";
    } else {
      note.textContent = "";
    }
    if (message.error) showMessage(message.error);
  }

  function onZero(message) {
    const zero = el("zero");
    if (message.state === "started") {
      zero.disabled = true;
      zero.textContent = "Zeroing\u2026";
    } else {
      zero.disabled = !(view.hello && view.hello.zero.enabled) ||
                      el("connection").classList.contains("disconnected");
      zero.textContent = "Zero";
      showMessage(message.state === "failed" ? message.text : "");
    }
  }

  function showMessage(text) {
    el("message").textContent = text || "";
  }

  function onUpdate(update) {
    view.update = update;
    view.updates++;
    view.history.push({t: update.hostTime, latest: update.latest, low: update.low,
                       high: update.high});
    while (view.history.length && view.history[0].t < update.hostTime - HISTORY_S) {
      view.history.shift();
    }
    if (!view.drawPending) {
      view.drawPending = true;
      requestAnimationFrame(draw);
    }
  }

  // -- the heat map -------------------------------------------------------------

  function makeGeometry(n) {
    const layout = view.hello && view.hello.layout;
    let cells, size;
    if (layout) {
      cells = layout.cells.filter((c) => c[0] < n).map((c) => ({index: c[0], x: c[1], y: c[2]}));
      size = layout.size;
    } else {
      const columns = Math.max(1, Math.ceil(Math.sqrt(n)));
      cells = [];
      for (let i = 0; i < n; i++) {
        cells.push({index: i, x: (i % columns) + 0.5, y: Math.floor(i / columns) + 0.5});
      }
      size = 1;
    }
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    for (const c of cells) {
      minX = Math.min(minX, c.x); maxX = Math.max(maxX, c.x);
      minY = Math.min(minY, c.y); maxY = Math.max(maxY, c.y);
    }
    if (!cells.length) { minX = minY = 0; maxX = maxY = 1; }
    const byIndex = new Map(cells.map((c) => [c.index, c]));
    return {n: n, cells: cells, byIndex: byIndex, size: size, minX: minX - size / 2,
            minY: minY - size / 2, width: maxX - minX + size, height: maxY - minY + size};
  }

  // Canvas pixels per layout unit, and the offset that centres the skin.
  function placeGeometry(g) {
    const ratio = window.devicePixelRatio || 1;
    const aspect = Math.min(2, Math.max(0.25, g.height / g.width));
    // As wide as the panel, as long as the whole map fits the window's height.
    const room = Math.max(160, window.innerHeight - map.getBoundingClientRect().top - 80);
    const cssWidth = Math.round(Math.max(160, Math.min(map.parentElement.clientWidth || 600,
                                                       room / aspect)));
    const cssHeight = Math.round(cssWidth * aspect);
    map.style.aspectRatio = "auto";
    map.style.width = cssWidth + "px";
    map.style.height = cssHeight + "px";
    if (map.width !== Math.round(cssWidth * ratio) || map.height !== Math.round(cssHeight * ratio)) {
      map.width = Math.round(cssWidth * ratio);
      map.height = Math.round(cssHeight * ratio);
    }
    const scale = Math.min(map.width / g.width, map.height / g.height);
    g.scale = scale;
    g.offsetX = (map.width - g.width * scale) / 2 - g.minX * scale;
    g.offsetY = (map.height - g.height * scale) / 2 - g.minY * scale;
    g.ratio = ratio;
  }

  // The square of a cell in canvas pixels.
  function cellRect(g, c) {
    const side = g.size * g.scale;
    return [g.offsetX + c.x * g.scale - side / 2, g.offsetY + c.y * g.scale - side / 2, side];
  }

  function updateScale(update) {
    const hello = view.hello || {};
    let low = Infinity, high = -Infinity;
    if (hello.low == null || hello.high == null) {
      for (const h of view.history) {
        for (let i = 0; i < h.low.length; i++) {
          const a = h.low[i], b = h.high[i];
          if (a < low) low = a;         // NaN compares false: skipped
          if (b > high) high = b;
        }
      }
      if (!Number.isFinite(low) || !Number.isFinite(high)) { low = 0; high = 0; }
    }
    view.low = hello.low != null ? hello.low : low;
    view.high = hello.high != null ? hello.high : high;
    el("scale-low").textContent = formatValue(view.low);
    el("scale-mid").textContent = formatValue((view.low + view.high) / 2);
    el("scale-high").textContent = formatValue(view.high);
  }

  function drawScaleBar() {
    const bar = el("scale-bar"), c = bar.getContext("2d");
    for (let x = 0; x < bar.width; x++) {
      c.fillStyle = LUT[Math.round(x / (bar.width - 1) * (LUT.length - 1))].css;
      c.fillRect(x, 0, 1, bar.height);
    }
  }

  function drawMap(update) {
    if (!view.geometry || view.geometry.n !== update.n) {
      view.geometry = makeGeometry(update.n);
    }
    const g = view.geometry;
    placeGeometry(g);
    ctx.clearRect(0, 0, map.width, map.height);
    const side = g.size * g.scale;
    const gap = side > 6 ? Math.max(1, side * 0.04) : 0;
    const labels = side >= 40 * g.ratio;
    if (labels) {
      ctx.font = Math.round(side / 4.5) + "px system-ui, sans-serif";
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
    }
    for (const c of g.cells) {
      const value = update.latest[c.index];
      const colour = colourOf(value);
      const [x, y, s] = cellRect(g, c);
      ctx.fillStyle = colour ? colour.css : "#888";
      ctx.fillRect(x + gap / 2, y + gap / 2, s - gap, s - gap);
      if (labels) {
        const rgb = colour ? colour.rgb : [136, 136, 136];
        ctx.fillStyle = rgb[0] * 0.3 + rgb[1] * 0.59 + rgb[2] * 0.11 > 140 ? "#000" : "#fff";
        ctx.fillText(formatValue(value), x + s / 2, y + s / 2);
      }
    }
    for (const [index, plot] of view.selected) {
      const c = g.byIndex.get(index);
      if (!c) continue;
      const [x, y, s] = cellRect(g, c);
      // The plot's colour framed in white, so that it shows on every colour of the map.
      const w = Math.max(2, s * 0.08);
      ctx.lineWidth = w;
      ctx.strokeStyle = plot.colour;
      ctx.strokeRect(x + w / 2, y + w / 2, s - w, s - w);
      ctx.lineWidth = Math.max(1, w / 3);
      ctx.strokeStyle = "#fff";
      ctx.strokeRect(x + w, y + w, s - 2 * w, s - 2 * w);
    }
  }

  function cellAtPointer(event) {
    const g = view.geometry;
    if (!g) return null;
    const box = map.getBoundingClientRect();
    const x = (event.clientX - box.left) * (map.width / box.width);
    const y = (event.clientY - box.top) * (map.height / box.height);
    for (const c of g.cells) {
      const [cx, cy, s] = cellRect(g, c);
      if (x >= cx && x < cx + s && y >= cy && y < cy + s) return c;
    }
    return null;
  }

  function showTooltip() {
    const hover = view.hover, update = view.update;
    if (!hover || !update || hover.index >= update.n) {
      tooltip.hidden = true;
      return;
    }
    tooltip.textContent = "cell " + hover.index + ": " + formatValue(update.latest[hover.index]);
    tooltip.hidden = false;
    tooltip.style.left = (hover.x + 14) + "px";
    tooltip.style.top = (hover.y + 14) + "px";
  }

  map.addEventListener("mousemove", (event) => {
    const c = cellAtPointer(event);
    const box = map.getBoundingClientRect();
    view.hover = c ? {index: c.index, x: event.clientX - box.left, y: event.clientY - box.top} : null;
    showTooltip();
  });
  map.addEventListener("mouseleave", () => { view.hover = null; showTooltip(); });
  map.addEventListener("click", (event) => {
    const c = cellAtPointer(event);
    if (c) togglePlot(c.index);
  });

  // -- plots of chosen taxels ---------------------------------------------------

  function togglePlot(index) {
    if (view.selected.has(index)) {
      view.selected.get(index).node.remove();
      view.selected.delete(index);
    } else {
      const used = new Set([...view.selected.values()].map((p) => p.colour));
      const colour = PLOT_COLOURS.find((c) => !used.has(c)) ||
                     PLOT_COLOURS[view.selected.size % PLOT_COLOURS.length];
      const node = document.createElement("div");
      node.className = "plot";
      node.dataset.index = index;
      const head = document.createElement("div");
      head.className = "plot-head";
      const label = document.createElement("span");
      label.style.color = colour;
      const remove = document.createElement("button");
      remove.type = "button";
      remove.textContent = "\u00d7";
      remove.title = "remove this plot";
      remove.addEventListener("click", () => togglePlot(index));
      head.append(label, remove);
      const canvas = document.createElement("canvas");
      node.append(head, canvas);
      el("plots").append(node);
      view.selected.set(index, {colour: colour, node: node, label: label, canvas: canvas});
    }
    el("plots-hint").hidden = view.selected.size > 0;
    scheduleDraw();
  }

  function drawPlot(index, plot) {
    const canvas = plot.canvas, ratio = window.devicePixelRatio || 1;
    const width = Math.round((canvas.clientWidth || 400) * ratio);
    const height = Math.round((canvas.clientHeight || 120) * ratio);
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const c = canvas.getContext("2d");
    c.clearRect(0, 0, width, height);
    const points = view.history.filter((h) => index < h.latest.length);
    const update = view.update;
    if (!points.length || !update) {
      plot.label.textContent = "cell " + index + ": no values";
      return;
    }
    let low = Infinity, high = -Infinity;
    for (const h of points) {
      if (h.low[index] < low) low = h.low[index];
      if (h.high[index] > high) high = h.high[index];
    }
    if (!Number.isFinite(low) || !Number.isFinite(high)) { low = 0; high = 1; }
    if (high - low < 1e-9) { low -= 1; high += 1; }
    const now = update.hostTime;
    const pad = 4 * ratio, left = 56 * ratio;
    const x = (t) => left + (width - left - pad) * (1 - (now - t) / HISTORY_S);
    const y = (v) => pad + (height - 2 * pad) * (high - v) / (high - low);
    c.font = Math.round(11 * ratio) + "px system-ui, sans-serif";
    c.fillStyle = getComputedStyle(document.body).color;
    c.textAlign = "right";
    c.textBaseline = "top";
    c.fillText(formatValue(high), left - 4 * ratio, pad);
    c.textBaseline = "bottom";
    c.fillText(formatValue(low), left - 4 * ratio, height - pad);
    // Each update's range as a faint bar, so that a short tap shows ...
    c.strokeStyle = plot.colour;
    c.globalAlpha = 0.3;
    c.lineWidth = Math.max(1, ratio);
    c.beginPath();
    for (const h of points) {
      const px = x(h.t);
      c.moveTo(px, y(h.low[index]));
      c.lineTo(px, y(h.high[index]) - 0.5);
    }
    c.stroke();
    // ... and the latest value of each update as the line.
    c.globalAlpha = 1;
    c.lineWidth = 1.5 * ratio;
    c.beginPath();
    points.forEach((h, i) => {
      const v = h.latest[index];
      if (i === 0) c.moveTo(x(h.t), y(v)); else c.lineTo(x(h.t), y(v));
    });
    c.stroke();
    plot.label.textContent = "cell " + index + ": " + formatValue(update.latest[index]) +
      "  (10 s: " + formatValue(low) + " to " + formatValue(high) + ")";
  }

  // -- drawing --------------------------------------------------------------------

  function scheduleDraw() {
    if (!view.drawPending && view.update) {
      view.drawPending = true;
      requestAnimationFrame(draw);
    }
  }

  function draw() {
    view.drawPending = false;
    const update = view.update;
    if (!update) return;
    updateScale(update);
    drawMap(update);
    for (const [index, plot] of view.selected) drawPlot(index, plot);
    showTooltip();
    el("rate").textContent = update.rate.toFixed(0);
    el("dropped").textContent = update.dropped;
    el("malformed").textContent = update.malformed;
    el("channels").textContent = view.hello && view.hello.values === "calibrated"
      ? update.channels + " (" + update.n + " outputs)" : update.channels;
    const drawn = performance.timeOrigin + performance.now();
    view.delays.push(drawn - update.hostTime * 1000);
    if (view.delays.length > 2000) view.delays.splice(0, 1000);
  }

  el("zero").addEventListener("click", () => { showMessage(""); send({op: "zero"}); });
  el("record").addEventListener("click", () => {
    showMessage("");
    send({op: "record", start: !el("record").classList.contains("active")});
  });
  window.addEventListener("resize", scheduleDraw);

  // For tools that check the page: where a cell is drawn (CSS pixels within the
  // map) and how long frames took from the host to the screen.
  window.sorvantaView = {
    cellCentre(index) {
      const g = view.geometry;
      const c = g && g.byIndex.get(index);
      if (!c) return null;
      const [x, y, s] = cellRect(g, c);
      return {x: (x + s / 2) / g.ratio, y: (y + s / 2) / g.ratio};
    },
    delays() { return view.delays.slice(); },
    clearDelays() { view.delays.length = 0; },
    get updates() { return view.updates; },
  };

  drawScaleBar();
  connect();
})();
