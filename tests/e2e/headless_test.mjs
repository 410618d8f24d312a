// The real program, headless, driven through the page in Chromium: a fake
// service and the fake engine on loopback, all inside a network namespace
// of the test's own. Needs root (for the namespace) and build/linux.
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
const root = path.resolve(here, '../..');
const buildDir = process.env.QUARLO_E2E_BUILD || path.join(root, 'build/linux');

const TOKEN = 'e2eTokenABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const UUID = '11111111-2222-4333-8444-555555555555';

if (!process.env.QUARLO_E2E_IN_NETNS) {
  // Everything below runs again inside a fresh network namespace with only
  // loopback, so nothing can leave the machine.
  test('headless program in its own network namespace', { timeout: 240_000 }, () => {
    const r = spawnSync(
      'unshare',
      ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"', process.execPath, fileURLToPath(import.meta.url)],
      { stdio: 'inherit', env: innerEnv(), timeout: 230_000 },
    );
    assert.equal(r.status, 0, 'the run inside the namespace failed');
  });
} else {
  await inside();
}

function innerEnv() {
  const env = { ...process.env, QUARLO_E2E_IN_NETNS: '1' };
  // A run of its own, not a subtest of this one.
  delete env.NODE_TEST_CONTEXT;
  return env;
}

async function waitFor(what, fn, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

async function inside() {
  const { chromium } = createRequire(path.join(root, 'frontend/package.json'))('playwright-core');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-'));
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.copyFileSync(path.join(buildDir, 'src/app/quarlotun'), path.join(bin, 'quarlotun'));
  fs.copyFileSync(path.join(buildDir, 'tests/fakes/fake_singbox'), path.join(bin, 'sing-box'));
  fs.chmodSync(path.join(bin, 'quarlotun'), 0o755);
  fs.chmodSync(path.join(bin, 'sing-box'), 0o755);
  const digest = createHash('sha256').update(fs.readFileSync(path.join(bin, 'sing-box'))).digest('hex');
  fs.writeFileSync(path.join(bin, 'sing-box.sha256'), digest + '\n');
  const script = path.join(work, 'engine.script');
  fs.writeFileSync(script, 'serve\ninterval 200\nwait\n');

  // Two VPN "servers": loopback listeners the latency probe connects to, on
  // two loopback addresses so the engine's log tells which one it was given.
  const hosts = ['127.0.0.1', '127.0.0.2'];
  const vpnServers = [net.createServer((s) => s.destroy()), net.createServer((s) => s.destroy())];
  const ports = [await listen(vpnServers[0], hosts[0]), await listen(vpnServers[1], hosts[1])];
  const servers = [
    { id: 'alpha', name: 'Alpha', region: 'Netherlands', host: hosts[0], port: ports[0], status: 'online',
      enabled: true, current_users: 10, capacity_users: 100, flag: 'nl' },
    { id: 'beta', name: 'Beta', region: 'Germany', host: hosts[1], port: ports[1], status: 'online',
      enabled: true, current_users: 50, capacity_users: 100, flag: 'de' },
  ];
  const vless = (s) => `vless://${UUID}@${s.host}:${s.port}?encryption=none&security=none&type=tcp#${s.name}`;

  // The service: the configuration API and the servers API.
  const service = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === `/api/v1/config/${TOKEN}`) {
      const chosen = servers.find((s) => s.id === url.searchParams.get('server_id')) || servers[0];
      return send(200, { vless_uri: vless(chosen), server_name: chosen.name, region: chosen.region });
    }
    if (url.pathname === '/api/v1/servers' && url.searchParams.get('token') === TOKEN) return send(200, { servers });
    send(404, {});
  });
  const servicePort = await listen(service);
  const base = `http://127.0.0.1:${servicePort}`;

  const env = {
    PATH: process.env.PATH,
    HOME: path.join(work, 'home'),
    XDG_CONFIG_HOME: path.join(work, 'config'),
    XDG_RUNTIME_DIR: path.join(work, 'run'),
    QUARLO_API_BASE_URL: base,
    QUARLO_FAKE_SINGBOX_SCRIPT: script,
  };
  for (const d of [env.HOME, env.XDG_CONFIG_HOME, env.XDG_RUNTIME_DIR]) fs.mkdirSync(d, { mode: 0o700 });

  const app = spawn(path.join(bin, 'quarlotun'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  app.stdout.on('data', (d) => (out += d));
  app.stderr.on('data', (d) => (out += d));
  const startUrl = await waitFor('the address to open', () => out.match(/open (http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+)/)?.[1]);
  const origin = new URL(startUrl).origin;

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    timeout: 30_000,
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(20_000);

  try {
    await test('the bridge refuses requests without the secret, with a foreign Host or Origin', async () => {
      const call = (headers) =>
        new Promise((resolve, reject) => {
          const req = http.request(`${origin}/bridge/call`, { method: 'POST', headers, timeout: 5000 }, (res) => {
            res.resume();
            resolve(res.statusCode);
          });
          req.on('error', reject);
          req.end(JSON.stringify({ method: 'GetActivation', args: [] }));
        });
      assert.ok((await call({})) >= 400, 'no secret');
      // The secret in the start address, traded for a cookie.
      const first = await fetch(startUrl, { redirect: 'manual', signal: AbortSignal.timeout(5000) });
      const cookie = (first.headers.get('set-cookie') || '').split(';')[0];
      assert.ok(cookie, 'the start address sets the cookie');
      assert.equal(await call({ Cookie: cookie }), 200);
      assert.ok((await call({ Cookie: cookie, Host: 'evil.example:80' })) >= 400, 'foreign Host');
      assert.ok((await call({ Cookie: cookie, Origin: 'http://evil.example' })) >= 400, 'foreign Origin');
    });

    await test('an access link leads to the dashboard and the server list with latencies', async () => {
      await page.goto(startUrl);
      await page.getByLabel('Ссылка конфигурации').fill(`${base}/config/${TOKEN}`);
      await page.getByRole('button', { name: 'Импортировать и активировать' }).click();
      await page.getByRole('button', { name: 'Подключить VPN' }).waitFor();
      const servers = page.getByRole('region', { name: 'Серверы' });
      await servers.getByText('Alpha').first().waitFor();
      await servers.getByText('Beta').first().waitFor();
      await servers.getByLabel(/^Задержка \d+ мс/).first().waitFor();
    });

    await test('the power button connects and disconnects', async () => {
      await page.getByRole('button', { name: 'Подключить VPN' }).click();
      await page.getByText('Подключено', { exact: true }).first().waitFor();
      const hub = page.getByRole('region', { name: 'Подключение' });
      const first = await hub.innerText();
      await waitFor('totals to grow', async () => (await hub.innerText()) !== first, 15_000);
    });

    await test('a server switch while connected asks first', async () => {
      const engineStarts = () => fs.readFileSync(script + '.log', 'utf8').trim().split('\n');
      const startsBefore = engineStarts().length;
      const serverList = page.getByRole('region', { name: 'Серверы' });
      await serverList.getByRole('button', { name: /Beta/ }).click();
      // The dialog names the server by its region ("Germany"), not its name:
      // the same label the front end's own switch tests expect.
      const dialog = page.getByRole('dialog', { name: 'Переключение сервера' });
      await dialog.getByText('Вы точно хотите переключиться на «Germany»?', { exact: true }).waitFor();
      await dialog.getByRole('button', { name: 'Да' }).click();
      await dialog.waitFor({ state: 'detached' });
      // A new engine start, given Beta's address.
      const started = await waitFor('the engine to start again', () => {
        const lines = engineStarts();
        return lines.length > startsBefore && lines.at(-1);
      });
      assert.match(started, new RegExp(` server=${hosts[1].replaceAll('.', '\\.')} `));
      // Connected again, to the server now chosen, and the switch no longer busy.
      await page.getByTestId('state-label').filter({ hasText: /^Подключено$/ }).waitFor();
      await serverList.getByRole('button', { name: /Beta/, pressed: true }).waitFor();
      await page.locator('button[aria-label="Отключить VPN"][aria-busy="false"]').click();
      await page.locator('button[aria-label="Подключить VPN"][aria-busy="false"]').waitFor();
    });

    await test('a failing connect shows its toast', async () => {
      fs.writeFileSync(script, 'err FATAL[0000] start service: engine refused to start\nexit 1\n');
      // No toast left over from before: the one awaited below is this connect's.
      await page.getByRole('status').waitFor({ state: 'detached' });
      await page.locator('button[aria-label="Подключить VPN"][aria-busy="false"]').click();
      await page.getByRole('status').filter({ hasText: /\S/ }).first().waitFor();
      await page.locator('button[aria-label="Подключить VPN"][aria-busy="false"]').waitFor();
    });

    await test('a second launch opens no second instance', async () => {
      const r = spawnSync(path.join(bin, 'quarlotun'), [], { env, timeout: 15_000, encoding: 'utf8' });
      assert.equal(r.status, 0);
      assert.doesNotMatch(r.stdout, /open http/);
      assert.equal(app.exitCode, null, 'the first one still runs');
    });

    await test('resetting the key returns to the activation screen', async () => {
      await page.getByRole('button', { name: 'Настройки' }).click();
      await page.getByRole('button', { name: 'Сбросить ключ' }).click();
      await page.getByRole('button', { name: 'Подтвердить' }).click();
      await page.getByLabel('Ссылка конфигурации').waitFor();
    });
  } finally {
    await browser.close();
    app.kill('SIGTERM');
    await waitFor('the program to end', () => app.exitCode !== null || app.signalCode !== null, 15_000).catch(() =>
      app.kill('SIGKILL'),
    );
    service.close();
    vpnServers.forEach((s) => s.close());
    fs.rmSync(work, { recursive: true, force: true });
  }
}
