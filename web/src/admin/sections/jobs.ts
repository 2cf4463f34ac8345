// All jobs of the server: state, log preview and download.
import { api } from '../../lib/api';
import { h, clear, button } from '../../lib/dom';
import { isActiveJob, JOB_STATUS_LABELS } from '../../lib/format';
import { dataTable } from '../../lib/table';
import { errorText } from '../../lib/ui';
import { Job, statusBadge, showJobLog, jobTimes, jobTitleAttr } from '../../lib/jobs';
import { registerSection } from '../registry';

const KIND_LABELS: Record<string, string> = {
  'install-r': 'Instalación de R',
  'install-python-runtime': 'Instalación de Python',
  'install-package': 'Paquetes R',
  'install-python-package': 'Paquetes Python',
  'user-r-job': 'Script R',
  'user-python-job': 'Script Python',
};

registerSection({
  id: 'trabajos',
  title: 'Trabajos',
  icon: 'log',
  order: 50,
  description: 'Los últimos 100 trabajos de todos los usuarios: instalaciones y scripts.',
  render: (root) => {
    const list = h('div', { class: 'section-content' }, h('p', { class: 'muted' }, 'Cargando…'));
    const status = h('select', { 'aria-label': 'Filtrar por estado' },
      h('option', { value: '' }, 'Todos los estados'),
      Object.entries(JOB_STATUS_LABELS).map(([k, v]) => h('option', { value: k }, v)));
    let jobs: Job[] = [];
    let timer = 0;
    let gone = false;
    const draw = () => {
      const rows = status.value ? jobs.filter((j) => j.status === status.value) : jobs;
      clear(list);
      list.append(dataTable<Job>([
        { title: 'Trabajo', render: (j) => h('div', null, h('strong', null, j.label || j.id), h('div', { class: 'muted small mono' }, j.id)) },
        { title: 'Tipo', render: (j) => KIND_LABELS[j.kind] || j.kind },
        { title: 'Estado', render: (j) => statusBadge(j.status) },
        { title: 'Usuario', render: (j) => j.created_by_username || '—' },
        { title: 'Mensaje', render: (j) => j.message || '', class: 'cell-wrap' },
        { title: 'Cuándo', render: (j) => h('span', { title: jobTitleAttr(j) }, jobTimes(j)), class: 'nowrap' },
        { title: 'Acciones', class: 'cell-actions', render: (j) => [
          button('Ver log', () => void showJobLog(j, '/admin/api/jobs'), { kind: 'ghost', icon: 'log' }),
          h('a', { class: 'btn btn-ghost', href: `/admin/api/jobs/${encodeURIComponent(j.id)}/log`, download: `brantle-job-${j.id}.log` }, 'Descargar'),
        ] },
      ], rows, { empty: 'No hay trabajos.', caption: 'Trabajos' }));
    };
    const load = async () => {
      clearTimeout(timer);
      try {
        jobs = await api.get<Job[]>('/admin/api/jobs');
        draw();
      } catch (e) {
        clear(list);
        list.append(h('p', { class: 'alert alert-error' }, errorText(e)));
      }
      if (!gone) timer = window.setTimeout(() => void load(), jobs.some((j) => isActiveJob(j.status)) ? 3000 : 15000);
    };
    status.addEventListener('change', draw);
    root.append(h('div', { class: 'section-toolbar' }, status,
      button('Actualizar', () => void load(), { kind: 'ghost', icon: 'refresh' })), list);
    void load();
    return () => { gone = true; clearTimeout(timer); };
  },
});
