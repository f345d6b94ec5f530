// The page only shows what the server answers and sends what the player does:
// every rule (legal moves, passes, the end of the game) is the server's.
"use strict";

const FILES = "abcdefgh";
const $ = (id) => document.getElementById(id);

let game = null;   // the server's last view of the game
let busy = false;  // a request is out: the page takes no input until it answers, but Stop
let thinking = null;  // the id of the game whose engine request is out, or null
let notes = [];    // the server's messages since the player's last action
let shownPosition = null;

function squareName(col, row) { return FILES[col] + (row + 1); }

async function request(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (err) {
    showError("The server does not answer: is tavrin serve still running?");
    return null;
  }
  const data = await response.json().catch(() => ({ error: `HTTP ${response.status}` }));
  if (!response.ok) {
    showError(data.error || `HTTP ${response.status}`);
    return null;
  }
  showError("");
  return data;
}

function showError(text) { $("error").textContent = text; }

// Runs one exchange with the server with input refused meanwhile.
async function exclusive(statusText, work) {
  if (busy) return;
  busy = true;
  notes = [];
  document.body.classList.add("busy");
  if (statusText) $("status").textContent = statusText;
  try {
    await work();
  } finally {
    busy = false;
    document.body.classList.remove("busy");
    render();
  }
}

// What the server allows, from /api/config; the inputs carry the same bounds.
const limits = { depth: 5, max_depth: 1, min_seconds: 1, max_seconds: 1 };

// Values beyond the limits are brought within them, and the boxes show what is sent.
function engineSettings() {
  const depth = Math.max(1, Math.min(limits.max_depth, parseInt($("depth").value, 10) || limits.depth));
  $("depth").value = depth;
  const settings = { depth };
  if ($("mode-time").checked) {
    settings.seconds = Math.max(limits.min_seconds, Math.min(limits.max_seconds, parseFloat($("seconds").value) || 1));
    $("seconds").value = settings.seconds;
  }
  return settings;
}

// How often the page asks how far the engine has got while a request is out, in ms.
const PROGRESS_MS = 500;

// The engine's last finished depth, as the game's view gives it while the engine thinks.
function progressText(progress) {
  const nodes = progress.nodes === null ? "" : `, ${progress.nodes.toLocaleString()} positions`;
  const how = progress.exact ? "solved" : `depth ${progress.depth}`;
  return `${how}: ${progress.line.join(" ")} ${progress.value}${nodes}, ${progress.seconds.toFixed(1)} s`;
}

// One engine request, with the Stop button shown while it is out and the engine's
// progress polled into the status line.
async function think(action, body) {
  thinking = game.id;
  $("stop").hidden = false;
  const asked = $("status").textContent.replace(/….*$/, "…");
  const id = game.id;
  const poll = setInterval(async () => {
    const response = await fetch(`/api/games/${id}`).catch(() => null);
    const view = response && response.ok ? await response.json().catch(() => null) : null;
    if (thinking === id && view && view.progress) $("status").textContent = `${asked} ${progressText(view.progress)}`;
  }, PROGRESS_MS);
  try {
    return await request("POST", `/api/games/${game.id}/${action}`, body);
  } finally {
    clearInterval(poll);
    thinking = null;
    $("stop").hidden = true;
  }
}

// The search ends with what its last finished depth found, which the engine request
// then answers; the stop's own answer is not needed.
async function stop() {
  if (thinking === null) return;
  $("status").textContent = "Stopping: the engine answers with the last depth it finished…";
  await request("POST", `/api/games/${thinking}/stop`, {});
}

function enginesTurn() {
  return game && !game.over && game.engine === game.side;
}

// The engine answers for as long as it is its turn (the human may have to pass
// several times), then the hints of the new position are fetched.
async function engineReplies() {
  while (enginesTurn()) {
    $("status").textContent = `The engine (${game.side}) is thinking…`;
    const next = await think("engine", engineSettings());
    if (!next) return;
    accept(next);
  }
  await analyse();
  await hints();
}

// The whole line's moves against the best ones at the page's depth: the graph and the
// mistakes. The server searches only the moves it has not analysed at that depth.
async function analyse() {
  if (!game || !game.line.length) return;
  const depth = engineSettings().depth;
  const known = game.analysis && game.analysis.depth === depth &&
    game.analysis.moves.every((m, i) => m !== null || game.line[i].move === "pa");
  if (known) return;
  $("status").textContent = "Analysing the game: every move against the best one…";
  const next = await think("analysis", { depth });
  if (next) accept(next);
}

async function hints() {
  if (!$("hint-toggle").checked || !game || game.over || game.hints) return;
  $("status").textContent = "Working out the value of every move…";
  const next = await think("hint", engineSettings());
  if (next) accept(next);
}

function accept(view) {
  game = view;
  notes.push(...view.messages);
  render();
}

async function newGame(body) {
  const side = $("side").value;
  const engine = side === "both" ? "none" : side === "black" ? "white" : "black";
  await exclusive("Starting…", async () => {
    const next = await request("POST", "/api/games", { engine, ...body });
    if (!next) return;
    accept(next);
    // A loaded game or position waits for the player; a new game lets the engine open.
    if (body.record === undefined && body.position === undefined) await engineReplies();
    else { await analyse(); await hints(); }
  });
}

async function play(square) {
  if (busy || !game || !game.legal.includes(square)) return;
  await exclusive("", async () => {
    const next = await request("POST", `/api/games/${game.id}/move`, { move: square });
    if (!next) return;
    accept(next);
    await engineReplies();
  });
}

async function goTo(ply) {
  if (busy || !game || ply === game.ply) return;
  await exclusive("", async () => {
    const next = await request("POST", `/api/games/${game.id}/goto`, { ply });
    if (!next) return;
    accept(next);
    await hints();
  });
}

// Against the engine, undo and redo step between the player's own turns, so
// that the engine's reply goes back with the move it answered.
function isPlayersTurnAt(n) {
  const line = game.line;
  if (n >= line.length) return true;
  return line[n].move !== "pa" && (game.engine === "none" || line[n].side !== game.engine);
}

function undoTarget() {
  for (let n = game.ply - 1; n >= 0; n--) if (isPlayersTurnAt(n)) return n;
  return null;
}

function redoTarget() {
  for (let n = game.ply + 1; n <= game.line.length; n++) if (isPlayersTurnAt(n)) return n;
  return null;
}

function statusText() {
  if (game.over) return game.result;
  const who = game.engine === game.side ? " (engine)" : "";
  const pending = game.engine === game.side ? ": press Engine move" : "";
  return `${game.side[0].toUpperCase()}${game.side.slice(1)}${who} to move${pending}`;
}

function render() {
  if (!game) return;
  if (!busy) $("status").textContent = statusText();
  renderBoard();
  $("count-black").textContent = game.counts.black;
  $("count-white").textContent = game.counts.white;
  $("who-black").textContent = game.engine === "black" ? "engine" : game.engine === "none" ? "" : "you";
  $("who-white").textContent = game.engine === "white" ? "engine" : game.engine === "none" ? "" : "you";
  const a = game.answer;
  $("answer").textContent = a
    ? `Engine (${a.side}) plays ${a.move}: ${a.value}, depth ${a.depth}, ${a.seconds.toFixed(3)} s` +
      (a.best.length > 1 ? ` (equally best: ${a.best.join(" ")})` : "")
    : "";
  $("messages").textContent = notes.join(" ");
  renderMoves();
  renderGraph();
  // The box follows the board, but keeps what the player typed until the position changes.
  if (game.position !== shownPosition) {
    $("position").value = shownPosition = game.position;
  }
  $("download").href = `/api/games/${game.id}/ggf`;
  $("undo").disabled = undoTarget() === null;
  $("redo").disabled = redoTarget() === null;
  $("engine-move").disabled = game.over;
}

function renderBoard() {
  const board = $("board");
  if (!board.children.length) {
    for (let row = 0; row < 8; row++) {
      for (let col = 0; col < 8; col++) {
        const sq = document.createElement("div");
        sq.className = "sq";
        sq.dataset.sq = squareName(col, row);
        sq.addEventListener("click", () => play(sq.dataset.sq));
        board.appendChild(sq);
      }
    }
  }
  const hints = new Map((game.hints || []).map((h) => [h.square, h]));
  for (const sq of board.children) {
    const name = sq.dataset.sq;
    const col = FILES.indexOf(name[0]);
    const row = Number(name[1]) - 1;
    const cell = game.board[row][col];
    sq.className = "sq";
    sq.replaceChildren();
    sq.removeAttribute("title");
    if (cell) {
      const disc = document.createElement("div");
      disc.className = `disc ${cell === 1 ? "black" : "white"}`;
      sq.appendChild(disc);
    }
    if (name === game.last) sq.classList.add("last");
    if (game.turned.includes(name)) sq.classList.add("turned");
    if (game.legal.includes(name)) sq.classList.add("legal", `for-${game.side}`);
    const hint = hints.get(name);
    if (hint) {
      const label = document.createElement("span");
      label.className = ["hint", hint.best ? "best" : "", hint.final ? "final" : ""].join(" ");
      label.textContent = hint.text;
      sq.appendChild(label);
      sq.classList.add("hinted");
      if (hint.best) sq.classList.add("best");
      sq.title = `${name}: ${hint.value}`;
    }
  }
}

function renderMoves() {
  const list = $("moves");
  list.replaceChildren();
  const entry = (n, text, title, classes) => {
    const b = document.createElement("button");
    b.className = ["ply", ...classes].join(" ");
    b.dataset.ply = n;
    b.textContent = text;
    b.title = title;
    b.addEventListener("click", () => goTo(n));
    list.appendChild(b);
  };
  const at = (n) => (n === game.ply ? ["current"] : n > game.ply ? ["future"] : []);
  entry(0, "start", "the position before the first move", at(0));
  const reviews = game.analysis ? game.analysis.moves : [];
  for (const p of game.line) {
    const detail = p.value ? `: ${p.value}, ${p.seconds.toFixed(3)} s` : "";
    const r = reviews[p.n - 1];
    const judged = r ? `; analysis at depth ${game.analysis.depth}: ${r.value}` +
      (r.lost > 0 ? `, lost ${r.lost.toFixed(1)} (${r.best} ${r.best_value})` : ", best") : "";
    entry(p.n, `${p.n}.${p.move}`, `${p.side} ${p.move}${detail}${judged}`,
      [`by-${p.side}`, ...(r && r.mistake ? ["mistake"] : []), ...at(p.n)]);
  }
  const current = list.querySelector(".current");
  if (current) current.scrollIntoView({ block: "nearest" });
}

// Black's advantage upwards, in discs (the final margin expected), one point per position
// of the game's line, all from the analysis at one depth; positions not analysed leave a
// gap. Mistakes are marked on their point in the colour of the side that made them, and
// labelled with the move in a band of their own (black's above the curves, white's below),
// so that no label covers a point.
const GRAPH = { W: 360, H: 170, left: 30, right: 8, band: 24, top: 26, bottom: 40 };

function placeLabels(marks, x) {
  // Two rows in each band; a label takes the first row where it clears the one before.
  const ends = { black: [-Infinity, -Infinity], white: [-Infinity, -Infinity] };
  return marks.map((m) => {
    const text = `${m.n}.${m.move}`;
    const width = text.length * 5.6;
    const left = x(m.n) - width / 2;
    const rows = ends[m.side];
    let row = rows.findIndex((end) => left > end + 2);
    if (row < 0) row = rows[0] <= rows[1] ? 0 : 1;
    rows[row] = left + width;
    return { ...m, text, row };
  });
}

function renderGraph() {
  const svg = $("graph");
  const { W, H, left, right, top, bottom } = GRAPH;
  const points = game.graph;
  const span = Math.max(points.length - 1, 20);
  const known = points.filter((v) => v !== null).map(Math.abs);
  const limit = Math.min(64, Math.max(10, ...known) * 1.1);
  const x = (n) => left + (n * (W - left - right)) / span;
  const y = (v) => top + ((limit - v) * (H - top - bottom)) / (2 * limit);
  const parts = [];
  const step = limit > 40 ? 20 : limit > 20 ? 10 : 5;
  for (let tick = step; tick <= limit; tick += step) {
    for (const v of [tick, -tick]) {
      parts.push(`<line class="grid" x1="${left}" x2="${W - right}" y1="${y(v)}" y2="${y(v)}"/>`,
        `<text x="2" y="${y(v) + 3}">${v > 0 ? "+" : "−"}${tick}</text>`);
    }
  }
  const depth = game.analysis ? `, depth ${game.analysis.depth}` : "";
  parts.push(
    `<line class="axis" x1="${left}" x2="${W - right}" y1="${y(0)}" y2="${y(0)}"/>`,
    `<text x="2" y="${y(0) + 3}">0</text>`,
    `<text x="${left}" y="${H - 3}">discs: black ↑ white ↓${depth} · move ${game.ply} of ${game.line.length}</text>`,
    `<line class="now" x1="${x(game.ply)}" x2="${x(game.ply)}" y1="${top}" y2="${H - bottom}"/>`,
  );
  let run = [];
  const flush = () => {
    if (run.length > 1) parts.push(`<polyline class="curve" points="${run.join(" ")}"/>`);
    run = [];
  };
  const signed = (v) => `${v > 0 ? "+" : v < 0 ? "−" : ""}${Math.abs(v).toFixed(1)}`;
  points.forEach((v, n) => {
    if (v === null) { flush(); return; }
    run.push(`${x(n).toFixed(1)},${y(v).toFixed(1)}`);
  });
  flush();
  const reviews = game.analysis ? game.analysis.moves : [];
  const marks = placeLabels(reviews.filter((r) => r && r.mistake && points[r.n] !== null), x);
  points.forEach((v, n) => {
    if (v === null) return;
    parts.push(`<circle class="point" data-ply="${n}" cx="${x(n).toFixed(1)}" cy="${y(v).toFixed(1)}" r="3">` +
      `<title>after move ${n}: ${signed(v)} discs</title></circle>`);
  });
  for (const m of marks) {
    const cx = x(m.n), cy = y(points[m.n]);
    const ly = m.side === "black" ? 10 + m.row * 11 : H - bottom + 12 + m.row * 11;
    const edge = m.side === "black" ? ly + 2 : ly - 9;
    parts.push(`<line class="leader by-${m.side}" x1="${cx.toFixed(1)}" x2="${cx.toFixed(1)}" ` +
        `y1="${edge}" y2="${cy.toFixed(1)}"/>`,
      `<circle class="mistake by-${m.side}" data-ply="${m.n}" cx="${cx.toFixed(1)}" cy="${cy.toFixed(1)}" r="4.5">` +
        `<title>move ${m.n} ${m.side} ${m.move}: lost ${m.lost.toFixed(1)} discs (${m.best} ${m.best_value})</title></circle>`,
      `<text class="mark by-${m.side}" data-ply="${m.n}" x="${cx.toFixed(1)}" y="${ly}" text-anchor="middle">${m.text}</text>`);
  }
  svg.innerHTML = parts.join("");
  for (const c of svg.querySelectorAll("[data-ply]")) c.addEventListener("click", () => goTo(Number(c.dataset.ply)));
}

function wire() {
  $("new").addEventListener("click", () => newGame({}));
  $("stop").addEventListener("click", stop);
  $("engine-move").addEventListener("click", () => exclusive("The engine is thinking…", async () => {
    if (!game || game.over) return;
    const next = await think("engine", engineSettings());
    if (next) { accept(next); await engineReplies(); }
  }));
  $("hint-toggle").addEventListener("change", () => {
    if ($("hint-toggle").checked) exclusive("", hints);
    else if (game) { game.hints = null; render(); }
  });
  $("undo").addEventListener("click", () => { const n = undoTarget(); if (n !== null) goTo(n); });
  $("redo").addEventListener("click", () => { const n = redoTarget(); if (n !== null) goTo(n); });
  $("load").addEventListener("click", () => newGame({ record: $("record").value }));
  $("file").addEventListener("change", async () => {
    const file = $("file").files[0];
    if (!file) return;
    $("record").value = await file.text();
    $("file").value = "";
    newGame({ record: $("record").value });
  });
  $("set-position").addEventListener("click", () => newGame({ position: $("position").value }));
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") stop();
    if (!game || event.target.closest("input, textarea, select")) return;
    if (event.key === "ArrowLeft" && game.ply > 0) goTo(game.ply - 1);
    if (event.key === "ArrowRight" && game.ply < game.line.length) goTo(game.ply + 1);
  });
}

async function start() {
  wire();
  const config = await request("GET", "/api/config");
  if (config) {
    Object.assign(limits, config);
    $("depth").max = config.max_depth;
    $("depth").value = config.depth;
    $("seconds").min = config.min_seconds;
    $("seconds").max = config.max_seconds;
  }
  await newGame({});
}

start();
