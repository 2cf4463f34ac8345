// Jobs panel of the IDE: the user's script jobs, their state and logs.
import { api } from '../lib/api';
import { h, clear, button } from '../lib/dom';
import { isActiveJob } from '../lib/format';
import { confirmDialog, errorText, toast } from '../lib/ui';
import { Job, statusBadge, showJobLog, jobTimes, jobTitleAttr } from '../lib/jobs';
import { bus } from './events';

export class JobsPanel {
  private list: HTMLElement;
  private timer = 0;
  private visible = false;
  private jobs: Job[] = [];
  private loaded = false;
  onCount: (active: number) => void = () => undefined;

  constructor(root: HTMLElement) {
    this.list = h('div', { class: 'jobs-list' });
    root.append(
      h('div', { class: 'console-toolbar' },
        h('span', { class: 'muted' }, 'Trabajos en segundo plano de tus scripts'),
        h('div', { class: 'toolbar-actions' },
          button('Actualizar', () => void this.refresh(), { icon: 'refresh', kind: 'ghost' }),
          button('Borrar historial', () => void this.clearHistory(), { icon: 'trash', kind: 'ghost',
            title: 'Borra los trabajos terminados de la lista' }))),
      this.list);
  }

  setVisible(v: boolean): void {
    this.visible = v;
    if (v) void this.refresh();
  }

  async refresh(): Promise<void> {
    clearTimeout(this.timer);
    try {
      this.jobs = await api.get<Job[]>('/api/jobs');
      this.loaded = true;
      this.render();
    } catch (e) {
      clear(this.list);
      this.list.append(h('p', { class: 'alert alert-error' }, errorText(e)));
    }
    const active = this.jobs.filter((j) => isActiveJob(j.status)).length;
    this.onCount(active);
    if (active || this.visible) this.timer = window.setTimeout(() => void this.refresh(), active ? 3000 : 15000);
  }

  private render(): void {
    clear(this.list);
    if (!this.jobs.length) {
      this.list.append(h('div', { class: 'empty-state small' }, h('p', null, this.loaded ? 'No hay trabajos.' : 'Cargando…'),
        h('p', { class: 'muted' }, 'Los scripts que lances como trabajo aparecerán aquí con su estado y su log.')));
      return;
    }
    const table = h('table', { class: 'data-table jobs-table' },
      h('thead', null, h('tr', null, ['Trabajo', 'Estado', 'Mensaje', 'Cuándo', 'Resultado', ''].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', null, this.jobs.map((job) => h('tr', null,
        h('td', { class: 'cell-strong' }, job.label || job.id),
        h('td', null, statusBadge(job.status)),
        h('td', { class: 'cell-wrap' }, job.message || ''),
        h('td', { title: jobTitleAttr(job) }, jobTimes(job)),
        h('td', null, job.primary_result
          ? h('button', { type: 'button', class: 'link', onclick: () => bus.preview.emit({ workspace: job.workspace || 'home', path: job.primary_result || '' }) },
            job.primary_result)
          : ''),
        h('td', { class: 'cell-actions' }, button('Ver log', () => void showJobLog(job, '/api/jobs'), { icon: 'log', kind: 'ghost' })),
      ))));
    this.list.append(table);
  }

  private async clearHistory(): Promise<void> {
    if (!(await confirmDialog('Borrar historial', 'Se quitarán de la lista los trabajos terminados. Los archivos de resultados no se borran.', 'Borrar historial', false))) return;
    try {
      const res = await api.post<{ deleted: number }>('/api/jobs/clear-history');
      toast(`Se han borrado ${res.deleted ?? 0} trabajos del historial.`, 'success');
    } catch (e) {
      toast(errorText(e), 'error');
    }
    await this.refresh();
  }
}
