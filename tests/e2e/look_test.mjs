// The look of the real page, in Chromium at the window's size: computed styles
// that make it (colours, font, columns, power button, halo, toast, ping bars),
// read from the page the program serves with its real style sheet, and
// geometry a refresh or a long error must not disturb. Screenshots of the main
// screens go to build/e2e-artifacts/ for people to look at; they are not compared.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  fakeService,
  insideNetns,
  launchChromium,
  programDir,
  root,
  startProgram,
  vpnListener,
} from './harness.mjs';

const artefacts = path.join(root, 'build/e2e-artifacts');
const WIDTH = 860;
const HEIGHT = 620;

function rgb(hex, alpha) {
  const n = parseInt(hex.slice(1), 16);
  const parts = [n >> 16, (n >> 8) & 255, n & 255];
  return alpha === undefined ? `rgb(${parts.join(', ')})` : `rgba(${parts.join(', ')}, ${alpha})`;
}

const PANEL = [
  ['background-color', 'rgba(15, 24, 49, 0.74)'],
  ['border-top-color', 'rgba(255, 255, 255, 0.14)'],
  ['border-top-width', '1px'],
  ['border-top-left-radius', '16px'],
  ['backdrop-filter', 'blur(10px)'],
];

const POWER = {
  off: [
    ['background-color', rgb('#d8c7ad')],
    ['border-top-color', rgb('#c8b596')],
    ['color', rgb('#3f3427')],
  ],
  on: [
    ['background-color', rgb('#7ea977')],
    ['border-top-color', rgb('#6f9468')],
    ['color', rgb('#f3f7ee')],
  ],
};

// Columns of the dashboard: 1.6 fr (at least 0) and 1 fr (at least 310 px), 8 px apart,
// inside the frame's 12 px margin.
function columns(width) {
  const free = width - 2 * 12 - 8;
  const right = Math.max(310, free / 2.6);
  return [free - right, right];
}

async function inside() {
  fs.mkdirSync(artefacts, { recursive: true });
  const dir = programDir();
  const listeners = [];
  for (let i = 1; i <= 6; i++) listeners.push(await vpnListener(`127.0.0.${i}`));
  // A server nobody answers on: its latency stays unmeasured.
  const closed = await vpnListener('127.0.0.7');
  await new Promise((r) => closed.server.close(r));
  const entry = (id, name, region, flag, l) => ({
    id, name, region, flag, host: l.host, port: l.port, status: 'online', enabled: true,
    current_users: 10, capacity_users: 100,
  });
  const servers = [
    entry('nl-ams', 'Amsterdam-1', 'NL Amsterdam', 'nl', listeners[0]),
    entry('de-fra', '🇩🇪 Германия | Франкфурт', '', 'de', listeners[1]),
    entry('fi-hel', 'Helsinki', 'FL Helsinki', '', listeners[2]),
    entry('gb-lon', 'London', 'UK London', '', listeners[3]),
    entry('ua-kyiv', 'Kyiv-1', 'Ukraine Kyiv', '', listeners[4]),
    entry('fr-par', 'Paris', 'FRA Paris', '', listeners[5]),
    entry('us-nyc', 'New York', 'US New York', 'us', closed),
  ];
  const service = await fakeService(servers);
  const program = await startProgram(dir, service.base);
  const browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
  page.setDefaultTimeout(20_000);

  // Every finite animation and transition (row fade-ins, the toast, colour
  // changes) has run its course.
  const settled = () =>
    page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => {})),
      ),
    );
  const shot = async (name) => {
    await settled();
    await page.screenshot({ path: path.join(artefacts, `${name}.png`) });
  };
  const read = (selector, props) =>
    page
      .locator(selector)
      .first()
      .evaluate((el, names) => {
        const cs = getComputedStyle(el);
        return names.map((n) => cs.getPropertyValue(n));
      }, props);
  // One table per screen: [selector, [[property, expected], ...]]; every
  // difference is listed at once.
  const checkStyles = async (table) => {
    await settled();
    const wrong = [];
    for (const [selector, rows] of table) {
      const values = await read(selector, rows.map(([p]) => p));
      rows.forEach(([p, want], i) => {
        const got = values[i];
        const ok = typeof want === 'function' ? want(got) : got === want;
        if (!ok) wrong.push(`${selector} ${p}: ${got} (want ${typeof want === 'function' ? want.name || 'a match' : want})`);
      });
    }
    assert.deepEqual(wrong, []);
  };
  const box = (locator) => locator.boundingBox();
  const serverCard = page.locator('.server-card');

  try {
    await test('activation screen: page, frame, panel, font, toast', async () => {
      await page.goto(program.startUrl);
      const field = page.getByLabel('Ссылка конфигурации');
      await field.waitFor();
      await page.evaluate(() => document.fonts.ready);
      const family = (v) => v.replace(/["']/g, '') === 'Inter, Segoe UI, system-ui, sans-serif';
      await checkStyles([
        ['html', [['background-color', rgb('#070d1b')], ['font-family', family], ['font-size', '15px'], ['color', rgb('#e8ecff')], ['color-scheme', 'dark']]],
        ['body', [['background-color', rgb('#070d1b')]]],
        ['.app-frame', [['background-color', rgb('#0b1530')], ['padding-top', '12px'], ['padding-left', '12px']]],
        ['.activation-card', [...PANEL, ['width', '520px']]],
        ['.brand', [['color', rgb('#7e9dff')], ['font-size', '13px'], ['font-weight', '600']]],
        ['.activation-hint', [['color', rgb('#9ea8c7')]]],
      ]);
      // The font files are served and used, not just named.
      const inter = await page.evaluate(() =>
        [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Inter' && f.status === 'loaded'),
      );
      assert.ok(inter, 'an Inter face is loaded');
      // Ready for Ctrl+V at once.
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'activation-url');
      await shot('1-activation');

      await field.fill('not a link');
      await page.getByRole('button', { name: 'Импортировать и активировать' }).click();
      const toast = page.getByRole('status');
      await toast.waitFor();
      await checkStyles([
        ['.toast', [['position', 'fixed'], ['top', '14px'], ['left', '14px'], ['font-size', '12px'],
          ['animation-name', 'toast-in'], ['animation-duration', '0.13s']]],
      ]);
      await settled();
      const at = await box(toast);
      assert.deepEqual([at.x, at.y], [14, 14]);
      await shot('2-activation-error-toast');
      await toast.waitFor({ state: 'detached' });
    });

    await test('a failed first list: the error line wraps a long word beside its button', async () => {
      // The service keeps a list it once had, so only the first read can fail.
      service.setServersMode('fail');
      await page.getByLabel('Ссылка конфигурации').fill(service.linkText);
      await page.getByRole('button', { name: 'Импортировать и активировать' }).click();
      const alert = serverCard.getByRole('alert');
      await alert.waitFor();
      await serverCard.getByText('Список локаций пуст.').waitFor();
      const oneLine = (await box(alert)).height;
      // The backend's texts are short; a long unbroken word stands in for an address or a path.
      await alert.locator('.server-error-text').evaluate((el) => {
        el.textContent = `https://config.example.net/${'x'.repeat(120)}/servers`;
      });
      const text = await box(alert.locator('.server-error-text'));
      const retry = await box(alert.getByRole('button', { name: 'Повторить' }));
      const card = await box(serverCard);
      assert.ok(text.x + text.width <= retry.x, 'the text ends before the button');
      assert.ok(retry.x + retry.width <= card.x + card.width, 'the button stays in the card');
      assert.ok((await box(alert)).height > oneLine, 'the long word wraps');
      await shot('3-server-list-error');
      service.setServersMode('ok');
      await alert.getByRole('button', { name: 'Повторить' }).click();
      await alert.waitFor({ state: 'detached' });
    });

    await test('dashboard, disconnected: columns, power button, ping bars', async () => {
      await page.getByRole('button', { name: 'Подключить VPN' }).waitFor();
      await serverCard.getByLabel(/^Задержка \d+ мс/).first().waitFor();

      const [left, right] = columns(WIDTH);
      const near = (want) => {
        const f = (got) => {
          const px = got.split(' ').map(parseFloat);
          return px.length === 2 && Math.abs(px[0] - want[0]) < 1 && Math.abs(px[1] - want[1]) < 1;
        };
        Object.defineProperty(f, 'name', { value: `${want[0].toFixed(1)}px ${want[1].toFixed(1)}px` });
        return f;
      };
      await checkStyles([
        ['.dashboard', [['grid-template-columns', near([left, right])], ['column-gap', '8px']]],
        ['.connection-hub', PANEL],
        ['.server-card', PANEL],
        ['.state-label', [['color', rgb('#9ea8c7')]]],
        ['.power-button', [['width', '168px'], ['height', '168px'], ['border-top-left-radius', '50%'], ...POWER.off,
          ['animation-name', 'none']]],
        ['.location-row:not(:disabled) .ping-bar:nth-child(1)', [['height', '6px'], ['width', '4px'], ['background-color', rgb('#94d66f')]]],
        ['.location-row:not(:disabled) .ping-bar:nth-child(2)', [['height', '8px']]],
        ['.location-row:not(:disabled) .ping-bar:nth-child(3)', [['height', '10px']]],
        ['.location-row:not(:disabled) .ping-bar:nth-child(4)', [['height', '12px'], ['background-color', rgb('#94d66f')]]],
        ['.ping-bars[data-lit="0"] .ping-bar:nth-child(4)', [['background-color', 'rgba(255, 255, 255, 0.16)']]],
      ]);
      // Whole-word country names: Kyiv is not under the UK flag.
      const kyiv = serverCard.locator('.location-row', { hasText: 'Kyiv' });
      assert.equal(await kyiv.locator('img').count(), 0);
      assert.equal(await kyiv.locator('.location-country').innerText(), 'Ukraine Kyiv');
      // No flag emoji left in what is shown.
      assert.doesNotMatch(await serverCard.innerText(), /[\u{1F1E6}-\u{1F1FF}]/u);
      await shot('4-dashboard-disconnected');

      // Narrower than the right column's minimum allows: it keeps 310 px.
      await page.setViewportSize({ width: 700, height: HEIGHT });
      await checkStyles([['.dashboard', [['grid-template-columns', near(columns(700))]]]]);
      await page.setViewportSize({ width: WIDTH, height: HEIGHT });
    });

    await test('a refresh moves nothing', async () => {
      const search = page.getByPlaceholder('Поиск');
      const auto = page.getByRole('button', { name: /Авто-выбор/ });
      const firstRow = serverCard.locator('.location-row').first();
      const before = [await box(search), await box(auto), await box(firstRow)];
      service.setServersMode('hold');
      await page.getByRole('button', { name: 'Обновить' }).click();
      await serverCard.getByText('Обновляем список локаций...').waitFor();
      assert.deepEqual([await box(search), await box(auto), await box(firstRow)], before);
      await shot('5-server-list-refreshing');
      service.setServersMode('ok');
      await serverCard.getByText('Обновляем список локаций...').waitFor({ state: 'detached' });
    });

    await test('server list with a country filter', async () => {
      const filter = page.getByRole('button', { name: /^Фильтр по странам: / });
      await filter.click();
      const menu = page.getByRole('menu', { name: 'Фильтр по странам' });
      await menu.waitFor();
      await shot('6-filter-menu');
      await menu.getByRole('menuitemradio', { name: /Нидерланды/ }).click();
      await serverCard.locator('.location-row', { hasText: 'Helsinki' }).waitFor({ state: 'detached' });
      await shot('7-filter-chosen');
      await filter.click();
      await menu.getByRole('menuitemradio', { name: /Все страны/ }).click();
      await serverCard.locator('.location-row', { hasText: 'Helsinki' }).waitFor();
    });

    await test('connecting halo and the connected look', async () => {
      // The engine takes its time to come up, so the connecting look can be read.
      fs.writeFileSync(dir.script, 'sleep 2000\nserve\ninterval 200\nwait\n');
      await serverCard.locator('.location-row', { hasText: 'Amsterdam' }).click();
      await serverCard.locator('.location-row--selected', { hasText: 'Amsterdam' }).waitFor();
      await page.getByRole('button', { name: 'Подключить VPN' }).click();
      await page.locator('.power-button--transition').waitFor();
      await checkStyles([
        ['.power-button', [['animation-name', 'power-halo'], ['animation-duration', '1.35s'],
          ['animation-iteration-count', 'infinite']]],
        ['.state-label', [['color', rgb('#5f8bff')]]],
      ]);
      await page.screenshot({ path: path.join(artefacts, '8-connecting.png') });
      await page.getByTestId('state-label').filter({ hasText: /^Подключено$/ }).waitFor({ timeout: 30_000 });
      await page.locator('.power-button--on:not(:disabled)').waitFor();
      await checkStyles([
        ['.power-button', [...POWER.on, ['animation-name', 'none']]],
        ['.state-label', [['color', rgb('#7ea977')]]],
      ]);
      const footer = page.locator('.hub-footer-label');
      assert.equal(await footer.getAttribute('title'), await footer.innerText());
      await shot('9-dashboard-connected');
    });

    await test('switch dialog keeps the focus', async () => {
      await serverCard.locator('.location-row', { hasText: 'Helsinki' }).click();
      const dialog = page.getByRole('dialog', { name: 'Переключение сервера' });
      await dialog.waitFor();
      await shot('10-switch-dialog');
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), `focus stays inside after ${key}`);
      }
      await dialog.getByRole('button', { name: 'Нет' }).click();
      await dialog.waitFor({ state: 'detached' });
    });

    await test('settings page', async () => {
      await page.getByRole('button', { name: 'Настройки' }).click();
      await page.locator('.settings-page').waitFor();
      await checkStyles([
        ['.settings-page', [['background-color', 'rgba(10, 18, 40, 0.94)'], ['border-top-left-radius', '16px']]],
        ['.settings-group', PANEL],
      ]);
      await shot('11-settings');
    });
  } finally {
    await browser.close();
    await program.stop();
    service.close();
    listeners.forEach((l) => l.server.close());
    fs.rmSync(dir.work, { recursive: true, force: true });
  }
}

if (insideNetns(import.meta.url, 'the look of the main screens, in Chromium')) await inside();
