// Renders the circular flags that the server list shows into PNG files with an
// alpha channel. The sources are the SVGs of the circle-flags package; the sizes
// are the ones the server panel was drawn for.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Resvg } from '@resvg/resvg-js';

export const FLAG_SIZES: Record<string, number> = {
  de: 100,
  fi: 100,
  gb: 100,
  nl: 100,
  us: 100,
  at: 48,
  fr: 48,
  se: 50,
};

const require = createRequire(import.meta.url);

function flagSource(code: string): string {
  const pkgDir = path.dirname(require.resolve('circle-flags/package.json'));
  return path.join(pkgDir, 'flags', `${code}.svg`);
}

export function renderFlags(outDir: string): void {
  mkdirSync(outDir, { recursive: true });
  for (const [code, size] of Object.entries(FLAG_SIZES)) {
    const svg = readFileSync(flagSource(code));
    const png = new Resvg(svg, {
      fitTo: { mode: 'width', value: size },
      background: 'rgba(0,0,0,0)',
    })
      .render()
      .asPng();
    const target = path.join(outDir, `${code}.png`);
    if (existsSync(target) && Buffer.compare(readFileSync(target), png) === 0) continue;
    writeFileSync(target, png);
  }
}
