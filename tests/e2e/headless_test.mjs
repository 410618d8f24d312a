// The real program, headless, driven through the page in Chromium: a fake
// service and the fake engine on loopback, all inside a network namespace
// of the test's own. Needs root (for the namespace) and build/linux.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  TOKEN,
  fakeService,
  insideNetns,
  launchChromium,
  listen,
  programDir,
  startProgram,
  vpnListener,
  waitFor,
} from './harness.mjs';

if (insideNetns(import.meta.url, 'headless program in its own network namespace')) await inside();

// One request with exactly these headers (undefined leaves one out; Host
// defaults to the address dialled). Resolves with the status and the body.
function rawRequest(port, method, target, headers, body) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const all = { Host: `127.0.0.1:${port}`, ...headers, 'Content-Length': Buffer.byteLength(body) };
    let head = `${method} ${target} HTTP/1.1\r\n`;
    for (const [k, v] of Object.entries(all)) if (v !== undefined) head += `${k}: ${v}\r\n`;
    let got = '';
    sock.setEncoding('utf8');
    sock.setTimeout(10_000, () => sock.destroy(new Error(`no answer to ${method} ${target}`)));
    sock.on('data', (d) => (got += d));
    sock.on('error', reject);
    sock.on('close', () => {
      const m = got.match(/^HTTP\/1\.1 (\d+)/);
      if (!m) return reject(new Error(`no answer to ${method} ${target}`));
      resolve({ status: Number(m[1]), body: got.slice(got.indexOf('\r\n\r\n') + 4) });
    });
    sock.end(head + '\r\n' + body);
  });
}

function rawCall(port, headers, body) {
  return rawRequest(port, 'POST', '/bridge/call', { 'Content-Type': 'application/json', ...headers }, body);
}

// `count` connections that each send a request head one byte a second and,
// when the server drops them, come straight back.
function trickle(port, count) {
  const head = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Pad: ${'a'.repeat(64)}\r\n\r\n`;
  let stopped = false;
  let opened = 0;
  let closed = 0;
  const sockets = new Set();
  const open = () => {
    if (stopped) return;
    const sock = net.connect(port, '127.0.0.1');
    sockets.add(sock);
    let i = 0;
    let timer = null;
    sock.on('connect', () => {
      opened++;
      timer = setInterval(() => i < head.length && sock.write(head[i++]), 1000);
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      clearInterval(timer);
      sockets.delete(sock);
      closed++;
      if (!stopped) setImmediate(open);
    });
  };
  for (let i = 0; i < count; i++) open();
  return {
    opened: () => opened,
    closedByServer: () => closed,
    stop() {
      stopped = true;
      for (const s of sockets) s.destroy();
    },
  };
}

async function inside() {
  const dir = programDir();
  const { script, bin, work } = dir;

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
  const base = service.base;
  const program = await startProgram(dir, base);
  const { app, env, startUrl, origin } = program;
  const port = Number(new URL(startUrl).port);

  const browser = await launchChromium();
  const page = await browser.newPage();
  page.setDefaultTimeout(20_000);
  const sessionToken = () => page.evaluate(() => sessionStorage.getItem('quarlo.session'));
  // Anything the page's own content policy blocks is a fault of ours.
  const blocked = [];
  page.on('console', (m) => /Content Security Policy/i.test(m.text()) && blocked.push(m.text()));

  try {
    await test('an access link leads to the dashboard and the server list with latencies', async () => {
      await page.goto(startUrl);
      await page.getByLabel('Ссылка конфигурации').fill(`${base}/config/${TOKEN}`);
      await page.getByRole('button', { name: 'Импортировать и активировать' }).click();
      await page.getByRole('button', { name: 'Подключить VPN' }).waitFor();
      const servers = page.getByRole('region', { name: 'Серверы' });
      await servers.getByText('Alpha').first().waitFor();
      await servers.getByText('Beta').first().waitFor();
      await servers.getByLabel(/^Задержка \d+ мс/).first().waitFor();
      // The ticket left the address; the token lives in the tab only.
      assert.equal(new URL(page.url()).search, '');
      assert.equal((await page.context().cookies()).length, 0);
      assert.match(await sessionToken(), /^[0-9a-f]{64}$/);
    });

    await test('attacks on the bridge fail', async () => {
      const token = await sessionToken();
      const getActivation = JSON.stringify({ method: 'GetActivation', args: [] });
      const cases = [
        ['no token, no Origin', {}],
        ['cookie only', { Cookie: `quarlo_${port}=${token}` }],
        ['token in a cookie and our Origin', { Cookie: `quarlo_${port}=${token}`, Origin: origin }],
        ['foreign Host', { 'X-Quarlo-Token': token, Host: `evil.example:${port}` }],
        ['Host by name', { 'X-Quarlo-Token': token, Host: `localhost:${port}` }],
        ['foreign Origin', { 'X-Quarlo-Token': token, Origin: 'http://127.0.0.1:1' }],
        ['null Origin', { 'X-Quarlo-Token': token, Origin: 'null' }],
        ['missing Origin, no token', { Origin: undefined }],
        ['the start ticket as a token', { 'X-Quarlo-Token': new URL(startUrl).searchParams.get('t') }],
      ];
      for (const [name, headers] of cases) {
        const r = await rawCall(port, headers, getActivation);
        assert.equal(r.status, 403, name);
        assert.doesNotMatch(r.body, new RegExp(TOKEN), name);
      }
      // The same call with the token goes through (with or without our Origin).
      for (const headers of [{ 'X-Quarlo-Token': token }, { 'X-Quarlo-Token': token, Origin: origin }]) {
        const r = await rawCall(port, headers, getActivation);
        assert.equal(r.status, 200);
        assert.match(r.body, new RegExp(TOKEN));
      }
      // 100,000 levels of arguments: a clear call error, and the program goes on.
      const deep = await rawCall(port, { 'X-Quarlo-Token': token },
        `{"method":"GetSnapshot","args":${'['.repeat(100_000)}${']'.repeat(100_000)}}`);
      assert.equal(deep.status, 200);
      const answer = JSON.parse(deep.body);
      assert.equal(answer.ok, false);
      assert.match(answer.error, /nested deeper than 64/);
      assert.equal(app.exitCode, null);
      assert.equal((await rawCall(port, { 'X-Quarlo-Token': token }, getActivation)).status, 200);
    });

    await test('no page of another port can frame the dashboard', async () => {
      const framer = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(`<!doctype html><iframe id="f" src="${origin}/" width="860" height="620"></iframe>`);
      });
      const framerPort = await listen(framer);
      const other = await browser.newPage();
      try {
        await other.goto(`http://127.0.0.1:${framerPort}/`);
        await other.locator('#f').waitFor();
        const frame = await waitFor('the frame to settle', async () => {
          const f = other.frames().find((x) => x !== other.mainFrame());
          return f && (await f.evaluate(() => document.readyState).catch(() => 'complete')) === 'complete' && f;
        });
        // Blocked: the frame holds an error page, never the dashboard.
        assert.equal(await frame.locator('#root').count().catch(() => 0), 0);
      } finally {
        await other.close();
        framer.close();
      }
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

    await test('without a window the program maps none of the window libraries', async () => {
      // By now it has activated, listed, connected and disconnected; its
      // window module lies beside it, unused.
      assert.ok(fs.existsSync(path.join(bin, 'quarlotun-gtk.so')));
      const maps = fs.readFileSync(`/proc/${app.pid}/maps`, 'utf8');
      for (const lib of ['quarlotun-gtk.so', 'libgtk-3', 'libgdk-3', 'libwebkit2gtk', 'libjavascriptcoregtk',
        'libgst', 'libayatana-appindicator']) {
        assert.ok(!maps.includes(lib), `${lib} is mapped`);
      }
    });

    await test('the GTK window hands its page the session with no address to copy', async () => {
      // The browser's page steps aside (its token stays in the tab), so every
      // server list asked for now comes from the window's page.
      await page.goto('about:blank');
      const asked = service.serversAsked();
      // Another instance on the same activation, with a lock of its own.
      const runDir = path.join(work, 'run-gtk');
      fs.mkdirSync(runDir, { mode: 0o700 });
      const gtk = spawn('xvfb-run', ['-a', path.join(bin, 'quarlotun')], {
        env: { ...env, XDG_RUNTIME_DIR: runDir }, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
      });
      let gtkOut = '';
      gtk.stdout.on('data', (d) => (gtkOut += d));
      gtk.stderr.on('data', (d) => (gtkOut += d));
      try {
        await waitFor('the window\'s page to ask for the server list', () => service.serversAsked() > asked, 60_000);
        assert.doesNotMatch(gtkOut, /open http/);
      } finally {
        try {
          process.kill(-gtk.pid, 'SIGTERM');
        } catch {}
        await waitFor('the window to close', () => gtk.exitCode !== null || gtk.signalCode !== null, 15_000).catch(
          () => process.kill(-gtk.pid, 'SIGKILL'),
        );
      }
      // Back in the browser: the tab's token still opens the dashboard.
      await page.goto(`${origin}/`);
      await page.getByRole('button', { name: 'Настройки' }).waitFor();
    });

    await test('a second launch opens no second instance', async () => {
      const r = spawnSync(path.join(bin, 'quarlotun'), [], { env, timeout: 15_000, encoding: 'utf8' });
      assert.equal(r.status, 0);
      assert.doesNotMatch(r.stdout, /open http/);
      assert.equal(app.exitCode, null, 'the first one still runs');
    });

    await test('200 connections trickling their heads do not stop the page', async () => {
      const flood = trickle(port, 200);
      try {
        await waitFor('the flood to build up', () => flood.opened() >= 200);
        await page.getByRole('status').waitFor({ state: 'detached' });
        await page.locator('button[aria-label="Подключить VPN"][aria-busy="false"]').click();
        // A failing engine (the script of the test before): the page shows the
        // call's outcome and is ready again, through the flood.
        await page.getByRole('status').filter({ hasText: /\S/ }).first().waitFor();
        await page.locator('button[aria-label="Подключить VPN"][aria-busy="false"]').waitFor();
        // The server lets the slow ones go at their head deadline, and they
        // come straight back: the page keeps answering through that too.
        await waitFor('the slow connections to be let go', () => flood.closedByServer() > 0);
        for (let i = 0; i < 5; i++) {
          const r = await page.evaluate(async () => {
            const res = await fetch('/bridge/call', {
              method: 'POST',
              headers: { 'X-Quarlo-Token': sessionStorage.getItem('quarlo.session') },
              body: JSON.stringify({ method: 'GetSnapshot', args: [] }),
            });
            return res.status;
          });
          assert.equal(r, 200);
        }
      } finally {
        flood.stop();
      }
    });

    await test('the reconnect switch on the settings page is stored in the settings file', async () => {
      const settingsFile = path.join(env.XDG_CONFIG_HOME, 'QuarloTun', 'settings.json');
      const stored = () => {
        try {
          return JSON.parse(fs.readFileSync(settingsFile, 'utf8')).connection.auto_reconnect;
        } catch {
          // No file yet: the defaults, reconnecting off.
          return undefined;
        }
      };
      assert.notEqual(stored(), true);
      await page.getByRole('button', { name: 'Настройки' }).click();
      const name = 'Переподключаться автоматически';
      const network = page.getByRole('region', { name: 'Сеть' });
      const toggle = network.getByRole('checkbox', { name });
      // The input itself is a pixel under its drawn track: the label takes the click.
      const label = network.locator('label.switch', { has: page.getByRole('checkbox', { name }) });
      await label.getByText('Выключено', { exact: true }).waitFor();
      assert.equal(await toggle.isChecked(), false);
      await label.click();
      await label.getByText('Включено', { exact: true }).waitFor();
      await waitFor('the switch in the settings file', () => stored() === true);
      await page.getByRole('button', { name: 'Закрыть' }).click();
      // A new opening reads the stored value back.
      await page.getByRole('button', { name: 'Настройки' }).click();
      await label.getByText('Включено', { exact: true }).waitFor();
      assert.equal(await toggle.isChecked(), true);
      await page.getByRole('button', { name: 'Закрыть' }).click();
    });

    await test('resetting the key returns to the activation screen', async () => {
      await page.getByRole('button', { name: 'Настройки' }).click();
      await page.getByRole('button', { name: 'Сбросить ключ' }).click();
      await page.getByRole('button', { name: 'Подтвердить' }).click();
      await page.getByLabel('Ссылка конфигурации').waitFor();
      assert.deepEqual(blocked, []);
    });

    await test('a replayed start ticket is refused, logged and ends the session it opened', async () => {
      const token = await sessionToken();
      const ticket = new URL(startUrl).searchParams.get('t');
      const replay = await rawRequest(port, 'POST', '/bridge/session', { Origin: origin, 'X-Quarlo-Ticket': ticket }, '');
      assert.equal(replay.status, 403);
      await waitFor('the log line', () => /start ticket was presented twice/.test(program.output()));
      const logged = program.output().split('\n').filter((l) => !l.includes('is running without a window; open'));
      assert.ok(!logged.join('\n').includes(ticket), 'the ticket itself is never logged');
      assert.equal((await rawCall(port, { 'X-Quarlo-Token': token }, '{"method":"GetSnapshot","args":[]}')).status, 403);
    });

    await test('a token of one launch means nothing to another', async () => {
      const token = await sessionToken();
      const env2 = { ...env, HOME: path.join(work, 'home2'), XDG_CONFIG_HOME: path.join(work, 'config2'),
        XDG_RUNTIME_DIR: path.join(work, 'run2') };
      for (const d of [env2.HOME, env2.XDG_CONFIG_HOME, env2.XDG_RUNTIME_DIR]) fs.mkdirSync(d, { mode: 0o700 });
      const second = spawn(path.join(bin, 'quarlotun'), [], { env: env2, stdio: ['ignore', 'pipe', 'pipe'] });
      let out2 = '';
      second.stdout.on('data', (d) => (out2 += d));
      try {
        const url2 = await waitFor('the second address', () => out2.match(/open (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/)?.[1]);
        const port2 = Number(new URL(url2).port);
        const body = '{"method":"GetSnapshot","args":[]}';
        assert.equal((await rawCall(port2, { 'X-Quarlo-Token': token }, body)).status, 403);
        const traded = await rawRequest(port2, 'POST', '/bridge/session',
          { Origin: new URL(url2).origin, 'X-Quarlo-Ticket': new URL(url2).searchParams.get('t') }, '');
        assert.equal(traded.status, 200);
        const token2 = JSON.parse(traded.body).token;
        assert.equal((await rawCall(port2, { 'X-Quarlo-Token': token2 }, body)).status, 200);
        assert.equal((await rawCall(port, { 'X-Quarlo-Token': token2 }, body)).status, 403);
      } finally {
        second.kill('SIGTERM');
        await waitFor('the second program to end', () => second.exitCode !== null || second.signalCode !== null, 15_000)
          .catch(() => second.kill('SIGKILL'));
      }
    });
  } finally {
    await browser.close();
    if (process.env.QUARLO_E2E_DUMP) fs.writeFileSync(process.env.QUARLO_E2E_DUMP, program.output());
    await program.stop();
    service.close();
    vpnServers.forEach((s) => s.server.close());
    fs.rmSync(work, { recursive: true, force: true });
  }
}
