// The password-change dialog. When the change is required (first sign-in
// with an initial password, or a route answered 428) it cannot be dismissed:
// nothing else works until the password is changed.
import { api, onPasswordChangeRequired } from './api';
import { formDialog, toast } from './ui';
import { h, button } from './dom';

let pending: Promise<void> | null = null;

export function changePasswordDialog(required: boolean): Promise<void> {
  if (pending) return pending;
  // Its own form outside the dialog's: forms cannot nest.
  const logout = button('Cerrar sesión', () => {
    const form = h('form', { method: 'post', action: '/logout', hidden: true });
    document.body.appendChild(form);
    form.submit();
  }, { kind: 'ghost' });
  pending = new Promise<void>((resolve) => {
    formDialog({
      title: required ? 'Cambia tu contraseña para continuar' : 'Cambiar contraseña',
      intro: required
        ? 'Debes cambiar la contraseña inicial antes de continuar. La nueva contraseña debe tener al menos 8 caracteres.'
        : 'La nueva contraseña debe tener al menos 8 caracteres.',
      dismissable: !required,
      extraActions: required ? [logout] : [],
      submitLabel: 'Cambiar contraseña',
      fields: [
        { name: 'current_password', label: 'Contraseña actual', type: 'password', required: true, autocomplete: 'current-password' },
        { name: 'new_password', label: 'Nueva contraseña', type: 'password', required: true, minlength: 8 },
        { name: 'repeat_password', label: 'Repite la nueva contraseña', type: 'password', required: true, minlength: 8 },
      ],
      onSubmit: async (v) => {
        if (v.new_password !== v.repeat_password) throw new Error('Las contraseñas no coinciden.');
        await api.post('/api/me/password', {
          current_password: v.current_password, new_password: v.new_password, repeat_password: v.repeat_password,
        });
      },
    }).then((ok) => {
      pending = null;
      if (ok) {
        toast('Contraseña actualizada.', 'success');
        const url = new URL(window.location.href);
        if (url.searchParams.has('password')) {
          url.searchParams.delete('password');
          history.replaceState(null, '', url.pathname + url.search + url.hash);
        }
      }
      resolve();
    });
  });
  return pending;
}

/** Wires 428 answers of any route to the mandatory dialog. */
export function installPasswordGate(): void {
  onPasswordChangeRequired(() => changePasswordDialog(true));
}
