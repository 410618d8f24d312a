// The Linux window: the real program with a display (Xvfb in the test
// command) opens its GTK window at 860 × 620, and the page inside reaches the
// activation screen. The window's pixels are compared with the same page
// rendered by Chromium from a headless instance of the program: the two
// engines draw text a little differently, but a blank, half-loaded or
// different screen is far from the reference. Runs inside a network
// namespace of its own; needs root and build/linux.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, findWindow, insideNetns, programEnv, screenshotActivation } from './harness.mjs';

const artifacts = path.join(buildDir, 'e2e-artifacts');

const WIDTH = 860;
const HEIGHT = 620;
// The share of pixels that may differ from the reference (see difference())
// while the window still shows the same screen. Measured here: the painted
// window 0.09 %; the page's background alone, without the card, 5.9 %; an
// unpainted window 7.9 %.
const SAME_SCREEN = 0.01;

const hasDisplay = Boolean(process.env.DISPLAY);
if (!hasDisplay && process.env.QUARLO_REQUIRE_DISPLAY !== '1') {
  test('the GTK window', { skip: 'no display (the test command runs this under Xvfb)' }, () => {});
} else if (insideNetns(import.meta.url, 'the GTK window opens at its size and shows the activation screen', 180_000)) {
  assert.ok(hasDisplay, 'QUARLO_REQUIRE_DISPLAY is set but there is no DISPLAY');
  await inside();
}

// Polls fn until it answers { done: true } (or another truthy value without
// done: false); the last answer's `why` explains a time-out.
async function waitFor(what, fn, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last && last.done !== false) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last?.why ? ': ' + last.why : ''}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// A program instance with folders of its own, so two can run side by side.
function startProgram(work, name, extraEnv) {
  // Nothing to reach: no service is needed for the activation screen.
  const env = programEnv({ work: path.join(work, name) }, 'http://127.0.0.1:9', extraEnv);
  const child = spawn(path.join(work, 'bin/quarlotun'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  return child;
}

async function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  await waitFor('the program to end', () => child.exitCode !== null || child.signalCode !== null, 15_000).catch(() =>
    child.kill('SIGKILL'),
  );
}

// What the screen shows where the window is. The web view draws through the
// compositor, so the window's own buffer stays blank: read the screen.
function capture(win, file) {
  const r = spawnSync(
    'import',
    ['-silent', '-window', 'root', '-crop', `${win.width}x${win.height}+${win.x}+${win.y}`, '+repage', file],
    { timeout: 15_000 },
  );
  return r.status === 0 && fs.existsSync(file);
}

// The share of pixels of two same-sized images that differ by more than
// 10 % once both are blurred a little (so that a glyph drawn a pixel lower by
// the other engine does not count); 1 when they cannot be compared.
function difference(a, b) {
  const blurred = [a, b].map((f) => {
    const out = f.replace(/\.png$/, '-blurred.png');
    spawnSync('convert', [f, '-blur', '0x3', out], { timeout: 30_000 });
    return out;
  });
  const r = spawnSync('compare', ['-metric', 'AE', '-fuzz', '10%', ...blurred, 'null:'], {
    encoding: 'utf8',
    timeout: 30_000,
  });
  blurred.forEach((f) => fs.rmSync(f, { force: true }));
  const m = (r.stderr || '').match(/^\s*([0-9.e+]+)/);
  return m ? Number(m[1]) / (WIDTH * HEIGHT) : 1;
}

async function inside() {
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-window-'));
  fs.mkdirSync(path.join(work, 'bin'));
  for (const file of ['quarlotun', 'quarlotun-gtk.so']) {
    fs.copyFileSync(path.join(buildDir, 'src/app', file), path.join(work, 'bin', file));
  }
  fs.chmodSync(path.join(work, 'bin/quarlotun'), 0o755);

  const reference = path.join(artifacts, 'window-reference.png');
  const shot = path.join(artifacts, 'window-gtk.png');
  const programs = [];
  try {
    // The reference: a headless instance's page in Chromium at the window's size.
    const headless = startProgram(work, 'headless', {});
    programs.push(headless);
    const startUrl = await waitFor('the headless address', () =>
      headless.output.match(/open (http:\/\/127\.0\.0\.1:\d+\/\S+)/)?.[1],
    );
    await screenshotActivation(startUrl, reference, WIDTH, HEIGHT);
    await stopProgram(headless);

    // The window.
    const windowed = startProgram(work, 'window', {
      DISPLAY: process.env.DISPLAY,
      ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
      NO_AT_BRIDGE: '1',
    });
    programs.push(windowed);
    const win = await waitFor(
      'the window',
      () => {
        if (windowed.exitCode !== null) throw new Error('the program ended:\n' + windowed.output);
        return findWindow();
      },
      60_000,
    );
    assert.deepEqual([win.width, win.height], [WIDTH, HEIGHT], 'the window keeps its fixed size');

    // WebKitGTK's first paint can take many seconds on a loaded machine:
    // poll the window until it shows the reference screen.
    let last = 1;
    try {
      await waitFor(
        'the activation screen in the window',
        () => {
          if (windowed.exitCode !== null) throw new Error('the program ended:\n' + windowed.output);
          if (!capture(win, shot)) return { done: false, why: 'no capture' };
          last = difference(reference, shot);
          return last < SAME_SCREEN ? { done: true } : { done: false, why: `${(last * 100).toFixed(2)} % of pixels differ` };
        },
        90_000,
      );
    } catch (err) {
      throw new Error(`${err.message}\n(see ${shot} and ${reference})\n${windowed.output}`);
    }
    console.log(`window: the activation screen; ${(last * 100).toFixed(2)} % of pixels differ from Chromium's`);
  } finally {
    for (const p of programs) await stopProgram(p);
    fs.rmSync(work, { recursive: true, force: true });
  }
}
