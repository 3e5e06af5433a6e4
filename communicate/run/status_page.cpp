// The status page (run/status_server.h): one HTML document with its style
// and script inline, which polls /api/status, /api/events and
// /api/timeline with the token of its own address and draws the run.
//
// It stays fast with a thousand workers: the workers are cells grouped by
// host, made once and then only given a new class or title when they
// change; the table of one host's workers is filled only while it is
// open; the timeline is one canvas, a lane per member, redrawn once a poll.
#include <string_view>

#include "run/status_server.h"

namespace communicate {
namespace {

// One raw literal whose delimiter means only )page" ends it, so the parentheses and quotes in the
// script need no escaping. Nothing is loaded from elsewhere, which the server's
// Content-Security-Policy requires, since it allows only inline script and style and requests to
// its own origin. Each poll asks for the three answers together, sends the token of the page's own
// address as a Bearer header, and sets the next poll 800 ms after it finishes, so polls never
// overlap. A timeline lane is floor(600 / workers) pixels kept within 1 to 10: 40 workers get 10,
// 1000 get 1.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>run status</title>
<style>
body{font:13px/1.35 system-ui,sans-serif;margin:0;background:#fafafa;color:#222}
header{background:#263238;color:#eee;padding:8px 14px}
header h1{font-size:16px;margin:0 0 4px 0}
header span{margin-right:16px;white-space:nowrap}
main{padding:8px 14px}
section{margin:10px 0}
h2{font-size:14px;margin:6px 0}
.counts span{display:inline-block;min-width:90px;padding:4px 8px;margin:2px;background:#fff;border:1px solid #ddd;border-radius:3px}
.counts b{font-size:16px;display:block}
.host{display:inline-block;vertical-align:top;margin:3px;padding:4px;background:#fff;border:1px solid #ddd;border-radius:3px;max-width:100%}
.host summary{cursor:pointer;white-space:nowrap}
.cells{display:flex;flex-wrap:wrap;max-width:260px;gap:1px;margin-top:3px}
.w{width:12px;height:12px;border-radius:2px;background:#bbb}
.s-busy{background:#2e7d32}.s-idle{background:#c5e1a5}.s-starting{background:#90caf9}
.s-lost{background:#c62828}.s-replaced{background:#9e9e9e;opacity:.5}.s-stopped{background:#616161}
table{border-collapse:collapse;font-size:12px}
td,th{padding:1px 6px;border-bottom:1px solid #eee;text-align:left}
#timeline{width:100%;background:#fff;border:1px solid #ddd}
#events li,#failed li{margin:1px 0}
.legend span{margin-right:10px}.legend i{display:inline-block;width:10px;height:10px;margin-right:3px;border-radius:2px}
#problem{color:#b71c1c}
</style></head><body>
<header><h1>Run of <span id="program">?</span> &mdash; <span id="state">?</span></h1>
<span>hosts <b id="n-hosts">0</b></span><span>workers <b id="n-workers">0</b></span>
<span>started <b id="started">-</b></span><span>elapsed <b id="elapsed">-</b></span>
<span>evaluation <b id="evaluation">-</b></span>
<span>individuals <b id="individuals">-</b></span>
<span>estimated end <b id="eta">-</b></span><span id="problem"></span></header>
<main>
<section class="counts">
<span>waiting<b id="c-waiting">0</b></span><span>running<b id="c-running">0</b></span>
<span>done<b id="c-done">0</b></span><span>failed<b id="c-failed">0</b></span>
<span>lost<b id="c-lost">0</b></span><span>replaced<b id="c-replaced">0</b></span>
<span>jobs/s (last minute)<b id="c-rate">0</b></span>
</section>
<section><h2>Hosts and workers</h2>
<div class="legend"><span><i class="s-starting"></i>starting</span><span><i class="s-busy"></i>busy</span>
<span><i class="s-idle"></i>idle</span><span><i class="s-lost"></i>lost</span>
<span><i class="s-replaced"></i>replaced</span><span><i class="s-stopped"></i>stopped</span></div>
<div id="hosts"></div></section>
<section><h2>Timeline (last <span id="window">5</span> minutes, a lane per worker)</h2>
<canvas id="timeline" height="120"></canvas></section>
<section><h2>Failed individuals</h2><ul id="failed"><li>none</li></ul></section>
<section><h2>Last events</h2><ul id="events"></ul></section>
</main>
<script>
"use strict";
const token = new URLSearchParams(location.search).get("token") || "";
const auth = {headers: {"Authorization": "Bearer " + token}};
const WINDOW = 300, POLL_MS = 800;
let hostBoxes = [], cells = [], spans = [], lastSpan = 0, lastEvent = 0, events = [];
let status = null, offset = 0;
const $ = id => document.getElementById(id);
function clock(s) {
  if (s == null || s < 0) return "-";
  s = Math.round(s);
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, x = s % 60;
  return h + ":" + String(m).padStart(2, "0") + ":" + String(x).padStart(2, "0");
}
function when(t) { return t ? new Date(t * 1000).toLocaleTimeString() : "-"; }
function set(id, text) { const e = $(id); if (e.textContent !== String(text)) e.textContent = text; }
async function get(path) {
  const r = await fetch(path, auth);
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}
function hostBox(i) {
  while (hostBoxes.length <= i) {
    const d = document.createElement("details");
    d.className = "host";
    const s = document.createElement("summary");
    const c = document.createElement("div");
    c.className = "cells";
    const t = document.createElement("table");
    d.append(s, c, t);
    d.addEventListener("toggle", () => render());
    $("hosts").append(d);
    hostBoxes.push({d, s, c, t});
  }
  return hostBoxes[i];
}
function render() {
  const st = status;
  if (!st) return;
  const run = st.run, jobs = st.jobs;
  set("program", run.program); set("state", run.state);
  set("n-hosts", run.hosts); set("n-workers", run.workers);
  set("started", when(run.started)); set("elapsed", clock(run.elapsed));
  set("evaluation", run.evaluation ? run.evaluation + (run.evaluations ? " of " + run.evaluations : "") : "-");
  set("individuals", run.individuals.done + " / " + run.individuals.total);
  set("eta", run.estimated_end ? when(run.estimated_end) + " (in " + clock(run.seconds_left) + ")" : "-");
  for (const k of ["waiting", "running", "done", "failed", "lost", "replaced"]) set("c-" + k, jobs[k]);
  set("c-rate", st.rate.toFixed(2));
  // Hosts: one box each; a worker without a known host goes to the last.
  const hostIndex = new Map();
  st.hosts.forEach((h, i) => hostIndex.set(h.name, i));
  const unknown = st.hosts.length;
  const per = [];
  st.workers.forEach((w, i) => {
    const h = w.host != null && hostIndex.has(w.host) ? hostIndex.get(w.host) : unknown;
    (per[h] = per[h] || []).push(i);
  });
  for (let h = 0; h < per.length; ++h) {
    const list = per[h] || [];
    const box = hostBox(h);
    const name = h < st.hosts.length ? st.hosts[h].name : "(host not known yet)";
    let busy = 0, alive = 0;
    for (const i of list) {
      const w = st.workers[i];
      if (w.state === "busy") ++busy;
      if (w.state !== "replaced") ++alive;
    }
    const summary = name + " \u2014 " + alive + " workers, " + busy + " busy";
    if (box.s.textContent !== summary) box.s.textContent = summary;
    box.d.dataset.host = name;
    box.d.style.display = list.length ? "" : "none";
    for (const i of list) {
      const w = st.workers[i];
      let c = cells[i];
      if (!c || c.parentNode !== box.c) {
        c = c || document.createElement("div");
        box.c.append(c);
        cells[i] = c;
      }
      const cls = "w s-" + w.state;
      if (c.className !== cls) { c.className = cls; c.dataset.state = w.state; }
      const title = "worker " + w.member + " task " + w.task + " " + w.state +
        (w.job != null ? " job " + w.job : "") + " for " + clock(w.for) + ", " + w.jobs_done + " done";
      if (c.title !== title) c.title = title;
    }
    if (box.d.open) {
      const rows = ["<tr><th>worker</th><th>task</th><th>state</th><th>job</th><th>for</th><th>done</th></tr>"];
      for (const i of list) {
        const w = st.workers[i];
        rows.push("<tr><td>" + w.member + "</td><td>" + w.task + "</td><td>" + w.state + "</td><td>" +
          (w.job != null ? (w.evaluation > 1 ? w.evaluation + ":" : "") + w.job : "") + "</td><td>" +
          clock(w.for) + "</td><td>" + w.jobs_done + "</td></tr>");
      }
      box.t.innerHTML = rows.join("");
    } else if (box.t.firstChild) {
      box.t.textContent = "";
    }
  }
  const failed = $("failed");
  if (st.failed.length) {
    failed.textContent = "";
    for (const f of st.failed.slice(-100)) {
      const li = document.createElement("li");
      li.textContent = (f.evaluation ? "evaluation " + f.evaluation + ", " : "") + "individual " + f.job +
        ": last on task " + f.task + " on " + f.host + "; its worker's last words: " +
        (f.last_words || "none came");
      failed.append(li);
    }
  }
  drawTimeline();
  // When the run was first drawn, in ms since the page was asked for.
  if (!document.body.dataset.drawn) document.body.dataset.drawn = Math.round(performance.now());
}
function drawTimeline() {
  const st = status, cv = $("timeline");
  if (!st) return;
  const lanes = Math.max(st.run.workers, 1);
  const lane = Math.max(1, Math.min(10, Math.floor(600 / lanes)));
  const width = cv.clientWidth || 800, height = lanes * lane + 14;
  if (cv.width !== width) cv.width = width;
  if (cv.height !== height) cv.height = height;
  const g = cv.getContext("2d");
  g.clearRect(0, 0, width, height);
  const now = st.run.now, from = now - WINDOW;
  const x = t => (t - from) / WINDOW * width;
  const colour = {done: "#2e7d32", lost: "#c62828", failed: "#b71c1c", timeout: "#ef6c00",
                  late: "#8d6e63", interrupted: "#757575", cancelled: "#bdbdbd"};
  for (const s of spans) {
    if (s[5] < from) continue;
    g.fillStyle = colour[s[6]] || "#555";
    g.fillRect(x(s[4]), s[1] * lane, Math.max(1, x(s[5]) - x(s[4]) - 0.5), Math.max(1, lane - 1));
  }
  g.fillStyle = "#81c784";
  for (const w of st.workers) {
    if (w.state !== "busy") continue;
    g.fillRect(x(w.since), w.member * lane, Math.max(1, x(now) - x(w.since)), Math.max(1, lane - 1));
  }
  g.fillStyle = "#555";
  g.font = "10px sans-serif";
  for (let m = 0; m <= WINDOW; m += 60) g.fillText("-" + (WINDOW - m) / 60 + " min", Math.min(x(from + m), width - 40), height - 2);
}
async function poll() {
  try {
    const [st, ev, tl] = await Promise.all([get("api/status"), get("api/events?since=" + lastEvent),
                                            get("api/timeline?since=" + lastSpan)]);
    status = st;
    if (tl.spans.length) spans.push(...tl.spans);
    lastSpan = tl.last;
    const cut = st.run.now - WINDOW;
    if (spans.length && spans[0][5] < cut) spans = spans.filter(s => s[5] >= cut);
    if (ev.events.length) {
      events.push(...ev.events);
      if (events.length > 200) events = events.slice(-200);
      const ul = $("events");
      ul.textContent = "";
      for (const e of events.slice(-50).reverse()) {
        const li = document.createElement("li");
        li.dataset.kind = e.kind;
        li.textContent = when(e.time) + " " + e.text;
        ul.append(li);
      }
    }
    lastEvent = ev.last;
    set("problem", "");
    render();
  } catch (e) {
    set("problem", "no answer from the run (" + e.message + "): it may have ended");
  }
  setTimeout(poll, POLL_MS);
}
poll();
</script></body></html>
)page";

}  // namespace

// Gives the document that the server's / route sends as text/html. The route copies it into a
// std::string for each request. The page then calls api/status, api/events and api/timeline
// relative to its own address, so they resolve under /api/. The timeline's spans arrive as arrays
// that the script reads by position: index 1 is the member, 4 the start, 5 the end and 6 the
// outcome, in the order of the timeline answer's fields.
std::string_view status_page_html() {
  // kPage views a string literal, which has static storage for the whole program, so the returned
  // view never dangles and needs no copy here.
  return kPage;
}

}  // namespace communicate
