/// <reference types="vitest/config" />
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';
import { renderFlags } from './flags.config.ts';
import { bundledLicenses, projectVersion, versionMarker } from './release.config.ts';

const root = path.dirname(fileURLToPath(import.meta.url));
// The program's version: the CMake project version is the one place it is set.
const version = projectVersion(path.join(root, '../CMakeLists.txt'));

// The flag images are generated before anything imports them, for builds and tests alike.
function circleFlags(): Plugin {
  return {
    name: 'quarlo-circle-flags',
    enforce: 'pre',
    configResolved() {
      renderFlags(path.join(root, 'src/generated/flags'));
    },
  };
}

export default defineConfig({
  // Relative URLs: the shell may serve the page from any path or origin.
  base: './',
  plugins: [
    circleFlags(),
    react(),
    versionMarker(version),
    // The release lists these in its third-party notices.
    bundledLicenses(process.env.QUARLO_LICENSES_OUT, { [path.join(root, 'src/generated/flags')]: 'circle-flags' }),
  ],
  define: {
    __QUARLO_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // Every flag and font stays a file of its own instead of being inlined.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./test/setup.ts'],
    include: ['test/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    unstubGlobals: true,
    // A busy machine must not fail a test that waits correctly.
    testTimeout: 30000,
  },
});
