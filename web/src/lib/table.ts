// Plain data tables for the administration sections.
import { h } from './dom';

export interface Column<T> {
  title: string;
  render: (row: T) => Node | string | number | null | (Node | string)[];
  class?: string;
  sortKey?: (row: T) => string | number;
}

export function dataTable<T>(columns: Column<T>[], rows: T[], opts: { empty?: string; caption?: string } = {}): HTMLElement {
  if (!rows.length) return h('div', { class: 'empty-state small' }, h('p', null, opts.empty || 'No hay elementos.'));
  const table = h('table', { class: 'data-table' },
    opts.caption ? h('caption', { class: 'sr-only' }, opts.caption) : null,
    h('thead', null, h('tr', null, columns.map((c) => h('th', { scope: 'col', class: c.class }, c.title)))),
    h('tbody', null, rows.map((r) => h('tr', null, columns.map((c) => {
      const v = c.render(r);
      return h('td', { class: c.class }, v as Node);
    })))));
  return h('div', { class: 'table-scroll' }, table);
}

export function yesNo(v: unknown, yes = 'Sí', no = 'No'): HTMLElement {
  const on = v === true || v === 1 || v === '1';
  return h('span', { class: on ? 'pill pill-on' : 'pill pill-off' }, on ? yes : no);
}
