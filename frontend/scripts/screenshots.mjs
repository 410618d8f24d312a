// Screenshots of the built page at the window's size (860 x 620) in Debian's
// Chromium, fed by scripts/mock-host.mjs. Not part of the test run.
//   npm run build && npm run shots   → shots/*.png
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, '..', 'shots');
const port = 4317;
const base = `http://127.0.0.1:${port}`;
mkdirSync(outDir, { recursive: true });

const host = spawn(process.execPath, [path.join(here, 'mock-host.mjs'), String(port)], { stdio: 'inherit' });
await new Promise((r) => setTimeout(r, 500));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

async function shot(name, scenario, act) {
  await fetch(`${base}/mock/scenario`, { method: 'POST', body: JSON.stringify({ name: scenario }) });
  const page = await browser.newPage({ viewport: { width: 860, height: 620 } });
  await page.goto(base + '/');
  await page.waitForTimeout(900);
  if (act) await act(page);
  await page.waitForTimeout(700);
  await page.screenshot({ path: path.join(outDir, `${name}.png`) });
  await page.close();
  console.log('wrote', name);
}

try {
  await shot('1-activation', 'activation');
  await shot('2-dashboard-auto', 'dashboard-auto');
  await shot('3-connected', 'connected');
  await shot('4-filter-menu', 'connected', (p) => p.getByRole('button', { name: /^Фильтр по странам/ }).click());
  await shot('5-switch-dialog', 'connected', (p) => p.getByText('Amsterdam').click());
  await shot('6-settings-reset', 'connected', async (p) => {
    await p.getByRole('button', { name: 'Настройки' }).click();
    await p.getByRole('button', { name: 'Сбросить ключ' }).click();
  });
  await shot('7-connecting', 'connecting');
  await shot('8-error-toast', 'error');
  await shot('10-list-bottom', 'dashboard-auto', (p) =>
    p.locator('.server-scroll').evaluate((el) => el.scrollTo(0, el.scrollHeight)),
  );
  await shot('11-settings-top', 'dashboard-auto', (p) => p.getByRole('button', { name: 'Настройки' }).click());
  await shot('9-filter-germany', 'dashboard-auto', async (p) => {
    await p.getByRole('button', { name: /^Фильтр по странам/ }).click();
    await p.getByRole('menuitemradio', { name: /Германия/ }).click();
  });
} finally {
  await browser.close();
  host.kill();
}
