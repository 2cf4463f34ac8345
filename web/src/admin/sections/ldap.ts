// LDAP groups allowed to sign in, and the role each grants.
import { api } from '../../lib/api';
import { h, clear, button } from '../../lib/dom';
import { formatDate } from '../../lib/format';
import { dataTable, yesNo } from '../../lib/table';
import { formDialog, toast, confirmDialog, showError, errorText } from '../../lib/ui';
import { registerSection } from '../registry';

interface Group { id: number; name: string; group_dn: string; role: string; active: number; updated_at: number }

const ROLES: [string, string][] = [['user', 'Usuario'], ['admin', 'Administrador']];

async function editGroup(g: Group | null, reload: () => void): Promise<void> {
  const ok = await formDialog({
    title: g ? `Editar ${g.name}` : 'Nuevo grupo LDAP',
    submitLabel: g ? 'Guardar' : 'Añadir grupo',
    fields: [
      { name: 'name', label: 'Nombre', required: true, value: g?.name },
      { name: 'group_dn', label: 'DN del grupo', required: true, value: g?.group_dn, placeholder: 'cn=analistas,ou=groups,dc=example,dc=org' },
      { name: 'role', label: 'Rol que concede', type: 'select', options: ROLES, value: g?.role || 'user' },
      ...(g ? [{ name: 'active', label: 'Activo', type: 'checkbox' as const, value: Boolean(Number(g.active)) }] : []),
    ],
    onSubmit: async (v) => {
      const body = { name: String(v.name).trim(), group_dn: String(v.group_dn).trim(), role: v.role };
      if (!body.name || !body.group_dn) throw new Error('Nombre y DN del grupo requeridos.');
      if (!g) {
        await api.post('/admin/api/ldap-groups', body);
        toast(`Grupo ${body.name} añadido.`, 'success');
        return;
      }
      const changes: Record<string, unknown> = {};
      if (body.name !== g.name) changes.name = body.name;
      if (body.group_dn !== g.group_dn) changes.group_dn = body.group_dn;
      if (body.role !== g.role) changes.role = body.role;
      if (Boolean(v.active) !== Boolean(Number(g.active))) changes.active = Boolean(v.active);
      if (!Object.keys(changes).length) return;
      await api.patch(`/admin/api/ldap-groups/${g.id}`, changes);
      toast(`Grupo ${body.name} actualizado.`, 'success');
    },
  });
  if (ok) reload();
}

registerSection({
  id: 'grupos-ldap',
  title: 'Grupos LDAP',
  icon: 'shield',
  order: 30,
  description: 'Grupos del directorio cuyos miembros pueden entrar, y el rol que reciben.',
  render: (root) => {
    const list = h('div', { class: 'section-content' }, h('p', { class: 'muted' }, 'Cargando…'));
    const load = async () => {
      try {
        const groups = await api.get<Group[]>('/admin/api/ldap-groups');
        clear(list);
        list.append(dataTable<Group>([
          { title: 'Nombre', render: (g) => h('strong', null, g.name) },
          { title: 'DN', render: (g) => h('code', null, g.group_dn), class: 'small' },
          { title: 'Rol', render: (g) => (g.role === 'admin' ? 'Administrador' : 'Usuario') },
          { title: 'Activo', render: (g) => yesNo(g.active) },
          { title: 'Actualizado', render: (g) => formatDate(g.updated_at), class: 'nowrap' },
          { title: 'Acciones', class: 'cell-actions', render: (g) => [
            button(`Editar ${g.name}`, () => void editGroup(g, load), { kind: 'ghost', icon: 'edit', iconOnly: true }),
            button(`Eliminar ${g.name}`, async () => {
              if (!(await confirmDialog(`Eliminar ${g.name}`, `Los miembros de ${g.group_dn} dejarán de poder entrar por este grupo.`, 'Eliminar'))) return;
              try {
                await api.del(`/admin/api/ldap-groups/${g.id}`);
                toast(`Grupo ${g.name} eliminado.`, 'success');
              } catch (e) { showError(e); }
              void load();
            }, { kind: 'ghost', icon: 'trash', iconOnly: true }),
          ] },
        ], groups, { empty: 'No hay grupos LDAP configurados.', caption: 'Grupos LDAP' }));
      } catch (e) {
        clear(list);
        list.append(h('p', { class: 'alert alert-error' }, errorText(e)));
      }
    };
    root.append(h('div', { class: 'section-toolbar' }, h('span'),
      button('Nuevo grupo', () => void editGroup(null, load), { kind: 'primary', icon: 'plus' })), list);
    void load();
  },
});
