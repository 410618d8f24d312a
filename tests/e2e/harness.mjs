// Shared set-up of the end-to-end tests: the real program, headless, with the
// fake engine, a fake service on loopback and Debian's Chromium, all inside a
// network namespace of the test's own. Needs root (for the namespace) and a
// built tree (QUARLO_E2E_BUILD, default build/linux).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const buildDir = path.resolve(root, process.env.QUARLO_E2E_BUILD || 'build/linux');

export const TOKEN = 'e2eTokenABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
export const UUID = '11111111-2222-4333-8444-555555555555';

/**
 * Outside the namespace: registers one test that runs this file again inside a
 * fresh network namespace with only loopback, so nothing can leave the
 * machine, and answers false. Inside: answers true.
 */
export function insideNetns(fileUrl, title, timeoutMs = 240_000) {
  if (process.env.QUARLO_E2E_IN_NETNS) return true;
  test(title, { timeout: timeoutMs }, () => {
    const env = { ...process.env, QUARLO_E2E_IN_NETNS: '1' };
    // A run of its own, not a subtest of this one.
    delete env.NODE_TEST_CONTEXT;
    const r = spawnSync(
      'unshare',
      ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"', process.execPath, fileURLToPath(fileUrl)],
      { stdio: 'inherit', env, timeout: timeoutMs - 10_000 },
    );
    assert.equal(r.status, 0, 'the run inside the namespace failed');
  });
  return false;
}

export async function waitFor(what, fn, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

/** A loopback "VPN server" that the latency probe can connect to. */
export async function vpnListener(host) {
  const server = net.createServer((s) => s.destroy());
  const port = await listen(server, host);
  return { server, host, port };
}

export const vlessLink = (s) =>
  `vless://${UUID}@${s.host}:${s.port}?encryption=none&security=none&type=tcp#${encodeURIComponent(s.name)}`;

/**
 * The service: the configuration API and the servers API. The servers API can
 * be told to fail ("fail") or to hold its answers until released ("hold"). A
 * server's `link`, when given, is the profile handed out for it.
 */
export async function fakeService(servers) {
  let mode = 'ok';
  let serversAsked = 0;
  const held = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/api/v1/servers') serversAsked++;
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === `/api/v1/config/${TOKEN}`) {
      const chosen = servers.find((s) => s.id === url.searchParams.get('server_id')) || servers[0];
      return send(200, { vless_uri: chosen.link || vlessLink(chosen), server_name: chosen.name, region: chosen.region });
    }
    if (url.pathname === '/api/v1/servers' && url.searchParams.get('token') === TOKEN) {
      if (mode === 'fail') return send(503, { error: 'maintenance' });
      if (mode === 'hold') return held.push(() => send(200, { servers }));
      return send(200, { servers });
    }
    send(404, {});
  });
  const port = await listen(server);
  return {
    base: `http://127.0.0.1:${port}`,
    linkText: `http://127.0.0.1:${port}/config/${TOKEN}`,
    heldCount: () => held.length,
    /** How many times the servers API was asked. */
    serversAsked: () => serversAsked,
    setServersMode(next) {
      mode = next;
      if (mode !== 'hold') held.splice(0).forEach((answer) => answer());
    },
    close: () => server.close(),
  };
}

/** A work directory with the program, its window module, the fake engine (hash-pinned) and its script. */
export function programDir() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-'));
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.copyFileSync(path.join(buildDir, 'src/app/quarlotun'), path.join(bin, 'quarlotun'));
  fs.copyFileSync(path.join(buildDir, 'src/app/quarlotun-gtk.so'), path.join(bin, 'quarlotun-gtk.so'));
  fs.copyFileSync(path.join(buildDir, 'tests/fakes/fake_singbox'), path.join(bin, 'sing-box'));
  fs.chmodSync(path.join(bin, 'quarlotun'), 0o755);
  fs.chmodSync(path.join(bin, 'sing-box'), 0o755);
  const digest = createHash('sha256').update(fs.readFileSync(path.join(bin, 'sing-box'))).digest('hex');
  fs.writeFileSync(path.join(bin, 'sing-box.sha256'), digest + '\n');
  const script = path.join(work, 'engine.script');
  fs.writeFileSync(script, 'serve\ninterval 200\nwait\n');
  return { work, bin, script, program: path.join(bin, 'quarlotun') };
}

/**
 * The program's environment inside `dir.work`: its own home, settings and runtime folders, the
 * service, the fake engine's script when `dir` has one, and any `extra` variables.
 */
export function programEnv(dir, serviceBase, extra = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: path.join(dir.work, 'home'),
    XDG_CONFIG_HOME: path.join(dir.work, 'config'),
    XDG_RUNTIME_DIR: path.join(dir.work, 'run'),
    QUARLO_API_BASE_URL: serviceBase,
    ...(dir.script ? { QUARLO_FAKE_SINGBOX_SCRIPT: dir.script } : {}),
    ...extra,
  };
  for (const d of [env.HOME, env.XDG_CONFIG_HOME, env.XDG_RUNTIME_DIR]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return env;
}

/** Starts the program headless against the service; answers once it prints the address to open. */
export async function startProgram(dir, serviceBase) {
  const env = programEnv(dir, serviceBase);
  const app = spawn(dir.program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  app.stdout.on('data', (d) => (out += d));
  app.stderr.on('data', (d) => (out += d));
  const startUrl = await waitFor('the address to open', () => out.match(/open (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/)?.[1]);
  return {
    app,
    env,
    startUrl,
    origin: new URL(startUrl).origin,
    /** Everything the program printed so far. */
    output: () => out,
    async stop() {
      app.kill('SIGTERM');
      await waitFor('the program to end', () => app.exitCode !== null || app.signalCode !== null, 15_000).catch(() =>
        app.kill('SIGKILL'),
      );
    },
  };
}

export async function launchChromium() {
  const { chromium } = createRequire(path.join(root, 'frontend/package.json'))('playwright-core');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    timeout: 30_000,
  });
}

// The activation screen of the page at `url` as Chromium draws it at the
// window's size (`width` × `height`), fonts loaded, saved as the PNG `png`.
export async function screenshotActivation(url, png, width, height) {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width, height } });
    await page.goto(url);
    await page.getByLabel('Ссылка конфигурации').waitFor({ timeout: 30_000 });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: png });
  } finally {
    await browser.close();
  }
}

// The largest top-level window named QuarloTun (the tray's icon window has
// the same name): its id, inner size and place on the screen, or null.
export function findWindow() {
  const r = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', timeout: 10_000 });
  let best = null;
  for (const line of (r.stdout || '').split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "QuarloTun": .*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (!m) continue;
    const w = { id: m[1], width: Number(m[2]), height: Number(m[3]), x: Number(m[4]), y: Number(m[5]) };
    if (!best || w.width * w.height > best.width * best.height) best = w;
  }
  return best;
}
