// The live view of Sorvanta skins: a heat map of each sensor's latest frame,
// plots of chosen taxels over the last 10 s, each sensor's state, zero and
// record.
//
// The server sends JSON texts (hello, state, recording, zero, error) and binary
// updates; an update's layout is described in the server's updates.py. Typed
// arrays read the values in the machine's byte order: little-endian, as the
// server writes them, on every machine a browser runs on today.
"use strict";

(function () {
  const token = new URLSearchParams(location.search).get("token") || "";
  const HISTORY_S = 10;      // seconds kept for the plots
  const SCALE_S = 1;         // seconds of shown frames the automatic colour scale spans
  const SCALE_LOW = 0.02, SCALE_HIGH = 0.98;  // percentiles: a few outlying cells do not squeeze the rest
  const HEADER_BYTES = 64;
  const PLOT_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                        "#17becf", "#e377c2", "#8c564b", "#bcbd22", "#7f7f7f"];
  // Cold to hot: dark blue, cyan, green, yellow, red.
  const STOPS = [[0.0, 24, 32, 120], [0.25, 0, 150, 220], [0.5, 40, 190, 80],
                 [0.75, 245, 210, 30], [1.0, 210, 30, 30]];
  const LUT = buildLut(256);
  const STATE_WORDS = {streaming: "streaming", waiting: "waiting", silent: "no frames",
                       disconnected: "disconnected", reconnecting: "reconnecting",
                       closed: "server closed"};

  const el = (id) => document.getElementById(id);

  const view = {
    hello: null,
    sensors: [],            // one per sensor of hello, in its order (see makeSensor)
    byName: new Map(),
    selected: new Map(),    // "sensor/index" -> {sensor, index, colour, node, label, canvas}
    drawPending: false,
    updates: 0,
    delays: [],             // ms from a frame's decoding on the host to its drawing here
    recording: false,
    closed: false,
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

  function colourOf(sensor, value) {
    const p = level(value, sensor.low, sensor.high);
    return p < 0 ? null : LUT[Math.round(p * (LUT.length - 1))];
  }

  // A value in at most `digits` significant digits (trailing zeros dropped).
  function formatValue(value, digits) {
    digits = digits || 6;
    if (!Number.isFinite(value)) return String(value);
    if (Number.isInteger(value) && Math.abs(value) < 10 ** digits) return String(value);
    const magnitude = Math.abs(value);
    if (magnitude !== 0 && (magnitude >= 10 ** digits || magnitude < 1e-3)) {
      return value.toExponential(Math.max(0, digits - 2)).replace(/\.?0+e/, "e");
    }
    const text = value.toPrecision(digits);
    return text.indexOf(".") < 0 ? text : text.replace(/\.?0+$/, "");
  }

  // The value as precise as fits `width` canvas pixels in the context's font,
  // or "" where not even two digits fit.
  function fittedValue(c, value, width) {
    for (let digits = 6; digits >= 2; digits--) {
      const text = formatValue(value, digits);
      if (c.measureText(text).width <= width) return text;
    }
    return "";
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
      sensor: data.getUint16(2, true),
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
      view.closed = true;
      const why = opened ? "the server stopped" : "the server refused this page";
      if (!view.sensors.length) showMessage("server closed: " + why);
      for (const sensor of view.sensors) setConnection(sensor, "closed", why);
      refreshButtons();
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
      case "state": {
        const sensor = view.byName.get(message.sensor);
        if (sensor) setConnection(sensor, message.connection, message.detail);
        break;
      }
      case "recording": onRecording(message); break;
      case "zero": onZero(message); break;
      case "error": showMessage(message.text); break;
    }
  }

  // -- the sensors --------------------------------------------------------------

  function fromTemplate(id) {
    return el(id).content.firstElementChild.cloneNode(true);
  }

  function makeSensor(described, index) {
    const row = fromTemplate("sensor-row");
    const figure = fromTemplate("sensor-map");
    row.dataset.sensor = figure.dataset.sensor = described.name;
    const cell = (name) => row.querySelector("." + name);
    cell("name").textContent = described.name;
    cell("port").textContent = described.port;
    cell("protocol").textContent = described.protocol;
    cell("channels").textContent = described.channels || "-";  // 0 before the first frame
    figure.querySelector("figcaption").textContent = described.name;
    const sensor = {
      index: index, name: described.name, layout: described.layout, row: row, figure: figure,
      cell: cell, map: figure.querySelector(".map"), tooltip: figure.querySelector(".tooltip"),
      update: null, history: [], geometry: null, hover: null, low: 0, high: 0,
      state: "waiting", zeroing: false,
    };
    sensor.ctx = sensor.map.getContext("2d");
    const zeroOne = cell("zero-one");
    zeroOne.title = "tare sensor " + described.name + " (it must be unloaded)";
    zeroOne.addEventListener("click", () => {
      showMessage("");
      send({op: "zero", sensor: sensor.name});
    });
    sensor.map.addEventListener("mousemove", (event) => {
      const c = cellAtPointer(sensor, event);
      const box = sensor.map.getBoundingClientRect();
      sensor.hover = c ? {index: c.index, x: event.clientX - box.left,
                          y: event.clientY - box.top} : null;
      showTooltip(sensor);
    });
    sensor.map.addEventListener("mouseleave", () => { sensor.hover = null; showTooltip(sensor); });
    sensor.map.addEventListener("click", (event) => {
      const c = cellAtPointer(sensor, event);
      if (c) togglePlot(sensor, c.index);
    });
    drawScaleBar(figure.querySelector(".scale-bar"));
    return sensor;
  }

  // Where each sensor's map goes: the hello's "place" ({row, column}, from the
  // hand file) where given, else in order, up to three in a row.
  function placeMaps(sensors, described) {
    const maps = el("maps");
    const placed = described.filter((d) => d.place);
    const columns = placed.length
      ? Math.max(...placed.map((d) => d.place.column || 1))
      : Math.min(3, sensors.length);
    maps.style.setProperty("--columns", String(Math.max(1, columns)));
    view.mapRows = placed.length ? Math.max(...placed.map((d) => d.place.row || 1))
                                 : Math.ceil(sensors.length / Math.max(1, columns));
    sensors.forEach((sensor, i) => {
      const place = described[i].place;
      if (place) {
        sensor.figure.style.gridRow = String(place.row || 1);
        sensor.figure.style.gridColumn = String(place.column || 1);
      }
      maps.append(sensor.figure);
    });
  }

  function onHello(hello) {
    view.hello = hello;
    el("values").textContent = hello.values;
    for (const plot of view.selected.values()) plot.node.remove();
    view.selected.clear();
    el("plots-hint").hidden = false;
    const body = el("sensors").tBodies[0], maps = el("maps");
    body.replaceChildren();
    maps.replaceChildren();
    view.sensors = hello.sensors.map(makeSensor);
    view.byName = new Map(view.sensors.map((s) => [s.name, s]));
    for (const sensor of view.sensors) body.append(sensor.row);
    placeMaps(view.sensors, hello.sensors);
    const single = view.sensors.length === 1;
    el("sensors").classList.toggle("single", single);
    maps.classList.toggle("single", single);
    const zero = el("zero");
    zero.textContent = single ? "Zero" : "Zero all";
    zero.title = hello.zero.reason || (single ? "tare the sensor (it must be unloaded)"
                                              : "tare every sensor (they must be unloaded)");
    const record = el("record");
    if (!hello.record.enabled) {
      record.textContent = "Recording needs the [record] extra";
      record.title = hello.record.reason;
    } else {
      view.recordTitle = single ? "record every frame into HDF5 on the host"
        : "record every frame of every sensor into one HDF5 file on the host";
    }
    refreshButtons();
  }

  function usable(sensor) {
    return !view.closed && (sensor.state === "streaming" || sensor.state === "silent" ||
                            sensor.state === "waiting");
  }

  // The buttons as the sensors' states allow: no zero or recording while a
  // sensor is unplugged, nothing once the server has closed.
  function refreshButtons() {
    const hello = view.hello;
    const zeroing = view.sensors.some((s) => s.zeroing);
    const zero = el("zero"), record = el("record");
    const all = view.sensors.length > 0 && view.sensors.every(usable);
    zero.disabled = !hello || !hello.zero.enabled || !all || zeroing;
    zero.textContent = zeroing ? "Zeroing\u2026" : (view.sensors.length === 1 ? "Zero" : "Zero all");
    for (const sensor of view.sensors) {
      const button = sensor.cell("zero-one");
      button.disabled = !hello || !hello.zero.enabled || !usable(sensor) || sensor.zeroing;
      button.textContent = sensor.zeroing ? "Zeroing\u2026" : "Zero";
    }
    if (hello && hello.record.enabled) {
      // A recording under way can always be stopped.
      record.disabled = view.closed || (!view.recording && !all);
      record.title = record.disabled && !view.closed
        ? "recording needs every sensor connected" : view.recordTitle;
    } else {
      record.disabled = true;
    }
  }

  function setConnection(sensor, state, detail) {
    sensor.state = state;
    const node = sensor.cell("connection");
    node.textContent = STATE_WORDS[state] || state;
    node.className = "connection state " + state;
    node.title = detail || "";
    if (state !== "streaming") sensor.cell("rate").textContent = "0";
    if (state === "disconnected") {
      const who = view.sensors.length === 1 ? "sensor" : "sensor " + sensor.name;
      showMessage(who + " disconnected" + (detail ? ": " + detail : ""));
    } else if (detail && (state === "reconnecting" || state === "streaming")) {
      showMessage(detail);  // the capture's own line: unplugged and awaited, or back
    }
    refreshButtons();
  }

  function onRecording(message) {
    const button = el("record"), note = el("record-state");
    if (!view.hello || !view.hello.record.enabled) return;
    view.recording = message.active;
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
    refreshButtons();
  }

  function onZero(message) {
    const sensor = view.byName.get(message.sensor);
    if (!sensor) return;
    sensor.zeroing = message.state === "started";
    if (message.state === "failed") showMessage(message.text);
    else if (message.state === "done" && !view.sensors.some((s) => s.zeroing)) showMessage("");
    refreshButtons();
  }

  function showMessage(text) {
    el("message").textContent = text || "";
  }

  function onUpdate(update) {
    const sensor = view.sensors[update.sensor];
    if (!sensor) return;
    sensor.update = update;
    view.updates++;
    sensor.history.push({t: update.hostTime, latest: update.latest, low: update.low,
                         high: update.high});
    while (sensor.history.length && sensor.history[0].t < update.hostTime - HISTORY_S) {
      sensor.history.shift();
    }
    scheduleDraw();
  }

  // -- the heat maps -------------------------------------------------------------

  function makeGeometry(sensor, n) {
    const layout = sensor.layout;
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
  function placeGeometry(sensor, g) {
    const map = sensor.map;
    const ratio = window.devicePixelRatio || 1;
    const aspect = Math.min(2, Math.max(0.25, g.height / g.width));
    // As wide as its place, as long as the map fits the window's height
    // (shared between the rows of maps).
    const rows = Math.max(1, view.mapRows || 1);
    const room = Math.max(160, (window.innerHeight - el("maps").getBoundingClientRect().top - 80)
                          / rows - (rows > 1 ? 60 : 0));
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

  // The value at fraction p of the sorted values (linear between neighbours).
  function percentile(sorted, p) {
    const at = p * (sorted.length - 1), below = Math.floor(at);
    const above = Math.min(sorted.length - 1, below + 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - below);
  }

  // --min/--max where given; else the 2nd to 98th percentile of the values
  // shown over the last second, so that a few outlying cells do not squeeze
  // the rest of the skin into one colour.
  function updateScale(sensor) {
    const hello = view.hello || {};
    let low = 0, high = 0;
    if (hello.low == null || hello.high == null) {
      const newest = sensor.update.hostTime;
      const values = [];
      for (let k = sensor.history.length - 1; k >= 0; k--) {
        const h = sensor.history[k];
        if (h.t < newest - SCALE_S) break;
        for (let i = 0; i < h.latest.length; i++) {
          if (Number.isFinite(h.latest[i])) values.push(h.latest[i]);
        }
      }
      if (values.length) {
        const sorted = Float64Array.from(values).sort();
        low = percentile(sorted, SCALE_LOW);
        high = percentile(sorted, SCALE_HIGH);
      }
    }
    sensor.low = hello.low != null ? hello.low : low;
    sensor.high = hello.high != null ? hello.high : high;
    const figure = sensor.figure;
    figure.querySelector(".scale-low").textContent = formatValue(sensor.low, 4);
    figure.querySelector(".scale-mid").textContent = formatValue((sensor.low + sensor.high) / 2, 4);
    figure.querySelector(".scale-high").textContent = formatValue(sensor.high, 4);
  }

  function drawScaleBar(bar) {
    const c = bar.getContext("2d");
    for (let x = 0; x < bar.width; x++) {
      c.fillStyle = LUT[Math.round(x / (bar.width - 1) * (LUT.length - 1))].css;
      c.fillRect(x, 0, 1, bar.height);
    }
  }

  function drawMap(sensor) {
    const update = sensor.update;
    if (!sensor.geometry || sensor.geometry.n !== update.n) {
      sensor.geometry = makeGeometry(sensor, update.n);
    }
    const g = sensor.geometry, map = sensor.map, ctx = sensor.ctx;
    placeGeometry(sensor, g);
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
      const colour = colourOf(sensor, value);
      const [x, y, s] = cellRect(g, c);
      ctx.fillStyle = colour ? colour.css : "#888";
      ctx.fillRect(x + gap / 2, y + gap / 2, s - gap, s - gap);
      if (labels) {
        const rgb = colour ? colour.rgb : [136, 136, 136];
        ctx.fillStyle = rgb[0] * 0.3 + rgb[1] * 0.59 + rgb[2] * 0.11 > 140 ? "#000" : "#fff";
        c.label = fittedValue(ctx, value, (s - gap) * 0.88);
        ctx.fillText(c.label, x + s / 2, y + s / 2);
      } else {
        c.label = "";
      }
    }
    for (const plot of view.selected.values()) {
      if (plot.sensor !== sensor) continue;
      const c = g.byIndex.get(plot.index);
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

  function cellAtPointer(sensor, event) {
    const g = sensor.geometry, map = sensor.map;
    if (!g || g.scale === undefined) return null;
    const box = map.getBoundingClientRect();
    const x = (event.clientX - box.left) * (map.width / box.width);
    const y = (event.clientY - box.top) * (map.height / box.height);
    for (const c of g.cells) {
      const [cx, cy, s] = cellRect(g, c);
      if (x >= cx && x < cx + s && y >= cy && y < cy + s) return c;
    }
    return null;
  }

  function showTooltip(sensor) {
    const hover = sensor.hover, update = sensor.update, tooltip = sensor.tooltip;
    if (!hover || !update || hover.index >= update.n) {
      tooltip.hidden = true;
      return;
    }
    tooltip.textContent = "cell " + hover.index + ": " + formatValue(update.latest[hover.index]);
    tooltip.hidden = false;
    tooltip.style.left = (hover.x + 14) + "px";
    tooltip.style.top = (hover.y + 14) + "px";
  }

  // -- plots of chosen taxels ---------------------------------------------------

  function plotName(sensor, index) {
    return (view.sensors.length === 1 ? "" : sensor.name + " ") + "cell " + index;
  }

  function togglePlot(sensor, index) {
    const key = sensor.name + "/" + index;
    if (view.selected.has(key)) {
      view.selected.get(key).node.remove();
      view.selected.delete(key);
    } else {
      const used = new Set([...view.selected.values()].map((p) => p.colour));
      const colour = PLOT_COLOURS.find((c) => !used.has(c)) ||
                     PLOT_COLOURS[view.selected.size % PLOT_COLOURS.length];
      const node = document.createElement("div");
      node.className = "plot";
      node.dataset.sensor = sensor.name;
      node.dataset.index = index;
      const head = document.createElement("div");
      head.className = "plot-head";
      const label = document.createElement("span");
      label.style.color = colour;
      const remove = document.createElement("button");
      remove.type = "button";
      remove.textContent = "\u00d7";
      remove.title = "remove this plot";
      remove.addEventListener("click", () => togglePlot(sensor, index));
      head.append(label, remove);
      const canvas = document.createElement("canvas");
      node.append(head, canvas);
      el("plots").append(node);
      view.selected.set(key, {sensor: sensor, index: index, colour: colour, node: node,
                              label: label, canvas: canvas});
    }
    el("plots-hint").hidden = view.selected.size > 0;
    scheduleDraw();
  }

  function drawPlot(plot) {
    const sensor = plot.sensor, index = plot.index;
    const canvas = plot.canvas, ratio = window.devicePixelRatio || 1;
    const width = Math.round((canvas.clientWidth || 400) * ratio);
    const height = Math.round((canvas.clientHeight || 120) * ratio);
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const c = canvas.getContext("2d");
    c.clearRect(0, 0, width, height);
    const points = sensor.history.filter((h) => index < h.latest.length);
    const update = sensor.update;
    if (!points.length || !update) {
      plot.label.textContent = plotName(sensor, index) + ": no values";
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
    c.fillText(fittedValue(c, high, left - 6 * ratio), left - 4 * ratio, pad);
    c.textBaseline = "bottom";
    c.fillText(fittedValue(c, low, left - 6 * ratio), left - 4 * ratio, height - pad);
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
    plot.label.textContent = plotName(sensor, index) + ": " + formatValue(update.latest[index]) +
      "  (10 s: " + formatValue(low) + " to " + formatValue(high) + ")";
  }

  // -- drawing --------------------------------------------------------------------

  function scheduleDraw() {
    if (!view.drawPending && view.sensors.some((s) => s.update)) {
      view.drawPending = true;
      requestAnimationFrame(draw);
    }
  }

  function draw() {
    view.drawPending = false;
    const drawn = performance.timeOrigin + performance.now();
    for (const sensor of view.sensors) {
      const update = sensor.update;
      if (!update) continue;
      updateScale(sensor);
      drawMap(sensor);
      showTooltip(sensor);
      if (sensor.state === "streaming") sensor.cell("rate").textContent = update.rate.toFixed(0);
      sensor.cell("dropped").textContent = update.dropped;
      sensor.cell("malformed").textContent = update.malformed;
      sensor.cell("channels").textContent = view.hello && view.hello.values === "calibrated"
        ? update.channels + " (" + update.n + " outputs)" : update.channels;
      if (!sensor.drawnSeq || sensor.drawnSeq !== update.seq) {
        sensor.drawnSeq = update.seq;
        view.delays.push(drawn - update.hostTime * 1000);
      }
    }
    for (const plot of view.selected.values()) drawPlot(plot);
    if (view.delays.length > 2000) view.delays.splice(0, 1000);
  }

  el("zero").addEventListener("click", () => { showMessage(""); send({op: "zero"}); });
  el("record").addEventListener("click", () => {
    showMessage("");
    send({op: "record", start: !el("record").classList.contains("active")});
  });
  window.addEventListener("resize", scheduleDraw);

  // For tools that check the page: where a cell is drawn (CSS pixels within its
  // sensor's map; the first sensor's when none is named) and how long frames
  // took from the host to the screen.
  function sensorOf(name) {
    return name == null ? view.sensors[0] : view.byName.get(name);
  }
  window.sorvantaView = {
    cellCentre(index, name) {
      const sensor = sensorOf(name);
      const g = sensor && sensor.geometry;
      const c = g && g.scale !== undefined && g.byIndex.get(index);
      if (!c) return null;
      const [x, y, s] = cellRect(g, c);
      return {x: (x + s / 2) / g.ratio, y: (y + s / 2) / g.ratio};
    },
    // The value written in a cell, its width and the cell's side (CSS pixels).
    cellLabel(index, name) {
      const sensor = sensorOf(name);
      const g = sensor && sensor.geometry;
      const c = g && g.scale !== undefined && g.byIndex.get(index);
      if (!c) return null;
      const side = g.size * g.scale;
      return {text: c.label, width: sensor.ctx.measureText(c.label).width / g.ratio,
              side: side / g.ratio};
    },
    scale(name) {
      const sensor = sensorOf(name);
      return sensor ? {low: sensor.low, high: sensor.high} : null;
    },
    delays() { return view.delays.slice(); },
    clearDelays() { view.delays.length = 0; },
    get updates() { return view.updates; },
  };

  connect();
})();
