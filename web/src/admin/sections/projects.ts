// Shared projects and their members.
import { api } from '../../lib/api';
import { h, clear, button } from '../../lib/dom';
import { formatDate } from '../../lib/format';
import { dataTable, yesNo } from '../../lib/table';
import { formDialog, modal, toast, showError, errorText } from '../../lib/ui';
import { registerSection } from '../registry';
import type { AdminUser } from './users';

interface Member { id: number; username: string; full_name: string; role: string; active: number }
interface Project {
  id: number; name: string; slug: string; description: string; path: string; active: number;
  created_at: number; updated_at: number; members: Member[]; member_count: number;
}

async function editProject(p: Project | null, reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: p ? `Editar ${p.name}` : 'Nuevo proyecto',
    submitLabel: p ? 'Guardar' : 'Crear proyecto',
    intro: p ? 'Cambiar el nombre no cambia la carpeta del proyecto.' : 'La carpeta del proyecto se crea a partir del nombre.',
    fields: [
      { name: 'name', label: 'Nombre', required: true, value: p?.name, hint: 'Entre 1 y 80 caracteres.' },
      { name: 'description', label: 'Descripción', type: 'textarea', value: p?.description },
      ...(p ? [{ name: 'active', label: 'Proyecto activo', type: 'checkbox' as const, value: Boolean(Number(p.active)) }] : []),
    ],
    onSubmit: async (v) => {
      const name = String(v.name).trim();
      if (!name || name.length > 80) throw new Error('El nombre del proyecto debe tener entre 1 y 80 caracteres.');
      if (!p) {
        await api.post('/admin/api/projects', { name, description: String(v.description).trim() });
        toast(`Proyecto ${name} creado.`, 'success');
        return;
      }
      const body: Record<string, unknown> = {};
      if (name !== p.name) body.name = name;
      if (String(v.description).trim() !== (p.description || '')) body.description = String(v.description).trim();
      if (Boolean(v.active) !== Boolean(Number(p.active))) body.active = Boolean(v.active);
      if (!Object.keys(body).length) return;
      await api.patch(`/admin/api/projects/${p.id}`, body);
      toast(`Proyecto ${name} actualizado.`, 'success');
    },
  });
  if (ok) reload();
}

async function deleteProject(p: Project, reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: `Eliminar ${p.name}`,
    intro: 'El proyecto desaparecerá para todos sus miembros.',
    submitLabel: 'Eliminar proyecto',
    danger: true,
    fields: [
      { name: 'destroy', label: `Borrar también la carpeta ${p.path} con todos sus archivos`, type: 'checkbox', value: true },
      { name: 'confirm', label: `Escribe ${p.slug} para confirmar`, required: true, autocomplete: 'off' },
    ],
    onSubmit: async (v) => {
      if (String(v.confirm).trim() !== p.slug) throw new Error('El texto escrito no coincide.');
      await api.del(`/admin/api/projects/${p.id}`, { destroy: Boolean(v.destroy) });
      toast(`Proyecto ${p.name} eliminado.`, 'success');
    },
  });
  if (ok) reload();
}

async function manageMembers(initial: Project, reload: () => void): Promise<void> {
  let project = initial;
  let users: AdminUser[] = [];
  try {
    users = await api.get<AdminUser[]>('/admin/api/users');
  } catch (e) {
    showError(e);
    return;
  }
  const listEl = h('div', { class: 'members' });
  const select = h('select', { 'aria-label': 'Usuario que añadir' });
  const err = h('p', { class: 'form-error', role: 'alert' });
  const draw = () => {
    clear(listEl);
    clear(select);
    const memberIds = new Set(project.members.map((m) => m.id));
    const candidates = users.filter((u) => !memberIds.has(u.id));
    select.append(h('option', { value: '' }, candidates.length ? 'Elige un usuario…' : 'No quedan usuarios por añadir'),
      ...candidates.map((u) => h('option', { value: String(u.id) }, u.full_name ? `${u.username} (${u.full_name})` : u.username)));
    if (!project.members.length) listEl.append(h('p', { class: 'muted' }, 'El proyecto no tiene miembros. Los administradores siempre tienen acceso.'));
    else listEl.append(h('ul', { class: 'member-list' }, project.members.map((m) => h('li', null,
      h('span', null, h('strong', null, m.username), ' ', h('span', { class: 'muted' }, m.full_name || ''),
        Number(m.active) ? null : h('span', { class: 'pill pill-off' }, 'inactivo')),
      button(`Quitar a ${m.username}`, async () => {
        try {
          project = await api.del<Project>(`/admin/api/projects/${project.id}/members/${m.id}`);
          draw();
        } catch (e) { err.textContent = errorText(e); }
      }, { kind: 'ghost', icon: 'x', iconOnly: true })))));
  };
  const add = button('Añadir', async () => {
    if (!select.value) return;
    try {
      project = await api.post<Project>(`/admin/api/projects/${project.id}/members`, { user_id: Number(select.value) });
      err.textContent = '';
      draw();
    } catch (e) { err.textContent = errorText(e); }
  }, { kind: 'primary', icon: 'plus' });
  draw();
  const m = modal({
    title: `Miembros de ${project.name}`,
    body: [listEl, h('div', { class: 'inline-field' }, select, add), err],
    actions: [button('Cerrar', () => m.close(), { kind: 'primary' })],
    onClose: reload,
  });
}

registerSection({
  id: 'proyectos',
  title: 'Proyectos',
  icon: 'folder',
  order: 20,
  description: 'Espacios de trabajo compartidos y sus miembros.',
  render: (root) => {
    const list = h('div', { class: 'section-content' }, h('p', { class: 'muted' }, 'Cargando…'));
    const load = async () => {
      try {
        const projects = await api.get<Project[]>('/admin/api/projects');
        clear(list);
        list.append(dataTable<Project>([
          { title: 'Proyecto', render: (p) => h('div', null, h('strong', null, p.name), h('div', { class: 'muted small' }, p.description || '')) },
          { title: 'Carpeta', render: (p) => h('code', null, p.path), class: 'small' },
          { title: 'Activo', render: (p) => yesNo(p.active) },
          { title: 'Miembros', render: (p) => h('span', { title: p.members.map((m) => m.username).join(', ') }, String(p.member_count ?? p.members.length)) },
          { title: 'Creado', render: (p) => formatDate(p.created_at), class: 'nowrap' },
          { title: 'Acciones', class: 'cell-actions', render: (p) => [
            button(`Miembros de ${p.name}`, () => void manageMembers(p, load), { kind: 'ghost', icon: 'users', iconOnly: true }),
            button(`Editar ${p.name}`, () => void editProject(p, load), { kind: 'ghost', icon: 'edit', iconOnly: true }),
            button(`Eliminar ${p.name}`, () => void deleteProject(p, load), { kind: 'ghost', icon: 'trash', iconOnly: true }),
          ] },
        ], projects, { empty: 'Todavía no hay proyectos.', caption: 'Proyectos' }));
      } catch (e) {
        clear(list);
        list.append(h('p', { class: 'alert alert-error' }, errorText(e)));
      }
    };
    root.append(h('div', { class: 'section-toolbar' }, h('span'),
      button('Nuevo proyecto', () => void editProject(null, load), { kind: 'primary', icon: 'plus' })), list);
    void load();
  },
});
