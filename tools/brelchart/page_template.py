"""The page's fixed parts: its HTML skeleton, its style and its script.
page.py fills the skeleton's @NAME@ slots in one pass (see page.fill):
the policy, the title, the style, the chart, the run's data (a JSON
object in a data block the script parses: the title, one record per
datagram in the order sent, both traces' lines) and the script. The
script selects the first event on load and keeps the selected one in
the middle of the chart's pane; the arrow keys and the buttons
step, a click or Enter on an arc selects it, "+" or the button switches to
larger text. Nothing here is fetched: the page is one file. The policy
lets run only the style and the script below, by their hashes, so no
handler or script inside a message or a trace can run.
"""

STYLE = """
body{font-family:sans-serif;margin:0;font-size:14px}
body.large{font-size:22px}
body.large #chart svg{zoom:1.4}
header{position:sticky;top:0;background:#f4f4f4;padding:6px;border-bottom:1px solid #ccc}
button{font-size:inherit;margin-right:6px}
#chart{overflow:auto;max-height:55vh;border-bottom:1px solid #ccc}
#chart .arc{cursor:pointer}
#chart .arc.current line{stroke-width:3}
#chart .arc.current text{font-weight:bold}
#chart .arc.current text{fill:#0050d0}
#chart .arc:focus{outline:2px dashed #0050d0}
main{display:flex;flex-wrap:wrap;gap:12px;padding:8px}
section{flex:1 1 30em;min-width:20em}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}
code,.trace{font-family:monospace}
.trace{max-height:22em;overflow:auto;border:1px solid #ccc;white-space:pre;font-size:0.85em}
.trace div.on{background:#ffe27a}
.n{color:#888;display:inline-block;width:4em;text-align:right;margin-right:1em}
"""

TEMPLATE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="@POLICY@">
<title>@TITLE@</title><style>@STYLE@</style></head>
<body>
<header><button id="prev" title="previous (left arrow)">&larr; previous</button>
<button id="next" title="next (right arrow)">next &rarr;</button>
<button id="large" aria-pressed="false">larger text</button>
<span id="where" aria-live="polite"></span></header>
<div id="chart">@SVG@</div>
<main>
<section id="panel" aria-live="polite"><h2 id="ev-title"></h2>
<p id="ev-decision"></p><p id="ev-why"></p>
<table id="ev-fields"></table>
<p>Header (15 bytes): <code id="ev-header"></code></p>
<p>Payload: <code id="ev-payload"></code></p>
<h3>State after it</h3><table id="ev-state"></table></section>
<section><h3>Client trace</h3><div class="trace" id="trace-client"></div></section>
<section><h3>Server trace</h3><div class="trace" id="trace-server"></div></section>
</main>
<script type="application/json" id="data">@DATA@</script>
<script>@SCRIPT@</script>
</body></html>
"""

SCRIPT = r"""
(function () {
  const DATA = JSON.parse(document.getElementById("data").textContent);
  const ev = DATA.events;
  let cur = 0;
  const $ = (id) => document.getElementById(id);
  function fill(pane, lines) {
    const box = $(pane);
    lines.forEach((text, i) => {
      const row = document.createElement("div");
      row.id = pane + "-" + (i + 1);
      const n = document.createElement("span");
      n.className = "n"; n.textContent = i + 1;
      row.appendChild(n);
      row.appendChild(document.createTextNode(text));
      box.appendChild(row);
    });
  }
  fill("trace-client", DATA.client);
  fill("trace-server", DATA.server);
  function table(id, obj) {
    const t = $(id);
    t.textContent = "";
    for (const [k, v] of Object.entries(obj)) {
      const tr = t.insertRow();
      const th = document.createElement("th");
      th.textContent = k; tr.appendChild(th);
      tr.insertCell().textContent = v;
    }
  }
  function mark(pane, lines) {
    const box = $(pane);
    box.querySelectorAll("div.on").forEach((e) => e.classList.remove("on"));
    lines.forEach((n) => {
      const row = $(pane + "-" + n);
      if (row) row.classList.add("on");
    });
    const first = lines.length ? $(pane + "-" + lines[0]) : null;
    if (first) box.scrollTop = first.offsetTop - box.offsetTop - 40;
  }
  function show(i) {
    if (!ev.length) {
      $("where").textContent = "no datagram in this run";
      return;
    }
    cur = Math.max(0, Math.min(ev.length - 1, i));
    const e = ev[cur];
    document.querySelectorAll("#chart .arc").forEach((g) =>
      g.classList.toggle("current", g.id === "arc-" + e.arc));
    const g = $("arc-" + e.arc);
    if (g) {
      // The arc and its labels in the middle of the chart's pane, as far
      // as the pane scrolls: clear of its edges, whatever its height.
      const pane = $("chart"), r = g.getBoundingClientRect();
      const p = pane.getBoundingClientRect();
      const top = p.top + pane.clientTop, left = p.left + pane.clientLeft;
      pane.scrollTop += (r.top + r.bottom) / 2 - (top + pane.clientHeight / 2);
      if (r.left < left || r.right > left + pane.clientWidth)
        pane.scrollLeft += (r.left + r.right) / 2 -
          (left + pane.clientWidth / 2);
    }
    $("where").textContent = "event " + (cur + 1) + " of " + ev.length +
      ": " + e.label;
    $("ev-title").textContent = e.from + " \u2192 " + e.to + ": " + e.label;
    $("ev-decision").textContent = "Receiver: " + e.decision;
    $("ev-why").textContent = e.why;
    table("ev-fields", Object.assign({"sent at": e.sent.toFixed(6) + " s",
      "read at": e.read === null ? "never" : e.read.toFixed(6) + " s"},
      e.fields));
    $("ev-header").textContent = e.header;
    $("ev-payload").textContent = e.payload || "(none)";
    table("ev-state", e.state_rows);
    mark("trace-client", e.client_lines);
    mark("trace-server", e.server_lines);
  }
  const byArc = {};
  ev.forEach((e, i) => { byArc["arc-" + e.arc] = i; });
  document.querySelectorAll("#chart .arc").forEach((g) => {
    g.setAttribute("tabindex", "0");
    g.setAttribute("role", "button");
    g.addEventListener("click", () => show(byArc[g.id]));
    g.addEventListener("keydown", (k) => {
      if (k.key === "Enter" || k.key === " ") { show(byArc[g.id]); k.preventDefault(); }
    });
  });
  $("prev").addEventListener("click", () => show(cur - 1));
  $("next").addEventListener("click", () => show(cur + 1));
  $("large").addEventListener("click", () => {
    const on = document.body.classList.toggle("large");
    $("large").setAttribute("aria-pressed", on ? "true" : "false");
    show(cur);  // the highlighted lines back in view at the new size
  });
  document.addEventListener("keydown", (k) => {
    if (k.target && k.target.tagName === "BUTTON" && k.key === "Enter") return;
    if (k.key === "ArrowRight" || k.key === "ArrowDown") { show(cur + 1); k.preventDefault(); }
    else if (k.key === "ArrowLeft" || k.key === "ArrowUp") { show(cur - 1); k.preventDefault(); }
    else if (k.key === "Home") show(0);
    else if (k.key === "End") show(ev.length - 1);
    else if (k.key === "+") $("large").click();
  });
  show(0);
})();
"""
