// Job list and log preview, shared by the IDE jobs panel and the
// administration page (they differ only in their routes).
import { api } from './api';
import { h, clear, button, icon } from './dom';
import { JOB_STATUS_LABELS, formatDate, relativeTime, isActiveJob } from './format';
import { modal, errorText } from './ui';

export interface Job {
  id: string;
  kind: string;
  label: string;
  status: string;
  message: string;
  output?: string;
  result_files?: string[];
  primary_result?: string;
  workspace?: string;
  has_log?: boolean;
  created_by_username?: string;
  created_at?: number;
  started_at?: number;
  finished_at?: number;
}

export interface LogPreview {
  id: string;
  label: string;
  status: string;
  message: string;
  text: string;
  truncated: boolean;
  download_url: string;
  filename: string;
}

export function statusBadge(status: string): HTMLElement {
  return h('span', { class: `badge badge-${status}` },
    isActiveJob(status) ? h('span', { class: 'spinner', 'aria-hidden': 'true' }) : null,
    JOB_STATUS_LABELS[status] || status);
}

export async function showJobLog(job: Pick<Job, 'id' | 'label'>, base: '/api/jobs' | '/admin/api/jobs'): Promise<void> {
  const pre = h('pre', { class: 'log-text', tabindex: 0, 'aria-label': 'Log del trabajo' }, 'Cargando…');
  const head = h('div', { class: 'log-head' });
  const download = h('a', { class: 'btn', href: `${base}/${encodeURIComponent(job.id)}/log`, download: '' },
    icon('download'), h('span', null, 'Descargar log'));
  let stopped = false;
  const m = modal({
    title: `Log · ${job.label || job.id}`, wide: true, body: [head, pre],
    actions: [download, button('Cerrar', () => m.close(), { kind: 'primary' })],
    onClose: () => { stopped = true; },
  });
  const load = async () => {
    try {
      const log = await api.get<LogPreview>(`${base}/${encodeURIComponent(job.id)}/log/text`);
      if (stopped) return;
      download.setAttribute('href', log.download_url);
      download.setAttribute('download', log.filename);
      clear(head);
      head.append(statusBadge(log.status), h('span', { class: 'log-message' }, log.message || ''));
      if (log.truncated) head.append(h('span', { class: 'muted' }, 'Se muestra el final del log.'));
      const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.textContent = log.text || '(log vacío)';
      if (atBottom) pre.scrollTop = pre.scrollHeight;
      if (isActiveJob(log.status)) setTimeout(() => void load(), 3000);
    } catch (e) {
      if (!stopped) pre.textContent = errorText(e);
    }
  };
  await load();
}

export function jobTimes(job: Job): string {
  if (job.finished_at) return `Terminó ${relativeTime(job.finished_at)}`;
  if (job.started_at) return `Empezó ${relativeTime(job.started_at)}`;
  return `Creado ${relativeTime(job.created_at)}`;
}

export function jobTitleAttr(job: Job): string {
  return [`Creado: ${formatDate(job.created_at)}`, `Inicio: ${formatDate(job.started_at)}`,
    `Fin: ${formatDate(job.finished_at)}`].join('\n');
}
