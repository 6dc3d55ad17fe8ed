"use strict";
// The live page of vx40-conform (--serve): a row a case of the run, as it
// waits, runs and ends: its verdict, its mark against the baseline, its
// figures against their windows, and its line (the excerpts its checks rest
// on, open for a case that did not pass, a click away for the others). The
// run's header from GET /api/record, the cases planned from GET /api, their
// beginnings, phases and ends from GET /api/events from its first event on.
// A token given to the page (?token=...) goes with every request.
const errors = [];
function fail(m) {
  errors.push(String(m));
  document.body.dataset.errors = JSON.stringify(errors);
}
window.addEventListener("error", (e) => fail(e.message));

const token = new URLSearchParams(location.search).get("token");
function withToken(path) {
  return token ? path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token) : path;
}
function api(path) {
  return fetch(withToken(path)).then((r) => r.json());
}

const COLOUR = {"pass": "#2e9e44", "fail": "#d0021b", "inconclusive": "#e0b000", "error": "#7a0010",
  "not applicable": "#999"};
const rows = [];  // a planned case's: {tr, line, id}
const tally = {};

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function dashed(word) {
  return String(word).replace(/ /g, "-");
}
function seconds(v) {
  return v === null || v === undefined ? "" : Number(v).toFixed(3) + " s";
}

// A figure against its window on one scale: the window a band, the figure a mark.
function bar(check) {
  const [lo, hi] = check.window;
  const m = check.measured;
  const W = 140, H = 12, NS = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(NS, "svg");
  svg.setAttribute("width", W);
  svg.setAttribute("height", H);
  const top = Math.max(hi ?? 0, lo ?? 0, m ?? 0) * 1.15 || 1;
  const x = (v) => Math.max(0, Math.min(W, (v / top) * W));
  const add = (tag, attrs) => {
    const e = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    svg.appendChild(e);
    return e;
  };
  add("rect", {x: 0, y: 5, width: W, height: 2, fill: "#eee"});
  if (lo !== null || hi !== null) {
    const a = x(lo ?? 0), b = hi === null ? W : x(hi);
    add("rect", {x: a, y: 1, width: Math.max(1, b - a), height: H - 2, fill: "#cfe9d4", stroke: "#9c9"})
      .setAttribute("class", "window");
  }
  if (m !== null) {
    add("rect", {x: Math.max(0, x(m) - 1.5), y: 0, width: 3, height: H, fill: COLOUR[check.verdict] || "#222"})
      .setAttribute("class", "measured");
  }
  return svg;
}

function figures(record) {
  const box = el("div");
  for (const c of record.checks) {
    const fig = el("div", "fig " + dashed(c.verdict));
    fig.dataset.check = c.check;
    fig.appendChild(el("span", "name", c.check));
    if (c.measured !== null || c.window[0] !== null || c.window[1] !== null) fig.appendChild(bar(c));
    fig.appendChild(el("span", "figure", c.figure));
    box.appendChild(fig);
  }
  return box;
}

// The case's line: its reason, each check's figure and excerpt, its capture.
function lineOf(record) {
  const box = el("div");
  if (record.reason) box.appendChild(el("div", "reason", record.reason));
  for (const c of record.checks) {
    box.appendChild(el("div", "check", c.check + ": " + c.verdict + (c.figure ? ": " + c.figure : "")));
    if (c.excerpt.length) box.appendChild(el("pre", "excerpt", c.excerpt.join("\n")));
  }
  if (record.capture) {
    box.appendChild(el("div", "capture", "capture: " + record.capture.path + " (sha256 " + record.capture.sha256 + ")"));
  }
  return box;
}

function cell(tr, cls, content) {
  const td = el("td", cls);
  if (content instanceof Node) td.appendChild(content);
  else td.textContent = content === undefined || content === null ? "" : String(content);
  tr.appendChild(td);
  return td;
}

function verdictBadge(word, phase) {
  const box = el("span");
  box.appendChild(el("b", dashed(word), word));
  if (phase) box.appendChild(el("span", "phase", phase));
  return box;
}

// A row a planned case, and the row of its line under it.
function addRow(p, i) {
  const tr = el("tr", "case waiting");
  tr.dataset.case = p.id;
  tr.dataset.state = "waiting";
  tr.title = p.title;
  cell(tr, "", i + 1);
  cell(tr, "id", p.id);
  cell(tr, "verdict", "waiting");
  cell(tr, "mark");
  cell(tr, "time");
  cell(tr, "stimulus", p.stimulus);
  cell(tr, "figures");
  cell(tr, "recover");
  const line = el("tr", "line");
  line.hidden = true;
  const td = cell(line, "", "");
  td.colSpan = 8;
  tr.addEventListener("click", () => { line.hidden = !line.hidden; });
  const body = document.querySelector("#cases tbody");
  body.appendChild(tr);
  body.appendChild(line);
  rows[i] = {tr, line, id: p.id};
}

function running(i, phase) {
  const r = rows[i];
  if (!r || r.tr.dataset.state === "ended") return;
  r.tr.className = "case running";
  r.tr.dataset.state = "running";
  const td = r.tr.cells[2];
  td.textContent = "";
  td.appendChild(verdictBadge("running", phase));
}

function ended(i, record) {
  const r = rows[i];
  if (!r || r.tr.dataset.state === "ended") return;
  const c = r.tr.cells;
  r.tr.className = "case ended";
  r.tr.dataset.state = "ended";
  r.tr.dataset.verdict = record.verdict;
  c[2].textContent = "";
  c[2].appendChild(verdictBadge(record.verdict));
  c[3].textContent = record.baseline || "";
  c[3].className = "mark " + dashed(record.baseline || "");
  c[4].textContent = record.seconds === null ? "" : Number(record.seconds).toFixed(1) + " s";
  c[5].textContent = record.stimulus;
  c[6].textContent = "";
  c[6].appendChild(figures(record));
  if (!record.checks.length && record.reason) c[6].appendChild(el("div", "reason", record.reason));
  c[7].textContent = seconds(record.time_to_recover_s);
  const td = r.line.cells[0];
  td.textContent = "";
  td.appendChild(lineOf(record));
  r.line.hidden = record.verdict === "pass";
  tally[record.verdict] = (tally[record.verdict] || 0) + 1;
  const n = Object.values(tally).reduce((a, b) => a + b, 0);
  document.body.dataset.ended = String(n);
  document.getElementById("sum").textContent = n + " of " + rows.length + " cases ended: " +
    Object.entries(tally).map(([v, k]) => k + " " + v).join(", ");
}

function header(rec) {
  const cat = rec.catalogue, prof = rec.profile, line = rec.line, prog = rec.program;
  document.getElementById("head").textContent =
    "catalogue " + cat.source + " (version " + cat.version + ", sha256 " + cat.sha256.slice(0, 12) + "); " +
    "profile " + prof.source + (prof.name ? " (" + prof.name + ")" : "") + "; " +
    "line " + line.port + ", " + line.baud + " baud" + (line.line_rate ? ", paced" : "") +
    "; units " + rec.units.join(", ") + "; seed " + rec.seed + "; " +
    prog.name + " " + prog.version + " (commit " + prog.commit + ")" + "; begun " + rec.started;
  const b = rec.baseline;
  document.body.classList.toggle("no-baseline", !b);
  document.getElementById("baseline").textContent = b
    ? "against " + b.path + (b.started ? " (begun " + b.started + ", commit " + b.commit + ")" : "") +
      (b.same_catalogue ? "" : "; the baseline ran another catalogue")
    : "";
}

function listen() {
  const state = document.getElementById("state");
  const source = new EventSource(withToken("/api/events?from=0"));
  source.onopen = () => { state.textContent = "live"; state.className = "live"; };
  source.onmessage = (m) => {
    const e = JSON.parse(m.data);
    if (e.event === "begun") running(e.index, "");
    else if (e.event === "phase") running(e.index, e.phase);
    else if (e.event === "ended") ended(e.index, e.record);
    else if (e.event === "over") {
      source.close();
      document.getElementById("sum").textContent = e.summary;
      state.textContent = "the run is over (exit status " + e.exit_status + ")";
      state.className = "";
      document.body.dataset.over = "1";
    }
  };
  // Dropped (this page fell behind): drawn again from the start.
  source.addEventListener("dropped", () => setTimeout(() => location.reload(), 500));
  source.onerror = () => {
    if (document.body.dataset.over) return;
    state.textContent = "reconnecting"; state.className = "gone";
  };
}

document.body.classList.add("no-baseline");
api("/api").then((about) => {
  document.getElementById("sum").textContent = about.summary;
  about.cases.forEach(addRow);
  return api("/api/record");
}).then((rec) => {
  header(rec);
  listen();
  document.body.dataset.ready = "1";
}).catch((e) => fail((e && e.stack) || e));
