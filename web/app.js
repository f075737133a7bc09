// The page of quillet serve: each camera's live picture drawn here from its object temperatures
// (so the palette, the range lock, the unit and the isotherm change nothing on the server), the
// readout under the pointer, regions placed and edited on the picture, the measurement settings,
// the trend and the alarms, and snapshots. Everything comes from the server's API; nothing from
// another site.
"use strict";

const COLUMNS = 256;
const ROWS = 192;
const ISOTHERM_RGB = [0, 255, 0];
const REGION_RGB = "#ffffff";
const ALARM_RGB = "#ff2020";
const TREND_COLOURS = ["#e0e0e0", "#ff8a65", "#4fc3f7", "#aed581", "#ba68c8", "#ffd54f"];

const page = { palettes: [], unit: "C", cameras: [] };

// ---- Numbers and units -------------------------------------------------------------------------

function toUnit(c) { return page.unit === "F" ? c * 9 / 5 + 32 : c; }
function fromUnit(v) { return page.unit === "F" ? (v - 32) * 5 / 9 : v; }
function shownTemperature(c) {
  return Number.isFinite(c) ? toUnit(c).toFixed(2) + " °" + page.unit : "—";
}

// ---- The picture's turn: a quarter turn clockwise, then a mirror, then a flip ---------------------

function shownSize(o) { return o.rotate % 180 ? [ROWS, COLUMNS] : [COLUMNS, ROWS]; }

function frameToShown(o, x, y) {
  let sx = x, sy = y;
  if (o.rotate === 90) { sx = ROWS - 1 - y; sy = x; }
  else if (o.rotate === 180) { sx = COLUMNS - 1 - x; sy = ROWS - 1 - y; }
  else if (o.rotate === 270) { sx = y; sy = COLUMNS - 1 - x; }
  const [w, h] = shownSize(o);
  if (o.mirror) sx = w - 1 - sx;
  if (o.flip) sy = h - 1 - sy;
  return [sx, sy];
}

function shownToFrame(o, sx, sy) {
  const [w, h] = shownSize(o);
  if (o.flip) sy = h - 1 - sy;
  if (o.mirror) sx = w - 1 - sx;
  if (o.rotate === 90) return [sy, ROWS - 1 - sx];
  if (o.rotate === 180) return [COLUMNS - 1 - sx, ROWS - 1 - sy];
  if (o.rotate === 270) return [COLUMNS - 1 - sy, sx];
  return [sx, sy];
}

// ---- The API -----------------------------------------------------------------------------------

// Paths are made whole from the page's origin: a page opened as http://user:password@host/
// would otherwise make every request's URL carry the credentials, which fetch refuses.
function api(path) { return location.origin + path; }

async function getJson(path) {
  const answer = await fetch(api(path), { cache: "no-store" });
  if (!answer.ok) throw new Error(path + ": " + answer.status);
  return answer.json();
}

async function postSettings(cam, command) {
  const answer = await fetch(api("/api/cameras/" + encodeURIComponent(cam.id) + "/settings"), {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(command),
  });
  const result = await answer.json();
  cam.el.querySelector(".answer").textContent = result.accepted ? "" : result.reason || result.error;
  await refreshCameras();
  return result;
}

// ---- One camera --------------------------------------------------------------------------------

function element(cam, selector) { return cam.el.querySelector(selector); }

function makeCamera(info) {
  const el = document.getElementById("camera-template").content.firstElementChild.cloneNode(true);
  el.dataset.camera = info.id;
  const cam = {
    id: info.id, info, el, frame: null, measurement: null, sequence: 0, socket: null,
    state: info.state, pointer: null, drag: null, low: 0, high: 0, regionsShown: "",
    retry_ms: 500, ended: false,
  };
  el.querySelector(".name").textContent = info.id;
  const palette = el.querySelector(".palette");
  for (const p of page.palettes) palette.add(new Option(p.name, p.name));
  palette.value = page.palettes.length > 4 ? page.palettes[4].name : page.palettes[0].name;
  const canvas = el.querySelector(".picture");
  const [w, h] = shownSize(info);
  canvas.width = w;
  canvas.height = h;
  if (w < h) canvas.classList.add("turned");
  cam.context = canvas.getContext("2d");
  cam.image = cam.context.createImageData(w, h);
  for (const input of el.querySelectorAll(".controls input, .controls select")) {
    input.addEventListener("input", () => draw(cam));
  }
  canvas.addEventListener("mousemove", (e) => { cam.pointer = pointerPixel(cam, e); readout(cam); draw(cam); });
  canvas.addEventListener("mouseleave", () => { cam.pointer = null; readout(cam); });
  canvas.addEventListener("mousedown", (e) => {
    cam.drag = { start: pointerPixel(cam, e), shift: e.shiftKey };
    e.preventDefault();
  });
  canvas.addEventListener("mouseup", (e) => {
    if (!cam.drag) return;
    const start = cam.drag.start, end = pointerPixel(cam, e), shift = cam.drag.shift || e.shiftKey;
    cam.drag = null;
    placeRegion(cam, start, end, shift);
  });
  el.querySelector(".measurement").addEventListener("submit", (e) => {
    e.preventDefault();
    const command = {};
    for (const input of e.target.querySelectorAll("input")) {
      if (input.value !== "") command[input.name] = Number(input.value);
    }
    postSettings(cam, command);
  });
  el.querySelector(".snapshot").addEventListener("click", () => snapshot(cam));
  document.getElementById("cameras").appendChild(el);
  fillSettings(cam);
  showState(cam);
  connect(cam);
  return cam;
}

function pointerPixel(cam, e) {
  const canvas = cam.context.canvas;
  const sx = Math.min(canvas.width - 1, Math.max(0, Math.floor(e.offsetX * canvas.width / canvas.clientWidth)));
  const sy = Math.min(canvas.height - 1, Math.max(0, Math.floor(e.offsetY * canvas.height / canvas.clientHeight)));
  return shownToFrame(cam.info, sx, sy);
}

function showState(cam) {
  const span = element(cam, ".state");
  span.textContent = cam.state;
  span.className = "state " + cam.state;
}

// The live feed: each frame's temperatures (binary) then its measurement (text).
function connect(cam) {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const socket = new WebSocket(scheme + location.host + "/api/cameras/" + encodeURIComponent(cam.id) + "/live");
  socket.binaryType = "arraybuffer";
  cam.socket = socket;
  let pending = null;
  socket.onmessage = (e) => {
    if (typeof e.data !== "string") { pending = new Float32Array(e.data); return; }
    const message = JSON.parse(e.data);
    if (message.state === "offline") { cam.ended = true; cam.state = "offline"; showState(cam); return; }
    if (!pending) return;
    cam.frame = pending;
    pending = null;
    cam.measurement = message;
    cam.sequence = message.sequence;
    cam.retry_ms = 500;
    if (cam.state !== "online") { cam.state = "online"; showState(cam); }
    draw(cam);
    readout(cam);
    updateRegionResults(cam);
  };
  socket.onclose = () => {
    cam.socket = null;
    if (cam.ended) return;
    cam.state = "reconnecting";
    showState(cam);
    setTimeout(() => connect(cam), cam.retry_ms);
    cam.retry_ms = Math.min(5000, cam.retry_ms * 2);
  };
}

function paletteOf(cam) {
  const name = element(cam, ".palette").value;
  return (page.palettes.find((p) => p.name === name) || page.palettes[0]).rgb;
}

function range(cam) {
  if (element(cam, ".lock").checked) {
    const low = fromUnit(Number(element(cam, ".lock-low").value));
    const high = fromUnit(Number(element(cam, ".lock-high").value));
    return [Math.min(low, high), Math.max(low, high)];
  }
  let low = Infinity, high = -Infinity;
  for (const v of cam.frame) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  return low <= high ? [low, high] : [0, 1];
}

function draw(cam) {
  if (!cam.frame) return;
  const rgb = paletteOf(cam);
  const [low, high] = range(cam);
  cam.low = low;
  cam.high = high;
  const span = high > low ? high - low : 1;
  const iso = element(cam, ".isotherm").checked;
  const isoLow = fromUnit(Number(element(cam, ".iso-low").value));
  const isoHigh = fromUnit(Number(element(cam, ".iso-high").value));
  const pixels = cam.image.data;
  const width = cam.image.width;
  for (let y = 0; y < ROWS; ++y) {
    for (let x = 0; x < COLUMNS; ++x) {
      const v = cam.frame[y * COLUMNS + x];
      const [sx, sy] = frameToShown(cam.info, x, y);
      const at = (sy * width + sx) * 4;
      if (Number.isNaN(v)) {
        pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
      } else if (iso && v >= isoLow && v <= isoHigh) {
        pixels[at] = ISOTHERM_RGB[0]; pixels[at + 1] = ISOTHERM_RGB[1]; pixels[at + 2] = ISOTHERM_RGB[2];
      } else {
        const index = Math.min(255, Math.max(0, Math.round((v - low) / span * 255))) * 3;
        pixels[at] = rgb[index]; pixels[at + 1] = rgb[index + 1]; pixels[at + 2] = rgb[index + 2];
      }
      pixels[at + 3] = 255;
    }
  }
  cam.context.putImageData(cam.image, 0, 0);
  drawRegions(cam);
  drawBar(cam, rgb, low, high);
  const m = cam.measurement;
  if (m) {
    element(cam, ".summary").textContent = "min " + shownTemperature(m.min_c) + " · max " +
      shownTemperature(m.max_c) + " · mean " + shownTemperature(m.mean_c) + " · frame " + m.sequence;
  }
}

function drawRegions(cam) {
  const g = cam.context;
  const results = new Map(((cam.measurement && cam.measurement.regions) || []).map((r) => [r.name, r]));
  const outline = (r, colour) => {
    g.strokeStyle = colour;
    g.lineWidth = 1;
    const [ax, ay] = frameToShown(cam.info, r.x0, r.y0);
    if (r.kind === "spot") {
      g.strokeRect(ax - 2.5, ay - 2.5, 6, 6);
    } else if (r.kind === "line") {
      const [bx, by] = frameToShown(cam.info, r.x1, r.y1);
      g.beginPath(); g.moveTo(ax + 0.5, ay + 0.5); g.lineTo(bx + 0.5, by + 0.5); g.stroke();
    } else {
      const [bx, by] = frameToShown(cam.info, r.x1, r.y1);
      g.strokeRect(Math.min(ax, bx) + 0.5, Math.min(ay, by) + 0.5, Math.abs(bx - ax), Math.abs(by - ay));
    }
  };
  for (const r of cam.info.regions) {
    const result = results.get(r.name);
    outline(r, result && result.alarm !== "clear" ? ALARM_RGB : REGION_RGB);
  }
  if (cam.drag && cam.pointer) {
    const [x0, y0] = cam.drag.start, [x1, y1] = cam.pointer;
    outline({ kind: cam.drag.shift ? "line" : "box", x0, y0, x1, y1 }, "#ffff00");
  }
}

function drawBar(cam, rgb, low, high) {
  const bar = element(cam, ".bar-colours");
  const g = bar.getContext("2d");
  for (let i = 0; i < bar.height; ++i) {
    const index = Math.round((bar.height - 1 - i) / (bar.height - 1) * 255) * 3;
    g.fillStyle = "rgb(" + rgb[index] + "," + rgb[index + 1] + "," + rgb[index + 2] + ")";
    g.fillRect(0, i, bar.width, 1);
  }
  const labels = element(cam, ".bar-labels");
  const texts = [];
  for (let i = 0; i < 5; ++i) texts.push(toUnit(high - (high - low) * i / 4).toFixed(1));
  texts[0] += " °" + page.unit;
  if (labels.dataset.texts !== texts.join("|")) {
    labels.dataset.texts = texts.join("|");
    labels.replaceChildren(...texts.map((t) => Object.assign(document.createElement("span"), { textContent: t })));
  }
}

// The temperature under the pointer, of the frame shown.
function readout(cam) {
  const p = element(cam, ".readout");
  if (!cam.pointer || !cam.frame) {
    p.textContent = "\u00a0";
    delete p.dataset.celsius;
    return;
  }
  const [x, y] = cam.pointer;
  const c = cam.frame[y * COLUMNS + x];
  p.textContent = shownTemperature(c) + " at (" + x + ", " + y + ")";
  p.dataset.x = x;
  p.dataset.y = y;
  p.dataset.celsius = String(c);
  p.dataset.sequence = String(cam.sequence);
}

// ---- Regions -----------------------------------------------------------------------------------

function regionCommand(r) {
  const out = { name: r.name, kind: r.kind, x0: r.x0, y0: r.y0, x1: r.x1, y1: r.y1 };
  for (const key of ["emissivity", "above_c", "below_c", "hysteresis_k"]) {
    if (r[key] !== null && r[key] !== undefined) out[key] = r[key];
  }
  return out;
}

function placeRegion(cam, start, end, shift) {
  const same = start[0] === end[0] && start[1] === end[1];
  const kind = same ? "spot" : shift ? "line" : "box";
  const names = new Set(cam.info.regions.map((r) => r.name));
  let n = 1;
  while (names.has(kind + n)) ++n;
  let r;
  if (kind === "box") {
    r = { name: kind + n, kind, x0: Math.min(start[0], end[0]), y0: Math.min(start[1], end[1]),
      x1: Math.max(start[0], end[0]), y1: Math.max(start[1], end[1]) };
  } else {
    r = { name: kind + n, kind, x0: start[0], y0: start[1], x1: end[0], y1: end[1] };
  }
  postSettings(cam, { regions: cam.info.regions.map(regionCommand).concat([r]) });
}

function numberOrNull(text, unit) {
  if (text.trim() === "") return null;
  const v = Number(text);
  return unit ? fromUnit(v) : v;
}

function showRegions(cam) {
  const shape = JSON.stringify(cam.info.regions) + page.unit;
  if (shape === cam.regionsShown) return;
  cam.regionsShown = shape;
  const body = element(cam, ".regions tbody");
  body.replaceChildren();
  cam.info.regions.forEach((r, i) => {
    const row = body.insertRow();
    row.dataset.region = r.name;
    const input = (value, cls) => {
      const e = document.createElement("input");
      e.className = cls;
      e.value = value === null || value === undefined ? "" : value;
      return e;
    };
    const unitValue = (c) => (c === null || c === undefined ? "" : toUnit(c).toFixed(2));
    row.insertCell().appendChild(input(r.name, "region-name"));
    row.insertCell().textContent = r.kind;
    row.insertCell().className = "max";
    row.insertCell().className = "mean";
    row.insertCell().className = "alarm";
    row.insertCell().appendChild(input(unitValue(r.above_c), "above"));
    row.insertCell().appendChild(input(unitValue(r.below_c), "below"));
    row.insertCell().appendChild(input(r.emissivity, "region-emissivity"));
    const buttons = row.insertCell();
    const save = Object.assign(document.createElement("button"), { textContent: "Save", className: "save" });
    const remove = Object.assign(document.createElement("button"), { textContent: "Remove", className: "remove" });
    save.onclick = () => {
      const all = cam.info.regions.map(regionCommand);
      all[i].name = row.querySelector(".region-name").value;
      all[i].above_c = numberOrNull(row.querySelector(".above").value, true);
      all[i].below_c = numberOrNull(row.querySelector(".below").value, true);
      all[i].emissivity = numberOrNull(row.querySelector(".region-emissivity").value, false);
      for (const key of ["above_c", "below_c", "emissivity"]) if (all[i][key] === null) delete all[i][key];
      postSettings(cam, { regions: all });
    };
    remove.onclick = () => postSettings(cam, { regions: cam.info.regions.filter((_, j) => j !== i).map(regionCommand) });
    buttons.append(save, remove);
  });
  updateRegionResults(cam);
}

function updateRegionResults(cam) {
  const results = (cam.measurement && cam.measurement.regions) || [];
  for (const r of results) {
    const row = element(cam, '.regions tr[data-region="' + CSS.escape(r.name) + '"]');
    if (!row) continue;
    row.querySelector(".max").textContent = shownTemperature(r.max_c);
    row.querySelector(".mean").textContent = shownTemperature(r.mean_c);
    const alarm = row.querySelector(".alarm");
    alarm.textContent = r.alarm;
    alarm.className = "alarm alarm-" + r.alarm;
  }
}

function fillSettings(cam) {
  const form = element(cam, ".measurement");
  for (const input of form.querySelectorAll("input")) {
    if (document.activeElement !== input) input.value = cam.info.settings[input.name];
  }
}

// ---- Trend and alarms ----------------------------------------------------------------------------

async function refreshHistory(cam) {
  let history;
  try {
    history = await getJson("/api/cameras/" + encodeURIComponent(cam.id) + "/history");
  } catch (e) {
    return;
  }
  drawTrend(cam, history);
  const list = element(cam, ".alarms");
  list.replaceChildren(...history.alarms.slice().reverse().map((a) => {
    const item = document.createElement("li");
    item.textContent = a.time + " " + a.region + " " + a.state + " " + shownTemperature(a.value);
    item.className = "alarm-" + a.state;
    return item;
  }));
}

function drawTrend(cam, history) {
  const canvas = element(cam, ".trend");
  const g = canvas.getContext("2d");
  g.fillStyle = "#1d1f21";
  g.fillRect(0, 0, canvas.width, canvas.height);
  const now = Date.now(), from = now - history.minutes * 60000;
  let low = Infinity, high = -Infinity;
  for (const t of history.trends) for (const p of t.points) {
    if (p[1] !== null) { low = Math.min(low, p[1], p[2] ?? p[1]); high = Math.max(high, p[1]); }
  }
  if (!(low <= high)) return;
  if (high - low < 1) { high += 0.5; low -= 0.5; }
  const left = 44, bottom = canvas.height - 14;
  const xOf = (t) => left + (t - from) / (now - from) * (canvas.width - left - 4);
  const yOf = (c) => 4 + (high - c) / (high - low) * (bottom - 8);
  g.fillStyle = "#999";
  g.font = "10px sans-serif";
  g.fillText(toUnit(high).toFixed(1), 2, 12);
  g.fillText(toUnit(low).toFixed(1), 2, bottom);
  g.fillText("-" + history.minutes + " min", left, canvas.height - 2);
  history.trends.forEach((t, i) => {
    const colour = TREND_COLOURS[i % TREND_COLOURS.length];
    g.fillStyle = colour;
    g.fillText(t.name || "frame", canvas.width - 70, 12 + 11 * i);
    for (const [column, dash] of [[1, []], [2, [3, 3]]]) {
      g.strokeStyle = colour;
      g.setLineDash(dash);
      g.beginPath();
      t.points.forEach((p, j) => {
        if (p[column] === null) return;
        if (j === 0) g.moveTo(xOf(p[0]), yOf(p[column])); else g.lineTo(xOf(p[0]), yOf(p[column]));
      });
      g.stroke();
    }
  });
  g.setLineDash([]);
}

// ---- Snapshot: the picture as shown, the 16-bit PNG and the sidecar ------------------------------

function download(blob, name) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

async function snapshot(cam) {
  if (!cam.frame) return;
  const stem = cam.id + "-" + cam.sequence;
  const m = cam.measurement;
  cam.context.canvas.toBlob((blob) => download(blob, stem + ".png"), "image/png");
  const raw = await fetch(api("/api/cameras/" + encodeURIComponent(cam.id) + "/frame.png"));
  download(await raw.blob(), stem + "-raw.png");
  const sidecar = {
    time: new Date().toISOString(), camera: cam.info.camera, sequence: cam.sequence,
    timestamp_ns: null, scale: cam.context.canvas.clientWidth / cam.context.canvas.width,
    picture: stem + ".png", raw: stem + "-raw.png",
    view: {
      palette: element(cam, ".palette").value, unit: page.unit, rotate: cam.info.rotate,
      mirror: cam.info.mirror, flip: cam.info.flip, range_locked: element(cam, ".lock").checked,
      range_low_c: cam.low, range_high_c: cam.high,
      isotherm: element(cam, ".isotherm").checked ? {
        low_c: fromUnit(Number(element(cam, ".iso-low").value)),
        high_c: fromUnit(Number(element(cam, ".iso-high").value)) } : null,
    },
    measurement: Object.assign({}, cam.info.settings, { regions: cam.info.regions }),
    frame: { min_c: m.min_c, max_c: m.max_c, mean_c: m.mean_c, min_x: m.min_x, min_y: m.min_y,
      max_x: m.max_x, max_y: m.max_y },
    results: m.regions.map((r) => Object.assign({}, r, {
      // the view's sidecar numbers the states as the library does
      alarm: { above: 1, below: -1, warning: 2, rising: 3 }[r.alarm] || 0 })),
  };
  download(new Blob([JSON.stringify(sidecar, null, 2) + "\n"], { type: "application/json" }), stem + ".json");
}

// ---- The page ----------------------------------------------------------------------------------

async function refreshCameras() {
  let listed;
  try {
    listed = (await getJson("/api/cameras")).cameras;
  } catch (e) {
    return;
  }
  for (const info of listed) {
    const cam = page.cameras.find((c) => c.id === info.id);
    if (!cam) continue;
    cam.info = info;
    // a camera lost while its feed stays open sends nothing: the server says it is reconnecting
    if (info.state !== "online" || !cam.socket) {
      cam.state = info.state === "online" && !cam.socket ? "reconnecting" : info.state;
      showState(cam);
    }
    fillSettings(cam);
    showRegions(cam);
  }
}

async function start() {
  page.palettes = (await getJson("/api/palettes")).palettes;
  const listed = (await getJson("/api/cameras")).cameras;
  page.cameras = listed.map(makeCamera);
  page.cameras.forEach(showRegions);
  document.getElementById("unit").addEventListener("change", (e) => {
    page.unit = e.target.value;
    for (const cam of page.cameras) { cam.regionsShown = ""; showRegions(cam); draw(cam); }
  });
  setInterval(refreshCameras, 2000);
  const history = () => page.cameras.forEach(refreshHistory);
  history();
  setInterval(history, 5000);
}

start();
