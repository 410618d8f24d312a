// Window figures: the real program with its GTK window on a display (Xvfb
// from scripts/bench.sh), inside a network namespace of its own, as root:
//
//   node bench/window.mjs --runs 3 --out build/bench/window.json
//
// - first paint: from the process's start until the screen shows the
//   activation screen (the window is polled against the same page drawn by
//   Chromium from a headless instance; no fixed sleep);
// - memory (PSS) of the program and the web processes it started;
// - their CPU over 30 s while connected, with the window hidden (an
//   autostart launch with auto-connect on) and shown (a second launch brings
//   the window back).
// The fake engine is left out of the totals: its cost is not the real one's.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { TOKEN, buildDir, fakeService, findWindow, programDir, programEnv, screenshotActivation, vpnListener } from '../tests/e2e/harness.mjs';
import { cpuPercent, engineStamp, nowMs, openBridge, processName, sleep, summarise, tree, usage } from './lib.mjs';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    out: { type: 'string' },
    'cpu-seconds': { type: 'string', default: '30' },
  },
});

const here = path.dirname(fileURLToPath(import.meta.url));
const WIDTH = 860;
const HEIGHT = 620;
// The screen counts as painted when fewer blocks than this share differ
// from the reference (see differingBlocks).
const SAME_SCREEN = 0.02;
const BLOCK = 10;
// Start-up and show/hide work is over by then.
const SETTLE_MS = 3000;
const ENGINE = 'sing-box';

if (!process.env.DISPLAY) throw new Error('window.mjs needs a display (scripts/bench.sh starts Xvfb)');

function viewable(win) {
  const r = spawnSync('xwininfo', ['-id', win.id], { encoding: 'utf8', timeout: 10_000 });
  return /Map State: IsViewable/.test(r.stdout || '');
}

// Frames of the screen where the window is, from screen_frames.py: each
// with the monotonic time its capture ended and its pixels as RGB. The web
// view draws through the compositor, so the window's own buffer stays
// blank: read the screen.
function watchScreen(win) {
  const helper = spawn('python3', [path.join(here, 'screen_frames.py'), String(win.x), String(win.y), String(WIDTH), String(HEIGHT)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const size = 16 + WIDTH * HEIGHT * 4;
  const frames = [];
  const waiters = [];
  let chunks = [];
  let held = 0;
  helper.stdout.on('data', (d) => {
    chunks.push(d);
    held += d.length;
    while (held >= size) {
      const all = Buffer.concat(chunks);
      const raw = all.subarray(0, size);
      chunks = [all.subarray(size)];
      held -= size;
      const rgb = Buffer.alloc(WIDTH * HEIGHT * 3);
      for (let i = 0, j = 16; i < rgb.length; i += 3, j += 4) {
        rgb[i] = raw[j + 2];
        rgb[i + 1] = raw[j + 1];
        rgb[i + 2] = raw[j];
      }
      frames.push({ endedMs: Number(raw.readBigUInt64LE(8)) / 1e6, rgb });
      waiters.splice(0).forEach((w) => w());
    }
  });
  const ended = new Promise((resolve) => helper.once('exit', resolve));
  return {
    /** The next frame, in order, or null once the helper has ended. */
    async next() {
      while (!frames.length) {
        if (helper.exitCode !== null || helper.signalCode !== null) return null;
        await Promise.race([new Promise((r) => waiters.push(r)), ended]);
      }
      return frames.shift();
    },
    close() {
      helper.kill();
      return ended;
    },
  };
}

// The share of 10 × 10 blocks whose mean colour differs by more than 10 %
// between two frames: the two engines draw glyphs a little differently, but
// a blank or half-drawn screen is far off.
function differingBlocks(a, b) {
  const cols = Math.floor(WIDTH / BLOCK);
  const rows = Math.floor(HEIGHT / BLOCK);
  let differ = 0;
  for (let by = 0; by < rows; by++) {
    for (let bx = 0; bx < cols; bx++) {
      const sum = [0, 0, 0, 0, 0, 0];
      for (let y = by * BLOCK; y < (by + 1) * BLOCK; y++) {
        for (let x = bx * BLOCK; x < (bx + 1) * BLOCK; x++) {
          const i = (y * WIDTH + x) * 3;
          for (let c = 0; c < 3; c++) {
            sum[c] += a[i + c];
            sum[3 + c] += b[i + c];
          }
        }
      }
      const n = BLOCK * BLOCK;
      if ([0, 1, 2].some((c) => Math.abs(sum[c] - sum[3 + c]) / n > 25.5)) differ++;
    }
  }
  return differ / (cols * rows);
}

const displayEnv = () => ({
  DISPLAY: process.env.DISPLAY,
  ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
  NO_AT_BRIDGE: '1',
});

function launch(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.ended = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 15_000);
  await child.ended;
  clearTimeout(t);
}

async function poll(what, fn, timeoutMs) {
  const end = nowMs() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (nowMs() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function headlessAddress(child) {
  return poll('the headless address', () => {
    if (child.exitCode !== null) throw new Error('the program ended:\n' + child.output);
    return child.output.match(/open (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/)?.[1];
  }, 60_000);
}

// The activation screen as Chromium draws it from a headless instance.
async function referenceFrame(work) {
  const child = launch(path.join(buildDir, 'src/app/quarlotun'), ['--headless'],
    programEnv({ work: path.join(work, 'reference') }, 'http://127.0.0.1:9'));
  try {
    const startUrl = await headlessAddress(child);
    const png = path.join(work, 'reference.png');
    await screenshotActivation(startUrl, png, WIDTH, HEIGHT);
    const r = spawnSync('convert', [png, '-depth', '8', 'rgb:-'], { maxBuffer: 16 << 20, timeout: 30_000 });
    if (r.status !== 0 || r.stdout.length !== WIDTH * HEIGHT * 3) throw new Error('cannot read the reference screenshot');
    return r.stdout;
  } finally {
    await stop(child);
  }
}

function noteCpu(fig, prefix, cpu) {
  fig[`${prefix}CpuPct`] = cpu.total;
  for (const [name, pct] of Object.entries(cpu.byName)) fig[`${prefix}Cpu_${name}`] = pct;
}

/** PSS and CPU figures of the program and the processes it started, the engine left out. */
function members(pid) {
  return tree(pid).filter((p) => processName(p) !== ENGINE);
}

function pssByName(pid, prefix, fig) {
  let total = 0;
  for (const p of members(pid)) {
    const name = processName(p);
    const pss = usage(p).pssMB;
    total += pss;
    const key = `${prefix}Pss_${name}`;
    fig[key] = (fig[key] || 0) + pss;
  }
  fig[`${prefix}PssTotalMB`] = total;
}

async function firstPaint(work, reference, fig) {
  const dir = path.join(work, 'paint');
  const env = programEnv({ work: dir }, 'http://127.0.0.1:9', displayEnv());
  const began = nowMs();
  const child = launch(path.join(buildDir, 'src/app/quarlotun'), [], env);
  try {
    const alive = () => {
      if (child.exitCode !== null) throw new Error('the program ended:\n' + child.output);
    };
    let win = await poll('the window', () => (alive(), findWindow()), 60_000);
    // The first frame that shows the activation screen; the frames come
    // about 40 ms apart. The window may still move after it appears (GTK
    // centres it), so its place is looked up again every few frames.
    let screen = watchScreen(win);
    let last = 1;
    let frames = 0;
    let lastFrame = null;
    try {
      const deadline = nowMs() + 90_000;
      for (;;) {
        alive();
        if (nowMs() > deadline) {
          throw new Error(`no activation screen in the window (last frame: ${(last * 100).toFixed(1)} % of blocks differ)`);
        }
        const frame = await screen.next();
        if (!frame) throw new Error('screen_frames.py ended');
        frames++;
        lastFrame = frame.rgb;
        last = differingBlocks(reference, frame.rgb);
        if (last < SAME_SCREEN) {
          fig.firstPaintMs = frame.endedMs - began;
          break;
        }
        if (frames % 5 === 0) {
          const now = findWindow();
          if (now && (now.x !== win.x || now.y !== win.y)) {
            await screen.close();
            win = now;
            screen = watchScreen(win);
          }
        }
      }
    } catch (err) {
      if (lastFrame) {
        const shot = path.join(buildDir, 'window-unpainted.png');
        spawnSync('convert', ['-size', `${WIDTH}x${HEIGHT}`, '-depth', '8', 'rgb:-', shot], { input: lastFrame });
        err.message += ` (the last frame: ${shot})`;
      }
      throw new Error(`${err.message}\n${child.output}`);
    } finally {
      await screen.close();
    }
    fig.paintFrames = frames;
    await sleep(SETTLE_MS);
    pssByName(child.pid, 'activation', fig);
  } finally {
    await stop(child);
  }
}

// An ESTABLISHED TCP connection to the engine's control port: the program
// reads rates from it once it is connected.
function engineInUse(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const table = fs.readFileSync('/proc/net/tcp', 'utf8');
  return table.split('\n').some((l) => {
    const f = l.trim().split(/\s+/);
    return f[3] === '01' && f[2]?.endsWith(`:${hex}`);
  });
}

async function connectedCost(work, listener, fig) {
  const dir = programDir();
  fs.writeFileSync(dir.script, 'serve\nstamp listening\nwait\n');
  const servers = Array.from({ length: 50 }, (_, i) => ({
    id: `srv-${i}`, name: `Server ${i}`, region: 'Netherlands', host: listener.host, port: listener.port,
    status: 'online', enabled: true, current_users: 1, capacity_users: 100, flag: 'nl',
  }));
  const service = await fakeService(servers);
  const env = programEnv(dir, service.base);
  const programs = [];
  try {
    // Activated, with connect-on-start on, by a headless copy first.
    const prep = launch(dir.program, ['--headless'], env);
    programs.push(prep);
    const bridge = await openBridge(await headlessAddress(prep));
    await bridge.call('ActivateAccess', `${service.base}/config/${TOKEN}`);
    await bridge.call('SetStartVpnWithSystem', true);
    bridge.close();
    await stop(prep);

    // An autostart launch: the window stays hidden and the tunnel comes up.
    const app = launch(dir.program, ['--autostart'], { ...env, ...displayEnv() });
    programs.push(app);
    const port = await poll('the engine', () => {
      if (app.exitCode !== null) throw new Error('the program ended:\n' + app.output);
      if (engineStamp(dir.script, 'listening') === null) return null;
      return Number(fs.readFileSync(`${dir.script}.log`, 'utf8').match(/ port=(\d+)/)?.[1]);
    }, 60_000);
    await poll('the program to read the engine', () => engineInUse(port), 30_000);
    await sleep(SETTLE_MS);
    const cpuMs = Number(opts['cpu-seconds']) * 1000;
    noteCpu(fig, 'hidden', await cpuPercent(() => members(app.pid), cpuMs));
    pssByName(app.pid, 'hidden', fig);

    // A second launch brings the window back.
    const second = launch(dir.program, [], { ...env, ...displayEnv() });
    await second.ended;
    await poll('the window to show', () => {
      const win = findWindow();
      return win && viewable(win);
    }, 30_000);
    await sleep(SETTLE_MS);
    noteCpu(fig, 'shown', await cpuPercent(() => members(app.pid), cpuMs));
    pssByName(app.pid, 'shown', fig);
    if (!engineInUse(port)) throw new Error('the tunnel went down during the measurement');
  } finally {
    for (const p of programs) await stop(p);
    service.close();
    fs.rmSync(dir.work, { recursive: true, force: true });
  }
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-bench-window-'));
const listener = await vpnListener('127.0.0.1');
try {
  const reference = await referenceFrame(work);
  const runs = [];
  for (let i = 0; i < Number(opts.runs); i++) {
    const fig = {};
    await firstPaint(path.join(work, `run${i}`), reference, fig);
    await connectedCost(work, listener, fig);
    console.error(`window run ${i + 1}: ${Object.entries(fig).map(([k, v]) => `${k}=${v.toFixed(2)}`).join(' ')}`);
    runs.push(fig);
  }
  const summary = summarise(runs);
  if (opts.out) fs.writeFileSync(opts.out, JSON.stringify({ runs, summary }, null, 2) + '\n');
  else console.log(JSON.stringify(summary, null, 2));
} finally {
  listener.server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(0);
