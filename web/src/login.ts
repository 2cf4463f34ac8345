// Login page: maps the error codes of the query string to messages and
// keeps the form from being sent twice.
import { pageContext } from './lib/dom';

interface LoginContext {
  request?: { query?: Record<string, string> };
}

const ERRORS: Record<string, string> = {
  '1': 'Usuario o contraseña incorrectos.',
  cluster_starting: 'Brantle Workbench está iniciando el cluster y todavía no acepta inicios de sesión. Vuelve a intentarlo en unos minutos.',
};

function init(): void {
  const ctx = pageContext<LoginContext>();
  const query = ctx.request?.query || Object.fromEntries(new URLSearchParams(window.location.search));
  const code = query.error;
  // The server renders the known errors; anything else still gets a message.
  if (code && !document.getElementById('login-error')) {
    const box = document.createElement('p');
    box.className = 'alert alert-error';
    box.id = 'login-error';
    box.setAttribute('role', 'alert');
    box.textContent = ERRORS[code] || 'No se pudo iniciar sesión.';
    document.getElementById('login-form')?.before(box);
  }
  const form = document.getElementById('login-form') as HTMLFormElement | null;
  const user = document.getElementById('username') as HTMLInputElement | null;
  const pass = document.getElementById('password') as HTMLInputElement | null;
  if (code && pass && user?.value) pass.focus();
  else user?.focus();
  form?.addEventListener('submit', () => {
    const submit = form.querySelector<HTMLButtonElement>('button[type=submit]');
    if (submit) {
      submit.disabled = true;
      submit.textContent = 'Entrando…';
    }
  });
  // A page restored from the back/forward cache must accept input again.
  window.addEventListener('pageshow', () => {
    const submit = form?.querySelector<HTMLButtonElement>('button[type=submit]');
    if (submit) {
      submit.disabled = false;
      submit.textContent = 'Entrar';
    }
  });
}

init();
