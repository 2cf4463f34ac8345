// R runtimes: status of each catalogued version, hand registration,
// enabling, and installation as a background job.
import { api, qs } from '../../lib/api';
import { h, clear, button } from '../../lib/dom';
import { dataTable, yesNo } from '../../lib/table';
import { formDialog, toast, showError, errorText } from '../../lib/ui';
import { Job, statusBadge, showJobLog } from '../../lib/jobs';
import { isActiveJob } from '../../lib/format';
import { registerSection } from '../registry';

interface RVersion {
  id: number; version: string; binary_path: string; installed: number; enabled: number; source: string;
  binary_exists: boolean; usable: boolean;
}

const SOURCES: Record<string, string> = {
  catalog: 'Catálogo', bundled: 'Incluida', system: 'Sistema', detected: 'Detectada', manual: 'Manual',
};

const flag = (v: unknown) => v === true || v === 1 || v === '1';

async function register(reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: 'Registrar versión de R',
    intro: 'Para una instalación de R que ya existe en el servidor. Si la marcas como instalada se comprueba el binario.',
    submitLabel: 'Registrar',
    fields: [
      { name: 'version', label: 'Versión', required: true, placeholder: '4.3.2', hint: 'Tal como la indica R --version, por ejemplo 4.3.2.' },
      { name: 'binary_path', label: 'Ruta del binario R', required: true, placeholder: '/opt/R/4.3.2/bin/R' },
      { name: 'installed', label: 'Instalada', type: 'checkbox', value: true },
      { name: 'enabled', label: 'Activa para los usuarios', type: 'checkbox', value: true },
    ],
    onSubmit: async (v) => {
      if (v.enabled && !v.installed) throw new Error('Instala R antes de activarla.');
      await api.post('/admin/api/r-versions', {
        version: String(v.version).trim(), binary_path: String(v.binary_path).trim(), installed: v.installed, enabled: v.enabled,
      });
      toast(`R ${String(v.version).trim()} registrada.`, 'success');
    },
  });
  if (ok) reload();
}

async function edit(r: RVersion, reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: `R ${r.version}`,
    submitLabel: 'Guardar',
    fields: [
      { name: 'binary_path', label: 'Ruta del binario R', required: true, value: r.binary_path },
      { name: 'installed', label: 'Instalada', type: 'checkbox', value: flag(r.installed) },
      { name: 'enabled', label: 'Activa para los usuarios', type: 'checkbox', value: flag(r.enabled) },
    ],
    onSubmit: async (v) => {
      const body: Record<string, unknown> = {};
      if (String(v.binary_path).trim() !== r.binary_path) body.binary_path = String(v.binary_path).trim();
      if (v.installed !== flag(r.installed)) body.installed = v.installed;
      if (v.enabled !== flag(r.enabled)) body.enabled = v.enabled;
      if (!Object.keys(body).length) return;
      await api.patch(`/admin/api/r-versions/${r.id}`, body);
      toast(`R ${r.version} actualizada.`, 'success');
    },
  });
  if (ok) reload();
}

registerSection({
  id: 'r',
  title: 'Versiones de R',
  icon: 'r',
  order: 40,
  description: 'Versiones de R del servidor. Solo las instaladas, activas y con binario ejecutable llegan a los usuarios.',
  render: (root) => {
    const list = h('div', { class: 'section-content' }, h('p', { class: 'muted' }, 'Cargando…'));
    const installs = new Map<string, Job>();
    let timer = 0;
    let gone = false;

    const pollJobs = async () => {
      clearTimeout(timer);
      const ids = [...installs.values()].filter((j) => isActiveJob(j.status)).map((j) => j.id);
      if (!ids.length || gone) return;
      try {
        const jobs = await api.get<Job[]>(`/admin/api/jobs/status?${qs({ ids: ids.join(',') })}`);
        let finished = false;
        for (const j of jobs) {
          const version = [...installs.entries()].find(([, x]) => x.id === j.id)?.[0];
          if (!version) continue;
          if (!isActiveJob(j.status)) {
            finished = true;
            toast(j.message || `Instalación de R ${version}: ${j.status}`, j.status === 'succeeded' ? 'success' : 'error');
          }
          installs.set(version, j);
        }
        if (finished) await load();
        else draw(lastRows);
      } catch { /* keep polling */ }
      if (!gone) timer = window.setTimeout(() => void pollJobs(), 3000);
    };

    const install = async (r: RVersion) => {
      try {
        const res = await api.post<{ installed?: boolean; message?: string; job_id?: string; status?: string }>(
          '/admin/api/r-versions/install', { version: r.version });
        if (res.installed) {
          toast(res.message || `R ${r.version} ya estaba instalado.`, 'info');
          await load();
          return;
        }
        if (res.job_id) {
          installs.set(r.version, { id: res.job_id, status: res.status || 'queued', label: r.version, kind: 'install-r', message: '' });
          toast(`Instalación de R ${r.version} en cola.`, 'success');
          draw(lastRows);
          void pollJobs();
        }
      } catch (e) {
        showError(e);
      }
    };

    const toggle = async (r: RVersion) => {
      try {
        await api.patch(`/admin/api/r-versions/${r.id}`, { enabled: !flag(r.enabled) });
        toast(flag(r.enabled) ? `R ${r.version} desactivada.` : `R ${r.version} activada.`, 'success');
      } catch (e) { showError(e); }
      await load();
    };

    let lastRows: RVersion[] = [];
    const onlyInstalled = h('input', { type: 'checkbox', id: 'r-only-installed' });
    onlyInstalled.addEventListener('change', () => draw(lastRows));
    const draw = (all: RVersion[]) => {
      lastRows = all;
      const rows = onlyInstalled.checked ? all.filter((r) => flag(r.installed) || installs.has(r.version)) : all;
      clear(list);
      list.append(dataTable<RVersion>([
        { title: 'Versión', class: 'nowrap', render: (r) => h('strong', null, `R ${r.version}`) },
        { title: 'Binario', render: (r) => h('code', { class: r.binary_exists ? '' : 'text-danger' }, r.binary_path || '—'), class: 'small' },
        { title: 'Origen', render: (r) => SOURCES[r.source] || r.source || '—' },
        { title: 'Instalada', render: (r) => yesNo(r.installed) },
        { title: 'Activa', render: (r) => yesNo(r.enabled) },
        { title: 'Binario existe', render: (r) => yesNo(r.binary_exists) },
        { title: 'Utilizable', render: (r) => yesNo(r.usable) },
        { title: 'Acciones', class: 'cell-actions', render: (r) => {
          const job = installs.get(r.version);
          const out: (Node | string)[] = [];
          if (job) {
            out.push(statusBadge(job.status),
              button(`Log de la instalación de R ${r.version}`, () => void showJobLog(job, '/admin/api/jobs'), { kind: 'ghost', icon: 'log', iconOnly: true }));
          }
          if (!flag(r.installed) && !(job && isActiveJob(job.status))) {
            out.push(button('Instalar', () => void install(r), { kind: 'primary', icon: 'download' }));
          }
          if (flag(r.installed)) {
            out.push(button(flag(r.enabled) ? 'Desactivar' : 'Activar', () => void toggle(r), { kind: 'ghost', icon: flag(r.enabled) ? 'pause' : 'play' }));
          }
          out.push(button(`Editar R ${r.version}`, () => void edit(r, load), { kind: 'ghost', icon: 'edit', iconOnly: true }));
          return out;
        } },
      ], rows, { empty: 'No hay versiones de R en el catálogo.', caption: 'Versiones de R' }));
    };

    const load = async () => {
      try {
        draw(await api.get<RVersion[]>('/admin/api/r-versions'));
      } catch (e) {
        clear(list);
        list.append(h('p', { class: 'alert alert-error' }, errorText(e)));
      }
    };

    const adopt = async () => {
      // Installs started earlier (or from another tab) show up as well.
      try {
        const jobs = await api.get<Job[]>('/admin/api/jobs');
        for (const j of jobs) {
          if (j.kind === 'install-r' && isActiveJob(j.status) && !installs.has(j.label)) installs.set(j.label, j);
        }
        if (installs.size) { draw(lastRows); void pollJobs(); }
      } catch { /* the list still works without it */ }
    };

    root.append(h('div', { class: 'section-toolbar' },
      h('div', { class: 'field-check' }, onlyInstalled, h('label', { for: 'r-only-installed' }, 'Mostrar solo las instaladas')),
      button('Registrar versión', () => void register(load), { kind: 'primary', icon: 'plus' })), list);
    void load().then(adopt);
    return () => { gone = true; clearTimeout(timer); };
  },
});
