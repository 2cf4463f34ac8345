// Bundles the three page entry points into ../static/dist as ES modules.
// The IDE loads its editor and console lazily, after the file tree shows.
// Pages request the entry points with ?v=<asset version>; chunks are named
// by content hash, and every import of a chunk is rewritten to carry that
// hash as ?v= too, so that all assets get the long-lived immutable cache.
import { build } from 'esbuild';
import { rmSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outdir = join(here, '..', 'static', 'dist');
const watch = process.argv.includes('--dev');

rmSync(outdir, { recursive: true, force: true });
mkdirSync(outdir, { recursive: true });

const common = {
  absWorkingDir: here,
  outdir,
  bundle: true,
  format: 'esm',
  target: ['chrome100', 'firefox100', 'safari15'],
  minify: !watch,
  sourcemap: watch ? 'inline' : false,
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
  loader: { '.css': 'css', '.svg': 'text' },
};
// The login and administration pages are single files; only the IDE is
// split, so that its chunks are shared with nothing else.
const results = await Promise.all([
  build({ ...common, entryPoints: { login: 'src/login.ts', admin: 'src/admin/main.ts' } }),
  build({ ...common, entryPoints: { ide: 'src/ide/main.ts' }, splitting: true, entryNames: '[name]',
    chunkNames: 'chunks/[name]-[hash]' }),
]);
const result = { metafile: { outputs: Object.assign({}, ...results.map((r) => r.metafile.outputs)) } };

const CHUNK_REF = /(["'])(\.{1,2}\/(?:chunks\/)?[\w.-]+-([A-Z0-9]{8})\.js)\1/g;
for (const file of Object.keys(result.metafile.outputs)) {
  if (!file.endsWith('.js')) continue;
  const path = join(here, file);
  const text = readFileSync(path, 'utf8');
  const out = text.replace(CHUNK_REF, (_m, q, ref, hash) => `${q}${ref}?v=${hash}${q}`);
  if (out !== text) writeFileSync(path, out);
}

const sizes = Object.entries(result.metafile.outputs)
  .map(([file, info]) => `${file.replace(/^.*static\//, 'static/')} ${(info.bytes / 1024).toFixed(1)} KiB`);
writeFileSync(join(outdir, 'sizes.txt'), sizes.join('\n') + '\n');
if (process.env.BW_WEB_VERBOSE) console.log(sizes.join('\n'));
