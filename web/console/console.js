"use strict";
// The console's pages. Every text from the service is put on the page as
// text (textContent), never as markup.
(() => {
  const t = (...args) => Console18n.t(...args);
  const $ = (id) => document.getElementById(id);
  const kMaxLines = 2000;
  let token = "";
  let role = "desk";
  let lastStatus = null;

  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (className) node.className = className;
    return node;
  }

  function toLogin() { location.replace("login.html"); }

  async function api(path, body) {
    const options = { credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      options.method = "POST";
      options.headers["Content-Type"] = "application/json";
      options.headers["X-Console-Token"] = token;
      options.body = JSON.stringify(body);
    }
    const response = await fetch("api/" + path, options);
    if (response.status === 401) {
      toLogin();
      throw new Error("no session");
    }
    let data = {};
    try { data = await response.json(); } catch (e) { data = {}; }
    return { status: response.status, data };
  }

  function pad(n) { return String(n).padStart(2, "0"); }
  function stamp(d) {
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }
  function day(d) { return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; }

  // ---- pages ----
  const pages = ["activity", "status", "keys", "card"];
  let keysShown = false;
  function showPage() {
    const name = pages.includes(location.hash.slice(1)) ? location.hash.slice(1) : "activity";
    for (const page of pages) {
      $("page-" + page).hidden = page !== name;
      $("tab-" + page).classList.toggle("active", page === name);
    }
    if (name === "keys" && !keysShown) {
      keysShown = true;
      searchKeys(1);
    }
  }

  // ---- activity ----
  const lines = [];
  let paused = false;
  let waiting = 0;
  let source = null;

  function lineMatches(line) {
    const encoder = $("activity-encoder").value;
    if (encoder && !line.text.startsWith("编码器" + encoder + ":")) return false;
    const filter = $("activity-filter").value.trim().toLowerCase();
    return !filter || line.text.toLowerCase().includes(filter) || line.time.includes(filter);
  }

  function lineItem(line) {
    if (line.missed) return el("li", t("missed", line.missed), "missed");
    const li = el("li");
    li.appendChild(el("time", line.time));
    li.appendChild(document.createTextNode(line.text));
    return li;
  }

  function renderLines() {
    const list = $("activity-list");
    list.replaceChildren(...lines.filter((l) => l.missed || lineMatches(l)).map(lineItem));
    list.scrollTop = list.scrollHeight;
    waiting = 0;
    activityState();
  }

  function addLine(line) {
    lines.push(line);
    if (lines.length > kMaxLines) lines.splice(0, lines.length - kMaxLines);
    if (paused) {
      waiting += 1;
      activityState();
      return;
    }
    if (!line.missed && !lineMatches(line)) return;
    const list = $("activity-list");
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 30;
    list.appendChild(lineItem(line));
    while (list.childElementCount > kMaxLines) list.firstElementChild.remove();
    if (atEnd) list.scrollTop = list.scrollHeight;
  }

  function activityState(text) {
    const state = $("activity-state");
    if (text) state.textContent = text;
    else state.textContent = paused ? t("paused", waiting) : t("live");
  }

  function watch() {
    source = new EventSource("api/events");
    source.addEventListener("open", () => {
      // Each stream starts with the recent lines again.
      lines.length = 0;
      renderLines();
    });
    source.addEventListener("line", (e) => {
      const data = JSON.parse(e.data);
      addLine({ time: String(data.time), text: String(data.text) });
    });
    source.addEventListener("missed", (e) => addLine({ missed: Number(JSON.parse(e.data).count) }));
    source.addEventListener("status", (e) => showStatus(JSON.parse(e.data)));
    source.addEventListener("error", () => {
      activityState(t("disconnected"));
      if (source.readyState === EventSource.CLOSED) {
        // Refused (no session, too many consoles) or ended: the session decides.
        source = null;
        setTimeout(() => api("session").then(() => { if (!source) watch(); }).catch(() => {}), 3000);
      }
    });
  }

  // ---- status ----
  function encoderText(e) {
    const port = String(e.port || "");
    switch (e.state) {
      case "open": return t("encOpen", e.encoder, port);
      case "not-open": return t("encNotOpen", e.encoder, port, String(e.reason || ""));
      case "not-answering": return t("encNotAnswering", e.encoder, port, String(e.since || ""));
      case "closed": return t("encClosed", e.encoder, port);
      default: return t("encUnknown", e.encoder, port);
    }
  }

  function fillEncoderChoice(select, count, withAll) {
    const chosen = select.value;
    const options = [];
    if (withAll) options.push(new Option(t("allEncoders"), ""));
    for (let i = 1; i <= count; i += 1) options.push(new Option(t("encoderN", i), String(i)));
    select.replaceChildren(...options);
    if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  }

  function showStatus(status) {
    lastStatus = status;
    const encoders = Array.isArray(status.encoders) ? status.encoders : [];
    const open = encoders.filter((e) => e.state === "open").length;
    const listener = status.listener || {};
    const listening = listener.port ? t("listening", listener.port, listener.pms_connections) : t("notListening");
    $("summary").textContent = [t("encodersOpen", open, encoders.length), listening, t("cardsToday", status.cards_today)].join("  |  ");

    $("status-encoders").replaceChildren(...encoders.map((e) => el("li", encoderText(e), e.state === "open" ? "ok" : "bad")));
    const links = [el("li", listening, listener.port ? "ok" : "bad")];
    if (status.fias) {
      const fias = status.fias;
      const detail = [fias.peer, fias.reason].filter((x) => x).map(String).join(", ");
      links.push(el("li", t("fiasLink", String(fias.state)) + (detail ? " (" + detail + ")" : ""), fias.state === "alive" ? "ok" : "bad"));
    }
    if (status.https) {
      const https = status.https;
      let text = t(https.tls ? "httpsTls" : "httpsPlain", String(https.address), String(https.certificate_expiry || ""));
      text += "  —  " + (https.last_request ? t("lastKeyRequest", String(https.last_request)) : t("noKeyRequest"));
      links.push(el("li", text, "ok"));
    }
    $("status-links").replaceChildren(...links);
    const store = status.record_store || {};
    let storeText = t("storeNone");
    if (store.kind === "sqlite") storeText = t("storeSqlite", String(store.location));
    if (store.kind === "postgresql") storeText = t("storePg", String(store.location));
    if (store.kind !== "none") storeText += " — " + t(store.answers ? "storeAnswers" : "storeAway");
    $("status-store").replaceChildren(el("li", storeText, store.answers ? "ok" : "bad"));

    fillEncoderChoice($("activity-encoder"), encoders.length, true);
    $("activity-encoder").hidden = encoders.length < 2;
    fillEncoderChoice($("card-encoder"), encoders.length, false);
  }

  // ---- keys ----
  let keysPage = 1;
  function keysParams(page) {
    const params = new URLSearchParams();
    for (const [id, key] of [["keys-room", "room"], ["keys-guest", "guest"], ["keys-register", "register"], ["keys-from", "from"], ["keys-to", "to"]]) {
      const value = $(id).value.trim();
      if (value) params.set(key, value);
    }
    if (page) params.set("page", String(page));
    return params;
  }

  async function searchKeys(page) {
    const params = keysParams(page);
    const csv = keysParams(0);
    csv.set("lang", Console18n.lang);
    $("keys-csv").href = "api/keys.csv?" + csv.toString();
    const { status, data } = await api("keys?" + params.toString());
    if (status !== 200) {
      $("keys-page").textContent = t("failed", String(data.detail || data.error || status));
      return;
    }
    keysPage = Number(data.page) || 1;
    const rows = Array.isArray(data.rows) ? data.rows : [];
    $("keys-rows").replaceChildren(...rows.map((r) => {
      const tr = el("tr");
      for (const value of [r.time, r.room, r.card, r.guest, r.register, r.check_in, r.check_out, r.copy ? t("yes") : t("no")])
        tr.appendChild(el("td", String(value ?? "")));
      return tr;
    }));
    if (!rows.length) {
      const tr = el("tr");
      const td = el("td", t("noKeys"));
      td.colSpan = 8;
      tr.appendChild(td);
      $("keys-rows").appendChild(tr);
    }
    const pages = Math.max(1, Math.ceil(Number(data.total) / Number(data.size)));
    $("keys-page").textContent = t("pageOf", keysPage, pages, Number(data.total));
    $("keys-prev").disabled = keysPage <= 1;
    $("keys-next").disabled = keysPage >= pages;
    drawChart(Array.isArray(data.hours) ? data.hours : [], String(data.from || ""), String(data.to || ""));
  }

  function hourDate(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})[ T]?(\d{2})?/.exec(text);
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] || 0)) : null;
  }

  // Keys per hour over the chosen range (or, without bounds, over the hours that have keys).
  function drawChart(hours, from, to) {
    const canvas = $("keys-chart");
    const ctx = canvas.getContext("2d");
    const counts = new Map(hours.map((h) => [String(h.hour), Number(h.count)]));
    let start = hourDate(from) || (hours.length ? hourDate(hours[0].hour) : null);
    let end = hourDate(to) || (hours.length ? new Date(hourDate(hours[hours.length - 1].hour).getTime() + 3600e3) : null);
    if (hours.length) {
      const first = hourDate(hours[0].hour), last = new Date(hourDate(hours[hours.length - 1].hour).getTime() + 3600e3);
      // A long range shows the hours that have keys; a day or two shows every hour.
      if (end - start > 48 * 3600e3) {
        if (first > start) start = first;
        if (last < end) end = last;
      }
    }
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!start || !end || end <= start) { canvas.dataset.bars = "0"; return; }
    const slots = [];
    for (let d = new Date(start); d < end && slots.length < 24 * 62; d = new Date(d.getTime() + 3600e3)) {
      const key = `${day(d)} ${pad(d.getHours())}`;
      slots.push({ key, hour: d.getHours(), count: counts.get(key) || 0 });
    }
    const max = Math.max(1, ...slots.map((s) => s.count));
    const left = 36, bottom = canvas.height - 22, top = 10, width = canvas.width - left - 8;
    const step = width / slots.length;
    ctx.strokeStyle = "#9aa7b8";
    ctx.fillStyle = "#1d2330";
    ctx.font = "11px sans-serif";
    ctx.beginPath();
    ctx.moveTo(left, top);
    ctx.lineTo(left, bottom);
    ctx.lineTo(canvas.width - 8, bottom);
    ctx.stroke();
    ctx.fillText(String(max), 4, top + 8);
    ctx.fillText("0", 4, bottom);
    let bars = 0, total = 0;
    slots.forEach((s, i) => {
      const x = left + i * step;
      if (s.count > 0) {
        const h = (bottom - top) * (s.count / max);
        ctx.fillStyle = "#2d5283";
        ctx.fillRect(x + 1, bottom - h, Math.max(1, step - 2), h);
        bars += 1;
        total += s.count;
      }
      ctx.fillStyle = "#1d2330";
      const every = Math.ceil(slots.length / 24);
      if (i % every === 0 && (slots.length <= 24 || s.hour % 6 === 0 || every > 6)) ctx.fillText(pad(s.hour), x + 1, bottom + 14);
    });
    canvas.dataset.bars = String(bars);
    canvas.dataset.total = String(total);
  }

  // ---- card ----
  function explain(status, data) {
    if (data.error === "busy") return t("busy", String(data.detail || ""));
    if (status === 403 && data.error === "admin only") return t("adminOnly");
    return t("failed", String(data.detail ? data.error + " " + data.detail : data.error || status));
  }

  async function readCard() {
    const result = $("card-result");
    result.textContent = t("working");
    const { status, data } = await api("read-card", { encoder: Number($("card-encoder").value || 1) });
    if (status !== 200) { result.textContent = explain(status, data); return; }
    let text = t("cardNo") + " " + String(data.card);
    text += "  —  " + (data.record
      ? t("validRecord", String(data.record.room), String(data.record.valid_from), String(data.record.valid_until)) +
        (data.record.confirmed ? "" : t("unconfirmed"))
      : t("noRecord"));
    result.textContent = text;
  }

  async function writeCard(event) {
    event.preventDefault();
    const result = $("write-result");
    result.textContent = t("working");
    const { status, data } = await api("write-card", {
      encoder: Number($("card-encoder").value || 1),
      building: $("write-building").value,
      floor: $("write-floor").value,
      room: $("write-room").value,
      check_in: $("write-in").value,
      check_out: $("write-out").value,
      copy: $("write-copy").checked,
    });
    result.textContent = status === 200 ? t("written", String(data.card)) : explain(status, data);
  }

  // ---- start ----
  function relabel() {
    Console18n.apply();
    if (lastStatus) showStatus(lastStatus);
    $("user-role").textContent = t(role === "admin" ? "roleAdmin" : "roleDesk");
    $("activity-pause").textContent = t(paused ? "resume" : "pause");
    renderLines();
    if (keysShown) searchKeys(keysPage);
  }

  document.addEventListener("DOMContentLoaded", async () => {
    Console18n.apply();
    let session;
    try { session = await api("session"); } catch (e) { return; }
    if (session.status !== 200) { toLogin(); return; }
    token = String(session.data.token);
    role = String(session.data.role);
    $("user-name").textContent = String(session.data.name);
    $("write-form").hidden = role !== "admin";
    const now = new Date();
    $("write-in").value = stamp(new Date(now.getTime() - 3600e3));
    $("write-out").value = stamp(new Date(now.getTime() + 2 * 86400e3));
    $("keys-from").value = day(now);
    $("keys-to").value = day(now);
    relabel();

    window.addEventListener("hashchange", showPage);
    showPage();
    $("lang-switch").addEventListener("click", () => { Console18n.switchLanguage(); relabel(); });
    $("logout").addEventListener("click", async () => {
      try { await api("logout", {}); } catch (e) { /* already gone */ }
      toLogin();
    });
    $("activity-filter").addEventListener("input", renderLines);
    $("activity-encoder").addEventListener("change", renderLines);
    $("activity-pause").addEventListener("click", () => {
      paused = !paused;
      $("activity-pause").textContent = t(paused ? "resume" : "pause");
      if (!paused) renderLines();
      activityState();
    });
    $("keys-form").addEventListener("submit", (e) => { e.preventDefault(); searchKeys(1); });
    $("keys-today").addEventListener("click", () => {
      for (const id of ["keys-room", "keys-guest", "keys-register"]) $(id).value = "";
      $("keys-from").value = day(new Date());
      $("keys-to").value = day(new Date());
      searchKeys(1);
    });
    $("keys-prev").addEventListener("click", () => searchKeys(keysPage - 1));
    $("keys-next").addEventListener("click", () => searchKeys(keysPage + 1));
    $("card-read").addEventListener("click", readCard);
    $("write-form").addEventListener("submit", writeCard);
    api("status").then(({ data }) => showStatus(data)).catch(() => {});
    watch();
  });
})();
