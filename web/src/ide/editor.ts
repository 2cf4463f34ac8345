// Code editor with one tab per open file. Each tab keeps its own
// EditorState; the single EditorView swaps states when tabs change.
import { EditorView, keymap } from '@codemirror/view';
import { EditorState, Extension, Text } from '@codemirror/state';
import { basicSetup } from 'codemirror';
import { indentWithTab } from '@codemirror/commands';
import { StreamLanguage } from '@codemirror/language';
import { r as rMode } from '@codemirror/legacy-modes/mode/r';
import { python } from '@codemirror/lang-python';
import { api, qs } from '../lib/api';
import { h, clear, button, icon } from '../lib/dom';
import { toast, errorText, confirmDialog } from '../lib/ui';
import { bus } from './events';
import { baseName, suffix } from './paths';

interface Tab {
  workspace: string;
  workspaceLabel: string;
  path: string;
  state: EditorState;
  saved: Text;
  tabEl: HTMLElement;
}

const rLanguage = StreamLanguage.define(rMode);

function languageFor(path: string): { ext: Extension; name: string } {
  const s = suffix(path).toLowerCase();
  if (s === '.r' || s === '.rmd' || s === '.qmd') return { ext: rLanguage, name: 'R' };
  if (s === '.py') return { ext: python(), name: 'Python' };
  const names: Record<string, string> = {
    '.md': 'Markdown', '.csv': 'CSV', '.tsv': 'TSV', '.json': 'JSON', '.sql': 'SQL', '.yml': 'YAML', '.yaml': 'YAML',
    '.html': 'HTML', '.css': 'CSS', '.js': 'JavaScript',
  };
  return { ext: [], name: names[s] || 'Texto' };
}

export class EditorPane {
  private tabs: Tab[] = [];
  private active: Tab | null = null;
  private view: EditorView;
  private tabBar: HTMLElement;
  private status: HTMLElement;
  private statusMsg: HTMLElement;
  private empty: HTMLElement;
  private saveBtn: HTMLButtonElement;
  private runBtn: HTMLButtonElement;
  private workspaceLabels = new Map<string, string>();

  constructor(root: HTMLElement) {
    this.tabBar = h('div', { class: 'tabs editor-tabs', role: 'tablist', 'aria-label': 'Archivos abiertos' });
    this.saveBtn = button('Guardar', () => void this.save(), { icon: 'save', title: 'Guardar (Ctrl+S)' });
    this.runBtn = button('Ejecutar', () => this.runSelection(), {
      icon: 'play', title: 'Enviar la línea o la selección a la consola R (Ctrl+Enter)',
    });
    const toolbar = h('div', { class: 'pane-toolbar editor-toolbar' }, this.tabBar,
      h('div', { class: 'toolbar-actions' }, this.runBtn, this.saveBtn));
    const host = h('div', { class: 'editor-host' });
    this.empty = h('div', { class: 'empty-state editor-empty' },
      icon('file'), h('p', null, 'Abre un archivo del panel de archivos para editarlo.'),
      h('p', { class: 'muted' }, 'Los scripts .R y .py se muestran con resaltado de sintaxis.'));
    this.statusMsg = h('span', { class: 'status-msg', role: 'status', 'aria-live': 'polite' });
    this.status = h('div', { class: 'statusbar' });
    clear(root);
    root.append(toolbar, host, this.empty, this.status);
    this.view = new EditorView({ parent: host, state: EditorState.create({ doc: '' }) });
    this.view.dom.hidden = true;
    this.updateChrome();
    window.addEventListener('beforeunload', (ev) => {
      if (this.tabs.some((t) => this.isDirty(t))) {
        ev.preventDefault();
        ev.returnValue = '';
      }
    });
  }

  setWorkspaceLabel(id: string, label: string): void {
    this.workspaceLabels.set(id, label);
  }

  private extensions(path: string): Extension[] {
    return [
      basicSetup,
      keymap.of([
        { key: 'Mod-s', preventDefault: true, run: () => { void this.save(); return true; } },
        { key: 'Mod-Enter', preventDefault: true, run: () => { this.runSelection(); return true; } },
        indentWithTab,
      ]),
      languageFor(path).ext,
      EditorView.updateListener.of((u) => {
        if (u.docChanged && this.active) {
          this.active.state = u.state;
          this.updateChrome();
        } else if (this.active && u.state !== this.active.state) {
          this.active.state = u.state;
        }
      }),
      EditorView.contentAttributes.of({ 'aria-label': `Editor de ${baseName(path)}` }),
    ];
  }

  private isDirty(t: Tab): boolean {
    const doc = t === this.active ? this.view.state.doc : t.state.doc;
    return !doc.eq(t.saved);
  }

  // Opens in flight, by workspace and path: a double click must not load
  // the file twice into two tabs (the older one would later save over edits).
  private opening = new Map<string, Promise<void>>();

  open(workspace: string, path: string): Promise<void> {
    const key = `${workspace}\u0000${path}`;
    const pending = this.opening.get(key);
    if (pending) return pending;
    const p = this.load(workspace, path).finally(() => this.opening.delete(key));
    this.opening.set(key, p);
    return p;
  }

  private async load(workspace: string, path: string): Promise<void> {
    const existing = this.tabs.find((t) => t.workspace === workspace && t.path === path);
    if (existing) {
      this.activate(existing);
      return;
    }
    let content: string;
    try {
      const res = await api.get<{ content: string }>(`/api/files/content?${qs({ path, workspace })}`);
      content = res.content ?? '';
    } catch (e) {
      toast(errorText(e), 'error');
      return;
    }
    const state = EditorState.create({ doc: content, extensions: this.extensions(path) });
    const tab: Tab = {
      workspace, path, state, saved: state.doc,
      workspaceLabel: this.workspaceLabels.get(workspace) || workspace,
      tabEl: h('div', { class: 'tab' }),
    };
    this.tabs.push(tab);
    this.renderTab(tab);
    this.activate(tab);
  }

  private renderTab(tab: Tab): void {
    clear(tab.tabEl);
    const select = h('button', {
      type: 'button', class: 'tab-label', role: 'tab', title: `${tab.workspaceLabel}: ${tab.path}`,
      onclick: () => this.activate(tab),
    }, icon(languageFor(tab.path).name === 'R' ? 'file-r' : languageFor(tab.path).name === 'Python' ? 'file-py' : 'file'),
    h('span', { class: 'tab-name' }, baseName(tab.path)), h('span', { class: 'dirty-dot', 'aria-label': 'sin guardar' }));
    const close = button(`Cerrar ${baseName(tab.path)}`, () => void this.close(tab), { icon: 'x', iconOnly: true, kind: 'ghost' });
    close.classList.add('tab-close');
    tab.tabEl.append(select, close);
    this.tabBar.appendChild(tab.tabEl);
  }

  private activate(tab: Tab): void {
    if (this.active && this.active !== tab) this.active.state = this.view.state;
    if (this.active !== tab) this.setMessage('');
    this.active = tab;
    this.view.setState(tab.state);
    this.updateChrome();
    this.view.focus();
  }

  private async close(tab: Tab): Promise<void> {
    if (this.isDirty(tab)) {
      const ok = await confirmDialog('Cerrar sin guardar',
        `${baseName(tab.path)} tiene cambios sin guardar. ¿Cerrarlo y descartar los cambios?`, 'Descartar cambios');
      if (!ok) return;
    }
    const i = this.tabs.indexOf(tab);
    this.tabs.splice(i, 1);
    tab.tabEl.remove();
    if (this.active === tab) {
      this.active = null;
      const next = this.tabs[Math.min(i, this.tabs.length - 1)];
      if (next) this.activate(next);
      else this.updateChrome();
    }
  }

  /** Keeps open tabs in line after a rename or delete in the file tree. */
  pathMoved(workspace: string, from: string, to: string | null): void {
    for (const tab of [...this.tabs]) {
      if (tab.workspace !== workspace) continue;
      if (tab.path === from || tab.path.startsWith(`${from}/`)) {
        if (to === null) {
          tab.tabEl.classList.add('tab-orphan');
          tab.tabEl.title = 'El archivo se ha borrado; guarda para volver a crearlo.';
        } else {
          tab.path = to + tab.path.slice(from.length);
          this.renderTab(tab);
          this.tabBar.appendChild(tab.tabEl);
        }
      }
    }
    this.updateChrome();
  }

  async save(): Promise<void> {
    const tab = this.active;
    if (!tab) return;
    const doc = this.view.state.doc;
    this.saveBtn.disabled = true;
    this.setMessage('Guardando…');
    try {
      await api.put('/api/files/content', { workspace: tab.workspace, path: tab.path, content: doc.toString() });
      tab.saved = doc;
      tab.tabEl.classList.remove('tab-orphan');
      this.setMessage(`Guardado ${new Date().toLocaleTimeString('es-ES')}`);
      bus.filesChanged.emit({ workspace: tab.workspace, dir: tab.path.includes('/') ? tab.path.slice(0, tab.path.lastIndexOf('/')) : '' });
    } catch (e) {
      this.setMessage(`No se pudo guardar: ${errorText(e)}`, true);
      toast(`No se pudo guardar ${baseName(tab.path)}: ${errorText(e)}`, 'error');
    } finally {
      this.saveBtn.disabled = false;
      this.updateChrome();
    }
  }

  private runSelection(): void {
    if (!this.active) return;
    const state = this.view.state;
    const sel = state.selection.main;
    let code: string;
    if (sel.empty) {
      const line = state.doc.lineAt(sel.head);
      code = line.text;
      const next = Math.min(line.number + 1, state.doc.lines);
      this.view.dispatch({ selection: { anchor: state.doc.line(next).from }, scrollIntoView: true });
    } else code = state.sliceDoc(sel.from, sel.to);
    bus.runInConsole.emit(code);
  }

  private setMessage(text: string, error = false): void {
    this.statusMsg.textContent = text;
    this.statusMsg.classList.toggle('error', error);
  }

  private updateChrome(): void {
    const tab = this.active;
    for (const t of this.tabs) {
      t.tabEl.classList.toggle('active', t === tab);
      t.tabEl.classList.toggle('dirty', this.isDirty(t));
      t.tabEl.querySelector('.tab-label')?.setAttribute('aria-selected', String(t === tab));
    }
    this.view.dom.hidden = !tab;
    this.empty.hidden = Boolean(tab);
    this.saveBtn.disabled = !tab;
    const lang = tab ? languageFor(tab.path).name : '';
    this.runBtn.hidden = lang !== 'R';
    clear(this.status);
    if (tab) {
      this.status.append(
        h('span', { class: 'status-path' }, `${tab.workspaceLabel} · ${tab.path}`),
        h('span', null, lang),
        h('span', null, this.isDirty(tab) ? 'Sin guardar' : 'Sin cambios'),
        this.statusMsg,
      );
    }
  }
}
