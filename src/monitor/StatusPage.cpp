/*
 * Holds the status page's document, script and style sheet as string constants and hands out views
 * of them. In the browser the document loads the other two, and the script then runs a loop: it
 * fetches the clients and history endpoints together, redraws the lobby, totals and charts from
 * the two answers, and sets a timer for the next round. The timer is set only once a round has
 * ended, in success or failure, so slow answers never overlap. The three texts depend on each
 * other through element ids and class names, so a rename has to be made in each.
 */
#include "monitor/StatusPage.h"

namespace hubrik::monitor {

namespace {

// The script looks up the ids updated, totals, chart-clients, chart-lines, lobby and empty, and
// the defer attribute makes it run after the document is parsed, when these elements exist. The
// eight column headings must stay in the order in which renderLobby appends its cells. Both
// viewBox sizes, 600 by 120, must match the width and height in renderChart, which computes points
// in those units. The "Nobody is connected" line starts hidden so that it does not show before the
// first answer. Script and style are separate resources because the page's policy blocks inline
// ones.
constexpr std::string_view kHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Hubrik Server</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>Hubrik Server</h1>
  <span id="updated" class="muted">Loading&hellip;</span>
</header>
<section id="totals" aria-label="Totals"></section>
<section class="charts">
  <figure>
    <figcaption>Clients <span class="muted">(last 10 minutes)</span></figcaption>
    <svg id="chart-clients" viewBox="0 0 600 120" preserveAspectRatio="none" role="img"
         aria-label="Clients connected"></svg>
  </figure>
  <figure>
    <figcaption>Lines per second <span class="in">in</span> / <span class="out">out</span></figcaption>
    <svg id="chart-lines" viewBox="0 0 600 120" preserveAspectRatio="none" role="img"
         aria-label="Lines per second"></svg>
  </figure>
</section>
<table id="lobby">
  <thead>
    <tr><th>ID</th><th>Info</th><th>Status</th><th>Address</th><th>Connected for</th>
        <th class="num">Lines in</th><th class="num">Lines out</th><th class="num">Queued</th></tr>
  </thead>
  <tbody></tbody>
</table>
<p id="empty" class="muted" hidden>Nobody is connected.</p>
</body>
</html>
)HTML";

constexpr std::string_view kScript = R"JS('use strict';
// Client text is shown with textContent only: whatever a client calls itself stays text.
const REFRESH_MS = 2000;
const SVG = 'http://www.w3.org/2000/svg';

// Control characters become their visible Control Pictures (NUL shows as U+2400).
function visible(text) {
  return String(text).replace(/[\u0000-\u001f\u007f]/g, (c) =>
    String.fromCharCode(c === '\u007f' ? 0x2421 : 0x2400 + c.charCodeAt(0)));
}

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  if (d > 0) return d + 'd ' + h + 'h';
  if (h > 0) return h + 'h ' + m + 'm';
  if (m > 0) return m + 'm ' + (s % 60) + 's';
  return s + 's';
}

function number(n) { return Number(n).toLocaleString('en-US'); }

function renderLobby(clients) {
  const body = document.querySelector('#lobby tbody');
  const rows = clients.map((c) => {
    const tr = document.createElement('tr');
    tr.dataset.id = c.id;
    if (!c.handshaken) tr.className = 'pending';
    tr.append(cell(c.id), cell(visible(c.info), 'text'), cell(visible(c.status), 'text'),
              cell(c.address.includes(':') ? '[' + c.address + ']:' + c.port
                                           : c.address + ':' + c.port),
              cell(duration(c.connected_seconds)), cell(number(c.lines_in), 'num'),
              cell(number(c.lines_out), 'num'), cell(number(c.queued_bytes) + ' B', 'num'));
    return tr;
  });
  body.replaceChildren(...rows);
  document.getElementById('empty').hidden = clients.length > 0;
}

function renderTotals(totals) {
  const items = [['Clients', totals.clients], ['Peak', totals.clients_peak],
                 ['Accepted', totals.accepted], ['Refused', totals.refused],
                 ['Lines in', totals.lines_in], ['Lines out', totals.lines_out],
                 ['Console backlog', totals.console_backlog_bytes + ' B']];
  document.getElementById('totals').replaceChildren(...items.map(([label, value]) => {
    const div = document.createElement('div');
    const strong = document.createElement('strong');
    strong.textContent = typeof value === 'number' ? number(value) : value;
    const span = document.createElement('span');
    span.textContent = label;
    div.append(strong, span);
    return div;
  }));
}

function polyline(points, className) {
  const line = document.createElementNS(SVG, 'polyline');
  line.setAttribute('points', points.join(' '));
  line.setAttribute('class', className);
  return line;
}

function label(text, y) {
  const t = document.createElementNS(SVG, 'text');
  t.setAttribute('x', '4');
  t.setAttribute('y', String(y));
  t.textContent = text;
  return t;
}

// Series over the ring's window: x by time, y scaled to the largest value shown.
function renderChart(id, samples, series, windowSeconds, now) {
  const svg = document.getElementById(id);
  const width = 600, height = 120, top = 14;
  let max = 1;
  for (const s of samples) for (const [key] of series) max = Math.max(max, s[key]);
  const x = (t) => width - ((now - t) / windowSeconds) * width;
  const y = (v) => height - 2 - (v / max) * (height - top - 4);
  const shapes = series.map(([key, className]) =>
    polyline(samples.map((s) => x(s.t).toFixed(1) + ',' + y(s[key]).toFixed(1)), className));
  svg.replaceChildren(...shapes, label('max ' + number(Math.round(max * 10) / 10), 11));
}

async function getJson(path) {
  const response = await fetch(path, {cache: 'no-store'});
  if (!response.ok) throw new Error(path + ': ' + response.status);
  return response.json();
}

async function refresh() {
  try {
    const [clients, history] = await Promise.all([getJson('/clients'), getJson('/history')]);
    renderLobby(clients);
    renderTotals(history.totals);
    const span = history.window_seconds;
    renderChart('chart-clients', history.samples, [['clients', 'clients']], span, history.now);
    renderChart('chart-lines', history.samples,
                [['lines_in_per_second', 'in'], ['lines_out_per_second', 'out']], span,
                history.now);
    document.getElementById('updated').textContent =
        'Updated ' + new Date(history.now * 1000).toLocaleTimeString();
  } catch (error) {
    document.getElementById('updated').textContent = 'No answer from the server';
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

refresh();
)JS";

// The polyline classes clients, in and out are the names the script passes to renderChart, and
// pending marks rows whose handshake is not done. The charts stretch to their box without keeping
// proportions, so non-scaling-stroke keeps the lines evenly thick. In td.text, pre-wrap keeps runs
// of spaces in client text visible, and break-all lets a long unbroken text wrap instead of
// widening the table.
constexpr std::string_view kStyle = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d2330; background: #f7f8fa; }
header { display: flex; align-items: baseline; gap: 1em; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
.muted { color: #6b7280; font-weight: normal; }
#totals { display: flex; flex-wrap: wrap; gap: .6em; margin-bottom: 1em; }
#totals div { background: #fff; border: 1px solid #dde1e7; border-radius: 6px; padding: .4em .9em;
              display: flex; flex-direction: column; min-width: 6em; }
#totals strong { font-size: 1.3em; }
#totals span { color: #6b7280; font-size: .85em; }
.charts { display: flex; flex-wrap: wrap; gap: 1em; }
figure { margin: 0; flex: 1 1 360px; background: #fff; border: 1px solid #dde1e7;
         border-radius: 6px; padding: .5em .8em; }
figcaption { font-weight: 600; margin-bottom: .3em; }
svg { width: 100%; height: 120px; display: block; }
svg text { font-size: 10px; fill: #6b7280; }
polyline { fill: none; stroke-width: 1.8; vector-effect: non-scaling-stroke; }
polyline.clients { stroke: #2563eb; }
polyline.in, span.in { stroke: #059669; color: #059669; }
polyline.out, span.out { stroke: #d97706; color: #d97706; }
table { border-collapse: collapse; width: 100%; margin-top: 1em; background: #fff;
        border: 1px solid #dde1e7; }
th, td { text-align: left; padding: .35em .7em; border-bottom: 1px solid #eceff3; }
th { background: #eef1f5; font-weight: 600; }
td.text { font-family: ui-monospace, monospace; white-space: pre-wrap; word-break: break-all;
          max-width: 30em; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.pending td { color: #9ca3af; }
)CSS";

}  // namespace

// These views point at string literals, which live as long as the program, so a caller may keep
// them without copying.
std::string_view statusPageHtml() noexcept { return kHtml; }
std::string_view statusPageScript() noexcept { return kScript; }
std::string_view statusPageStyle() noexcept { return kStyle; }

}  // namespace hubrik::monitor
