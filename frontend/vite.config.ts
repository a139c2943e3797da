import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync, constants } from 'node:zlib';

// The server answers every script below /static/ from its pre-compressed twin
// and never reads the plain file, so each built .js gets a .gz beside it.
function gzipScripts(): Plugin {
  let outDir = 'dist';
  return {
    name: 'dirvane-gzip-scripts',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir;
    },
    closeBundle() {
      const walk = (dir: string): void => {
        for (const name of readdirSync(dir)) {
          const path = join(dir, name);
          if (statSync(path).isDirectory()) walk(path);
          else if (name.endsWith('.js')) {
            const gz = gzipSync(readFileSync(path), { level: constants.Z_BEST_COMPRESSION });
            writeFileSync(`${path}.gz`, gz);
          }
        }
      };
      walk(outDir);
    },
  };
}

export default defineConfig({
  // Relative inside scripts and styles, so the bundle works below any base URL.
  base: './',
  plugins: [svelte(), gzipScripts()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    target: 'es2020',
    chunkSizeWarningLimit: 800,
  },
  experimental: {
    // index.html is a server-side template: its asset URLs start at the
    // static URL the server inserts, whatever client path the page is shown at.
    renderBuiltUrl(filename, { hostType }) {
      if (hostType === 'html') return `[{[ .StaticURL ]}]/${filename}`;
      return { relative: true };
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
