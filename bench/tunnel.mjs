// Through the tunnel, as a user gets it: the program headless (driven through
// its bridge like the page), the real engine, and Xray-core as the VLESS
// REALITY + vision server, between network namespaces wired like the
// real-engine tests' (as root):
//
//   node bench/tunnel.mjs [--seconds 3] [--runs 3] [--samples 20]
//                         [--paths built,system,gvisor,mtu] --out build/bench/tunnel.json
//
//   client namespace (program + engine) --veth-- server namespace --veth-- direct namespace
//   198.18.0.2                          198.18.0.1 Xray REALITY 443  198.18.0.6
//                                       198.18.1.1 iperf3, HTTP 80 and 8080,
//                                         REALITY target 8443, DNS, HTTPS 443
//                                       1.1.1.1, 1.0.0.1 DNS over HTTPS; 8.8.8.8 DNS
//
// The direct namespace reaches the same hosts over an identical veth without
// a tunnel; each measurement through the tunnel follows one without it, so a
// ratio compares two neighbouring runs under the same load. Measured per
// path: iperf3 TCP download and upload with 1 and 4 streams, the engine's
// (and the server's) CPU seconds per GB moved, and the time to the first
// byte of new HTTP connections, every second one from the port the one
// before it used, towards another destination. Paths: the document as the
// program builds it, the two other stacks, and the engine's own default MTU
// (the program's document without "mtu", run by the engine alone). Connect:
// from the call to "connected" and to the first byte through the tunnel, and
// where that time goes. A failed connection anywhere is counted; the budget
// is none.
//
// The TLS services of the server side (the REALITY target, DNS over HTTPS,
// the liveness check's HTTPS) are this script's own fronts, which take many
// handshakes at once: a serial one (openssl s_server) or socat's made the
// first connections of a start stall now and then, which no real site does.
//
// The program and engine_netns_helper come from QUARLO_E2E_BUILD (build/bench),
// the engine from QUARLO_REAL_SINGBOX, Xray-core from QUARLO_XRAY.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { TOKEN, buildDir, fakeService, programEnv } from '../tests/e2e/harness.mjs';
import { cpuMs, nowMs, openBridge, sleep, summarise } from './lib.mjs';

const SELF = fileURLToPath(import.meta.url);
const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '3' },
    runs: { type: 'string', default: '3' },
    samples: { type: 'string', default: '20' },
    paths: { type: 'string', default: 'built,system,gvisor,mtu' },
    out: { type: 'string' },
    inside: { type: 'string' },
    probe: { type: 'string' },
    front: { type: 'string' },
  },
});

const SERVER_VETH = '198.18.0.1';
const CLIENT_VETH = '198.18.0.2';
const SERVER_VETH2 = '198.18.0.5';
const DIRECT_VETH = '198.18.0.6';
const HOSTS = '198.18.1.1';
const RESOLVERS = ['1.1.1.1', '1.0.0.1', '8.8.8.8'];
const REALITY_SNI = 'reality.test';
// What the program checks and fetches through the tunnel, answered in the lab.
const LIVENESS_HOST = 'www.gstatic.com';
// The warm-up checks' first targets (the manager's defaults): a connection, then a DNS query.
const WARMUP_TARGET = '1.1.1.1:443';
const DNS_PROBE_TARGET = '1.1.1.1:53';
const CONNECT_TIMEOUT_MS = 5000;
const IPERF_DIRECT_PORT = 5201;
const IPERF_TUNNEL_PORT = 5202;

const say = (line) => console.error(`tunnel: ${line}`);

function run(cmd, args, timeoutMs = 30_000) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: timeoutMs });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.error?.message || ''}${r.stderr || ''}${r.stdout || ''}`);
  return r.stdout;
}

/** A program left running, its output collected; waitFor(text) answers once the text appeared. */
function background(cmd, args, env = process.env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const waiters = new Set();
  const seen = (d) => {
    out += d;
    for (const w of waiters) w();
  };
  child.stdout.on('data', seen);
  child.stderr.on('data', seen);
  child.on('exit', () => {
    for (const w of waiters) w();
  });
  return {
    child,
    output: () => out,
    waitFor(text, timeoutMs = 15_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (out.includes(text)) {
            waiters.delete(check);
            clearTimeout(timer);
            resolve();
          } else if (child.exitCode !== null || child.signalCode !== null) {
            waiters.delete(check);
            clearTimeout(timer);
            reject(new Error(`${cmd} ended before "${text}":\n${out}`));
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no "${text}" from ${cmd} within ${timeoutMs} ms:\n${out}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([ended, sleep(10_000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

// ---------------------------------------------------------------------------
// New connections and their first byte (also run alone, inside a namespace,
// as --probe '{"host":..., "count":...}').

/** One HTTP GET on a new connection from `localPort` (0: any); the time to its first byte. */
function firstByte(host, port, localPort) {
  return new Promise((resolve) => {
    const began = nowMs();
    // Bound either way, so that both sockets carry SO_REUSEADDR and the
    // second may take the first one's port while that one still closes.
    const sock = net.connect({ host, port, localAddress: '0.0.0.0', ...(localPort ? { localPort } : {}) });
    let done = false;
    const finish = (r) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const used = sock.localPort || localPort;
      sock.destroy();
      resolve({ localPort: used, ...r });
    };
    const timer = setTimeout(() => finish({ error: `no first byte within ${CONNECT_TIMEOUT_MS} ms` }), CONNECT_TIMEOUT_MS);
    sock.on('connect', () => sock.write(`GET /bench HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`));
    sock.once('data', () => {
      const at = nowMs();
      // Read to the end, so the port is free again when the next one takes it.
      sock.on('end', () => finish({ ms: at - began, at }));
      sock.resume();
    });
    sock.on('error', (e) => finish({ error: e.message }));
  });
}

/** `count` connections one after another, to port 80 and 8080 in turn; each second one reuses the port of the one before. */
async function probeConnections(host, count) {
  const out = [];
  let last = 0;
  for (let i = 0; i < count; i++) {
    const r = await firstByte(host, i % 2 ? 8080 : 80, i % 2 ? last : 0);
    out.push(r);
    last = r.localPort || 0;
  }
  return out;
}

/** The probe in the direct namespace, or here in the client one. */
function probeIn(ns, count) {
  const args = [SELF, '--probe', JSON.stringify({ host: HOSTS, count })];
  const r = ns
    ? spawnSync('ip', ['netns', 'exec', ns, process.execPath, ...args], { encoding: 'utf8', timeout: 120_000 })
    : spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 120_000 });
  if (r.status !== 0) throw new Error(`probe: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// ---------------------------------------------------------------------------
// Inside the client namespace.

const median = (v) => {
  const s = v.filter(Number.isFinite).sort((a, b) => a - b);
  if (!s.length) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function engineProcess(enginePath) {
  const want = fs.realpathSync(enginePath);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === want) return Number(entry);
    } catch {}
  }
  return null;
}

/**
 * iperf3 to the hosts; from the direct namespace when `ns` is given. Each
 * path has a server of its own, so a test stuck on one leaves the other free.
 */
function iperf(ns, { reverse, streams }, seconds) {
  const port = ns ? IPERF_DIRECT_PORT : IPERF_TUNNEL_PORT;
  const args = ['-c', HOSTS, '-p', String(port), '-J', '-t', String(seconds), '-P', String(streams),
    '--connect-timeout', String(CONNECT_TIMEOUT_MS)];
  if (reverse) args.push('-R');
  const cmd = ns ? ['ip', ['netns', 'exec', ns, 'iperf3', ...args]] : ['iperf3', args];
  const r = spawnSync(cmd[0], cmd[1], { encoding: 'utf8', timeout: (seconds + 30) * 1000 });
  let j = null;
  try {
    j = JSON.parse(r.stdout);
  } catch {}
  if (!j || j.error || !j.end?.sum_received) {
    return { error: j?.error || `exit ${r.status ?? r.signal}: ${(r.stderr || r.stdout || '').trim().slice(-300)}` };
  }
  return { bps: j.end.sum_received.bits_per_second, bytes: j.end.sum_received.bytes };
}

const TESTS = [
  { key: 'down1', reverse: true, streams: 1 },
  { key: 'down4', reverse: true, streams: 4 },
  { key: 'up1', reverse: false, streams: 1 },
  { key: 'up4', reverse: false, streams: 4 },
];

/** Throughput and new connections on the path that is up now, each beside the direct path. */
async function measurePath(lab, enginePid, seconds, samples) {
  const fig = { failed: 0, errors: [] };
  const fail = (what, e) => {
    fig.failed++;
    fig.errors.push(`${what}: ${e}`);
  };
  const cpu = { down: { ms: 0, bytes: 0 }, up: { ms: 0, bytes: 0 }, xrayDown: 0, xrayUp: 0 };
  for (const t of TESTS) {
    const direct = iperf(lab.direct, t, seconds);
    const engineBefore = cpuMs(enginePid);
    const xrayBefore = cpuMs(lab.xrayPid);
    const tunnel = iperf(null, t, seconds);
    const engineUsed = cpuMs(enginePid) - engineBefore;
    const xrayUsed = cpuMs(lab.xrayPid) - xrayBefore;
    if (direct.error) fail(`direct ${t.key}`, direct.error);
    if (tunnel.error) fail(`tunnel ${t.key}`, tunnel.error);
    fig[t.key] = { directMbps: direct.bps / 1e6, tunnelMbps: tunnel.bps / 1e6, ratio: tunnel.bps / direct.bps };
    if (!tunnel.error) {
      const c = cpu[t.reverse ? 'down' : 'up'];
      c.ms += engineUsed;
      c.bytes += tunnel.bytes;
      cpu[t.reverse ? 'xrayDown' : 'xrayUp'] += xrayUsed;
    }
    say(`  ${t.key}: direct ${(direct.bps / 1e6).toFixed(0)} Mbit/s, tunnel ${(tunnel.bps / 1e6).toFixed(0)} Mbit/s, engine ${(engineUsed / 1000).toFixed(2)} s CPU`);
  }
  const perGB = (ms, bytes) => (bytes ? ms / 1000 / (bytes / 1e9) : null);
  fig.cpuPerGB = perGB(cpu.down.ms + cpu.up.ms, cpu.down.bytes + cpu.up.bytes);
  fig.cpuPerGBDown = perGB(cpu.down.ms, cpu.down.bytes);
  fig.cpuPerGBUp = perGB(cpu.up.ms, cpu.up.bytes);
  fig.serverCpuPerGB = perGB(cpu.xrayDown + cpu.xrayUp, cpu.down.bytes + cpu.up.bytes);

  // New connections, in rounds of four per path.
  const ttfb = { direct: [], tunnel: [] };
  for (let done = 0; done < samples; done += 4) {
    for (const [name, ns] of [['direct', lab.direct], ['tunnel', null]]) {
      for (const r of probeIn(ns, Math.min(4, samples - done))) {
        if (r.error) fail(`${name} new connection from port ${r.localPort}`, r.error);
        else ttfb[name].push(r.ms);
      }
    }
  }
  fig.ttfbDirectMs = median(ttfb.direct);
  fig.ttfbTunnelMs = median(ttfb.tunnel);
  fig.extraTtfbMs = fig.ttfbTunnelMs - fig.ttfbDirectMs;
  fig.newConnections = ttfb.direct.length + ttfb.tunnel.length;
  say(`  first byte of a new connection: direct ${fig.ttfbDirectMs?.toFixed(2)} ms, tunnel ${fig.ttfbTunnelMs?.toFixed(2)} ms; failed ${fig.failed}`);
  return fig;
}

/**
 * When the program's runtime folder saw each step of a start: the document
 * written, the "[start]" line (the pin checked, the engine about to run), the
 * engine's "sing-box started" line and its control API listening, and the
 * first warm-up check reaching the engine (the port wait over).
 */
function watchStart(runtime) {
  const marks = {};
  let offset = fs.existsSync(path.join(runtime, 'tunnel.log')) ? fs.statSync(path.join(runtime, 'tunnel.log')).size : 0;
  let text = '';
  const watcher = fs.watch(runtime, (event, file) => {
    const at = nowMs();
    if (file === 'active-config.json' && marks.config === undefined) marks.config = at;
    if (file !== 'tunnel.log') return;
    try {
      const fd = fs.openSync(path.join(runtime, 'tunnel.log'), 'r');
      const size = fs.fstatSync(fd).size;
      if (size < offset) offset = 0;
      const chunk = Buffer.alloc(size - offset);
      fs.readSync(fd, chunk, 0, chunk.length, offset);
      fs.closeSync(fd);
      offset = size;
      text += chunk.toString('utf8');
    } catch {
      return;
    }
    if (marks.launch === undefined && text.includes('[start]')) marks.launch = at;
    const started = text.match(/sing-box started \(([0-9.]+)s\)/);
    if (marks.engineStarted === undefined && started) {
      marks.engineStarted = at;
      marks.engineOwnMs = Number(started[1]) * 1000;
    }
    if (marks.api === undefined && text.includes('restful api listening')) marks.api = at;
    if (marks.warmup === undefined && text.includes(`inbound connection to ${WARMUP_TARGET}`)) marks.warmup = at;
    if (marks.dnsProbe === undefined && text.includes(`inbound packet connection to ${DNS_PROBE_TARGET}`)) marks.dnsProbe = at;
  });
  return { marks, close: () => watcher.close() };
}

/** Connect through the bridge, then at once a request through the tunnel. */
async function timedConnect(bridge, runtime) {
  const watch = watchStart(runtime);
  const t0 = nowMs();
  try {
    await bridge.call('Connect');
    const connected = await bridge.waitState('connected', t0, 60_000);
    const first = await firstByte(HOSTS, 80, 0);
    const m = watch.marks;
    if (first.error) {
      // What the engine said, to tell where the first connection stalled.
      const log = fs.readFileSync(path.join(runtime, 'tunnel.log'), 'utf8');
      say(`  no first byte through the tunnel (${first.error}); the engine's log since the start:\n${log.slice(log.lastIndexOf('[start]'))}`);
    }
    return {
      connectMs: connected - t0,
      firstByteMs: first.error ? null : first.at - t0,
      firstByteError: first.error,
      beforeDocumentMs: m.config - t0,
      pinAndLaunchMs: m.launch - m.config,
      engineStartMs: Math.max(m.engineStarted, m.api) - m.launch,
      engineOwnStartMs: m.engineOwnMs,
      portWaitMs: m.warmup - Math.max(m.engineStarted, m.api),
      warmupMs: connected - m.warmup,
      rawProbeMs: m.dnsProbe - m.warmup,
      dnsProbeAndAPIMs: connected - m.dnsProbe,
    };
  } finally {
    watch.close();
  }
}

/** The program, headless, with the real engine pinned beside it. */
async function startProgram(lab, service, stack) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-tunnel-'));
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.copyFileSync(path.join(buildDir, 'src/app/quarlotun'), path.join(bin, 'quarlotun'));
  fs.copyFileSync(lab.engine, path.join(bin, 'sing-box'));
  fs.chmodSync(path.join(bin, 'quarlotun'), 0o755);
  fs.chmodSync(path.join(bin, 'sing-box'), 0o755);
  const digest = createHash('sha256').update(fs.readFileSync(path.join(bin, 'sing-box'))).digest('hex');
  fs.writeFileSync(path.join(bin, 'sing-box.sha256'), `${digest}  sing-box\n`);
  const dir = { work, bin };
  const env = programEnv(dir, service.base, { SSL_CERT_FILE: lab.ca, ...(stack ? { QUARLO_TUN_STACK: stack } : {}) });
  const runtime = path.join(env.XDG_CONFIG_HOME, 'QuarloTun', 'runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const app = background(path.join(bin, 'quarlotun'), ['--headless'], env);
  const cleanup = async () => {
    await app.stop();
    fs.rmSync(work, { recursive: true, force: true });
  };
  try {
    await app.waitFor('open http://127.0.0.1:', 60_000);
    const url = app.output().match(/open (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/)[1];
    const bridge = await openBridge(url);
    await bridge.listen();
    await bridge.call('ActivateAccess', `${service.base}/config/${TOKEN}`);
    // The page asks for the servers when it opens; the list is cached by the time a user presses Connect.
    await bridge.call('GetServers');
    return {
      bridge,
      runtime,
      engine: path.join(bin, 'sing-box'),
      output: app.output,
      async stop() {
        bridge.close();
        await cleanup();
      },
    };
  } catch (e) {
    await cleanup();
    throw e;
  }
}

/** The engine's own default MTU: the program's document without "mtu", run by the engine alone. */
async function measureDefaultMTU(lab, builtDocument, seconds, samples) {
  say('the engine\'s default MTU: the same document without "mtu", the engine alone');
  const doc = structuredClone(builtDocument);
  delete doc.inbounds[0].mtu;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-tunnel-mtu-'));
  fs.writeFileSync(path.join(work, 'config.json'), JSON.stringify(doc));
  // The stop before it needs its cool-down, as in the program.
  await sleep(1100);
  const engine = background(lab.engine, ['run', '-c', path.join(work, 'config.json')], { ...process.env, SSL_CERT_FILE: lab.ca });
  try {
    await engine.waitFor('sing-box started', 30_000);
    const fig = await measurePath(lab, engine.child.pid, seconds, samples);
    return { name: "engine's default MTU", stack: doc.inbounds[0].stack, mtu: 'default', ...fig };
  } finally {
    await engine.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function inside(lab) {
  const seconds = Number(opts.seconds);
  const samples = Number(opts.samples);
  const runs = Number(opts.runs);
  const service = await fakeService([
    {
      id: 'lab', name: 'Lab', region: 'Lab', host: SERVER_VETH, port: 443, status: 'online', enabled: true,
      current_users: 1, capacity_users: 100, flag: 'nl', link: lab.link,
    },
  ]);
  const result = { paths: [], connect: { fresh: [], again: [] } };
  let failed = 0;
  let builtDocument = null;
  try {
    const chosen = opts.paths.split(',');
    const programPaths = [['built', 'as built', null], ['system', 'stack "system"', 'system'], ['gvisor', 'stack "gvisor"', 'gvisor']];
    for (const [, name, stack] of programPaths.filter(([key]) => chosen.includes(key))) {
      const rounds = stack ? 1 : runs;
      for (let round = 1; round <= rounds; round++) {
        say(`${name}: the program, Connect ${round}/${rounds}`);
        const program = await startProgram(lab, service, stack);
        try {
          const fresh = await timedConnect(program.bridge, program.runtime);
          if (fresh.firstByteError) failed++;
          if (!stack) result.connect.fresh.push(fresh);
          say(`  Connect to "connected" ${fresh.connectMs.toFixed(0)} ms, to the first byte ${fresh.firstByteMs?.toFixed(0)} ms`);
          if (!stack) {
            builtDocument = JSON.parse(fs.readFileSync(path.join(program.runtime, 'active-config.json'), 'utf8'));
            await program.bridge.call('Disconnect');
            const again = await timedConnect(program.bridge, program.runtime);
            if (again.firstByteError) failed++;
            result.connect.again.push(again);
            say(`  again right after Disconnect: ${again.connectMs.toFixed(0)} ms, first byte ${again.firstByteMs?.toFixed(0)} ms`);
          }
          if (round === rounds) {
            const inbound = JSON.parse(fs.readFileSync(path.join(program.runtime, 'active-config.json'), 'utf8')).inbounds[0];
            const fig = await measurePath(lab, engineProcess(program.engine), seconds, samples);
            result.paths.push({ name, stack: inbound.stack, mtu: inbound.mtu, ...fig, connectMs: fresh.connectMs });
          }
        } finally {
          await program.stop();
        }
      }
    }

    if (chosen.includes('mtu')) {
      if (!builtDocument) throw new Error('the path "mtu" needs the path "built" (its document)');
      result.paths.push(await measureDefaultMTU(lab, builtDocument, seconds, samples));
    }
  } finally {
    service.close();
  }
  result.failedConnections = failed + result.paths.reduce((n, p) => n + p.failed, 0);
  result.connect.freshSummary = summarise(result.connect.fresh);
  result.connect.againSummary = summarise(result.connect.again);
  result.seconds = seconds;
  result.samples = samples;
  return result;
}

// ---------------------------------------------------------------------------
// The lab, from the root namespace.

async function withLab(work, fn) {
  const id = randomBytes(4).toString('hex');
  const ns = { server: `qtb-${id}-srv`, client: `qtb-${id}-cli`, direct: `qtb-${id}-dir` };
  const programs = [];
  const made = [];
  const netnsDir = '/etc/netns';
  const madeNetnsDir = !fs.existsSync(netnsDir);
  const ip = (...args) => run('ip', args);
  const inNs = (n, cmd, args) => {
    const p = background('ip', ['netns', 'exec', n, cmd, ...args]);
    programs.push(p);
    return p;
  };
  try {
    for (const n of Object.values(ns)) {
      ip('netns', 'add', n);
      made.push(n);
      ip('-n', n, 'link', 'set', 'lo', 'up');
    }
    ip('link', 'add', `qb${id}s`, 'netns', ns.server, 'type', 'veth', 'peer', 'name', `qb${id}c`, 'netns', ns.client);
    ip('link', 'add', `qb${id}t`, 'netns', ns.server, 'type', 'veth', 'peer', 'name', `qb${id}d`, 'netns', ns.direct);
    for (const [n, dev, addr] of [
      [ns.server, `qb${id}s`, `${SERVER_VETH}/30`],
      [ns.server, `qb${id}t`, `${SERVER_VETH2}/30`],
      [ns.client, `qb${id}c`, `${CLIENT_VETH}/30`],
      [ns.direct, `qb${id}d`, `${DIRECT_VETH}/30`],
    ]) {
      ip('-n', n, 'addr', 'add', addr, 'dev', dev);
      ip('-n', n, 'link', 'set', dev, 'up');
    }
    ip('-n', ns.client, 'route', 'add', 'default', 'via', SERVER_VETH);
    ip('-n', ns.direct, 'route', 'add', 'default', 'via', SERVER_VETH2);
    for (const a of [HOSTS, ...RESOLVERS]) ip('-n', ns.server, 'addr', 'add', `${a}/32`, 'dev', 'lo');
    // The server side resolves through the hosts' DNS (the liveness check's name).
    fs.mkdirSync(path.join(netnsDir, ns.server), { recursive: true });
    fs.writeFileSync(path.join(netnsDir, ns.server, 'resolv.conf'), `nameserver ${HOSTS}\n`);

    const lab = await startServices(work, ns, inNs);
    return await fn({ ...lab, ns });
  } finally {
    for (const p of programs.reverse()) await p.stop();
    for (const n of made.reverse()) {
      const pids = spawnSync('ip', ['netns', 'pids', n], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean);
      for (const pid of pids) {
        try {
          process.kill(Number(pid), 'SIGKILL');
        } catch {}
      }
      spawnSync('ip', ['netns', 'del', n]);
    }
    fs.rmSync(path.join(netnsDir, ns.server), { recursive: true, force: true });
    if (madeNetnsDir) fs.rmSync(netnsDir, { recursive: true, force: true });
  }
}

async function startServices(work, ns, inNs) {
  const engine = process.env.QUARLO_REAL_SINGBOX;
  const xray = process.env.QUARLO_XRAY;
  const helper = path.join(buildDir, 'tests/engine/engine_netns_helper');
  for (const [what, file] of [['QUARLO_REAL_SINGBOX (the engine)', engine], ['QUARLO_XRAY (Xray-core)', xray], ['engine_netns_helper', helper]]) {
    if (!file || !fs.existsSync(file)) throw new Error(`${what} is missing: ${file}`);
  }
  const keys = run(engine, ['generate', 'reality-keypair']);
  const privateKey = keys.match(/PrivateKey:\s*(\S+)/)[1];
  const publicKey = keys.match(/PublicKey:\s*(\S+)/)[1];
  const uuid = run(engine, ['generate', 'uuid']).trim();
  const shortId = run(engine, ['generate', 'rand', '--hex', '8']).trim();
  const cert = (name, subject, alt) =>
    run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', `/CN=${subject}`, '-addext',
      `subjectAltName=${alt}`, '-keyout', path.join(work, `${name}.key`), '-out', path.join(work, `${name}.pem`)], 60_000);
  // Xray pads its certificate record to the size of the target's, which only an RSA certificate makes work with the engine.
  cert('target', REALITY_SNI, `DNS:${REALITY_SNI}`);
  cert('tls', 'tls.test', `DNS:${LIVENESS_HOST},IP:1.1.1.1,IP:1.0.0.1`);
  const file = (f) => path.join(work, f);

  const waits = [];
  // TLS fronts, each serving many handshakes at once (as the sites REALITY
  // borrows from and the public resolvers do): the REALITY target, DNS over
  // HTTPS on the public resolvers' addresses, and HTTPS for the liveness check.
  for (const [bind, port, to] of [[HOSTS, 8443, `${HOSTS}:80`], ['1.1.1.1', 443, '127.0.0.1:8053'],
    ['1.0.0.1', 443, '127.0.0.1:8053'], [HOSTS, 443, `${HOSTS}:80`]]) {
    const name = port === 8443 ? 'target' : 'tls';
    const front = inNs(ns.server, process.execPath, [SELF, '--front',
      JSON.stringify({ address: bind, port, key: file(`${name}.key`), cert: file(`${name}.pem`), to })]);
    waits.push(front.waitFor('listening'));
  }
  const hosts = inNs(ns.server, helper, ['serve', '--http', `${HOSTS}:80,${HOSTS}:8080`, '--dns', `network=${HOSTS}:53,google=8.8.8.8:53`,
    '--doh', '127.0.0.1:8053', '--answer', HOSTS]);
  waits.push(hosts.waitFor('ready'));
  for (const port of [IPERF_DIRECT_PORT, IPERF_TUNNEL_PORT]) {
    const iperfServer = inNs(ns.server, 'iperf3', ['-s', '-B', HOSTS, '-p', String(port), '--forceflush']);
    waits.push(iperfServer.waitFor('Server listening'));
  }
  fs.writeFileSync(path.join(work, 'xray.json'), JSON.stringify({
    log: { loglevel: 'warning' },
    inbounds: [{
      tag: 'reality-vision', listen: SERVER_VETH, port: 443, protocol: 'vless',
      settings: { clients: [{ id: uuid, flow: 'xtls-rprx-vision' }], decryption: 'none' },
      streamSettings: {
        network: 'raw', security: 'reality',
        realitySettings: { target: `${HOSTS}:8443`, serverNames: [REALITY_SNI], privateKey, shortIds: [shortId] },
      },
    }],
    outbounds: [{ protocol: 'freedom', tag: 'direct' }],
  }));
  const xrayServer = inNs(ns.server, xray, ['run', '-c', path.join(work, 'xray.json')]);
  waits.push(xrayServer.waitFor('started'));
  await Promise.all(waits);
  // "ip netns exec" becomes Xray itself.
  const xrayPid = xrayServer.child.pid;
  const link = `vless://${uuid}@${SERVER_VETH}:443?type=tcp&encryption=none&security=reality&sni=${REALITY_SNI}` +
    `&pbk=${publicKey}&sid=${shortId}&fp=chrome&flow=xtls-rprx-vision#lab`;
  return { engine, link, ca: file('tls.pem'), xrayPid };
}

// ---------------------------------------------------------------------------

if (opts.front) {
  // TLS in front of a plain TCP service, many connections at once.
  const { address, port, key, cert, to } = JSON.parse(opts.front);
  const [toHost, toPort] = [to.slice(0, to.lastIndexOf(':')), Number(to.slice(to.lastIndexOf(':') + 1))];
  const server = tls.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert), minVersion: 'TLSv1.3' }, (s) => {
    const back = net.connect(toPort, toHost);
    for (const end of [s, back]) end.on('error', () => (s.destroy(), back.destroy()));
    s.pipe(back).pipe(s);
  });
  server.on('tlsClientError', () => {});
  server.listen(port, address, () => console.log('listening'));
} else if (opts.probe) {
  const { host, count } = JSON.parse(opts.probe);
  console.log(JSON.stringify(await probeConnections(host, count)));
  process.exit(0);
} else if (opts.inside) {
  const lab = JSON.parse(fs.readFileSync(opts.inside, 'utf8'));
  const result = await inside(lab);
  fs.writeFileSync(lab.resultFile, JSON.stringify(result, null, 2) + '\n');
  // The fake service's keep-alive connections would hold the loop open.
  process.exit(0);
} else {
  if (process.getuid() !== 0) throw new Error('needs root (network namespaces)');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-tunnel-lab-'));
  const began = nowMs();
  try {
    const result = await withLab(work, async (lab) => {
      const labFile = path.join(work, 'lab.json');
      const resultFile = path.join(work, 'result.json');
      fs.writeFileSync(labFile, JSON.stringify({ ...lab, direct: lab.ns.direct, resultFile }));
      const r = spawnSync('ip', ['netns', 'exec', lab.ns.client, process.execPath, SELF, '--inside', labFile,
        '--seconds', opts.seconds, '--runs', opts.runs, '--samples', opts.samples, '--paths', opts.paths],
        { stdio: 'inherit', timeout: 1_800_000 });
      if (r.status !== 0) throw new Error(`the run in the client namespace failed (${r.status ?? r.signal})`);
      return JSON.parse(fs.readFileSync(resultFile, 'utf8'));
    });
    result.tookSeconds = (nowMs() - began) / 1000;
    if (opts.out) fs.writeFileSync(opts.out, JSON.stringify(result, null, 2) + '\n');
    else console.log(JSON.stringify(result, null, 2));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}
