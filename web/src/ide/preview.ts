// Preview pane: images, PDFs, HTML, CSV/TSV tables and plain text.
import { h, clear, button, icon } from '../lib/dom';
import { errorText } from '../lib/ui';
import { baseName, previewKind, rawUrl, viewUrl, downloadUrl, suffix } from './paths';

const MAX_TABLE_ROWS = 1000;

export function parseDelimited(text: string, sep: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') { field += '"'; i++; } else quoted = false;
      } else field += c;
    } else if (c === '"' && field === '') quoted = true;
    else if (c === sep) { row.push(field); field = ''; }
    else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      row.push(field); field = '';
      rows.push(row); row = [];
      if (rows.length > MAX_TABLE_ROWS + 1) return rows;
    } else field += c;
  }
  if (field !== '' || row.length) { row.push(field); rows.push(row); }
  return rows;
}

export class PreviewPane {
  private title: HTMLElement;
  private actions: HTMLElement;
  private body: HTMLElement;
  private current: { workspace: string; path: string } | null = null;
  private seq = 0;

  constructor(root: HTMLElement) {
    this.title = h('h2', { class: 'pane-title', id: 'preview-title' }, 'Vista previa');
    this.actions = h('div', { class: 'toolbar-actions' });
    this.body = h('div', { class: 'preview-body', 'aria-labelledby': 'preview-title' });
    root.append(h('div', { class: 'pane-toolbar' }, this.title, this.actions), this.body);
    this.showEmpty();
  }

  get shown(): { workspace: string; path: string } | null {
    return this.current;
  }

  private showEmpty(): void {
    clear(this.body);
    this.body.append(h('div', { class: 'empty-state' }, icon('eye'),
      h('p', null, 'Selecciona una imagen, un PDF, una página HTML o una tabla CSV para verla aquí.'),
      h('p', { class: 'muted' }, 'Los gráficos creados en la consola R se abren aquí automáticamente.')));
  }

  clearIf(workspace: string, path: string): void {
    if (this.current && this.current.workspace === workspace
      && (this.current.path === path || this.current.path.startsWith(`${path}/`))) {
      this.current = null;
      this.title.textContent = 'Vista previa';
      clear(this.actions);
      this.showEmpty();
    }
  }

  show(workspace: string, path: string): void {
    const seq = ++this.seq;
    this.current = { workspace, path };
    const name = baseName(path);
    this.title.textContent = name;
    this.title.title = path;
    clear(this.actions);
    const bust = `t=${Date.now()}`;
    this.actions.append(
      button('Recargar', () => this.show(workspace, path), { icon: 'refresh', iconOnly: true, kind: 'ghost' }),
      h('a', { class: 'btn btn-ghost btn-icon', href: viewUrl(workspace, path), target: '_blank', rel: 'noopener',
        title: 'Abrir en una pestaña nueva', 'aria-label': 'Abrir en una pestaña nueva' }, icon('external')),
      h('a', { class: 'btn btn-ghost btn-icon', href: downloadUrl(workspace, path), download: name,
        title: 'Descargar', 'aria-label': 'Descargar' }, icon('download')),
    );
    clear(this.body);
    const kind = previewKind(path);
    const frame = this.body;
    frame.dataset.kind = kind;
    frame.dataset.path = path;
    switch (kind) {
      case 'image': {
        const img = h('img', { class: 'preview-image', alt: name, src: `${rawUrl(workspace, path)}&${bust}` });
        img.addEventListener('error', () => this.fail(seq, 'No se pudo cargar la imagen.'));
        frame.append(h('div', { class: 'preview-image-wrap' }, img));
        break;
      }
      case 'pdf':
        frame.append(h('iframe', { class: 'preview-frame', title: `PDF ${name}`, src: `${viewUrl(workspace, path)}?${bust}` }));
        break;
      case 'html':
        // Not sandboxed: R saves widgets with their scripts beside the page
        // (selfcontained = FALSE), and a sandboxed (opaque-origin) frame would
        // fetch them without the session cookie.
        frame.append(h('iframe', { class: 'preview-frame', title: `Página ${name}`, src: `${viewUrl(workspace, path)}?${bust}` }));
        break;
      case 'table':
      case 'text':
        frame.append(h('p', { class: 'muted pad' }, 'Cargando…'));
        void this.loadText(seq, workspace, path, kind);
        break;
      default:
        frame.append(h('div', { class: 'empty-state' }, icon('file'),
          h('p', null, 'Este tipo de archivo no tiene vista previa.'),
          h('a', { class: 'btn', href: downloadUrl(workspace, path), download: name }, icon('download'),
            h('span', null, 'Descargar'))));
    }
  }

  private fail(seq: number, message: string): void {
    if (seq !== this.seq) return;
    clear(this.body);
    this.body.append(h('p', { class: 'alert alert-error' }, message));
  }

  private async loadText(seq: number, workspace: string, path: string, kind: 'table' | 'text'): Promise<void> {
    let text: string;
    try {
      const res = await fetch(`${rawUrl(workspace, path)}&t=${Date.now()}`, { credentials: 'same-origin' });
      if (!res.ok) {
        let detail = '';
        try { detail = (await res.json()).detail; } catch { /* not JSON */ }
        throw new Error(typeof detail === 'string' && detail ? detail : `Error ${res.status}`);
      }
      text = await res.text();
    } catch (e) {
      this.fail(seq, `No se pudo cargar el archivo: ${errorText(e)}`);
      return;
    }
    if (seq !== this.seq) return;
    clear(this.body);
    if (kind === 'text') {
      this.body.append(h('pre', { class: 'preview-text' }, text.length > 500000 ? `${text.slice(0, 500000)}\n…` : text));
      return;
    }
    const rows = parseDelimited(text, suffix(path).toLowerCase() === '.tsv' ? '\t' : ',');
    if (!rows.length) {
      this.body.append(h('p', { class: 'muted pad' }, 'La tabla está vacía.'));
      return;
    }
    const [head, ...data] = rows;
    const shown = data.slice(0, MAX_TABLE_ROWS);
    const table = h('table', { class: 'data-table' },
      h('thead', null, h('tr', null, h('th', { class: 'rownum' }, '#'), head.map((c) => h('th', { scope: 'col' }, c)))),
      h('tbody', null, shown.map((r, i) => h('tr', null, h('td', { class: 'rownum' }, i + 1), r.map((c) => h('td', null, c))))));
    const note = data.length > MAX_TABLE_ROWS
      ? h('p', { class: 'muted pad' }, `Mostrando las primeras ${MAX_TABLE_ROWS} filas.`)
      : h('p', { class: 'muted pad' }, `${shown.length} filas · ${head.length} columnas`);
    this.body.append(note, h('div', { class: 'table-scroll' }, table));
  }
}
