// Screenshots of the look-only preview (see preview-server.mjs) at the two
// supported window sizes, into artifacts/preview/.
import { mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, watchErrors } from './browser.mjs';

const base = process.argv[2] || 'http://127.0.0.1:8765';
const out = join(dirname(fileURLToPath(import.meta.url)), 'artifacts', 'preview');
mkdirSync(out, { recursive: true });
const browser = await launch();
const problems = [];
for (const [w, hgt] of [[1280, 800], [1920, 1080]]) {
  const ctx = await browser.newContext({ viewport: { width: w, height: hgt } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const shot = (name) => page.screenshot({ path: join(out, `${name}-${w}.png`) });
  await page.goto(`${base}/login`);
  await shot('login');
  await page.goto(`${base}/login?error=1&notice=1&sso=1`);
  await shot('login-error');
  await page.goto(`${base}/ide`);
  await page.waitForSelector('.tree-row');
  await page.click('.tree-row[data-path="analisis"]');
  await page.waitForSelector('.tree-row[data-path="analisis/modelo.R"]');
  await page.click('.tree-row[data-path="analisis/modelo.R"]');
  await page.waitForSelector('.cm-content');
  await page.click('.tree-row[data-path="analisis/datos"]');
  await page.click('.tree-row[data-path="analisis/datos/ventas.csv"]');
  await page.waitForSelector('.preview-body table');
  await page.click('.xterm');
  await page.keyboard.type('plot(1:10)\n');
  await page.waitForSelector('.preview-image');
  await page.keyboard.press('Tab');
  await shot('ide');
  await page.click('#tab-jobs');
  await page.waitForSelector('.jobs-table');
  await shot('ide-jobs');
  await page.goto(`${base}/ide?password=required`);
  await page.waitForSelector('dialog[open]');
  await shot('ide-password');
  await page.goto(`${base}/admin`);
  for (const s of ['usuarios', 'proyectos', 'grupos-ldap', 'r', 'trabajos']) {
    await page.goto(`${base}/admin#${s}`);
    await page.waitForSelector('.section-content table, .section-content .empty-state');
    await shot(`admin-${s}`);
  }
  await page.click('text=Nuevo usuario').catch(() => undefined);
  await page.goto(`${base}/admin#usuarios`);
  await page.click('button:has-text("Nuevo usuario")');
  await page.waitForSelector('dialog[open]');
  await shot('admin-new-user');
  problems.push(...errors.map((e) => `${w}: ${e}`));
  await ctx.close();
}
await browser.close();
if (problems.length) { console.log(problems.join('\n')); process.exitCode = 1; } else console.log('no console errors');
