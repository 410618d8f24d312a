// Whole-process figures of the headless program with the fake engine and a
// fake service: start-up, idle cost, the bridge calls a user makes, connect
// and disconnect, and the end on SIGTERM. Run by scripts/bench.sh inside a
// network namespace of its own (only loopback), as root:
//
//   node bench/process.mjs --runs 3 --out build/bench/process.json
//
// The program and the fake engine come from QUARLO_E2E_BUILD (build/bench).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { TOKEN, fakeService, programDir, programEnv, vpnListener } from '../tests/e2e/harness.mjs';
import { cpuPercent, engineStamp, nowMs, openBridge, sleep, summarise, usage } from './lib.mjs';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    out: { type: 'string' },
    'idle-seconds': { type: 'string', default: '20' },
    'connected-seconds': { type: 'string', default: '20' },
  },
});

// The engine opens its port, notes when, and streams rates once a second
// like the real one.
const ENGINE_SCRIPT = 'serve\nstamp listening\nwait\n';
// Start-up work (the first snapshot, autostart sync) is over by then.
const SETTLE_MS = 2000;

function serverList(count, listener) {
  return Array.from({ length: count }, (_, i) => ({
    id: `srv-${i}`, name: `Server ${String(i).padStart(3, '0')}`, region: i % 2 ? 'Germany' : 'Netherlands',
    host: listener.host, port: listener.port, status: 'online', enabled: true,
    current_users: i % 100, capacity_users: 100, flag: i % 2 ? 'de' : 'nl',
  }));
}

/** Starts the program; answers once it prints its address, with the time that took. */
function start(dir, serviceBase) {
  const env = programEnv(dir, serviceBase);
  const began = nowMs();
  const app = spawn(dir.program, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the program printed no address:\n${out}`)), 60_000);
    const seen = () => {
      const url = out.match(/open (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/)?.[1];
      if (!url) return;
      clearTimeout(timer);
      resolve({ app, startUrl: url, startupMs: nowMs() - began, output: () => out });
    };
    app.stdout.on('data', (d) => ((out += d), seen()));
    app.stderr.on('data', (d) => ((out += d), seen()));
    app.on('exit', (code, sig) => reject(new Error(`the program ended (${code ?? sig}):\n${out}`)));
  });
}

async function timed(fn) {
  const t = nowMs();
  const result = await fn();
  return { ms: nowMs() - t, result };
}

async function oneRun(listener) {
  const all = serverList(500, listener);
  const servers = all.slice(0, 50);
  const service = await fakeService(servers);
  const dir = programDir();
  fs.writeFileSync(dir.script, ENGINE_SCRIPT);
  const fig = {};
  let program = null;
  let bridge = null;
  try {
    program = await start(dir, service.base);
    const pid = program.app.pid;
    fig.startupMs = program.startupMs;

    await sleep(SETTLE_MS);
    fig.idleCpuPct = (await cpuPercent(() => [pid], Number(opts['idle-seconds']) * 1000)).total;
    const idle = usage(pid);
    fig.idleRssMB = idle.rssMB;
    fig.idleAnonMB = idle.anonMB;
    fig.idleThreads = idle.threads;
    fig.idleFds = idle.fds;

    bridge = await openBridge(program.startUrl);
    await bridge.listen();
    fig.activateMs = (await timed(() => bridge.call('ActivateAccess', `${service.base}/config/${TOKEN}`))).ms;

    // GetServers always asks the service again and probes the first ten.
    const got50 = await timed(() => bridge.call('GetServers'));
    if (got50.result.length !== 50) throw new Error(`GetServers gave ${got50.result.length} servers, not 50`);
    fig.getServers50Ms = got50.ms;
    servers.splice(0, servers.length, ...all);
    const got500 = await timed(() => bridge.call('GetServers'));
    if (got500.result.length !== 500) throw new Error(`GetServers gave ${got500.result.length} servers, not 500`);
    fig.getServers500Ms = got500.ms;

    // Connect: from the call to the "connected" snapshot.
    let t = nowMs();
    await bridge.call('Connect');
    fig.connectMs = (await bridge.waitState('connected', t)) - t;
    const enginePortMs = engineStamp(dir.script, 'listening');
    fig.enginePortMs = enginePortMs;
    if (enginePortMs !== null) fig.connectOverheadMs = fig.connectMs - enginePortMs;
    fig.connectedRssMB = usage(pid).rssMB;

    await sleep(SETTLE_MS);
    fig.connectedCpuPct = (await cpuPercent(() => [pid], Number(opts['connected-seconds']) * 1000)).total;

    t = nowMs();
    await bridge.call('Disconnect');
    fig.disconnectMs = (await bridge.waitState('disconnected', t)) - t;

    // At once again: what a user pays for a quick reconnect.
    t = nowMs();
    await bridge.call('Connect');
    fig.reconnectMs = (await bridge.waitState('connected', t)) - t;

    // SIGTERM with the tunnel up: the engine is stopped on the way out.
    bridge.close();
    bridge = null;
    t = nowMs();
    const ended = new Promise((resolve) => program.app.once('exit', resolve));
    program.app.kill('SIGTERM');
    await Promise.race([ended, sleep(20_000).then(() => Promise.reject(new Error('no exit within 20 s after SIGTERM')))]);
    fig.sigtermExitMs = nowMs() - t;
    program = null;
    return fig;
  } finally {
    bridge?.close();
    if (program && program.app.exitCode === null && program.app.signalCode === null) {
      program.app.kill('SIGKILL');
    }
    service.close();
    fs.rmSync(dir.work, { recursive: true, force: true });
  }
}

const listener = await vpnListener('127.0.0.1');
const runs = [];
for (let i = 0; i < Number(opts.runs); i++) {
  const fig = await oneRun(listener);
  console.error(`process run ${i + 1}: ${Object.entries(fig).map(([k, v]) => `${k}=${typeof v === 'number' ? v.toFixed(2) : v}`).join(' ')}`);
  runs.push(fig);
}
listener.server.close();
const summary = summarise(runs);
if (opts.out) fs.writeFileSync(opts.out, JSON.stringify({ runs, summary }, null, 2) + '\n');
else console.log(JSON.stringify(summary, null, 2));
// The fake service's keep-alive connections would hold the loop open.
process.exit(0);
