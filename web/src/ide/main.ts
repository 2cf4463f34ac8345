// IDE page: wires the workspace switcher, file tree, editor, preview,
// R console and jobs panel together.
import { api } from '../lib/api';
import { h, byId, clear, pageContext } from '../lib/dom';
import { formatBytes } from '../lib/format';
import { changePasswordDialog, installPasswordGate } from '../lib/password';
import { showError, modal } from '../lib/ui';
import { bus, IdeContext, WorkspaceInfo } from './events';
import { FileTree } from './files';
import type { EditorPane } from './editor';
import { PreviewPane } from './preview';
import type { RConsole } from './console';
import { JobsPanel } from './jobs';
// Bundled into ide.css here: the console module itself loads later.
import '@xterm/xterm/css/xterm.css';
import { setupSplitters, setupTabs } from './layout';

const ctx = pageContext<IdeContext>();
const query = ctx.request?.query || Object.fromEntries(new URLSearchParams(location.search));
installPasswordGate();

// The editor (CodeMirror) and the console (xterm.js) are most of the code:
// they load after the file tree has been drawn, so the tree shows at once.
let loadHeavy: () => void = () => undefined;
const heavy = new Promise<void>((resolve) => { loadHeavy = resolve; });
const editorReady: Promise<EditorPane> = heavy.then(() => import('./editor'))
  .then((m) => new m.EditorPane(byId('editor-pane')));
const consoleReady: Promise<RConsole> = heavy.then(() => import('./console'))
  .then((m) => new m.RConsole(byId('console-panel'), ctx.r_versions || []));
const loading = (e: unknown) => { showError(e); throw e; };
editorReady.catch(loading);
consoleReady.catch(loading);
const editor = (fn: (e: EditorPane) => void) => void editorReady.then(fn, () => undefined);
const rconsole = (fn: (c: RConsole) => void) => void consoleReady.then(fn, () => undefined);
setTimeout(loadHeavy, 1500);

const preview = new PreviewPane(byId('preview-pane'));
const tree = new FileTree(byId('files-pane'), {
  moved: (from, to) => {
    editor((e) => e.pathMoved(current.id, from, to));
    if (to === null) preview.clearIf(current.id, from);
  },
  rendered: () => loadHeavy(),
});
const jobs = new JobsPanel(byId('jobs-panel'));

let workspaces: WorkspaceInfo[] = [];
let current: WorkspaceInfo = { id: 'home', type: 'home', label: 'Mi home' };

bus.openFile.on(({ workspace, path }) => editor((e) => void e.open(workspace, path)));
bus.preview.on(({ workspace, path }) => {
  // R re-announces its plot file after every command: refresh it quietly.
  const same = preview.shown?.workspace === workspace && preview.shown?.path === path;
  preview.show(workspace, path);
  if (same) return;
  byId('preview-pane').classList.add('flash');
  setTimeout(() => byId('preview-pane').classList.remove('flash'), 600);
});

let usageTimer = 0;
bus.filesChanged.on(() => {
  clearTimeout(usageTimer);
  usageTimer = window.setTimeout(() => void loadWorkspaces(false), 800);
});

function renderUsage(): void {
  const el = byId('usage');
  clear(el);
  const home = workspaces.find((w) => w.id === 'home');
  if (ctx.desktop_mode || !home) {
    el.hidden = true;
    return;
  }
  const used = Number(home.usage_bytes ?? ctx.usage ?? 0);
  const quota = Number(home.quota_bytes ?? ctx.user?.quota_bytes ?? 0);
  el.hidden = false;
  if (!quota) {
    el.append(h('span', null, `Uso: ${formatBytes(used)}`));
    return;
  }
  const pct = Math.min(100, Math.round((used / quota) * 100));
  const meter = h('meter', { min: 0, max: quota, value: used, low: quota * 0.75, high: quota * 0.9, optimum: 0,
    'aria-label': 'Uso de la cuota de Mi home' });
  el.title = `Mi home: ${formatBytes(used)} de ${formatBytes(quota)} (${pct} %)`;
  el.append(h('span', { class: 'usage-label' }, `${formatBytes(used)} de ${formatBytes(quota)}`), meter);
  el.classList.toggle('usage-high', pct >= 90);
}

function renderSwitcher(): void {
  const sel = byId<HTMLSelectElement>('workspace-select');
  clear(sel);
  const home = workspaces.filter((w) => w.type === 'home');
  const projects = workspaces.filter((w) => w.type !== 'home');
  for (const w of home) sel.append(h('option', { value: w.id }, w.label));
  if (projects.length) {
    sel.append(h('optgroup', { label: 'Proyectos' }, projects.map((w) => h('option', { value: w.id }, w.label))));
  }
  sel.value = current.id;
  sel.disabled = workspaces.length < 2;
}

// The tree of the last used workspace is listed at once, in parallel with
// /api/workspaces (which measures the home's disk usage).
const firstWorkspace = localStorage.getItem('bw.workspace') || 'home';

function selectWorkspace(id: string, initial = false): void {
  const w = workspaces.find((x) => x.id === id) || workspaces[0];
  if (!w) return;
  current = w;
  localStorage.setItem('bw.workspace', w.id);
  byId<HTMLSelectElement>('workspace-select').value = w.id;
  document.title = `${w.label} · ${ctx.app_name || 'Brantle Workbench'}`;
  byId('workspace-desc').textContent = w.type === 'project' ? (w.description || '') : '';
  if (!initial || w.id !== firstWorkspace) tree.setWorkspace(w.id);
  rconsole((c) => c.setWorkspace(w.id));
  bus.workspaceChanged.emit(w);
}

async function loadWorkspaces(initial: boolean): Promise<void> {
  try {
    const res = await api.get<{ workspaces: WorkspaceInfo[] }>('/api/workspaces');
    workspaces = res.workspaces?.length ? res.workspaces : [current];
  } catch (e) {
    showError(e);
    if (!initial) return;
    workspaces = [current];
  }
  editor((e) => { for (const w of workspaces) e.setWorkspaceLabel(w.id, w.label); });
  renderUsage();
  if (initial) {
    current = workspaces.find((w) => w.id === firstWorkspace) || workspaces[0];
    renderSwitcher();
    selectWorkspace(current.id, true);
  } else renderSwitcher();
}

function setupHeader(): void {
  byId<HTMLSelectElement>('workspace-select').addEventListener('change', (ev) => {
    selectWorkspace((ev.target as HTMLSelectElement).value);
  });
  const pw = document.getElementById('btn-password');
  pw?.addEventListener('click', () => void changePasswordDialog(false));
  if (ctx.user?.role === 'admin') {
    const admin = document.getElementById('link-admin');
    if (admin) admin.hidden = false;
  }
}

function setupBottomTabs(): void {
  setupTabs(byId('bottom-tabs'), (id) => {
    jobs.setVisible(id === 'jobs-panel');
    if (id === 'console-panel') rconsole((c) => c.focus());
  });
  const badge = byId('jobs-count');
  jobs.onCount = (n) => {
    badge.textContent = n ? String(n) : '';
    badge.hidden = !n;
  };
}

setupHeader();
setupBottomTabs();
setupSplitters();
// With a pending password change every route answers 428: ask first, load after.
const gate = query.password === 'required' || ctx.password_change_required
  ? changePasswordDialog(true) : Promise.resolve();
void gate.then(() => {
  tree.setWorkspace(firstWorkspace);
  return loadWorkspaces(true);
}).then(() => void jobs.refresh());

// Keyboard shortcut help in the header.
document.getElementById('btn-help')?.addEventListener('click', () => {
  const items: [string, string][] = [
    ['Ctrl+S', 'Guardar el archivo'], ['Ctrl+Enter', 'Ejecutar la línea o la selección en la consola R'],
    ['F2', 'Renombrar en el panel de archivos'], ['Supr', 'Eliminar en el panel de archivos'],
    ['Flechas', 'Moverse por el panel de archivos'],
  ];
  modal({
    title: 'Atajos de teclado',
    body: h('dl', { class: 'shortcuts' }, items.flatMap(([k, v]) => [h('dt', null, h('kbd', null, k)), h('dd', null, v)])),
  });
});
