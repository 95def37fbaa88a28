/*
 * Holds the status page as three string constants and hands out a view of each. The markup is a
 * frame of mostly empty elements, the script finds them by id and fills them, and the style sheet
 * matches the same ids plus the classes the script puts on what it creates, so a renamed id or
 * class has to change in every constant that uses it. In the browser, refresh() fetches the lobby
 * and the history together, passes each part of the answers to its own render function, and then
 * sets a timer for the next round. Each render replaces the former content and keeps no data
 * between rounds.
 */
#include "monitor/StatusPage.h"

namespace hubrik::monitor {

namespace {

// The script runs with defer, so these elements exist before its first refresh(). Its renderers
// look them up without testing for null: a missing id throws, the later panels of that round stay
// as they were, and the page says "No answer from the server". The lobby's nine headings match, in
// order, the nine cells renderLobby builds for a row. Both charts' viewBox of 600 by 120 must
// equal the width and height in renderChart; preserveAspectRatio="none" stretches that drawing to
// the column, which is why the time labels have a separate div below each chart.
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
  <span id="version"></span>
  <span id="ready"></span>
  <span id="updated" class="muted">Loading&hellip;</span>
</header>
<p id="running" class="muted"></p>
<section id="totals" aria-label="Totals"></section>
<section class="charts">
  <figure>
    <figcaption>Clients <span class="muted">(last 10 minutes)</span></figcaption>
    <svg id="chart-clients" viewBox="0 0 600 120" preserveAspectRatio="none" role="img"
         aria-label="Clients connected"></svg>
    <div id="axis-clients" class="axis"></div>
  </figure>
  <figure>
    <figcaption>Lines per second <span class="in">in</span> / <span class="out">out</span></figcaption>
    <svg id="chart-lines" viewBox="0 0 600 120" preserveAspectRatio="none" role="img"
         aria-label="Lines per second"></svg>
    <div id="axis-lines" class="axis"></div>
  </figure>
</section>
<p id="zone" class="muted"></p>
<table id="lobby">
  <thead>
    <tr><th>ID</th><th>Version</th><th>Name</th><th>Status</th><th>Address</th>
        <th>Connected for</th><th class="num">Lines in</th><th class="num">Lines out</th>
        <th class="num">Queued</th></tr>
  </thead>
  <tbody></tbody>
</table>
<p id="empty" class="muted" hidden>Nobody is connected.</p>
<section class="panels">
  <figure>
    <figcaption>Refusals by reason</figcaption>
    <table id="refusals"><tbody></tbody></table>
    <figcaption>Send failures by reason</figcaption>
    <table id="send-failures"><tbody></tbody></table>
  </figure>
  <figure>
    <figcaption>Limits in force</figcaption>
    <table id="limits">
      <thead><tr><th>Limit</th><th class="num">Value</th><th>Changed by</th></tr></thead>
      <tbody></tbody>
    </table>
  </figure>
  <figure>
    <figcaption>Bans</figcaption>
    <table id="bans" hidden>
      <thead><tr><th>Network</th><th>Expires</th><th>Set</th><th>Reason</th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="bans-note" class="muted"></p>
  </figure>
</section>
</body>
</html>
)HTML";

// The timer is set in refresh()'s finally block, so rounds do not overlap, the pause starts when a
// round ends, and polling goes on after a failure, with the old figures left in place. In
// renderChart the maximum starts at 1, so an empty or all-zero series does not divide by zero;
// zero is drawn at y 118 and the largest value at y 16, below its caption. With now = 1000 and a
// window of 600 seconds, axisTicks gives 480, 600, 720, 840 and 960, the last at share 0.93.
// renderTotals drops undefined figures, so an absent total shows no box.
constexpr std::string_view kScript = R"JS('use strict';
// Client text is shown with textContent only: whatever a client calls itself stays text.
const REFRESH_MS = 2000;
const SVG = 'http://www.w3.org/2000/svg';
const AXIS_STEP_SECONDS = 120;
// What `set` and the command line call each limit, and what it means here.
const LIMITS = {
  'max-clients': 'clients at most',
  'max-per-address': 'connections per address (0: no limit)',
  'max-waiting': 'clients waiting for their handshake (0: no cap of their own)',
  'max-waiting-per-address': 'of those, per address (0: no limit)',
  'line-rate': 'lines per second per client (0: no limit)',
  'handshake-timeout': 'seconds for the first line (0: no deadline)',
  'log-field-limit': 'bytes of a client field per console line (0: all)',
  'log-traffic': 'traffic shown on the console',
  'send-timeout-seconds': 'seconds a client may leave its lines untaken',
  'max-line-bytes': 'bytes of one line',
  'delivery-budget-bytes': 'bytes of lines waiting for delivery, all clients',
  'console-backlog-limit-bytes': 'bytes of console output held',
  'ipv6-prefix': 'leading bits by which IPv6 clients count as one address',
  'quiet-until-handshake': 'nothing routed to a client before its handshake',
  'trusted-proxies': 'networks whose connections start with a PROXY header',
};
const REASONS = {
  no_free_id: 'every id was held',
  client_limit: 'max-clients reached',
  per_address: 'max-per-address reached',
  version: 'client too old',
  handshake: 'no handshake, or not in time',
  waiting: 'max-waiting reached',
  proxy_header: 'bad PROXY header',
  banned: 'address banned',
  draining: 'server draining',
  peer_gone: 'the client had gone (ordinary departure)',
  send_timeout: 'lines not taken within the send timeout',
  other: 'any other failure',
};
const STATUS_NONE = '~~~';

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

function row(...cells) {
  const tr = document.createElement('tr');
  tr.append(...cells);
  return tr;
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

// Times are the viewer's own: local date and time, then the zone's short name.
function pad(n) { return String(n).padStart(2, '0'); }
function zoneName(date) {
  const part = new Intl.DateTimeFormat(undefined, {timeZoneName: 'short'})
      .formatToParts(date).find((p) => p.type === 'timeZoneName');
  return part ? part.value : '';
}
function localTime(seconds) {
  const d = new Date(seconds * 1000);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
         pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + ' ' +
         zoneName(d);
}
function clockTime(seconds) {
  const d = new Date(seconds * 1000);
  return pad(d.getHours()) + ':' + pad(d.getMinutes());
}

function renderLobby(clients) {
  const body = document.querySelector('#lobby tbody');
  const rows = clients.map((c) => {
    const split = typeof c.version === 'string';
    const status = c.status === STATUS_NONE ? '' : c.status;
    const tr = row(cell(c.id), cell(split ? c.version : '', 'version'),
                   cell(visible(split ? c.name : c.info), split ? 'text' : 'text whole'),
                   cell(visible(status), status === '' ? 'text empty' : 'text'),
                   cell(c.address.includes(':') ? '[' + c.address + ']:' + c.port
                                                : c.address + ':' + c.port),
                   cell(duration(c.connected_seconds)), cell(number(c.lines_in), 'num'),
                   cell(number(c.lines_out), 'num'), cell(number(c.queued_bytes) + ' B', 'num'));
    tr.dataset.id = c.id;
    if (!c.handshaken) tr.className = 'pending';
    return tr;
  });
  body.replaceChildren(...rows);
  document.getElementById('empty').hidden = clients.length > 0;
}

function renderTotals(totals) {
  const items = [['Clients', totals.clients], ['Peak', totals.clients_peak],
                 ['Accepted', totals.accepted], ['Refused', totals.refused],
                 ['Throttled', totals.throttled], ['Send failures', totals.send_failures],
                 ['Kicks', totals.kicks], ['Bans set', totals.bans_set],
                 ['Bans in force', totals.bans_in_force],
                 ['Lines in', totals.lines_in], ['Lines out', totals.lines_out],
                 ['Console backlog', totals.console_backlog_bytes + ' B']];
  document.getElementById('totals').replaceChildren(
      ...items.filter(([, value]) => value !== undefined).map(([label, value]) => {
        const div = document.createElement('div');
        div.dataset.total = label;
        const strong = document.createElement('strong');
        strong.textContent = typeof value === 'number' ? number(value) : value;
        const span = document.createElement('span');
        span.textContent = label;
        div.append(strong, span);
        return div;
      }));
}

function renderServer(server, now) {
  if (!server) return;
  document.getElementById('version').textContent = 'Version ' + server.version;
  const ready = document.getElementById('ready');
  ready.textContent = server.ready ? 'Ready' : 'Not admitting clients (draining or stopping)';
  ready.className = server.ready ? 'ready' : 'not-ready';
  document.getElementById('running').textContent = server.start_time === undefined ? '' :
      'Started ' + localTime(server.start_time) + ', up ' + duration(server.uptime_seconds);
}

function renderReasons(id, counts) {
  const rows = Object.entries(counts || {}).map(([reason, count]) =>
    row(cell(reason, 'reason'), cell(REASONS[reason] || '', 'muted'),
        cell(number(count), 'num')));
  document.querySelector('#' + id + ' tbody').replaceChildren(...rows);
}

function limitValue(name, value) {
  if (typeof value === 'boolean') return value ? 'on' : 'off';
  if (typeof value !== 'number') return String(value);
  if (name.endsWith('-bytes')) return number(value) + ' B';
  return number(value);
}

function renderLimits(limits) {
  if (!limits) return;
  const rows = [];
  for (const [kind, note] of [['live', 'live: set'], ['fixed', 'restart']]) {
    for (const [name, value] of Object.entries(limits[kind] || {})) {
      const label = document.createElement('td');
      const strong = document.createElement('strong');
      strong.textContent = name;
      const span = document.createElement('span');
      span.className = 'muted';
      span.textContent = LIMITS[name] || '';
      label.append(strong, span);
      const tr = row(label, cell(limitValue(name, value), 'num'), cell(note, kind));
      tr.dataset.limit = name;
      rows.push(tr);
    }
  }
  document.querySelector('#limits tbody').replaceChildren(...rows);
}

function renderBans(bans) {
  if (!bans) return;
  const table = document.getElementById('bans');
  const note = document.getElementById('bans-note');
  if (!bans.enabled) {
    table.hidden = true;
    note.textContent = 'No bans: they need the admin socket (--admin-socket) or a ban file.';
    return;
  }
  const stamp = (text) => text === null ? 'never' : localTime(Date.parse(text) / 1000);
  table.querySelector('tbody').replaceChildren(...bans.list.map((b) => row(
      cell(b.network), cell(stamp(b.expires)), cell(stamp(b.set_at) + ' by uid ' + b.set_by),
      cell(visible(b.reason), 'text'))));
  table.hidden = bans.list.length === 0;
  note.textContent = bans.list.length === 0 ? 'Nobody is banned.' :
      bans.listed > bans.list.length ? 'The first ' + bans.list.length + ' of ' +
      number(bans.listed) + ' bans.' : '';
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

function gridLine(x, height) {
  const line = document.createElementNS(SVG, 'line');
  for (const [k, v] of [['x1', x], ['x2', x], ['y1', 0], ['y2', height]]) {
    line.setAttribute(k, String(v));
  }
  line.setAttribute('class', 'grid');
  return line;
}

// The time axis: a mark every two minutes of the viewer's clock across the window, its
// label set as HTML under the chart, which the chart's stretching would distort.
function axisTicks(windowSeconds, now) {
  const ticks = [];
  for (let t = Math.floor(now / AXIS_STEP_SECONDS) * AXIS_STEP_SECONDS; t > now - windowSeconds;
       t -= AXIS_STEP_SECONDS) {
    ticks.push({t, share: 1 - (now - t) / windowSeconds});
  }
  return ticks.reverse();
}

// Series over the ring's window: x by time, y scaled to the largest value shown.
function renderChart(id, axisId, samples, series, windowSeconds, now) {
  const svg = document.getElementById(id);
  const width = 600, height = 120, top = 14;
  let max = 1;
  for (const s of samples) for (const [key] of series) max = Math.max(max, s[key]);
  const x = (t) => width - ((now - t) / windowSeconds) * width;
  const y = (v) => height - 2 - (v / max) * (height - top - 4);
  const ticks = axisTicks(windowSeconds, now);
  const grid = ticks.map((tick) => gridLine((tick.share * width).toFixed(1), height));
  const shapes = series.map(([key, className]) =>
    polyline(samples.map((s) => x(s.t).toFixed(1) + ',' + y(s[key]).toFixed(1)), className));
  svg.replaceChildren(...grid, ...shapes, label('max ' + number(Math.round(max * 10) / 10), 11));
  // A label centred on a mark at the very edge would stick out of the chart.
  const labelled = ticks.filter((tick) => tick.share > 0.04 && tick.share < 0.96);
  document.getElementById(axisId).replaceChildren(...labelled.map((tick) => {
    const span = document.createElement('span');
    span.textContent = clockTime(tick.t);
    span.style.left = (tick.share * 100).toFixed(2) + '%';
    return span;
  }));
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
    renderServer(history.server, history.now);
    renderReasons('refusals', history.refusals);
    renderReasons('send-failures', history.send_failures);
    renderLimits(history.limits);
    renderBans(history.bans);
    const span = history.window_seconds;
    renderChart('chart-clients', 'axis-clients', history.samples, [['clients', 'clients']],
                span, history.now);
    renderChart('chart-lines', 'axis-lines', history.samples,
                [['lines_in_per_second', 'in'], ['lines_out_per_second', 'out']], span,
                history.now);
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    document.getElementById('zone').textContent =
        'Times in ' + (zone || 'local time') + ' (' + zoneName(new Date(history.now * 1000)) +
        '), the time zone of this browser.';
    document.getElementById('updated').textContent = 'Updated ' + localTime(history.now);
  } catch (error) {
    document.getElementById('updated').textContent = 'No answer from the server';
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

refresh();
)JS";

// Several selectors match classes the script sets: clients, in and out on the chart lines, pending
// on a row before its handshake, fixed on limits that need a restart. Charts are stretched
// sideways only, as their height equals the viewBox's, and non-scaling-stroke keeps the lines
// evenly thick. The .axis box is positioned so that a label's left percentage counts from the
// chart's width, and translateX centres the label on its mark. In td.text, pre-wrap keeps a
// client's spaces and break-all wraps long unbroken names. No rule sets display on a table or
// paragraph, since that would override the hidden attribute the script toggles.
constexpr std::string_view kStyle = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d2330; background: #f7f8fa; }
header { display: flex; align-items: baseline; flex-wrap: wrap; gap: 1em; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
#running { margin: -.4em 0 .8em; }
.ready { color: #059669; font-weight: 600; }
.not-ready { color: #b91c1c; font-weight: 600; }
.muted { color: #6b7280; font-weight: normal; }
#totals { display: flex; flex-wrap: wrap; gap: .6em; margin-bottom: 1em; }
#totals div { background: #fff; border: 1px solid #dde1e7; border-radius: 6px; padding: .4em .9em;
              display: flex; flex-direction: column; min-width: 6em; }
#totals strong { font-size: 1.3em; }
#totals span { color: #6b7280; font-size: .85em; }
.charts, .panels { display: flex; flex-wrap: wrap; gap: 1em; }
.panels { margin-top: 1em; align-items: flex-start; }
figure { margin: 0; flex: 1 1 360px; background: #fff; border: 1px solid #dde1e7;
         border-radius: 6px; padding: .5em .8em; }
figcaption { font-weight: 600; margin-bottom: .3em; }
figure table { margin: 0 0 .8em; border: none; }
svg { width: 100%; height: 120px; display: block; }
svg text { font-size: 10px; fill: #6b7280; }
line.grid { stroke: #e5e7eb; stroke-width: 1; vector-effect: non-scaling-stroke; }
.axis { position: relative; height: 1.3em; font-size: 11px; color: #6b7280; }
.axis span { position: absolute; top: 0; transform: translateX(-50%); white-space: nowrap; }
#zone { margin: .3em 0 0; font-size: .85em; }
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
td.reason { font-family: ui-monospace, monospace; }
td.fixed { color: #6b7280; }
#limits td span { display: block; font-size: .85em; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.pending td { color: #9ca3af; }
)CSS";

}  // namespace

// The view points at a string literal, which lives as long as the program, so a caller may keep it
// or send from it without a copy, and several threads may read it at once without a lock. The same
// holds for the two functions below. The markup loads its script and style sheet by path instead
// of carrying them inline, because the content security policy in the header blocks inline ones;
// the three texts therefore have to be served as separate resources under the paths the markup
// names.
std::string_view statusPageHtml() noexcept { return kHtml; }
std::string_view statusPageScript() noexcept { return kScript; }
// The markup's doctype puts browsers in standards mode, where a style sheet is applied only if it
// arrives with the type text/css, so the response carrying this text depends on that header. The
// script's one direct styling, the left offset of axis labels, is set through the style property,
// which the content security policy permits; a style attribute written into the markup would be
// blocked.
std::string_view statusPageStyle() noexcept { return kStyle; }

}  // namespace hubrik::monitor
