#!/usr/bin/env node
// Writes the third-party notices that ship beside the program: the tunnel
// engine (with the Go modules compiled into it), and everything compiled
// into the program's executable (the front end's bundled packages, the
// C++ libraries and the compiler's runtime).
//
//   node scripts/third-party-notices.mjs --program-version 1.0.0 \
//     --engine sing-box.exe --engine-build "<build command>" \
//     --frontend <licences JSON written by the front-end build> \
//     --debian <package>[,<package>...] --out THIRD-PARTY-NOTICES.txt
//
// Every licence text is read from what was built: the Go module cache for
// the engine, the front end's node_modules (through its build), Debian's
// copyright files for the libraries. A component without its licence text
// is an error, never a silent gap.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    'program-version': { type: 'string' },
    engine: { type: 'string' },
    'engine-build': { type: 'string' },
    frontend: { type: 'string' },
    debian: { type: 'string', default: '' },
    out: { type: 'string' },
  },
});
for (const k of ['program-version', 'engine', 'engine-build', 'frontend', 'out']) {
  if (!args[k]) throw new Error(`--${k} is required`);
}

const LICENSE_FILE = /^(licen[cs]e|copying)([.-].*)?$/i;
const run = (cmd, argv) => execFileSync(cmd, argv, { encoding: 'utf8' });

// Go escapes capitals in module cache paths as "!" and the lower-case letter.
const escapeModule = (p) => p.replace(/[A-Z]/g, (c) => '!' + c.toLowerCase());

function licenseIn(dir, what) {
  const file = fs.existsSync(dir) && fs.readdirSync(dir).sort().find((f) => LICENSE_FILE.test(f));
  if (!file) throw new Error(`no licence file for ${what} in ${dir}`);
  return fs.readFileSync(path.join(dir, file), 'utf8').trim();
}

// The engine's build information: its Go version, its own module and the
// modules compiled into it (as replaced, where a replacement was used).
function engineModules(binary) {
  const lines = run('go', ['version', '-m', binary]).split('\n');
  const goVersion = lines[0].split(':').pop().trim();
  const mods = [];
  for (const line of lines.slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[0] === 'mod' || f[0] === 'dep') mods.push({ kind: f[0], path: f[1], version: f[2] });
    else if (f[0] === '=>') Object.assign(mods[mods.length - 1], { path: f[1], version: f[2] });
  }
  const main = mods.find((m) => m.kind === 'mod');
  if (!main) throw new Error(`${binary} carries no Go module information`);
  return { goVersion, main, deps: mods.filter((m) => m.kind === 'dep') };
}

const modCache = run('go', ['env', 'GOMODCACHE']).trim();
const goRoot = run('go', ['env', 'GOROOT']).trim();
const moduleDir = (m) => path.join(modCache, `${escapeModule(m.path)}@${m.version}`);

const out = [];
const seen = new Map(); // licence text digest -> the first component that printed it
const say = (...lines) => out.push(...lines);
function component(title, facts, text) {
  say('', '-'.repeat(78), title, ...facts.map((f) => `  ${f}`));
  const digest = createHash('sha256').update(text).digest('hex');
  if (seen.has(digest)) {
    say('', `  Licence text: the same as for ${seen.get(digest)} above.`);
    return;
  }
  seen.set(digest, title);
  say('', text);
}

say(
  `QuarloTun ${args['program-version']}: third-party notices`,
  '',
  'QuarloTun itself is under the MIT licence (LICENSE.txt). It ships the',
  'programs and contains the components listed here, each under its own licence.',
);

// The engine.
const engine = engineModules(args.engine);
const { main } = engine;
const [host, owner, repo] = main.path.split('/');
const repoURL = host === 'github.com' ? `https://github.com/${owner}/${repo}` : `https://${main.path}`;
say('', '=' .repeat(78), 'sing-box.exe: the tunnel engine', '='.repeat(78));
say(
  '',
  'sing-box.exe is a separate program that QuarloTun starts as a child process.',
  'It is distributed under the GNU General Public License version 3 or later;',
  'its complete source is at the location below, and it was built from it',
  'unmodified with the command shown.',
);
component(
  `sing-box ${main.version}`,
  [
    'Licence: GPL-3.0-or-later',
    `Source: ${repoURL}/tree/${main.version} (Go module ${main.path}@${main.version})`,
    `Built with: ${args['engine-build']}`,
    `Go toolchain: ${engine.goVersion}`,
  ],
  licenseIn(moduleDir(main), main.path),
);
component(
  `The Go runtime and standard library (${engine.goVersion})`,
  ['Licence: BSD-3-Clause', `Source: https://go.dev/dl/ (${engine.goVersion})`],
  licenseIn(goRoot, 'Go'),
);
for (const dep of engine.deps) {
  component(
    `${dep.path} ${dep.version}`,
    [`Source: https://pkg.go.dev/${dep.path}@${dep.version}`, 'Compiled into sing-box.exe.'],
    licenseIn(moduleDir(dep), dep.path),
  );
}

// The program's executable.
say('', '='.repeat(78), 'quarlotun.exe: components compiled into the program', '='.repeat(78));
const frontend = JSON.parse(fs.readFileSync(args.frontend, 'utf8'));
if (!frontend.length) throw new Error(`${args.frontend} lists no packages`);
for (const pkg of frontend) {
  component(
    `${pkg.name} ${pkg.version} (front end)`,
    [`Licence: ${pkg.license}`, `Source: ${pkg.source}`],
    pkg.licenseText,
  );
}
for (const name of args.debian.split(',').filter(Boolean)) {
  const [version, source, sourceVersion] = run('dpkg-query', [
    '-W',
    '-f=${Version}\t${source:Package}\t${source:Version}',
    name,
  ]).split('\t');
  const copyright = `/usr/share/doc/${name}/copyright`;
  if (!fs.existsSync(copyright)) throw new Error(`no copyright file for ${name}`);
  component(
    `${name} ${version} (Debian package, compiled in)`,
    [`Source: Debian source package ${source} ${sourceVersion} (apt-get source ${source}=${sourceVersion})`],
    fs.readFileSync(copyright, 'utf8').trim(),
  );
}

fs.writeFileSync(args.out, out.join('\n').replace(/\r\n/g, '\n').replace(/\n/g, '\r\n') + '\r\n');
