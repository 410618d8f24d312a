// What the front-end build shares with the rest of the release: the
// program's version, read from the one place it is set (the CMake project
// version), and the licences of the packages whose code or files end up in
// the bundle.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import type { Plugin } from 'vite';

export function projectVersion(cmakeLists: string): string {
  const m = /project\s*\(\s*QuarloTun\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(readFileSync(cmakeLists, 'utf8'));
  if (!m) throw new Error(`no project version in ${cmakeLists}`);
  return m[1];
}

// index.html names the version it was built for, so the program's build can
// tell a dist/ made for another version.
export function versionMarker(version: string): Plugin {
  return {
    name: 'quarlo-version-marker',
    transformIndexHtml: () => [
      { tag: 'meta', attrs: { name: 'quarlotun-version', content: version }, injectTo: 'head' },
    ],
  };
}

export interface BundledPackage {
  name: string;
  version: string;
  license: string;
  source: string;
  licenseText: string;
}

interface PackageInfo {
  dir: string;
  name: string;
  version: string;
  license?: string | { type?: string };
  repository?: string | { url?: string };
  homepage?: string;
}

const LICENSE_FILE = /^(licen[cs]e|copying|ofl)([.-].*)?$/i;

function owningPackage(file: string): PackageInfo | undefined {
  const marker = `${path.sep}node_modules${path.sep}`;
  if (!file.includes(marker)) return undefined;
  for (let dir = path.dirname(file); dir.includes(marker); dir = path.dirname(dir)) {
    const manifest = path.join(dir, 'package.json');
    if (!existsSync(manifest)) continue;
    const data = JSON.parse(readFileSync(manifest, 'utf8'));
    // Nested package.json files that only set the module type have no name.
    if (data.name && data.version) return { dir, ...data };
  }
  return undefined;
}

function describe(pkg: PackageInfo): BundledPackage {
  const license = typeof pkg.license === 'string' ? pkg.license : (pkg.license?.type ?? 'UNKNOWN');
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
  const source = `https://www.npmjs.com/package/${pkg.name}/v/${pkg.version}` + (repo ? ` (${repo})` : '');
  const file = readdirSync(pkg.dir).find((f) => LICENSE_FILE.test(f));
  if (!file) throw new Error(`${pkg.name}@${pkg.version} is bundled but ships no licence file`);
  const licenseText = readFileSync(path.join(pkg.dir, file), 'utf8').trim();
  return { name: pkg.name, version: pkg.version, license, source, licenseText };
}

// With `outFile` set, writes the packages behind the bundle there as JSON:
// every package a bundled module or emitted file comes from, plus the
// packages that files generated under a `derived` folder were made from.
export function bundledLicenses(outFile: string | undefined, derived: Record<string, string>): Plugin {
  const require = createRequire(import.meta.url);
  return {
    name: 'quarlo-bundled-licenses',
    apply: 'build',
    generateBundle(_options, bundle) {
      if (!outFile) return;
      const files = new Set<string>();
      for (const item of Object.values(bundle)) {
        if (item.type === 'chunk') item.moduleIds.forEach((id) => files.add(id));
        else item.originalFileNames?.forEach((f) => files.add(path.resolve(f)));
      }
      const packages = new Map<string, PackageInfo>();
      const add = (pkg: PackageInfo | undefined) => pkg && packages.set(`${pkg.name}@${pkg.version}`, pkg);
      for (const f of files) {
        add(owningPackage(f.split('?')[0]));
        for (const [dir, name] of Object.entries(derived)) {
          if (f.startsWith(dir + path.sep)) add(owningPackage(require.resolve(`${name}/package.json`)));
        }
      }
      const list = [...packages.values()].map(describe).sort((a, b) => a.name.localeCompare(b.name));
      mkdirSync(path.dirname(outFile), { recursive: true });
      writeFileSync(outFile, JSON.stringify(list, null, 2) + '\n');
    },
  };
}
