// Gathers what scripts/bench.sh measured into one table (printed) and one
// JSON file:
//
//   node bench/report.mjs <folder> [--machine machine.json]
//
// The folder holds micro.json (Google Benchmark), process.json,
// window.json and tunnel.json (process.mjs, window.mjs, tunnel.mjs) and
// windows.json (file sizes); a missing one leaves its rows out. Budgets are shown beside the figures
// they apply to; a figure over its budget is marked, never fatal.
import fs from 'node:fs';
import path from 'node:path';
import { summarise } from './lib.mjs';

const dir = process.argv[2];
const machineFile = process.argv[process.argv.indexOf('--machine') + 1];
const read = (name) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
  } catch {
    return null;
  }
};

// name in the measurements -> label, unit, budget (the figure must stay at or below it)
const ROWS = {
  process: [
    ['startupMs', 'start-up to ready (address printed)', 'ms'],
    ['idleRssMB', 'idle RSS', 'MB', 20],
    ['idleAnonMB', 'idle RSS, anonymous part', 'MB'],
    ['idleThreads', 'idle threads', ''],
    ['idleFds', 'idle descriptors', ''],
    ['idleCpuPct', 'idle CPU (20 s)', '% core'],
    ['activateMs', 'ActivateAccess', 'ms'],
    ['getServers50Ms', 'GetServers, 50 servers', 'ms'],
    ['getServers500Ms', 'GetServers, 500 servers', 'ms'],
    ['connectMs', 'Connect to "connected"', 'ms'],
    ['enginePortMs', "engine's own time to open its port (fake engine)", 'ms'],
    ['connectOverheadMs', 'Connect overhead (Connect minus engine port time)', 'ms', 50],
    ['connectedRssMB', 'connected RSS', 'MB', 20],
    ['connectedCpuPct', 'connected CPU (20 s, program only)', '% core'],
    ['disconnectMs', 'Disconnect to "disconnected"', 'ms'],
    ['reconnectMs', 'Connect right after Disconnect', 'ms'],
    ['sigtermExitMs', 'SIGTERM to exit (connected)', 'ms'],
  ],
  window: [
    ['firstPaintMs', 'process start to first paint of the activation screen', 'ms', 1500],
    ['activationPssTotalMB', 'PSS, activation screen: program + web processes', 'MB'],
    ['shownPssTotalMB', 'PSS, connected, window shown: total', 'MB'],
    ['shownPss_quarlotun', '  program', 'MB'],
    ['shownPss_WebKitWebProces', '  WebKitWebProcess', 'MB'],
    ['shownPss_WebKitNetworkPr', '  WebKitNetworkProcess', 'MB'],
    ['hiddenPssTotalMB', 'PSS, connected, window hidden: total', 'MB'],
    ['hiddenPss_quarlotun', '  program', 'MB'],
    ['hiddenPss_WebKitWebProces', '  WebKitWebProcess', 'MB'],
    ['hiddenPss_WebKitNetworkPr', '  WebKitNetworkProcess', 'MB'],
    ['shownCpuPct', 'CPU connected, window shown (30 s, program + web processes)', '% core', 1],
    ['shownCpu_quarlotun', '  program', '% core'],
    ['shownCpu_WebKitWebProces', '  WebKitWebProcess', '% core'],
    ['shownCpu_WebKitNetworkPr', '  WebKitNetworkProcess', '% core'],
    ['hiddenCpuPct', 'CPU connected, window hidden (30 s, program + web processes)', '% core', 0.2],
    ['hiddenCpu_quarlotun', '  program', '% core'],
    ['hiddenCpu_WebKitWebProces', '  WebKitWebProcess', '% core'],
    ['hiddenCpu_WebKitNetworkPr', '  WebKitNetworkProcess', '% core'],
  ],
  connect: [
    ['connectMs', 'Connect to "connected"', 'ms'],
    ['firstByteMs', 'Connect to the first byte through the tunnel', 'ms'],
    ['beforeDocumentMs', '  until the document is written (bridge, service, control port)', 'ms'],
    ['pinAndLaunchMs', '  document to engine launch (pin check: SHA-256 of the engine)', 'ms'],
    ['engineStartMs', '  launch to the engine started, its control API listening', 'ms'],
    ['engineOwnStartMs', "  of it, the engine's own count", 'ms'],
    ['portWaitMs', '  then until the port wait sees it (the first warm-up check)', 'ms'],
    ['warmupMs', '  warm-up checks, through the tunnel', 'ms'],
    ['rawProbeMs', '    a connection to 1.1.1.1:443', 'ms'],
    ['dnsProbeAndAPIMs', '    a DNS lookup (answered over DNS over HTTPS through the proxy), the control API', 'ms'],
    ['againConnectMs', 'Connect right after Disconnect, to "connected"', 'ms'],
    ['againBeforeDocumentMs', '  until the document is written (cool-down included)', 'ms'],
    ['againFirstByteMs', 'Connect right after Disconnect, to the first byte', 'ms'],
  ],
  windows: [
    ['exeMB', 'quarlotun.exe (static, stripped)', 'MB', 6],
    ['installerMB', 'installer (NSIS)', 'MB'],
    ['zipMB', 'portable zip', 'MB'],
  ],
};

const MICRO_LABELS = {
  BM_ShareLinkParse: 'share-link parse',
  BM_EngineConfigBuild: 'engine document build + serialisation',
  BM_FailureClassify: 'failure classification, one line',
  BM_FailureFromEngineTail: 'failure text from a 16 KB engine output tail',
  BM_ServersDecode: 'servers body decode + map + sort',
  BM_SettingsSave: 'settings save (atomic write)',
  BM_SettingsLoad: 'settings load',
  BM_EngineSHA256: 'SHA-256 of the engine file',
};

function microFigures(micro) {
  if (!micro) return [];
  const byName = new Map();
  for (const b of micro.benchmarks) {
    if (b.run_type !== 'iteration') continue;
    if (!byName.has(b.run_name)) byName.set(b.run_name, { unit: b.time_unit, runs: [] });
    byName.get(b.run_name).runs.push({ t: b.real_time, cpu: b.cpu_time });
  }
  const out = [];
  for (const [name, { unit, runs }] of byName) {
    const [family, ...params] = name.split('/');
    const s = summarise(runs.map((r) => ({ t: r.t, cpu: r.cpu })));
    out.push({
      section: 'micro',
      name,
      label: `${MICRO_LABELS[family] || family}${params.length ? ` (${params.join(', ')})` : ''}`,
      unit: unit === 'ns' ? 'ns' : unit === 'us' ? 'µs' : unit,
      ...s.t,
      cpuMedian: s.cpu.median,
    });
  }
  return out;
}

function rows(section, data) {
  if (!data) return [];
  return ROWS[section]
    .filter(([name]) => data.summary[name])
    .map(([name, label, unit, budget]) => ({ section, name, label, unit, ...data.summary[name], ...(budget !== undefined ? { budget } : {}) }));
}

const tunnel = read('tunnel.json');
// Connect figures of the document as built: a fresh start, and one right after a Disconnect.
const connect = tunnel && {
  summary: {
    ...tunnel.connect.freshSummary,
    ...Object.fromEntries(Object.entries(tunnel.connect.againSummary).map(([k, v]) => [`again${k[0].toUpperCase()}${k.slice(1)}`, v])),
  },
};

const figures = [
  ...microFigures(read('micro.json')),
  ...rows('process', read('process.json')),
  ...rows('window', read('window.json')),
  ...rows('connect', connect),
  ...rows('windows', read('windows.json')),
];

const fmt = (v) => (v === undefined ? '' : Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 10 ? v.toFixed(1) : v.toFixed(2));
const TITLES = {
  micro: 'Micro benchmarks (wall time per operation)',
  process: 'Headless program (fake engine, own network namespace)',
  window: 'GTK window under Xvfb (own network namespace)',
  connect: 'Connect with the real engine (the program headless, Xray-core server, network namespaces)',
  windows: 'Windows release (one build)',
};
const lines = [];
for (const section of Object.keys(TITLES)) {
  const these = figures.filter((f) => f.section === section);
  if (!these.length) continue;
  lines.push('', `### ${TITLES[section]}`, '', '| figure | unit | median | min | max | budget |', '|---|---|---:|---:|---:|---|');
  for (const f of these) {
    const budget = f.budget === undefined ? '' : `≤ ${f.budget}${f.median > f.budget ? ' **over**' : ' ok'}`;
    lines.push(`| ${f.label.replace(/^ +/, (lead) => '&nbsp;'.repeat(lead.length))} | ${f.unit} | ${fmt(f.median)} | ${fmt(f.min)} | ${fmt(f.max)} | ${budget} |`);
  }
}
if (tunnel) lines.push(...tunnelTable(tunnel));
let machine = null;
try {
  machine = JSON.parse(fs.readFileSync(machineFile, 'utf8'));
} catch {}
const runs = Math.max(0, ...figures.map((f) => f.runs || 0));
console.log(`Each figure: the median of ${runs} runs, with min and max.\n` + lines.join('\n'));
fs.writeFileSync(path.join(dir, 'bench.json'), JSON.stringify({ machine, figures, tunnel }, null, 2) + '\n');
console.log(`\n(the same figures as JSON: ${path.join(dir, 'bench.json')})`);

// Each path beside the direct one: ratios of iperf3 runs next to each other,
// the engine's CPU per GB, and what a new connection pays.
function tunnelTable(t) {
  const mbps = (v) => (v >= 1000 ? `${(v / 1000).toFixed(2)} Gbit/s` : `${v.toFixed(0)} Mbit/s`);
  const tests = ['down1', 'down4', 'up1', 'up4'];
  const direct = Object.fromEntries(tests.map((k) => [k, t.paths.map((p) => p[k].directMbps).sort((a, b) => a - b)[t.paths.length >> 1]]));
  const ms = (v) => (v === null || v === undefined ? '—' : `${v >= 0 ? '+' : ''}${fmt(v)} ms`);
  const cpu = (p) => (p.cpuPerGB === null ? '—' : `${fmt(p.cpuPerGB)} s (${fmt(p.cpuPerGBDown)} / ${fmt(p.cpuPerGBUp)})`);
  const directTtfb = t.paths.map((p) => p.ttfbDirectMs).sort((a, b) => a - b)[t.paths.length >> 1];
  const out = [
    '',
    '### Through the tunnel (real engine, Xray-core VLESS REALITY + vision server, network namespaces)',
    '',
    `iperf3 TCP, ${t.seconds} s per figure; each tunnel figure is the ratio to a run without the tunnel just before it.`,
    `Time to first byte: the median of ${t.samples} new HTTP connections per path (every second one from the port of`,
    'the one before it, to another destination), minus the same without the tunnel.',
    '',
    '| path | download, 1 stream | download, 4 streams | upload, 1 stream | upload, 4 streams | engine CPU per GB (down / up) | server CPU per GB | extra time to first byte | failed connections |',
    '|---|---:|---:|---:|---:|---:|---:|---:|---:|',
    `| direct (veth), median | ${tests.map((k) => mbps(direct[k])).join(' | ')} | — | — | ${fmt(directTtfb)} ms | |`,
  ];
  for (const p of t.paths) {
    const what = `stack "${p.stack}", ${p.mtu === 'default' ? "the engine's default MTU (65535)" : `MTU ${p.mtu}`}`;
    const label = p.name === 'as built' ? `as built (${what})` : what;
    const cells = tests.map((k) => `×${p[k].ratio.toFixed(3)} (${mbps(p[k].tunnelMbps)})`);
    out.push(`| ${label} | ${cells.join(' | ')} | ${cpu(p)} | ${fmt(p.serverCpuPerGB)} s | ${ms(p.extraTtfbMs)} | ${p.failed} |`);
  }
  const over = t.failedConnections > 0;
  out.push('', `Failed connections in the run: ${t.failedConnections} (budget: none, ${over ? '**over**' : 'ok'})`);
  for (const p of t.paths) for (const e of p.errors) out.push(`- ${p.name}: ${e}`);
  return out;
}
