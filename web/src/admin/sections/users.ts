// Users: list with usage, create, edit limits and role, reset password,
// activate/deactivate, delete with or without the home.
import { api } from '../../lib/api';
import { h, clear, button } from '../../lib/dom';
import { formatBytes, formatDate, GIB } from '../../lib/format';
import { dataTable, yesNo } from '../../lib/table';
import { formDialog, toast, showError, FormValues } from '../../lib/ui';
import { registerSection } from '../registry';

export interface AdminUser {
  id: number;
  username: string;
  role: string;
  full_name: string;
  active: number | boolean;
  quota_bytes: number;
  memory_limit_mb: number;
  cpu_limit_percent: number;
  max_processes: number;
  home_path: string;
  usage_bytes: number;
  last_login_at: number | null;
  created_at: number;
  is_current: boolean;
}

const ROLES: [string, string][] = [['user', 'Usuario'], ['admin', 'Administrador']];

export function gibString(bytes: number): string {
  return bytes ? String(Math.round((bytes / GIB) * 1000) / 1000) : '';
}

function gibToBytes(v: string | boolean): number {
  const s = String(v).trim().replace(',', '.');
  if (!s) return 0;
  const n = Number(s);
  if (!Number.isFinite(n) || n < 0) throw new Error('La cuota debe ser un número positivo de GiB.');
  return Math.round(n * GIB);
}

function intOrZero(v: string | boolean, label: string): number {
  const s = String(v).trim();
  if (!s) return 0;
  const n = Number(s);
  if (!Number.isInteger(n) || n < 0) throw new Error(`${label} debe ser un número entero positivo.`);
  return n;
}

const limitFields = (u?: AdminUser) => [
  { name: 'quota', label: 'Cuota de disco (GiB)', type: 'number' as const, step: '0.001', min: 0, half: true,
    value: u ? gibString(u.quota_bytes) : '', placeholder: 'por defecto', hint: 'Mínimo 0,125 GiB.' },
  { name: 'memory_limit_mb', label: 'Memoria (MB)', type: 'number' as const, min: 0, half: true,
    value: u?.memory_limit_mb || '', placeholder: 'por defecto' },
  { name: 'cpu_limit_percent', label: 'CPU (%)', type: 'number' as const, min: 0, half: true,
    value: u?.cpu_limit_percent || '', placeholder: 'por defecto', hint: '100 = un núcleo.' },
  { name: 'max_processes', label: 'Procesos máximos', type: 'number' as const, min: 0, half: true,
    value: u?.max_processes || '', placeholder: 'por defecto' },
];

function limitsFrom(v: FormValues) {
  return {
    quota_bytes: gibToBytes(v.quota),
    memory_limit_mb: intOrZero(v.memory_limit_mb, 'La memoria'),
    cpu_limit_percent: intOrZero(v.cpu_limit_percent, 'La CPU'),
    max_processes: intOrZero(v.max_processes, 'El número de procesos'),
  };
}

function usageCell(u: AdminUser): HTMLElement {
  const quota = Number(u.quota_bytes) || 0;
  const used = Number(u.usage_bytes) || 0;
  if (!quota) return h('span', null, formatBytes(used));
  const pct = Math.min(100, Math.round((used / quota) * 100));
  return h('div', { class: 'usage-cell', title: `${pct} %` },
    h('span', null, `${formatBytes(used)} / ${formatBytes(quota)}`),
    h('meter', { min: 0, max: quota, value: used, low: quota * 0.75, high: quota * 0.9, optimum: 0, 'aria-label': `Uso de ${u.username}` }));
}

function limitsCell(u: AdminUser): string {
  const part = (v: number, unit: string) => (v ? `${v}${unit}` : 'def.');
  return `${part(u.memory_limit_mb, ' MB')} · ${part(u.cpu_limit_percent, ' %')} · ${part(u.max_processes, ' proc.')}`;
}

async function createUser(reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: 'Nuevo usuario',
    submitLabel: 'Crear usuario',
    intro: 'Los usuarios con rol Usuario deberán cambiar la contraseña en su primer inicio de sesión. Los límites vacíos usan los valores por defecto del servidor.',
    fields: [
      { name: 'username', label: 'Usuario', required: true, hint: 'Minúsculas, números, guiones o guion bajo; empieza por letra.', autocomplete: 'off' },
      { name: 'full_name', label: 'Nombre completo' },
      { name: 'password', label: 'Contraseña inicial', type: 'password', required: true, minlength: 8, half: true },
      { name: 'role', label: 'Rol', type: 'select', options: ROLES, value: 'user', half: true },
      ...limitFields(),
    ],
    onSubmit: async (v) => {
      const res = await api.post<{ username: string; home_path: string }>('/admin/api/users', {
        username: String(v.username).trim(), full_name: String(v.full_name).trim(), password: v.password, role: v.role,
        ...limitsFrom(v),
      });
      toast(`Usuario ${res.username} creado (${res.home_path}).`, 'success');
    },
  });
  if (ok) reload();
}

async function editUser(u: AdminUser, reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: `Editar ${u.username}`,
    fields: [
      { name: 'full_name', label: 'Nombre completo', value: u.full_name },
      { name: 'role', label: 'Rol', type: 'select', options: ROLES, value: u.role },
      ...limitFields(u),
    ],
    onSubmit: async (v) => {
      const body: Record<string, unknown> = {};
      if (String(v.full_name) !== (u.full_name || '')) body.full_name = String(v.full_name).trim();
      if (v.role !== u.role) body.role = v.role;
      const limits = limitsFrom(v);
      // A blank quota keeps the current one; the others reset to the default.
      // The form shows the quota rounded: only a typed change counts.
      if (limits.quota_bytes && String(v.quota).trim() !== gibString(u.quota_bytes)) body.quota_bytes = limits.quota_bytes;
      if (limits.memory_limit_mb !== (u.memory_limit_mb || 0)) body.memory_limit_mb = limits.memory_limit_mb;
      if (limits.cpu_limit_percent !== (u.cpu_limit_percent || 0)) body.cpu_limit_percent = limits.cpu_limit_percent;
      if (limits.max_processes !== (u.max_processes || 0)) body.max_processes = limits.max_processes;
      if (!Object.keys(body).length) return;
      await api.patch(`/admin/api/users/${u.id}`, body);
      toast(`Usuario ${u.username} actualizado.`, 'success');
    },
  });
  if (ok) reload();
}

async function resetPassword(u: AdminUser): Promise<void> {
  await formDialog({
    title: `Restablecer la contraseña de ${u.username}`,
    intro: u.role === 'user'
      ? 'El usuario tendrá que cambiarla en su próximo inicio de sesión.'
      : 'Los administradores no están obligados a cambiarla.',
    submitLabel: 'Restablecer',
    fields: [
      { name: 'password', label: 'Nueva contraseña', type: 'password', required: true, minlength: 8 },
      { name: 'repeat', label: 'Repite la contraseña', type: 'password', required: true, minlength: 8 },
    ],
    onSubmit: async (v) => {
      if (v.password !== v.repeat) throw new Error('Las contraseñas no coinciden.');
      await api.patch(`/admin/api/users/${u.id}`, { password: v.password });
      toast(`Contraseña de ${u.username} restablecida.`, 'success');
    },
  });
}

async function toggleActive(u: AdminUser, reload: () => void): Promise<void> {
  const active = Boolean(Number(u.active));
  try {
    await api.patch(`/admin/api/users/${u.id}`, { active: !active });
    toast(active ? `Usuario ${u.username} desactivado.` : `Usuario ${u.username} activado.`, 'success');
    reload();
  } catch (e) {
    showError(e);
  }
}

async function deleteUser(u: AdminUser, reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: `Eliminar ${u.username}`,
    intro: `Se eliminará la cuenta ${u.username} con sus sesiones y pertenencias a proyectos. Sus trabajos terminados se conservan.`,
    submitLabel: 'Eliminar usuario',
    danger: true,
    fields: [
      { name: 'destroy', label: `Borrar también su carpeta personal (${u.home_path || 'home'}) con todos sus archivos`, type: 'checkbox', value: false },
      { name: 'confirm', label: `Escribe ${u.username} para confirmar`, required: true, autocomplete: 'off' },
    ],
    onSubmit: async (v) => {
      if (String(v.confirm).trim() !== u.username) throw new Error('El nombre escrito no coincide.');
      const res = await api.del<{ cluster_sync?: string }>(`/admin/api/users/${u.id}`, { destroy: Boolean(v.destroy) });
      toast(`Usuario ${u.username} eliminado${v.destroy ? ' junto con su carpeta' : ''}.`, 'success');
      if (res?.cluster_sync) toast(res.cluster_sync, 'info');
    },
  });
  if (ok) reload();
}

registerSection({
  id: 'usuarios',
  title: 'Usuarios',
  icon: 'users',
  order: 10,
  description: 'Cuentas, roles, cuotas de disco y límites de recursos.',
  render: (root) => {
    const list = h('div', { class: 'section-content' }, h('p', { class: 'muted' }, 'Cargando…'));
    const filter = h('input', { type: 'search', placeholder: 'Buscar usuario…', 'aria-label': 'Buscar usuario', class: 'search' });
    let users: AdminUser[] = [];
    const draw = () => {
      const q = filter.value.trim().toLowerCase();
      const rows = users.filter((u) => !q || u.username.toLowerCase().includes(q) || (u.full_name || '').toLowerCase().includes(q));
      clear(list);
      list.append(dataTable<AdminUser>([
        { title: 'Usuario', class: 'nowrap', render: (u) => h('div', null, h('strong', null, u.username), u.is_current ? h('span', { class: 'pill' }, 'tú') : null,
          h('div', { class: 'muted small' }, u.full_name || '')) },
        { title: 'Rol', render: (u) => (u.role === 'admin' ? 'Administrador' : 'Usuario') },
        { title: 'Activo', render: (u) => yesNo(u.active) },
        { title: 'Uso / cuota', render: usageCell },
        { title: 'Límites (memoria · CPU · procesos)', render: limitsCell, class: 'small' },
        { title: 'Último acceso', render: (u) => formatDate(u.last_login_at), class: 'nowrap' },
        { title: 'Acciones', class: 'cell-actions', render: (u) => [
          button(`Editar ${u.username}`, () => void editUser(u, load), { kind: 'ghost', icon: 'edit', iconOnly: true }),
          button(`Restablecer la contraseña de ${u.username}`, () => void resetPassword(u), { kind: 'ghost', icon: 'key', iconOnly: true }),
          u.is_current ? '' : button(`${Number(u.active) ? 'Desactivar' : 'Activar'} ${u.username}`, () => void toggleActive(u, load), { kind: 'ghost', icon: Number(u.active) ? 'pause' : 'play', iconOnly: true }),
          u.is_current ? '' : button(`Eliminar ${u.username}`, () => void deleteUser(u, load), { kind: 'ghost', icon: 'trash', iconOnly: true }),
        ] },
      ], rows, { empty: q ? 'Ningún usuario coincide con la búsqueda.' : 'No hay usuarios.', caption: 'Usuarios' }));
    };
    const load = async () => {
      try {
        users = await api.get<AdminUser[]>('/admin/api/users');
        draw();
      } catch (e) {
        clear(list);
        list.append(h('p', { class: 'alert alert-error' }, String((e as Error).message)));
      }
    };
    filter.addEventListener('input', draw);
    root.append(h('div', { class: 'section-toolbar' }, filter,
      button('Nuevo usuario', () => void createUser(load), { kind: 'primary', icon: 'plus' })), list);
    void load();
  },
});
