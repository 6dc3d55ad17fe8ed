"use strict";
// The live page of vx40-ups (serving or tapping): each unit's state, the
// line as it passes (every event of GET /api/events, in the JSON lines'
// form), and a form for every command of the table. A token given to the
// page (?token=...) goes with every request.
const token = new URLSearchParams(location.search).get("token");
const headers = token ? {Authorization: "Bearer " + token} : {};
const page = {events: 0, lastEvent: 0, mode: "", units: []};
const MAX_ROWS = 600;
document.body.dataset.events = "0";

function api(path, options = {}) {
  return fetch(path, Object.assign({}, options, {headers: Object.assign({}, headers, options.headers || {})}))
    .then((r) => r.json().then((body) => ({status: r.status, body})));
}
function cell(tr, text) {
  const td = document.createElement("td");
  td.textContent = text === undefined || text === null ? "" : String(text);
  tr.appendChild(td);
}

// A unit as the line names it: two upper-case hex digits ("0A"). Lines
// written before this form carried the address as a number (10): both read.
function unitName(unit) {
  if (unit === undefined || unit === null) return "";
  return typeof unit === "number" ? unit.toString(16).padStart(2, "0").toUpperCase() : String(unit);
}

// One event as a row of the line.
function row(e) {
  const tr = document.createElement("tr");
  const t = e.t === undefined ? "" : Number(e.t).toFixed(3);
  if (e.typed !== undefined) {
    tr.className = "typed";
    for (const v of [t, "", "", e.api ? "api" : "typed", e.typed, e.said, ""]) cell(tr, v);
  } else if (e.changed !== undefined) {
    // The tap changed the UPS's reply in hand.
    tr.className = "fault";
    for (const v of [t, unitName(e.unit), e.round, "changed", e.request, "", e.changed]) cell(tr, v);
  } else if (e.event !== undefined) {
    // The tap's recording: tx (the host's request), rx (the reply it got), timeout, round, read.
    const what = e.event + (e.late ? " (late)" : "");
    cell(tr, t); cell(tr, unitName(e.unit)); cell(tr, e.round); cell(tr, what);
    cell(tr, e.event === "tx" ? e.text : ""); cell(tr, e.event === "rx" ? e.text : "");
    cell(tr, e.note || "");
  } else {
    if (e.fault) tr.className = "fault";
    if (e.cut) tr.className = "cut";
    const what = e.reply ? "answered" + (e.late ? " late" : "") : "no answer";
    for (const v of [t, unitName(e.unit), e.round, what, e.request, e.reply,
      [e.fault, e.note, e.cut].filter(Boolean).join("; ")]) cell(tr, v);
  }
  return tr;
}

// Rows are added a frame at a time, however fast the events come: the
// page stays responsive, and only the last MAX_ROWS are kept.
const waiting = [];
let flushing = false;
function addRow(e) {
  waiting.push(e);
  if (waiting.length > MAX_ROWS) waiting.splice(0, waiting.length - MAX_ROWS);
  if (flushing) return;
  flushing = true;
  requestAnimationFrame(() => {
    flushing = false;
    const body = document.querySelector("#line tbody");
    const fragment = document.createDocumentFragment();
    for (const w of waiting.splice(0)) fragment.appendChild(row(w));
    body.appendChild(fragment);
    while (body.rows.length > MAX_ROWS) body.deleteRow(0);
    if (document.getElementById("follow").checked && body.lastElementChild) {
      body.lastElementChild.scrollIntoView({block: "nearest"});
    }
  });
}

// What a field may hold, offered as it is typed: the requests, the
// script's actions, the faults' kinds, and the units' value and status names.
const CHOICES = {
  cid: ["41", "43", "44", "46"],
  action: ["load", "start", "stop", "step"],
  kind: ["chksum", "lchksum", "rtn=4", "rtn_info", "late", "late=3000", "noise=XX", "adr=2"],
  name: [],
};
function choices(units) {
  if (units && units.length && !CHOICES.name.length) {
    CHOICES.name = Object.keys(units[0].state.values).concat(Object.keys(units[0].state.status));
  }
  for (const [field, list] of Object.entries(CHOICES)) {
    let dl = document.getElementById("choices-" + field);
    if (!dl) {
      dl = document.createElement("datalist");
      dl.id = "choices-" + field;
      document.body.appendChild(dl);
    }
    if (dl.options.length !== list.length) {
      dl.textContent = "";
      for (const v of list) dl.appendChild(new Option(v, v));
    }
  }
}

function unitCard(u) {
  const div = document.createElement("div");
  div.className = "unit";
  div.dataset.unit = u.unit;
  const h = document.createElement("h3");
  h.textContent = "unit " + u.unit + "  round " + u.round +
    "  script " + Math.min(u.script.next, u.script.rounds) + "/" + u.script.rounds +
    (u.script.stopped ? " (stopped)" : "") + (u.silent_for > 0 ? "  silent " + u.silent_for.toFixed(0) + " s" : "");
  div.appendChild(h);
  const table = document.createElement("table");
  for (const [name, v] of Object.entries(u.state.values)) {
    const tr = table.insertRow();
    cell(tr, name); cell(tr, v);
  }
  div.appendChild(table);
  const alarms = document.createElement("div");
  alarms.className = "alarm";
  alarms.textContent = u.state.alarms.length
    ? "alarms: " + u.state.alarms.map((a) => a + " " + u.state.status[a]).join(", ") : "";
  div.appendChild(alarms);
  const armed = document.createElement("div");
  armed.className = "armed";
  const a = Object.entries(u.armed);
  armed.textContent = a.length ? "armed: " + a.map(([cid, k]) => cid + " " + k).join(", ") : "";
  div.appendChild(armed);
  return div;
}

let refreshing = null;
function refresh() {
  if (refreshing) return;
  refreshing = setTimeout(() => {
    refreshing = null;
    api("/api/status").then((r) => {
      document.getElementById("status").textContent = r.body.status.split("\n")[0];
    });
    if (page.mode === "tap") {
      api("/api/armed").then((r) => {
        const box = document.getElementById("units");
        const a = Object.entries(r.body);
        box.textContent = a.length ? "armed: " + a.map(([cid, k]) => cid + " " + k).join(", ") : "nothing armed";
        box.dataset.armed = JSON.stringify(r.body);
      });
      return;
    }
    api("/api/units").then((r) => {
      page.units = r.body;
      choices(r.body);
      const box = document.getElementById("units");
      box.textContent = "";
      for (const u of r.body) box.appendChild(unitCard(u));
      box.dataset.units = JSON.stringify(r.body);
      for (const select of document.querySelectorAll("select.unit-choice")) {
        if (select.options.length !== r.body.length) {
          select.textContent = "";
          for (const u of r.body) select.add(new Option(u.unit, u.unit));
        }
      }
    });
  }, 200);
}

// A form for a command of the table: its fields, a unit to say it to.
function commandForm(c) {
  const form = document.createElement("form");
  form.className = "command";
  form.dataset.verb = c.verb;
  form.title = c.help;
  const b = document.createElement("b");
  b.textContent = c.verb;
  form.appendChild(b);
  let select = null;
  if (c.to_unit && page.mode !== "tap") {
    select = document.createElement("select");
    select.className = "unit-choice";
    select.name = "unit";
    form.appendChild(select);
  }
  for (const f of c.fields) {
    const input = document.createElement("input");
    input.name = f.name;
    input.setAttribute("list", "choices-" + f.name);
    input.placeholder = f.name + (f.several ? "..." : "") + (f.optional ? "?" : "");
    form.appendChild(input);
  }
  const go = document.createElement("button");
  go.type = "submit";
  go.textContent = "send";
  form.appendChild(go);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const body = {};
    for (const f of c.fields) {
      const v = form.elements[f.name].value.trim();
      if (v === "" && f.optional) continue;
      body[f.name] = f.several ? v.split(/\s+/) : v;
    }
    const said = document.getElementById("said");
    if (select && !select.value) {
      said.textContent = "the units are not known yet: try again in a moment";
      said.className = "refused";
      return;
    }
    const path = select ? "/api/units/" + select.value + "/commands/" + c.verb : "/api/commands/" + c.verb;
    api(path, {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)})
      .then((r) => {
        said.textContent = r.body.said || r.body.error;
        said.className = r.status === 200 ? "" : "refused";
        document.body.dataset.said = said.textContent;
        refresh();
      });
  });
  return form;
}

// The events from `from` on; when the stream is dropped (this page fell
// behind what the program keeps), begun again from its recent history.
const HISTORY = 300;
let source = null;
function listen(from) {
  if (source) source.close();
  const url = "/api/events?from=" + from + (token ? "&token=" + encodeURIComponent(token) : "");
  source = new EventSource(url);
  const state = document.getElementById("stream-state");
  source.onopen = () => { state.textContent = "live"; state.className = "live"; };
  source.onmessage = (m) => {
    page.lastEvent = Number(m.lastEventId) || page.lastEvent;
    page.events++;
    document.body.dataset.events = String(page.events);
    try { addRow(JSON.parse(m.data)); } catch (e) { /* a line this page does not picture */ }
    refresh();
  };
  source.addEventListener("dropped", () => {
    state.textContent = "fell behind: going on from the latest"; state.className = "gone";
    // (a moment's pause: a page that falls behind again does not spin)
    setTimeout(() => api("/api").then((r) =>
      listen(Math.max(r.body.oldest_event, r.body.next_event - HISTORY))), 500);
  });
  source.onerror = () => {
    // The browser reconnects by itself, from the last event it had.
    state.textContent = "reconnecting"; state.className = "gone";
  };
}

api("/api").then((r) => {
  page.mode = r.body.mode;
  page.nextEvent = r.body.next_event;
  page.oldestEvent = r.body.oldest_event;
  document.getElementById("title").textContent = "vx40-ups: " + r.body.mode;
  document.getElementById("started").textContent = r.body.started;
  if (page.mode === "tap") document.getElementById("state-title").textContent = "Changes armed";
  return api("/api/commands");
}).then((r) => {
  choices(null);
  const box = document.getElementById("commands");
  for (const c of r.body) if (c.verb !== "help") box.appendChild(commandForm(c));
  refresh();
  listen(Math.max(page.oldestEvent, page.nextEvent - HISTORY));
  document.body.dataset.ready = "1";
});
