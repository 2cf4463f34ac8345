// Bundles the three page entry points into ../static/dist. Each page gets
// its own self-contained script (no shared chunks) so that every asset URL
// can carry the ?v= cache-busting version from the template.
import { build } from 'esbuild';
import { rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outdir = join(here, '..', 'static', 'dist');
const watch = process.argv.includes('--dev');

rmSync(outdir, { recursive: true, force: true });
mkdirSync(outdir, { recursive: true });

const result = await build({
  absWorkingDir: here,
  entryPoints: {
    login: 'src/login.ts',
    ide: 'src/ide/main.ts',
    admin: 'src/admin/main.ts',
  },
  outdir,
  bundle: true,
  format: 'iife',
  target: ['chrome100', 'firefox100', 'safari15'],
  minify: !watch,
  sourcemap: watch ? 'inline' : false,
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
  loader: { '.css': 'css', '.svg': 'text' },
});

const sizes = Object.entries(result.metafile.outputs)
  .map(([file, info]) => `${file.replace(/^.*static\//, 'static/')} ${(info.bytes / 1024).toFixed(1)} KiB`);
writeFileSync(join(outdir, 'sizes.txt'), sizes.join('\n') + '\n');
if (process.env.BW_WEB_VERBOSE) console.log(sizes.join('\n'));
