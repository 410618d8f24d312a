// The real program, headless, driven through the page in Chromium: a fake
// service and the fake engine on loopback, all inside a network namespace
// of the test's own. Needs root (for the namespace) and build/linux.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import {
  fakeService,
  insideNetns,
  launchChromium,
  programDir,
  startProgram,
  vpnListener,
  waitFor,
} from './harness.mjs';

if (insideNetns(import.meta.url, 'headless program in its own network namespace')) await inside();

async function inside() {
  const dir = programDir();
  const { script } = dir;

  // Two VPN "servers": loopback listeners the latency probe connects to, on
  // two loopback addresses so the engine's log tells which one it was given.
  const hosts = ['127.0.0.1', '127.0.0.2'];
  const vpnServers = [await vpnListener(hosts[0]), await vpnListener(hosts[1])];
  const servers = [
    { id: 'alpha', name: 'Alpha', region: 'Netherlands', host: hosts[0], port: vpnServers[0].port, status: 'online',
      enabled: true, current_users: 10, capacity_users: 100, flag: 'nl' },
    { id: 'beta', name: 'Beta', region: 'Germany', host: hosts[1], port: vpnServers[1].port, status: 'online',
      enabled: true, current_users: 50, capacity_users: 100, flag: 'de' },
  ];
  const service = await fakeService(servers);
  const program = await startProgram(dir, service.base);
  const { app, env, startUrl, origin } = program;

  const browser = await launchChromium();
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
      await page.getByLabel('Ссылка конфигурации').fill(service.linkText);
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
      const r = spawnSync(dir.program, [], { env, timeout: 15_000, encoding: 'utf8' });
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
    await program.stop();
    service.close();
    vpnServers.forEach((s) => s.server.close());
    fs.rmSync(dir.work, { recursive: true, force: true });
  }
}
