// Administration page: a navigation built from the section registry and
// hash-based routing (#usuarios, #proyectos, ...).
import { byId, clear, h, icon, pageContext } from '../lib/dom';
import { installPasswordGate, changePasswordDialog } from '../lib/password';
import { errorText } from '../lib/ui';
import { allSections, Section, SectionContext } from './registry';
import './sections/users';
import './sections/projects';
import './sections/ldap';
import './sections/runtimes';
import './sections/jobs';

interface AdminContext {
  user?: SectionContext['user'];
  desktop_mode?: boolean;
  app_name?: string;
}

const ctx = pageContext<AdminContext>();
installPasswordGate();

const nav = byId('admin-nav');
const main = byId('admin-main');
let cleanup: (() => void) | null = null;
let renderSeq = 0;

const sectionCtx: SectionContext = {
  user: ctx.user || {},
  desktopMode: Boolean(ctx.desktop_mode),
  navigate: (id) => { location.hash = id; },
};

function buildNav(): void {
  clear(nav);
  nav.append(h('ul', null, allSections().map((s) => h('li', null,
    h('a', { href: `#${s.id}`, dataset: { section: s.id } }, icon(s.icon), h('span', null, s.title))))));
}

async function show(section: Section): Promise<void> {
  const seq = ++renderSeq;
  cleanup?.();
  cleanup = null;
  for (const a of nav.querySelectorAll<HTMLAnchorElement>('a[data-section]')) {
    if (a.dataset.section === section.id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.title = `${section.title} · Administración · ${ctx.app_name || 'Brantle Workbench'}`;
  clear(main);
  const body = h('div', { class: 'section-body' });
  main.append(h('header', { class: 'section-header' },
    h('h1', { id: 'section-title', tabindex: -1 }, section.title),
    section.description ? h('p', { class: 'muted' }, section.description) : null), body);
  try {
    const result = await section.render(body, sectionCtx);
    if (seq !== renderSeq) { if (typeof result === 'function') result(); return; }
    if (typeof result === 'function') cleanup = result;
  } catch (e) {
    body.append(h('p', { class: 'alert alert-error' }, errorText(e)));
  }
}

function route(): void {
  const id = decodeURIComponent(location.hash.replace(/^#/, '')).split('/')[0];
  const list = allSections();
  const section = list.find((s) => s.id === id) || list[0];
  if (section) void show(section);
}

buildNav();
window.addEventListener('hashchange', () => {
  route();
  document.getElementById('section-title')?.focus();
});
route();
document.getElementById('btn-password')?.addEventListener('click', () => void changePasswordDialog(false));
