// Compiles the TypeScript unit tests with esbuild and runs them with node:test.
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { tmpdir } from 'node:os';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), 'bw-web-test-'));
try {
  await build({
    entryPoints: [join(here, 'units.test.ts')],
    outfile: join(out, 'units.test.mjs'),
    bundle: true, format: 'esm', platform: 'node', logLevel: 'warning',
    loader: { '.svg': 'text', '.css': 'empty' },
  });
  const r = spawnSync(process.execPath, ['--test', join(out, 'units.test.mjs')], {
    stdio: 'inherit', env: { ...process.env, BW_DIST: join(here, '..', '..', 'static', 'dist') },
  });
  process.exitCode = r.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
