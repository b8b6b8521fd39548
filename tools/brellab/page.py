"""The lab's one page: the session's choices and buttons, the client's
input, both links' controls and a rule box, the timed chart as it grows,
the state panel, the selected datagram's fields and bytes, both traces
with the newest event's lines highlighted, and at the end the saved run.
Its labels in English or French. Everything arrives by the event stream
(/events) and every action is one POST, each carrying the lab's token
taken from the page's own address. Served by server.py; nothing here runs
in Python but the string.
"""

from brelchart.page_template import STYLE as CHART_STYLE

STYLE = CHART_STYLE + """
header{display:flex;flex-wrap:wrap;gap:8px;align-items:center}
header h1{font-size:1.2em;margin:0 12px 0 0}
#mode{color:#555}
.bar{display:flex;flex-wrap:wrap;gap:6px;align-items:center;padding:6px 8px;border-bottom:1px solid #ddd}
.links{display:flex;flex-wrap:wrap;gap:12px;padding:6px 8px;border-bottom:1px solid #ddd}
fieldset{border:1px solid #ccc;padding:4px 8px}
fieldset div{margin:3px 0}
#chart{max-height:78vh}
#chart svg{max-width:100%;height:auto}
#layout{display:flex;flex-wrap:wrap}
#left{flex:3 1 40em;min-width:30em}
#right{flex:2 1 28em;min-width:24em;padding:0 8px}
#traces section{min-width:0}
#traces .trace{max-height:16em}
#right h3{margin:8px 0 4px}
.trace div.on{background:#ffe27a}
#chart .arc.newest line{stroke-width:3}
#chart .arc.newest text{fill:#b05a00;font-weight:bold}
#problems div{background:#fde0e0;border:1px solid #c00;padding:4px;margin:4px 8px;white-space:pre-wrap}
#rulelog{max-height:8em;overflow:auto;font-family:monospace;font-size:0.85em;padding:0 8px}
#rulelog .refused{color:#c00}
#saved a{margin-right:10px}
#status{font-weight:bold}
input[type=number]{width:5em}
"""

TEMPLATE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<link rel="icon" href="data:,"><title>BREL live lab</title><style>@STYLE@</style></head>
<body>
<header><h1 data-t="title"></h1>
<span id="mode"></span>
<button id="lang" type="button"></button></header>
<div class="bar">
<label><span data-t="config"></span> <select id="config"></select></label>
<label><span data-t="timeout"></span> <select id="timeout"></select></label>
<button id="start" type="button" data-t="start"></button>
<button id="stop" type="button" data-t="stop"></button>
<span id="status"></span></div>
<div class="bar">
<label><span data-t="line"></span> <input id="line" size="40" autocomplete="off"></label>
<button id="send" type="button" data-t="send"></button>
<button id="eof" type="button" data-t="eof"></button></div>
<div class="links" id="links"></div>
<div class="bar">
<label><span data-t="rule"></span> <select id="rule-side"></select></label>
<input id="rule" size="36" placeholder="drop next ack; delay next data 300; loss 30">
<button id="rule-send" type="button" data-t="ruleSend"></button></div>
<div id="rulelog" aria-live="polite"></div>
<div id="problems" aria-live="assertive"></div>
<div id="saved"></div>
<div id="layout">
<div id="left"><div id="chart"></div></div>
<div id="right">
<h3 data-t="state"></h3><table id="state"></table>
<h3 data-t="selected"></h3>
<p id="ev-title"></p><p id="ev-decision"></p><p id="ev-why"></p>
<table id="ev-fields"></table>
<p><span data-t="header"></span> <code id="ev-header"></code></p>
<p><span data-t="payload"></span> <code id="ev-payload"></code></p>
<div id="traces">
<section><h3 data-t="clientTrace"></h3><div class="trace" id="trace-client"></div></section>
<section><h3 data-t="serverTrace"></h3><div class="trace" id="trace-server"></div></section>
</div></div></div>
<script>@SCRIPT@</script>
</body></html>
"""

SCRIPT = r"""
(function () {
  "use strict";
  // Every label once: its English text, then its French one.
  const LABELS = {
    title: ["BREL live lab", "Laboratoire BREL en direct"],
    config: ["Level", "Niveau"],
    timeout: ["Time-out", "D\u00e9lai d'attente"],
    start: ["Start the session", "D\u00e9marrer la session"],
    stop: ["Stop", "Arr\u00eater"],
    line: ["Line for the client:", "Ligne pour le client :"],
    send: ["Send (Enter)", "Envoyer (Entr\u00e9e)"],
    eof: ["End of input", "Fin de l'entr\u00e9e"],
    rule: ["Rule for the link of the", "R\u00e8gle pour le lien du"],
    ruleSend: ["Send the rule", "Envoyer la r\u00e8gle"],
    state: ["State", "\u00c9tat"],
    selected: ["Selected datagram (click an arc)",
      "Datagramme choisi (cliquer sur une fl\u00e8che)"],
    header: ["Header (15 bytes):", "En-t\u00eate (15 octets) :"],
    payload: ["Payload:", "Donn\u00e9es :"],
    clientTrace: ["Client trace", "Trace du client"],
    serverTrace: ["Server trace", "Trace du serveur"],
    client: ["client", "client"],
    server: ["server", "serveur"],
    linkOf: ["The link of the ", "Le lien du "],
    loseNext: ["Lose the next", "Perdre le prochain"],
    next: ["The next", "Le prochain"],
    delayBy: ["Delay it by", "Le retarder de"],
    ms: ["ms", "ms"],
    dup: ["Duplicate it", "Le dupliquer"],
    corrupt: ["Corrupt it", "Le corrompre"],
    loss: ["Random loss", "Perte al\u00e9atoire"],
    setLoss: ["Set", "Fixer"],
    clearLoss: ["Clear", "Annuler"],
    lang: ["Français", "English"],
    level2: ["level 2: stop-and-wait", "niveau 2 : envoyer et attendre"],
    level4: ["level 4: handshake, stop-and-wait",
      "niveau 4 : poign\u00e9e de main, envoyer et attendre"],
    level5: ["level 5: Go-Back-N, window ", "niveau 5 : Go-Back-N, fen\u00eatre "],
    level6: ["level 6: Selective Repeat, window ",
      "niveau 6 : r\u00e9p\u00e9tition s\u00e9lective, fen\u00eatre "],
    mod: [", numbers modulo ", ", num\u00e9ros modulo "],
    none: ["no session yet", "pas encore de session"],
    starting: ["starting\u2026", "d\u00e9marrage\u2026"],
    running: ["running: type a line", "en cours : tapez une ligne"],
    "input closed": ["input closed: the client finishes",
      "entr\u00e9e ferm\u00e9e : le client termine"],
    ended: ["ended", "termin\u00e9e"],
    saved: ["The saved run:", "L'ex\u00e9cution enregistr\u00e9e :"],
    refused: ["refused", "refus\u00e9e"],
    accepted: ["ok", "accept\u00e9e"],
    netns: ["The programs run in a network namespace of their own (as root).",
      "Les programmes tournent dans un espace de noms r\u00e9seau \u00e0 eux (en root)."],
    userns: ["The programs run in a network namespace of their own (user namespace).",
      "Les programmes tournent dans un espace de noms r\u00e9seau \u00e0 eux (espace de noms utilisateur)."],
    host: ["No network namespace can be made here: the programs use this host's UDP ports 13487 and 13488.",
      "Aucun espace de noms r\u00e9seau possible ici : les programmes utilisent les ports UDP 13487 et 13488 de cette machine."],
    stderr: ["standard error:", "sortie d'erreur :"],
    noArc: ["no datagram yet", "pas encore de datagramme"],
    sent: ["sent at", "envoy\u00e9 \u00e0"],
    read: ["read at", "lu \u00e0"],
    never: ["never", "jamais"],
    recv: ["Receiver: ", "R\u00e9cepteur : "],
  };
  const LANGS = {en: 0, fr: 1};
  const KINDS = [["data", "DATA"], ["ack", "ACK"], ["syn", "SYN"], ["synack", "SYN-ACK"]];
  const token = new URLSearchParams(location.search).get("token") || "";
  const $ = (id) => document.getElementById(id);
  let lang = localStorage.getItem("brel-lab-lang") || "en";
  let last = null;          // the last update
  let selected = null;      // the selected record's key
  let newestKey = null;
  let traceCount = {client: 0, server: 0};
  let sessionNumber = null;
  const lab = window.brelLab = {updates: 0, arcSeen: {}, phases: [], ended: false};
  const t = (k) => (LABELS[k] !== undefined ? LABELS[k][LANGS[lang]] : k);

  function post(path, body) {
    return fetch(path + "?token=" + encodeURIComponent(token), {
      method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body || {})}).then((r) => r.json());
  }
  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // -- the links' controls --------------------------------------------------
  function buildLinks() {
    const box = $("links");
    box.textContent = "";
    for (const side of ["client", "server"]) {
      const f = el("fieldset", {id: "link-" + side});
      f.appendChild(el("legend", {}, t("linkOf") + t(side)));
      const lose = el("div");
      lose.appendChild(el("span", {}, t("loseNext") + " "));
      for (const [k, name] of KINDS) {
        const b = el("button", {type: "button", id: "lose-" + side + "-" + k}, name);
        b.addEventListener("click", () => rule(side, "drop next " + k));
        lose.appendChild(b);
      }
      f.appendChild(lose);
      const next = el("div");
      next.appendChild(el("span", {}, t("next") + " "));
      const kind = el("select", {id: "kind-" + side});
      for (const [k, name] of KINDS) kind.appendChild(el("option", {value: k}, name));
      next.appendChild(kind);
      const ms = el("input", {type: "number", id: "ms-" + side, value: "300", min: "0", max: "600000"});
      const delay = el("button", {type: "button", id: "delay-" + side}, t("delayBy"));
      delay.addEventListener("click", () => rule(side, "delay next " + kind.value + " " + ms.value));
      next.append(" ", delay, " ", ms, " " + t("ms") + " ");
      const dup = el("button", {type: "button", id: "dup-" + side}, t("dup"));
      dup.addEventListener("click", () => rule(side, "dup next " + kind.value));
      const cor = el("button", {type: "button", id: "corrupt-" + side}, t("corrupt"));
      cor.addEventListener("click", () => rule(side, "corrupt next " + kind.value));
      next.append(dup, " ", cor);
      f.appendChild(next);
      const loss = el("div");
      const pct = el("input", {type: "number", id: "loss-" + side, value: "30", min: "0", max: "100"});
      const set = el("button", {type: "button", id: "loss-set-" + side}, t("setLoss"));
      set.addEventListener("click", () => rule(side, "loss " + pct.value));
      const clear = el("button", {type: "button", id: "loss-clear-" + side}, t("clearLoss"));
      clear.addEventListener("click", () => rule(side, "loss 0"));
      loss.append(t("loss") + " ", pct, " % ", set, " ", clear);
      f.appendChild(loss);
      box.appendChild(f);
    }
  }
  function rule(side, text) {
    return post("/api/rule", {side: side, text: text});
  }

  // -- labels -----------------------------------------------------------------
  function configName(c) {
    if (c.level === 2) return t("level2");
    if (c.level === 4) return t("level4");
    return t("level" + c.level) + c.window + (c.seq_space ? t("mod") + c.seq_space : "");
  }
  function applyLang() {
    document.documentElement.lang = lang;
    document.querySelectorAll("[data-t]").forEach((e) => { e.textContent = t(e.dataset.t); });
    $("lang").textContent = t("lang");
    const side = $("rule-side");
    const keep = side.value || "client";
    side.textContent = "";
    for (const s of ["client", "server"]) side.appendChild(el("option", {value: s}, t(s)));
    side.value = keep;
    if (last) fillConfigs(last.configs);
    buildLinks();
    if (last) render(last, false);
  }
  $("lang").addEventListener("click", () => {
    lang = lang === "en" ? "fr" : "en";
    localStorage.setItem("brel-lab-lang", lang);
    applyLang();
  });

  // -- actions ----------------------------------------------------------------
  $("start").addEventListener("click", () => post("/api/start",
    {config: $("config").value + "_" + $("timeout").value + "ms"}));
  $("stop").addEventListener("click", () => post("/api/stop"));
  $("eof").addEventListener("click", () => post("/api/eof"));
  function sendLine() {
    const box = $("line");
    const text = box.value;
    box.value = "";
    lab.lineSentAt = performance.now();
    post("/api/line", {text: text});
  }
  $("send").addEventListener("click", sendLine);
  $("line").addEventListener("keydown", (k) => { if (k.key === "Enter") { sendLine(); k.preventDefault(); } });
  $("rule-send").addEventListener("click", () => rule($("rule-side").value, $("rule").value));
  $("rule").addEventListener("keydown", (k) => {
    if (k.key === "Enter") { $("rule-send").click(); k.preventDefault(); }
  });

  // -- drawing ----------------------------------------------------------------
  function table(id, obj) {
    const tb = $(id);
    tb.textContent = "";
    for (const [k, v] of Object.entries(obj)) {
      const tr = tb.insertRow();
      tr.appendChild(el("th", {}, k));
      tr.insertCell().textContent = v;
    }
  }
  function addLines(side, part) {
    const box = $("trace-" + side);
    if (part.from === 0) { box.textContent = ""; traceCount[side] = 0; }
    part.lines.forEach((text, i) => {
      const n = part.from + i + 1;
      const row = el("div", {id: "trace-" + side + "-" + n});
      row.appendChild(el("span", {class: "n"}, String(n)));
      row.appendChild(document.createTextNode(text));
      box.appendChild(row);
    });
    traceCount[side] = part.from + part.lines.length;
  }
  function mark(side, lines) {
    const box = $("trace-" + side);
    box.querySelectorAll("div.on").forEach((e) => e.classList.remove("on"));
    lines.forEach((n) => { const r = $("trace-" + side + "-" + n); if (r) r.classList.add("on"); });
    const first = lines.length ? $("trace-" + side + "-" + lines[lines.length - 1]) : null;
    if (first) box.scrollTop = first.offsetTop - box.offsetTop - box.clientHeight / 2;
  }
  const key = (r) => r.from + "|" + r.sent.toFixed(6) + "|" + r.label;
  function details(r) {
    if (!r) {
      ["ev-title", "ev-decision", "ev-why", "ev-header", "ev-payload"].forEach((i) => { $(i).textContent = ""; });
      $("ev-fields").textContent = "";
      return;
    }
    $("ev-title").textContent = r.from + " \u2192 " + r.to + ": " + r.label;
    $("ev-decision").textContent = t("recv") + r.decision;
    $("ev-why").textContent = r.why;
    table("ev-fields", Object.assign({[t("sent")]: r.sent.toFixed(6) + " s",
      [t("read")]: r.read === null ? t("never") : r.read.toFixed(6) + " s"}, r.fields));
    $("ev-header").textContent = r.header;
    $("ev-payload").textContent = r.payload || "\u2014";
  }
  function render(u, fresh) {
    const s = u.session;
    $("mode").textContent = t(u.mode);
    if (!s) { $("status").textContent = t("none"); return; }
    $("status").textContent = "#" + s.number + " " + configName(s.config) + ": " + t(s.phase);
    $("start").disabled = s.phase !== "ended";
    $("stop").disabled = s.phase === "ended";
    $("send").disabled = $("eof").disabled = !(s.phase === "running" && s.input_open);
    const log = $("rulelog");
    log.textContent = "";
    s.rules.forEach((r) => {
      log.appendChild(el("div", {class: r.ok ? "ok" : "refused"},
        t(r.side) + ": " + r.text + " \u2192 " + (r.ok ? t("accepted") : t("refused") + ": " + r.reply)));
    });
    log.scrollTop = log.scrollHeight;
    const probs = $("problems");
    probs.textContent = "";
    s.problems.forEach((p) => {
      probs.appendChild(el("div", {class: "problem"}, p.what + (p.stderr ? "\n" + t("stderr") + "\n" + p.stderr : "")));
    });
    const saved = $("saved");
    saved.textContent = "";
    if (s.saved.length) {
      saved.appendChild(el("span", {}, t("saved") + " "));
      s.saved.forEach((name) => {
        saved.appendChild(el("a", {href: "/files/" + s.number + "/" + name + "?token=" + encodeURIComponent(token),
          download: name, id: "saved-" + name.replace(/\./g, "-")}, name));
      });
    }
    if (fresh && u.lines) {
      if (s.number !== sessionNumber) {
        sessionNumber = s.number; selected = null; lab.arcSeen = {};
        $("trace-client").textContent = ""; $("trace-server").textContent = "";
      }
      addLines("client", u.lines.client);
      addLines("server", u.lines.server);
    }
    const snap = u.snap;
    if (!snap) { $("chart").textContent = ""; table("state", {}); details(null); return; }
    const chart = $("chart");
    const atEnd = chart.scrollTop + chart.clientHeight >= chart.scrollHeight - 30;
    if (fresh || !chart.firstChild) chart.innerHTML = snap.svg;
    const now = performance.now();
    const byArc = {};
    snap.records.forEach((r) => { byArc["arc-" + r.arc] = r; });
    chart.querySelectorAll(".arc").forEach((g) => {
      const r = byArc[g.id];
      if (!r) return;
      // The arc's own label, without the receiver's note: the note comes
      // with the read, and an arc in flight is the same arc once read.
      const label = [...g.querySelectorAll("text:not(.note)")]
        .map((e) => e.textContent).join(" ").trim();
      if (lab.arcSeen[label] === undefined) lab.arcSeen[label] = now;
      g.setAttribute("tabindex", "0");
      g.setAttribute("role", "button");
      g.addEventListener("click", () => { selected = key(r); show(); });
    });
    lab.timeouts = chart.querySelectorAll(".timeout").length;
    if (lab.timeouts && lab.firstTimeout === undefined) lab.firstTimeout = now;
    const newest = snap.newest === null ? null : snap.records[snap.newest];
    newestKey = newest ? key(newest) : null;
    if (newest) {
      const g = $("arc-" + newest.arc);
      if (g) g.classList.add("newest");
      mark("client", newest.client_lines);
      mark("server", newest.server_lines);
      table("state", newest.state_rows);
    } else {
      table("state", {});
    }
    if (atEnd) chart.scrollTop = chart.scrollHeight;
    show();
  }
  function show() {
    const snap = last && last.snap;
    if (!snap) return;
    const r = snap.records.find((x) => key(x) === selected);
    document.querySelectorAll("#chart .arc").forEach((g) => g.classList.toggle("current", !!r && g.id === "arc-" + r.arc));
    details(r || null);
    if (r) { mark("client", r.client_lines); mark("server", r.server_lines); }
  }

  function fillConfigs(configs) {
    const sel = $("config");
    const keep = sel.value;
    sel.textContent = "";
    const seen = new Set();
    configs.forEach((c) => {
      if (seen.has(c.choice)) return;
      seen.add(c.choice);
      sel.appendChild(el("option", {value: c.choice}, configName(c)));
    });
    if (keep) sel.value = keep;
    timeouts();
  }
  // The time-outs the scenario builds of that level were made with.
  function timeouts() {
    const tsel = $("timeout");
    const keep = tsel.value;
    tsel.textContent = "";
    if (!last) return;
    last.configs.filter((c) => c.choice === $("config").value).forEach((c) =>
      tsel.appendChild(el("option", {value: c.timeout_ms}, c.timeout_ms + " ms")));
    if (keep) tsel.value = keep;
  }
  $("config").addEventListener("change", timeouts);

  const source = new EventSource("/events?token=" + encodeURIComponent(token));
  source.addEventListener("update", (e) => {
    const u = JSON.parse(e.data);
    const first = last === null;
    last = u;
    lab.updates += 1;
    if (first) { last = u; fillConfigs(u.configs); }
    render(u, true);
    if (u.session) {
      lab.phase = u.session.phase;
      if (lab.phases[lab.phases.length - 1] !== u.session.phase) lab.phases.push(u.session.phase);
      lab.ended = u.session.phase === "ended";
    }
  });
  applyLang();
})();
"""

PAGE = TEMPLATE.replace("@STYLE@", STYLE).replace("@SCRIPT@", SCRIPT)
