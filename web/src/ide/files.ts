// File tree of the current workspace: lazy folders, create, upload (picker
// and drag and drop, with progress), rename, delete and download.
import { api, qs, upload } from '../lib/api';
import { h, clear, button, icon } from '../lib/dom';
import { formatBytes, formatDate } from '../lib/format';
import { toast, errorText, formDialog, confirmDialog, showError } from '../lib/ui';
import { bus } from './events';
import { baseName, dirName, joinPath, downloadUrl, iconFor, isTextFile, isPreviewable, previewKind } from './paths';

export interface Entry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: number;
}

export interface FileTreeHooks {
  moved: (from: string, to: string | null) => void;
  /** Called after every drawing of the tree. */
  rendered?: () => void;
}

export class FileTree {
  private workspace = 'home';
  private listings = new Map<string, Entry[]>();
  private expanded = new Set<string>();
  private selected: Entry | null = null;
  private list: HTMLElement;
  private uploads: HTMLElement;
  private target: HTMLElement;
  private picker: HTMLInputElement;
  private root: HTMLElement;
  private loadSeq = 0;

  constructor(root: HTMLElement, private hooks: FileTreeHooks) {
    this.root = root;
    this.picker = h('input', { type: 'file', multiple: true, hidden: true, 'aria-hidden': 'true', tabindex: -1 });
    this.picker.addEventListener('change', () => {
      const files = Array.from(this.picker.files || []);
      this.picker.value = '';
      if (files.length) this.uploadFiles(files, this.targetDir());
    });
    const toolbar = h('div', { class: 'pane-toolbar' },
      h('h2', { class: 'pane-title', id: 'files-title' }, 'Archivos'),
      h('div', { class: 'toolbar-actions' },
        button('Nuevo archivo', () => void this.newFile(), { icon: 'file-plus', iconOnly: true, kind: 'ghost' }),
        button('Nueva carpeta', () => void this.newFolder(), { icon: 'folder-plus', iconOnly: true, kind: 'ghost' }),
        button('Subir archivos', () => this.picker.click(), { icon: 'upload', iconOnly: true, kind: 'ghost' }),
        button('Actualizar', () => void this.reload(), { icon: 'refresh', iconOnly: true, kind: 'ghost' })));
    this.target = h('div', { class: 'tree-target muted' });
    this.list = h('div', { class: 'tree', role: 'tree', 'aria-labelledby': 'files-title' });
    this.list.addEventListener('keydown', (ev) => this.onKey(ev));
    this.uploads = h('div', { class: 'uploads', 'aria-live': 'polite' });
    const dropHint = h('div', { class: 'drop-hint', 'aria-hidden': 'true' }, icon('upload'), h('span', null, 'Suelta los archivos para subirlos'));
    root.append(toolbar, this.target, this.list, this.uploads, dropHint, this.picker);
    this.setupDrop();
  }

  setWorkspace(id: string): void {
    this.workspace = id;
    this.listings.clear();
    this.expanded.clear();
    this.selected = null;
    void this.reload();
  }

  /** Folder that new files, folders and uploads go to. */
  targetDir(): string {
    if (!this.selected) return '';
    return this.selected.is_dir ? this.selected.path : dirName(this.selected.path);
  }

  async reload(): Promise<void> {
    const seq = ++this.loadSeq;
    const dirs = ['', ...[...this.expanded].sort()];
    if (!this.listings.size) {
      clear(this.list);
      this.list.append(h('p', { class: 'muted pad' }, 'Cargando…'));
    }
    const fresh = new Map<string, Entry[]>();
    await Promise.all(dirs.map(async (d) => {
      try {
        fresh.set(d, await this.fetchDir(d));
      } catch (e) {
        if (d === '') {
          if (seq === this.loadSeq) this.showError(e);
          throw e;
        }
        this.expanded.delete(d);
      }
    })).then(() => {
      if (seq !== this.loadSeq) return;
      this.listings = fresh;
      this.render();
    }, () => undefined);
  }

  async refreshDir(dir: string): Promise<void> {
    if (dir !== '' && !this.expanded.has(dir)) {
      // Show the changed folder open, with its parents.
      let d = dir;
      while (d) { this.expanded.add(d); d = dirName(d); }
    }
    await this.reload();
  }

  private async fetchDir(dir: string): Promise<Entry[]> {
    const res = await api.get<{ entries: Entry[] }>(`/api/files?${qs({ path: dir, workspace: this.workspace })}`);
    return res.entries || [];
  }

  private showError(e: unknown): void {
    this.hooks.rendered?.();
    clear(this.list);
    this.list.append(h('div', { class: 'alert alert-error' }, errorText(e)),
      button('Reintentar', () => void this.reload(), { icon: 'refresh' }));
  }

  private render(): void {
    const focusedPath = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>('.tree-row')?.dataset.path;
    clear(this.list);
    const rows: HTMLElement[] = [];
    const walk = (dir: string, depth: number) => {
      for (const entry of this.listings.get(dir) || []) {
        rows.push(this.row(entry, depth));
        if (entry.is_dir && this.expanded.has(entry.path)) {
          if (this.listings.has(entry.path)) walk(entry.path, depth + 1);
        }
      }
    };
    walk('', 1);
    if (!rows.length) {
      this.list.append(h('div', { class: 'empty-state small' },
        h('p', null, 'Este espacio está vacío.'),
        h('p', { class: 'muted' }, 'Crea un archivo o arrastra archivos aquí para subirlos.')));
    }
    this.list.append(...rows);
    const sel = this.selected && rows.find((r) => r.dataset.path === this.selected?.path);
    if (!sel) this.selected = null;
    (sel || rows[0])?.setAttribute('tabindex', '0');
    if (focusedPath) rows.find((r) => r.dataset.path === focusedPath)?.focus();
    this.target.textContent = `Destino: /${this.targetDir()}`;
    if (!performance.getEntriesByName('bw-tree-rendered').length) performance.mark('bw-tree-rendered');
    this.hooks.rendered?.();
  }

  private row(entry: Entry, depth: number): HTMLElement {
    const open = entry.is_dir && this.expanded.has(entry.path);
    const actions = h('span', { class: 'row-actions' });
    if (!entry.is_dir) {
      actions.append(h('a', {
        class: 'btn btn-ghost btn-icon btn-xs', href: downloadUrl(this.workspace, entry.path), download: entry.name,
        title: `Descargar ${entry.name}`, 'aria-label': `Descargar ${entry.name}`, tabindex: -1,
      }, icon('download')));
    }
    const ren = button(`Renombrar ${entry.name}`, (ev) => { ev.stopPropagation(); void this.rename(entry); }, { icon: 'edit', iconOnly: true, kind: 'ghost' });
    const del = button(`Eliminar ${entry.name}`, (ev) => { ev.stopPropagation(); void this.remove(entry); }, { icon: 'trash', iconOnly: true, kind: 'ghost' });
    for (const b of [ren, del]) { b.classList.add('btn-xs'); b.tabIndex = -1; }
    actions.append(ren, del);
    const row = h('div', {
      class: `tree-row${this.selected?.path === entry.path ? ' selected' : ''}`, role: 'treeitem', tabindex: -1,
      'aria-level': depth, 'aria-selected': String(this.selected?.path === entry.path),
      'aria-expanded': entry.is_dir ? String(open) : undefined,
      title: entry.is_dir ? entry.path : `${entry.path} · ${formatBytes(entry.size)} · ${formatDate(entry.modified)}`,
      dataset: { path: entry.path, dir: entry.is_dir ? '1' : '0' },
      style: `--depth:${depth - 1}`,
    },
    h('span', { class: 'twisty' }, entry.is_dir ? icon(open ? 'chevron-down' : 'chevron-right') : null),
    icon(entry.is_dir && open ? 'folder-open' : iconFor(entry.path, entry.is_dir)),
    h('span', { class: 'row-name' }, entry.name),
    h('span', { class: 'row-meta' }, entry.is_dir ? '' : formatBytes(entry.size)),
    actions);
    row.addEventListener('click', () => this.activate(entry));
    row.addEventListener('focus', () => {
      for (const r of this.list.querySelectorAll('.tree-row[tabindex="0"]')) if (r !== row) r.setAttribute('tabindex', '-1');
      row.setAttribute('tabindex', '0');
    });
    return row;
  }

  private select(entry: Entry): void {
    this.selected = entry;
    for (const r of this.list.querySelectorAll<HTMLElement>('.tree-row')) {
      const on = r.dataset.path === entry.path;
      r.classList.toggle('selected', on);
      r.setAttribute('aria-selected', String(on));
    }
    this.target.textContent = `Destino: /${this.targetDir()}`;
  }

  private activate(entry: Entry): void {
    this.select(entry);
    if (entry.is_dir) {
      void this.toggle(entry);
      return;
    }
    if (isTextFile(entry.path)) bus.openFile.emit({ workspace: this.workspace, path: entry.path });
    const kind = previewKind(entry.path);
    if (isPreviewable(entry.path) && (!isTextFile(entry.path) || kind === 'table' || kind === 'html')) {
      bus.preview.emit({ workspace: this.workspace, path: entry.path });
    } else if (!isTextFile(entry.path)) {
      bus.preview.emit({ workspace: this.workspace, path: entry.path });
    }
  }

  private async toggle(entry: Entry): Promise<void> {
    if (this.expanded.has(entry.path)) {
      this.expanded.delete(entry.path);
      this.render();
      return;
    }
    this.expanded.add(entry.path);
    try {
      this.listings.set(entry.path, await this.fetchDir(entry.path));
    } catch (e) {
      this.expanded.delete(entry.path);
      showError(e);
    }
    this.render();
  }

  private onKey(ev: KeyboardEvent): void {
    const rows = Array.from(this.list.querySelectorAll<HTMLElement>('.tree-row'));
    const current = (ev.target as HTMLElement).closest<HTMLElement>('.tree-row');
    if (!current) return;
    const i = rows.indexOf(current);
    const entry = this.entryAt(current.dataset.path || '');
    const move = (j: number) => { const r = rows[Math.max(0, Math.min(rows.length - 1, j))]; r?.focus(); };
    switch (ev.key) {
      case 'ArrowDown': move(i + 1); break;
      case 'ArrowUp': move(i - 1); break;
      case 'Home': move(0); break;
      case 'End': move(rows.length - 1); break;
      case 'ArrowRight':
        if (entry?.is_dir && !this.expanded.has(entry.path)) void this.toggle(entry);
        else move(i + 1);
        break;
      case 'ArrowLeft':
        if (entry?.is_dir && this.expanded.has(entry.path)) void this.toggle(entry);
        else rows.find((r) => r.dataset.path === dirName(current.dataset.path || ''))?.focus();
        break;
      case 'Enter':
      case ' ':
        if (entry) this.activate(entry);
        break;
      case 'F2':
        if (entry) void this.rename(entry);
        break;
      case 'Delete':
        if (entry) void this.remove(entry);
        break;
      default:
        return;
    }
    ev.preventDefault();
  }

  private entryAt(path: string): Entry | undefined {
    return this.listings.get(dirName(path))?.find((e) => e.path === path);
  }

  private async newFile(): Promise<void> {
    const dir = this.targetDir();
    let created = '';
    await formDialog({
      title: 'Nuevo archivo',
      intro: `Se creará en /${dir}`,
      submitLabel: 'Crear',
      fields: [{ name: 'name', label: 'Nombre del archivo', required: true, placeholder: 'analisis.R' }],
      onSubmit: async (v) => {
        const name = String(v.name).trim();
        if (!name || name.includes('/')) throw new Error('Escribe un nombre de archivo sin barras.');
        const path = joinPath(dir, name);
        if (this.entryAt(path)) throw new Error('Ya existe un archivo con ese nombre.');
        await api.put('/api/files/content', { workspace: this.workspace, path, content: '' });
        created = path;
      },
    });
    if (!created) return;
    await this.refreshDir(dir);
    bus.filesChanged.emit({ workspace: this.workspace, dir });
    const entry = this.entryAt(created);
    if (entry) this.select(entry);
    if (isTextFile(created)) bus.openFile.emit({ workspace: this.workspace, path: created });
  }

  private async newFolder(): Promise<void> {
    const dir = this.targetDir();
    let created = '';
    await formDialog({
      title: 'Nueva carpeta',
      intro: `Se creará en /${dir}`,
      submitLabel: 'Crear',
      fields: [{ name: 'name', label: 'Nombre de la carpeta', required: true }],
      onSubmit: async (v) => {
        const name = String(v.name).trim();
        if (!name || name.includes('/')) throw new Error('Escribe un nombre de carpeta sin barras.');
        const res = await api.post<{ path: string }>('/api/files/folder', { workspace: this.workspace, path: joinPath(dir, name) });
        created = res.path || joinPath(dir, name);
      },
    });
    if (!created) return;
    this.expanded.add(created);
    await this.refreshDir(dir);
    const entry = this.entryAt(created);
    if (entry) this.select(entry);
    bus.filesChanged.emit({ workspace: this.workspace, dir });
  }

  private async rename(entry: Entry): Promise<void> {
    let target = '';
    await formDialog({
      title: `Renombrar ${entry.is_dir ? 'carpeta' : 'archivo'}`,
      submitLabel: 'Renombrar',
      fields: [{ name: 'target', label: 'Nueva ruta', value: entry.path, required: true,
        hint: 'Puedes cambiar el nombre o moverlo a otra carpeta del mismo espacio.' }],
      onSubmit: async (v) => {
        const t = String(v.target).trim().replace(/^\/+|\/+$/g, '');
        if (!t) throw new Error('Escribe la nueva ruta.');
        if (t === entry.path) return;
        const res = await api.post<{ path: string }>('/api/files/rename', { workspace: this.workspace, source: entry.path, target: t });
        target = res.path || t;
      },
    });
    if (!target) return;
    this.hooks.moved(entry.path, target);
    if (this.expanded.delete(entry.path)) this.expanded.add(target);
    await this.refreshDir(dirName(target));
    const moved = this.entryAt(target);
    if (moved) this.select(moved);
    bus.filesChanged.emit({ workspace: this.workspace });
  }

  private async remove(entry: Entry): Promise<void> {
    const ok = await confirmDialog(`Eliminar ${entry.is_dir ? 'carpeta' : 'archivo'}`,
      entry.is_dir
        ? `¿Eliminar la carpeta «${entry.path}» y todo su contenido? No se puede deshacer.`
        : `¿Eliminar «${entry.path}»? No se puede deshacer.`, 'Eliminar');
    if (!ok) return;
    try {
      await api.post('/api/files/delete', { workspace: this.workspace, path: entry.path });
    } catch (e) {
      showError(e);
      return;
    }
    this.hooks.moved(entry.path, null);
    if (this.selected?.path === entry.path) this.selected = null;
    this.expanded.delete(entry.path);
    await this.reload();
    toast(`Eliminado ${entry.name}.`, 'success');
    bus.filesChanged.emit({ workspace: this.workspace });
  }

  private setupDrop(): void {
    let depth = 0;
    const rowDir = (ev: DragEvent): string => {
      const row = (ev.target as HTMLElement).closest<HTMLElement>('.tree-row');
      if (!row) return this.targetDir();
      return row.dataset.dir === '1' ? row.dataset.path || '' : dirName(row.dataset.path || '');
    };
    const hasFiles = (ev: DragEvent) => Array.from(ev.dataTransfer?.types || []).includes('Files');
    this.root.addEventListener('dragenter', (ev) => {
      if (!hasFiles(ev)) return;
      ev.preventDefault();
      depth++;
      this.root.classList.add('dragging');
    });
    this.root.addEventListener('dragover', (ev) => {
      if (!hasFiles(ev)) return;
      ev.preventDefault();
      if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
      const dir = rowDir(ev);
      for (const r of this.list.querySelectorAll<HTMLElement>('.tree-row.drop-target')) r.classList.remove('drop-target');
      if (dir) this.list.querySelector<HTMLElement>(`.tree-row[data-path="${CSS.escape(dir)}"]`)?.classList.add('drop-target');
    });
    this.root.addEventListener('dragleave', () => {
      depth = Math.max(0, depth - 1);
      if (!depth) this.endDrag();
    });
    this.root.addEventListener('drop', (ev) => {
      if (!hasFiles(ev)) return;
      ev.preventDefault();
      depth = 0;
      this.endDrag();
      const dt = ev.dataTransfer;
      if (!dt) return;
      const files: File[] = [];
      let skipped = 0;
      const items = Array.from(dt.items || []);
      if (items.length) {
        for (const item of items) {
          if (item.kind !== 'file') continue;
          const entry = item.webkitGetAsEntry?.();
          if (entry && entry.isDirectory) { skipped++; continue; }
          const f = item.getAsFile();
          if (f) files.push(f);
        }
      } else files.push(...Array.from(dt.files));
      if (skipped) toast('Las carpetas no se pueden subir arrastrándolas; sube sus archivos.', 'info');
      if (files.length) this.uploadFiles(files, rowDir(ev));
    });
  }

  private endDrag(): void {
    this.root.classList.remove('dragging');
    for (const r of this.list.querySelectorAll<HTMLElement>('.tree-row.drop-target')) r.classList.remove('drop-target');
  }

  uploadFiles(files: File[], dir: string): void {
    const workspace = this.workspace;
    const total = files.reduce((n, f) => n + f.size, 0);
    const label = files.length === 1 ? files[0].name : `${files.length} archivos`;
    const bar = h('progress', { max: 100, value: 0, 'aria-label': `Progreso de ${label}` });
    const pct = h('span', { class: 'upload-pct' }, '0 %');
    const item = h('div', { class: 'upload-item' },
      h('div', { class: 'upload-head' }, icon('upload'), h('span', { class: 'upload-name', title: label }, label),
        h('span', { class: 'muted' }, formatBytes(total)), pct),
      bar);
    const form = new FormData();
    form.append('path', dir);
    form.append('workspace', workspace);
    for (const f of files) form.append('files', f, f.name);
    const job = upload<{ saved: { path: string; size: number }[] }>('/api/files/upload', form, (loaded, all) => {
      const p = all ? Math.round((loaded / all) * 100) : 0;
      bar.value = p;
      pct.textContent = `${p} %`;
    });
    const cancel = button(`Cancelar la subida de ${label}`, () => job.abort(), { icon: 'x', iconOnly: true, kind: 'ghost' });
    cancel.classList.add('btn-xs');
    item.querySelector('.upload-head')?.appendChild(cancel);
    this.uploads.appendChild(item);
    job.promise.then((res) => {
      bar.value = 100;
      pct.textContent = 'Subido';
      item.classList.add('done');
      cancel.remove();
      setTimeout(() => item.remove(), 4000);
      const n = res?.saved?.length ?? files.length;
      toast(n === 1 ? `Subido ${baseName(res?.saved?.[0]?.path || label)}.` : `Subidos ${n} archivos.`, 'success');
      if (workspace === this.workspace) void this.refreshDir(dir);
      bus.filesChanged.emit({ workspace, dir });
    }, (e) => {
      item.classList.add('failed');
      pct.textContent = 'Error';
      cancel.remove();
      item.appendChild(h('p', { class: 'upload-error' }, errorText(e)));
      item.appendChild(button('Descartar', () => item.remove(), { kind: 'ghost' }));
      if (workspace === this.workspace) void this.reload();
    });
  }
}
