// End-to-end walk through the workbench in Chromium against a running
// server: BW_URL, BW_ADMIN_USER and BW_ADMIN_PASSWORD name it and its
// administrator. Steps depend on each other and run in order.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { launch, watchErrors } from './browser.mjs';

const BASE = (process.env.BW_URL || 'http://127.0.0.1:8000').replace(/\/$/, '');
const ADMIN = process.env.BW_ADMIN_USER || 'admin';
const ADMIN_PW = process.env.BW_ADMIN_PASSWORD || '';
const R_BINARY = process.env.BW_R_BINARY || '/usr/lib/R/bin/R';
const ARTIFACTS = join(dirname(fileURLToPath(import.meta.url)), 'artifacts');
const T = { timeout: 20000 };
const LONG = { timeout: 60000 };

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1296).toString(36)}`;
const USERNAME = `e2e_${suffix}`;
const INITIAL_PW = `Inicial-${suffix}`;
const NEW_PW = `Cambiada-${suffix}`;
const PROJECT = `Proyecto ${suffix}`;

let browser;
let adminCtx;
let userCtx;
let admin;
let user;
const errors = { admin: [], user: [] };

function shot(page, name) {
  return page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

/** Screenshots at both supported window sizes, then back to the page's own size. */
async function shotBothSizes(page, name) {
  const own = page.viewportSize();
  for (const [width, height] of [[1280, 800], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(ARTIFACTS, `${name}-${width}.png`) });
  }
  await page.setViewportSize(own);
}

function rVersion() {
  const out = execFileSync(R_BINARY, ['--version'], { encoding: 'utf8' });
  const m = out.match(/R version\s+([0-9]+\.[0-9]+(?:\.[0-9]+)?)/);
  assert.ok(m, `no version in: ${out.slice(0, 200)}`);
  return m[1];
}

async function login(page, username, password) {
  await page.goto(`${BASE}/login`);
  await page.fill('#username', username);
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('#login-form button[type=submit]')]);
}

async function terminalText(page) {
  return page.$eval('#r-terminal .xterm-rows', (el) => el.innerText);
}

async function waitTerminal(page, re, timeout = 60000) {
  await page.waitForFunction((src) => {
    const el = document.querySelector('#r-terminal .xterm-rows');
    return el && new RegExp(src).test(el.innerText.replace(/\u00a0/g, ' '));
  }, re.source, { timeout });
}

async function waitConnected(page) {
  await page.waitForSelector('.conn-status[data-state=open]', T);
}

// Each step builds on the previous ones: after a failure the rest is skipped.
let broken = '';
function step(name, opts, fn) {
  it(name, opts, async (t) => {
    if (broken) {
      t.skip(`after the failure of: ${broken}`);
      return;
    }
    try {
      await fn(t);
    } catch (e) {
      broken = name;
      throw e;
    }
  });
}

describe('Brantle Workbench in the browser', { timeout: 600000 }, () => {
  before(async () => {
    assert.ok(ADMIN_PW, 'BW_ADMIN_PASSWORD must name the administrator password');
    mkdirSync(ARTIFACTS, { recursive: true });
    browser = await launch();
    adminCtx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    userCtx = await browser.newContext({ viewport: { width: 1920, height: 1080 }, acceptDownloads: true });
    // Below the step time-outs, so that a failing wait fails its own step.
    adminCtx.setDefaultTimeout(15000);
    userCtx.setDefaultTimeout(15000);
    admin = await adminCtx.newPage();
    user = await userCtx.newPage();
    errors.admin = watchErrors(admin);
    errors.user = watchErrors(user);
  });

  after(async () => {
    await browser?.close();
  });

  step('shows the credentials error on the login page', T, async () => {
    await login(admin, ADMIN, `${ADMIN_PW}-incorrecta`);
    assert.match(admin.url(), /\/login\?error=1/);
    assert.equal((await admin.textContent('#login-error')).trim(), 'Usuario o contraseña incorrectos.');
    await shot(admin, 'login-error');
  });

  step('signs the administrator in to the administration page', T, async () => {
    await admin.goto(`${BASE}/login`);
    await shotBothSizes(admin, 'login');
    await login(admin, ADMIN, ADMIN_PW);
    assert.match(admin.url(), /\/admin/);
    await admin.waitForSelector('.section-content table');
    await shotBothSizes(admin, 'admin-users');
  });

  step('creates a user through the users section', T, async () => {
    await admin.click('button:has-text("Nuevo usuario")');
    const dlg = admin.locator('dialog[open]');
    await dlg.getByLabel('Usuario', { exact: true }).fill(USERNAME);
    await dlg.getByLabel('Nombre completo').fill('Prueba Navegador');
    await dlg.getByLabel('Contraseña inicial').fill(INITIAL_PW);
    await dlg.getByRole('button', { name: 'Crear usuario' }).click();
    await admin.waitForSelector('dialog[open]', { state: 'detached', timeout: 20000 });
    const row = admin.locator('tr', { hasText: USERNAME });
    await row.waitFor(T);
    assert.match(await row.innerText(), /Usuario/);
    await shot(admin, 'admin-user-created');
  });

  step('registers the host R as a usable runtime', T, async () => {
    const version = rVersion();
    await admin.goto(`${BASE}/admin#r`);
    await admin.waitForSelector('.section-content table, .section-content .empty-state');
    await admin.click('button:has-text("Registrar versión")');
    const dlg = admin.locator('dialog[open]');
    await dlg.getByLabel('Versión', { exact: true }).fill(version);
    await dlg.getByLabel('Ruta del binario R').fill(R_BINARY);
    await dlg.getByRole('button', { name: 'Registrar' }).click();
    await admin.waitForSelector('dialog[open]', { state: 'detached', timeout: 20000 });
    const row = admin.locator('tr', { hasText: `R ${version}` });
    await row.waitFor(T);
    // Columns: installed, enabled, binary exists, usable.
    assert.deepEqual(await row.locator('.pill').allInnerTexts(), ['Sí', 'Sí', 'Sí', 'Sí']);
    await shot(admin, 'admin-r-versions');
  });

  step('creates a project with the new user as member', T, async () => {
    await admin.goto(`${BASE}/admin#proyectos`);
    await admin.click('button:has-text("Nuevo proyecto")');
    const dlg = admin.locator('dialog[open]');
    await dlg.getByLabel('Nombre').fill(PROJECT);
    await dlg.getByRole('button', { name: 'Crear proyecto' }).click();
    await admin.waitForSelector('dialog[open]', { state: 'detached' });
    await admin.click(`button[aria-label="Miembros de ${PROJECT}"]`);
    await dlg.locator('select').selectOption({ label: `${USERNAME} (Prueba Navegador)` });
    await dlg.getByRole('button', { name: 'Añadir' }).click();
    await dlg.locator('.member-list li', { hasText: USERNAME }).waitFor();
    await shot(admin, 'admin-project-members');
    await dlg.getByRole('button', { name: 'Cerrar' }).last().click();
    await admin.locator('tr', { hasText: PROJECT }).locator('td', { hasText: /^1$/ }).waitFor();
  });

  step('shows every other administration section without errors', T, async () => {
    for (const id of ['grupos-ldap', 'trabajos']) {
      await admin.goto(`${BASE}/admin#${id}`);
      await admin.waitForSelector('.section-content table, .section-content .empty-state');
      await shot(admin, `admin-${id}`);
    }
    assert.deepEqual(errors.admin, []);
  });

  step('forces the new user to change the initial password', T, async () => {
    await login(user, USERNAME, INITIAL_PW);
    assert.match(user.url(), /\/ide\?password=required/);
    const dlg = user.locator('dialog[open]');
    await dlg.waitFor(T);
    await shot(user, 'ide-password-required');
    // The dialog cannot be dismissed with Escape.
    await user.keyboard.press('Escape');
    assert.equal(await dlg.count(), 1);
    await dlg.getByLabel('Contraseña actual').fill(INITIAL_PW);
    await dlg.getByLabel('Nueva contraseña', { exact: true }).fill('corta');
    await dlg.getByLabel('Repite la nueva contraseña').fill('corta');
    await dlg.getByRole('button', { name: 'Cambiar contraseña' }).click();
    assert.equal(await dlg.count(), 1, 'a short password keeps the dialog open');
    await dlg.getByLabel('Nueva contraseña', { exact: true }).fill(NEW_PW);
    await dlg.getByLabel('Repite la nueva contraseña').fill(NEW_PW);
    await dlg.getByRole('button', { name: 'Cambiar contraseña' }).click();
    await user.waitForSelector('dialog[open]', { state: 'detached', timeout: 20000 });
    const me = await user.request.get(`${BASE}/api/me`);
    assert.equal(me.status(), 200);
    await user.waitForSelector('#usage:not([hidden])', T);
  });

  step('loads the IDE under 1.5 MB and reports how fast the tree shows', T, async () => {
    const cdp = await userCtx.newCDPSession(user);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const sizes = new Map();
    cdp.on('Network.responseReceived', (e) => sizes.set(e.requestId, { url: e.response.url, bytes: 0 }));
    cdp.on('Network.loadingFinished', (e) => { if (sizes.has(e.requestId)) sizes.get(e.requestId).bytes = e.encodedDataLength; });
    await user.reload();
    await user.waitForSelector('.conn-status[data-state=open], .console-banner:not([hidden])', T);
    await user.waitForSelector('.cm-editor, .editor-empty', { state: 'attached', ...T });
    await user.waitForLoadState('networkidle');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: false });
    const treeMs = await user.evaluate(() => performance.getEntriesByName('bw-tree-rendered')[0]?.startTime ?? -1);
    const requests = [...sizes.values()].filter((r) => !/\/api\/(jobs|workspaces|files)/.test(new URL(r.url).pathname));
    const total = requests.reduce((n, r) => n + r.bytes, 0);
    const report = { total_bytes: total, tree_rendered_ms: Math.round(treeMs), requests };
    writeFileSync(join(ARTIFACTS, 'ide-load.json'), JSON.stringify(report, null, 2));
    console.log(`IDE first load: ${(total / 1024).toFixed(1)} KiB in ${requests.length} responses; tree after ${Math.round(treeMs)} ms`);
    assert.ok(treeMs > 0, 'the tree was drawn');
    assert.ok(total < 1.5 * 1024 * 1024, `first load transferred ${total} bytes`);
    await cdp.detach();
  });

  step('creates, edits and saves a file', T, async () => {
    await user.click('button[aria-label="Nuevo archivo"]');
    const dlg = user.locator('dialog[open]');
    await dlg.getByLabel('Nombre del archivo').fill('analisis.R');
    await dlg.getByRole('button', { name: 'Crear' }).click();
    await user.waitForSelector('.tree-row[data-path="analisis.R"]', T);
    await user.waitForSelector('.editor-tabs .tab.active >> text=analisis.R', T);
    await user.click('.cm-content');
    await user.keyboard.type('x <- c(3, 1, 2)\nsort(x)\n');
    await user.waitForSelector('.editor-tabs .tab.active.dirty', T);
    await user.keyboard.press('Control+s');
    await user.waitForSelector('.editor-tabs .tab.active:not(.dirty)', T);
    const res = await user.request.get(`${BASE}/api/files/content?path=analisis.R&workspace=home`);
    assert.equal(res.status(), 200);
    assert.equal((await res.json()).content, 'x <- c(3, 1, 2)\nsort(x)\n');
  });

  step('uploads files with the picker and by dropping them', T, async () => {
    const dir = join(tmpdir(), `bw-e2e-${suffix}`);
    mkdirSync(dir, { recursive: true });
    const csv = join(dir, 'medidas.csv');
    writeFileSync(csv, 'id,valor\n1,3.5\n2,"4,25"\n');
    await user.setInputFiles('#files-pane input[type=file]', csv);
    await user.waitForSelector('.tree-row[data-path="medidas.csv"]', T);
    await user.click('.tree-row[data-path="medidas.csv"]');
    await user.waitForSelector('#preview-pane table.data-table', T);
    assert.deepEqual(await user.locator('#preview-pane tbody tr').first().locator('td').allInnerTexts(), ['1', '1', '3.5']);
    assert.deepEqual(await user.locator('#preview-pane tbody tr').nth(1).locator('td').allInnerTexts(), ['2', '2', '4,25']);

    await user.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['arrastrado\n'], 'soltado.txt', { type: 'text/plain' }));
      const pane = document.getElementById('files-pane');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        pane.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
      }
    });
    await user.waitForSelector('.tree-row[data-path="soltado.txt"]', T);
    const res = await user.request.get(`${BASE}/api/files/content?path=soltado.txt&workspace=home`);
    assert.equal((await res.json()).content, 'arrastrado\n');
    await shot(user, 'ide-files');
  });

  step('runs plot(1:10) in the R console and opens the PDF in the preview', LONG, async () => {
    await waitConnected(user);
    await waitTerminal(user, />\s*$/m);
    await user.click('#r-terminal');
    await user.keyboard.type('plot(1:10)\n');
    await user.waitForSelector('#preview-pane .preview-body[data-kind="pdf"] iframe', { timeout: 45000 });
    const src = await user.getAttribute('#preview-pane iframe', 'src');
    const pdf = await user.request.get(new URL(src, BASE).toString());
    assert.equal(pdf.status(), 200);
    assert.equal((await pdf.body()).subarray(0, 5).toString(), '%PDF-');
    await waitTerminal(user, /\[\[BRANTLE_PLOT:[^\]]+\.pdf\]\]/);
    await shot(user, 'ide-console-plot');
    // The marker line is a link back to the plot.
    await user.click('.tree-row[data-path="medidas.csv"]');
    await user.waitForSelector('#preview-pane .preview-body[data-kind="table"]', T);
    const row = user.locator('#r-terminal .xterm-rows > div', { hasText: 'BRANTLE_PLOT' }).first();
    const box = await row.boundingBox();
    await user.mouse.move(box.x + 60, box.y + box.height / 2);
    await user.mouse.click(box.x + 60, box.y + box.height / 2);
    await user.waitForSelector('#preview-pane .preview-body[data-kind="pdf"] iframe', T);
  });

  step('replays the console output after a reconnect', LONG, async () => {
    await user.click('#r-terminal');
    await user.keyboard.type('cat("marca", 6 * 7, "\\n")\n');
    await waitTerminal(user, /marca 42/);
    await user.click('.console-toolbar button:has-text("Reconectar")');
    await waitConnected(user);
    await waitTerminal(user, /marca 42/);
    // A fresh page attaches to the same R and gets the same replay.
    await user.reload();
    await waitConnected(user);
    await waitTerminal(user, /marca 42/);
    assert.match(await terminalText(user), /BRANTLE_PLOT/);
    await shotBothSizes(user, 'ide-console-replayed');
  });

  step('explains a refused console connection and recovers', LONG, async () => {
    const cases = [['#r-version', '999999', 'La versión de R elegida no está instalada']];
    for (const [select, value, message] of cases) {
      const original = await user.$eval(select, (el) => el.value);
      await user.$eval(select, (el, v) => {
        el.append(new Option('prueba', v));
        el.value = v;
        el.dispatchEvent(new Event('change'));
      }, value);
      await user.waitForSelector('.conn-status[data-state=stopped]', T);
      assert.match(await user.textContent('.console-banner'), new RegExp(message));
      await user.selectOption(select, original);
      await waitConnected(user);
      await user.waitForSelector('.console-banner', { state: 'hidden', ...T });
    }
  });

  step('switches to the project workspace, with its own files and console', LONG, async () => {
    const option = user.locator('#workspace-select option', { hasText: PROJECT });
    const id = await option.getAttribute('value');
    assert.match(id, /^project:\d+$/);
    await user.selectOption('#workspace-select', id);
    await user.waitForSelector('.tree-row[data-path="analisis.R"]', { state: 'detached', ...T });
    await user.click('button[aria-label="Nueva carpeta"]');
    const dlg = user.locator('dialog[open]');
    await dlg.getByLabel('Nombre de la carpeta').fill('compartido');
    await dlg.getByRole('button', { name: 'Crear' }).click();
    await user.waitForSelector('.tree-row[data-path="compartido"]', T);
    const listing = await (await user.request.get(`${BASE}/api/files?workspace=${encodeURIComponent(id)}`)).json();
    const names = listing.entries.map((e) => e.name);
    assert.ok(names.includes('compartido') && !names.includes('analisis.R'), names.join(', '));
    await waitConnected(user);
    await waitTerminal(user, />\s*$/m);
    assert.doesNotMatch(await terminalText(user), /marca 42/, 'a project console is a separate R');
    await shot(user, 'ide-project');
    await user.selectOption('#workspace-select', 'home');
    await user.waitForSelector('.tree-row[data-path="analisis.R"]', T);
  });

  step('lists the jobs panel and leaves no console errors', T, async () => {
    await user.click('#tab-jobs');
    await user.waitForSelector('#jobs-panel .jobs-list :is(table, .empty-state)', T);
    await shotBothSizes(user, 'ide-jobs');
    assert.deepEqual(errors.user, []);
  });
});
