// filmstack-web: the stack editor and live plots. State lives in the page;
// every change is sent to the server (debounced) and the plots redrawn.
"use strict";

const state = {
  stack: {
    name: "MgF2-coated BK7", ambient: "air", substrate: "BK7", custom: {},
    layers: [{ material: "MgF2", thickness: 99.6, unit: "nm", coherent: true }],
  },
  materials: [],
  last: null,        // the last result
  requests: 0,       // sequence number: only the newest answer is drawn
  drawn: 0,
  design: null,      // the last design run: {job, state, result}
};
window.filmstack = state;  // for tests and the curious
state.setStack = (stack) => { state.stack = stack; renderLayers(); changed(); };

const $ = (id) => document.getElementById(id);

function option(select, names, value) {
  select.innerHTML = "";
  for (const n of names) {
    const o = document.createElement("option");
    o.value = n; o.textContent = n; if (n === value) o.selected = true;
    select.appendChild(o);
  }
}

function materialNames() {
  return state.materials.map((m) => m.name).concat(Object.keys(state.stack.custom));
}

function renderLayers() {
  const body = $("layers").querySelector("tbody");
  body.innerHTML = "";
  state.stack.layers.forEach((layer, i) => {
    const tr = document.createElement("tr");
    tr.innerHTML = `<td>${i + 1}</td><td><select class="mat"></select></td>
      <td><input class="thick" type="number" step="any" value="${layer.thickness}"></td>
      <td><select class="unit"><option>nm</option><option>um</option><option>mm</option></select></td>
      <td><input class="coh" type="checkbox" ${layer.coherent ? "checked" : ""}></td>
      <td><button class="up">&uarr;</button><button class="down">&darr;</button><button class="del">&times;</button></td>`;
    option(tr.querySelector(".mat"), materialNames(), layer.material);
    tr.querySelector(".unit").value = layer.unit;
    tr.querySelector(".mat").onchange = (e) => { layer.material = e.target.value; changed(); };
    tr.querySelector(".thick").oninput = (e) => { layer.thickness = parseFloat(e.target.value); changed(); };
    tr.querySelector(".unit").onchange = (e) => { layer.unit = e.target.value; changed(); };
    tr.querySelector(".coh").onchange = (e) => { layer.coherent = e.target.checked; changed(); };
    const move = (to) => {
      if (to < 0 || to >= state.stack.layers.length) return;
      const [l] = state.stack.layers.splice(i, 1); state.stack.layers.splice(to, 0, l);
      renderLayers(); changed();
    };
    tr.querySelector(".up").onclick = () => move(i - 1);
    tr.querySelector(".down").onclick = () => move(i + 1);
    tr.querySelector(".del").onclick = () => { state.stack.layers.splice(i, 1); renderLayers(); changed(); };
    body.appendChild(tr);
  });
  option($("ambient"), materialNames(), state.stack.ambient);
  option($("substrate"), materialNames(), state.stack.substrate);
}

function request() {
  const angles = $("angles").value.split(",").map((s) => s.trim()).filter((s) => s).map(Number);
  const req = {
    stack: state.stack,
    wavelengths: { start: +$("wl_start").value, stop: +$("wl_stop").value, step: +$("wl_step").value },
    angles: angles,
  };
  if ($("map").checked) req.map_angles = { start: 0, stop: 89, step: 1 };
  return req;
}

let timer = null;
function changed() {
  clearTimeout(timer);
  timer = setTimeout(update, 120);
  exportToml();
}

async function post(url, body) {
  const r = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" },
                               body: JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) {
    let msg = text;
    try {
      const j = JSON.parse(text);
      msg = typeof j.detail === "string" ? j.detail
          : (j.detail || []).map((d) => `${(d.loc || []).slice(1).join(".")}: ${d.msg}`).join("\n");
    } catch (e) { /* plain text */ }
    throw new Error(msg);
  }
  return text;
}

async function update() {
  const seq = ++state.requests;
  const t0 = performance.now();
  try {
    const res = JSON.parse(await post("/api/sweep", request()));
    if (seq !== state.requests) return;  // a newer request is under way
    state.last = res;
    $("error").textContent = "";
    $("warnings").textContent = (res.warnings || []).join("\n");
    draw(res);
    const total = performance.now() - t0;
    $("timing").textContent = `server ${res.server_ms.toFixed(1)} ms, round trip and redraw ` +
      `${total.toFixed(0)} ms (${res.wavelength_nm.length} wavelengths x ${res.angle_deg.length} angles)`;
    state.drawn = seq;
    exportCsv(res);
  } catch (e) {
    if (seq !== state.requests) return;
    $("error").textContent = e.message;
    state.drawn = seq;
  }
}

function draw(res) {
  const wl = res.wavelength_nm;
  const traces = [];
  res.angle_deg.forEach((a, j) => {
    traces.push({ x: wl, y: res.R_avg[j], name: `R ${a}°`, mode: "lines" });
    traces.push({ x: wl, y: res.T_avg[j], name: `T ${a}°`, mode: "lines", line: { dash: "dot" } });
    traces.push({ x: wl, y: res.A_avg[j], name: `A ${a}°`, mode: "lines", line: { dash: "dash" } });
  });
  Plotly.react("plot_rt", traces, { title: { text: "R, T, A (mean of s and p)" }, margin: { t: 40 },
    xaxis: { title: { text: "wavelength (nm)" } }, yaxis: { title: { text: "fraction" }, range: [0, 1] } });
  const abs = [];
  res.layer_names.forEach((name, k) => {
    const y = res.A_layers[k][0];
    if (y.some((v) => v > 1e-9)) abs.push({ x: wl, y: y, name: `${k}: ${name}`, stackgroup: "a" });
  });
  Plotly.react("plot_abs", abs, { title: { text: abs.length ? `absorption per layer at ${res.angle_deg[0]}°`
                                                     : "absorption per layer: no layer absorbs" },
    margin: { t: 40 }, xaxis: { title: { text: "wavelength (nm)" } }, yaxis: { title: { text: "fraction" } } });
  if (res.psi) {
    const ell = [];
    res.angle_deg.forEach((a, j) => {
      // At normal incidence psi = 45 and Delta = 180 deg say nothing (and Delta
      // flickers between +-180 by rounding): oblique angles only.
      if (Math.abs(a) < 0.5) return;
      ell.push({ x: wl, y: res.psi[j], name: `ψ ${a}°` });
      ell.push({ x: wl, y: res.delta[j], name: `Δ ${a}°`, yaxis: "y2", line: { dash: "dot" } });
    });
    Plotly.react("plot_ell", ell, { title: { text: "ellipsometry" }, margin: { t: 40 },
      xaxis: { title: { text: "wavelength (nm)" } }, yaxis: { title: { text: "ψ (deg)" } },
      yaxis2: { title: { text: "Δ (deg)" }, overlaying: "y", side: "right", range: [-180, 180] } });
  } else {
    Plotly.react("plot_ell", [], { title: { text: "ellipsometry: coherent stacks only" } });
  }
  if (res.field) {
    const f = res.field;
    const shapes = f.interfaces_nm.map((z) => ({ type: "line", x0: z, x1: z, yref: "paper", y0: 0, y1: 1,
                                                  line: { width: 1, color: "#999" } }));
    Plotly.react("plot_field", [{ x: f.z_nm, y: f.E2_s, name: "s" },
                                { x: f.z_nm, y: f.E2_p, name: "p", line: { dash: "dot" } }],
      { title: { text: `|E|² through the stack at ${f.wavelength_nm} nm, ${f.angle_deg}°` },
        margin: { t: 40 }, shapes: shapes, xaxis: { title: { text: "depth (nm)" } },
        yaxis: { title: { text: "|E|² / |E incident|²" } } });
  } else {
    Plotly.react("plot_field", [], { title: { text: "field profile: coherent stacks only" } });
  }
  if (res.map) {
    Plotly.react("plot_map", [{ x: res.map.angle_deg, y: wl, z: transpose(res.map.R_avg),
      type: "heatmap", colorbar: { title: { text: "R" } } }],
      { title: { text: "R(λ, θ)" }, margin: { t: 40 }, xaxis: { title: { text: "angle (deg)" } }, yaxis: { title: { text: "wavelength (nm)" } } });
  } else {
    Plotly.react("plot_map", [], { title: { text: "R(λ, θ): off" } });
  }
  const sw = $("swatches");
  sw.innerHTML = "";
  if (res.colour) {
    res.colour.hex.forEach((h, j) => {
      const s = document.createElement("span");
      s.style.background = h; s.title = `${h} at ${res.angle_deg[j]}°`; s.textContent = `${res.angle_deg[j]}°`;
      sw.appendChild(s);
    });
  }
}

function transpose(m) { return m[0].map((_, i) => m.map((row) => row[i])); }

async function exportToml() {
  try {
    const text = await post("/api/export", state.stack);
    $("download_toml").href = "data:application/toml;charset=utf-8," + encodeURIComponent(text);
  } catch (e) { /* the sweep shows the error */ }
}

function exportCsv(res) {
  const keys = ["R_s", "R_p", "R_avg", "T_s", "T_p", "T_avg", "A_avg"];
  const rows = ["wavelength_nm,angle_deg," + keys.join(",")];
  res.angle_deg.forEach((a, j) => res.wavelength_nm.forEach((w, i) =>
    rows.push([w, a].concat(keys.map((k) => res[k][j][i])).join(","))));
  $("download_csv").href = "data:text/csv;charset=utf-8," + encodeURIComponent(rows.join("\n"));
}

async function importFile(file) {
  try {
    const stack = JSON.parse(await post("/api/import", { toml: await file.text() }));
    state.stack = stack; renderLayers(); changed();
  } catch (e) { $("error").textContent = e.message; }
}

// ---- design runs -----------------------------------------------------------------------

async function runDesign() {
  $("design_use").disabled = true;
  $("design_status").textContent = "starting ...";
  const req = {
    stack: state.stack, targets: $("design_targets").value,
    materials: $("design_materials").value.split(",").map((s) => s.trim()).filter((s) => s),
    max_layers: +$("design_layers").value, max_thickness_nm: +$("design_thickness").value,
    budget_s: +$("design_budget").value,
  };
  try {
    const job = JSON.parse(await post("/api/design", req)).job;
    state.design = { job: job, state: "running", result: null };
    pollDesign(job);
  } catch (e) {
    $("design_status").textContent = e.message;
  }
}

async function pollDesign(job) {
  const r = await fetch(`/api/design/${job}`);
  const j = await r.json();
  state.design.state = j.state;
  if (j.state === "running") {
    const last = j.progress[j.progress.length - 1];
    $("design_status").textContent = last
      ? `running: ${last.kind}, best merit ${last.merit.toPrecision(4)} (${last.layers} layers), ` +
        `${last.seconds.toFixed(0)} of ${j.budget_s} s`
      : "running: screening the starts ...";
    setTimeout(() => pollDesign(job), 500);
    return;
  }
  if (j.state === "failed") { $("design_status").textContent = j.error; return; }
  const res = j.result;
  state.design.result = res;
  $("design_status").textContent =
    `merit ${res.merit.toPrecision(4)}, ${res.stack.layers.length} layers (${res.stopped})\n` +
    res.targets.map((t) => `${t.target} ${t.goal}: mean ${t.mean.toPrecision(4)}, worst ` +
                           `${t.worst.toPrecision(4)}`).join("\n");
  $("design_use").disabled = false;
  drawCloud(res);
}

function drawCloud(res) {
  // The design cloud: every intermediate design of the best run, merit
  // against total optical thickness and against layer count.
  const div = $("plot_cloud");
  div.style.display = "block";
  const c = res.cloud;
  const text = c.map((p) => `${p.kind}: ${p.layers} layers, ${p.thickness_nm.toFixed(0)} nm`);
  const marker = { color: c.map((p) => p.step), colorscale: "Viridis", size: 7,
                   colorbar: { title: { text: "step" } } };
  Plotly.react(div, [
    { x: c.map((p) => p.optical_thickness_nm), y: c.map((p) => p.merit), mode: "markers+lines",
      line: { color: "#ccc" }, marker: marker, text: text, name: "vs optical thickness" },
    { x: c.map((p) => p.layers), y: c.map((p) => p.merit), mode: "markers", xaxis: "x2",
      marker: Object.assign({}, marker, { showscale: false }), text: text, name: "vs layers" },
    { x: res.pareto.map((p) => p.layers), y: res.pareto.map((p) => p.merit), mode: "lines",
      xaxis: "x2", line: { dash: "dot", color: "#444" }, name: "best at each layer count" },
  ], { title: { text: `design cloud (${c.length} designs)` }, margin: { t: 40 },
       grid: { rows: 1, columns: 2, pattern: "independent" },
       xaxis: { title: { text: "total optical thickness (nm)" }, domain: [0, 0.45] },
       xaxis2: { title: { text: "layers" }, domain: [0.55, 1] },
       yaxis: { type: "log", title: { text: "merit" } }, showlegend: false });
}

function useDesign() {
  const res = state.design && state.design.result;
  if (!res) return;
  state.stack = res.stack; renderLayers(); changed();
}

async function start() {
  const m = await (await fetch("/api/materials")).json();
  state.materials = m.materials;
  renderLayers();
  for (const id of ["wl_start", "wl_stop", "wl_step", "angles"]) $(id).oninput = changed;
  $("map").onchange = changed;
  $("ambient").onchange = (e) => { state.stack.ambient = e.target.value; changed(); };
  $("substrate").onchange = (e) => { state.stack.substrate = e.target.value; changed(); };
  $("add").onclick = () => {
    state.stack.layers.push({ material: "SiO2", thickness: 100, unit: "nm", coherent: true });
    renderLayers(); changed();
  };
  $("import").onchange = (e) => { if (e.target.files[0]) importFile(e.target.files[0]); };
  $("design_run").onclick = runDesign;
  $("design_use").onclick = useDesign;
  changed();
}
start();
