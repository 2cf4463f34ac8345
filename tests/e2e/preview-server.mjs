// Look-only preview of the three pages without the C++ server: renders the
// real templates with sample contexts and answers the JSON routes from a
// scratch directory and canned data. For checking layout and screenshots
// (`node preview-server.mjs [port]`, then `node preview-shots.mjs`); the
// end-to-end tests run against the real server instead.
import http from 'node:http';
import { readFileSync, mkdtempSync, mkdirSync, writeFileSync, readdirSync, statSync, existsSync, rmSync, renameSync } from 'node:fs';
import { join, extname, dirname, resolve, relative } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import Mustache from 'mustache';
import { WebSocketServer } from 'ws';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const port = Number(process.argv[2] || 8765);
const ws = mkdtempSync(join(tmpdir(), 'bw-preview-'));
mkdirSync(join(ws, 'analisis/datos'), { recursive: true });
mkdirSync(join(ws, 'outputs/interactive'), { recursive: true });
writeFileSync(join(ws, 'analisis/modelo.R'), '# Modelo lineal\ndatos <- read.csv("datos/ventas.csv")\nmodelo <- lm(ventas ~ precio, data = datos)\nsummary(modelo)\nplot(datos$precio, datos$ventas, main = "Ventas")\n');
writeFileSync(join(ws, 'analisis/datos/ventas.csv'), 'mes,precio,ventas\nenero,10.5,120\nfebrero,11,118\nmarzo,9.75,140\nabril,12,101\n');
writeFileSync(join(ws, 'limpieza.py'), 'import csv\n\nwith open("analisis/datos/ventas.csv") as f:\n    for row in csv.DictReader(f):\n        print(row["mes"], float(row["precio"]) * 1.21)\n');
writeFileSync(join(ws, 'notas.md'), '# Notas\n\n- revisar outliers\n');
writeFileSync(join(ws, 'outputs/interactive/plot-001.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="480" height="320"><rect width="480" height="320" fill="#fff"/><g fill="#1d4ed8">' + Array.from({ length: 10 }, (_, i) => `<circle cx="${40 + i * 44}" cy="${290 - i * 27}" r="5"/>`).join('') + '</g><path d="M30 300H470M30 300V10" stroke="#333"/></svg>');

const user = { id: 1, username: 'ana', role: 'admin', full_name: 'Ana Martín', quota_bytes: 2147483648 };
const base = (path, query) => ({
  request: { path, query }, app_name: 'Brantle Workbench', edition: 'enterprise', demo_mode: false, desktop_mode: false,
  cluster_mode: false, desktop_windows: false, asset_version: 'preview',
});
const contexts = {
  login: (q) => ({ ...base('/login', q), error_credentials: q.error === '1', error_cluster_starting: q.error === 'cluster_starting', notice_message: q.notice ? 'Por seguridad, tu sesión se ha cerrado porque se ha iniciado sesión con tu usuario en otro dispositivo o navegador. Si no has sido tú, contacta con el administrador.' : '',
    enterprise_login_options: q.sso ? [{ provider: 'oidc', label: 'Cuenta corporativa', url: '/auth/oidc/login' }] : [] }),
  ide: (q) => ({ ...base('/ide', q), user, password_change_required: q.password === 'required', usage: 1288490, python_versions: [], python_environments: [],
    r_versions: [{ id: 2, version: '4.3.2' }, { id: 1, version: '4.2.2' }] }),
  admin: (q) => ({ ...base('/admin', q), user }),
};

function render(name, ctx) {
  const full = { ...ctx, context_json: JSON.stringify(ctx).replace(/</g, '\\u003c') };
  return Mustache.render(readFileSync(join(root, 'templates', `${name}.html`), 'utf8'), full);
}

const types = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.pdf': 'application/pdf',
  '.html': 'text/html', '.csv': 'text/csv', '.txt': 'text/plain', '.json': 'application/json' };
const now = Math.floor(Date.now() / 1000);
const jobs = [
  { id: 'a1b2c3', kind: 'user-r-job', label: 'modelo.R', status: 'running', message: 'Ejecutando tarea R en Mi home.', created_at: now - 80, started_at: now - 60, workspace: 'home', created_by_username: 'ana' },
  { id: 'd4e5f6', kind: 'user-r-job', label: 'informe.R', status: 'succeeded', message: 'Tarea R completada.', primary_result: 'outputs/interactive/plot-001.svg', created_at: now - 4000, started_at: now - 3990, finished_at: now - 3900, workspace: 'home', created_by_username: 'ana' },
  { id: 'a7a8a9', kind: 'install-r', label: '4.4.1', status: 'failed', message: 'No se pudo instalar R 4.4.1.', created_at: now - 90000, finished_at: now - 89000, created_by_username: 'ana' },
];
const admin = {
  users: [
    { id: 1, username: 'ana', role: 'admin', full_name: 'Ana Martín', active: 1, quota_bytes: 2147483648, usage_bytes: 1288490, memory_limit_mb: 0, cpu_limit_percent: 0, max_processes: 0, home_path: '/srv/homes/ana', last_login_at: now - 100, is_current: true },
    { id: 2, username: 'luis', role: 'user', full_name: 'Luis Pérez', active: 1, quota_bytes: 1073741824, usage_bytes: 932000000, memory_limit_mb: 4096, cpu_limit_percent: 200, max_processes: 0, home_path: '/srv/homes/luis', last_login_at: now - 86400 * 3, is_current: false },
    { id: 3, username: 'marta', role: 'user', full_name: '', active: 0, quota_bytes: 1073741824, usage_bytes: 0, memory_limit_mb: 0, cpu_limit_percent: 0, max_processes: 64, home_path: '/srv/homes/marta', last_login_at: null, is_current: false },
  ],
  projects: [{ id: 1, name: 'Ventas 2024', slug: 'ventas-2024', description: 'Análisis trimestral', path: '/srv/homes/_projects/ventas-2024', active: 1, created_at: now - 500000, members: [{ id: 2, username: 'luis', full_name: 'Luis Pérez', role: 'user', active: 1 }], member_count: 1 }],
  ldap: [{ id: 1, name: 'analistas', group_dn: 'cn=analistas,ou=groups,dc=example,dc=org', role: 'user', active: 1, updated_at: now - 7200 }],
  r: [
    { id: 1, version: '4.2.2', binary_path: '/usr/lib/R/bin/R', installed: 1, enabled: 1, source: 'system', binary_exists: true, usable: true },
    { id: 2, version: '4.3.2', binary_path: '/opt/R/4.3.2/bin/R', installed: 1, enabled: 0, source: 'manual', binary_exists: false, usable: false },
    { id: 3, version: '4.4.1', binary_path: '', installed: 0, enabled: 0, source: 'catalog', binary_exists: false, usable: false },
  ],
};

function listDir(rel) {
  const dir = join(ws, rel);
  return readdirSync(dir).filter((n) => !n.startsWith('.ovelt')).map((name) => {
    const st = statSync(join(dir, name));
    return { name, path: rel ? `${rel}/${name}` : name, is_dir: st.isDirectory(), size: st.size, modified: Math.floor(st.mtimeMs / 1000) };
  }).sort((a, b) => (a.is_dir === b.is_dir ? a.name.toLowerCase().localeCompare(b.name.toLowerCase()) : a.is_dir ? -1 : 1));
}

function inside(rel) {
  const p = resolve(ws, rel || '.');
  if (p !== ws && !p.startsWith(ws + '/')) throw Object.assign(new Error('Ruta fuera del espacio del usuario.'), { status: 400 });
  return p;
}

async function body(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  try { return JSON.parse(text || '{}'); } catch { return {}; }
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, `http://${req.headers.host}`);
  const q = Object.fromEntries(url.searchParams);
  const json = (v, status = 200) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };
  const send = (p, type) => { res.writeHead(200, { 'content-type': type || types[extname(p)] || 'application/octet-stream' }); res.end(readFileSync(p)); };
  try {
    const p = url.pathname;
    if (p === '/' ) { res.writeHead(303, { location: '/login' }); return res.end(); }
    if (['/login', '/ide', '/admin'].includes(p) && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(render(p.slice(1), contexts[p.slice(1)](q)));
    }
    if (p === '/login' || p === '/logout') { res.writeHead(303, { location: p === '/login' ? '/ide' : '/login' }); return res.end(); }
    if (p.startsWith('/static/')) return send(join(root, decodeURIComponent(p)));
    if (p === '/api/workspaces') return json({ workspaces: [
      { id: 'home', type: 'home', label: 'Mi home', path: '/srv/homes/ana', quota_bytes: 2147483648, usage_bytes: 1288490 },
      { id: 'project:1', type: 'project', label: 'Ventas 2024', description: 'Análisis trimestral', path: '/srv/homes/_projects/ventas-2024' }] });
    if (p === '/api/files') return json({ path: q.path || '', entries: listDir(q.path || ''), workspace: q.workspace || 'home' });
    if (p === '/api/files/content' && req.method === 'GET') return json({ path: q.path, content: readFileSync(inside(q.path), 'utf8') });
    if (p === '/api/files/content' && req.method === 'PUT') { const b = await body(req); mkdirSync(dirname(inside(b.path)), { recursive: true }); writeFileSync(inside(b.path), b.content); return json({ path: b.path, size: Buffer.byteLength(b.content) }); }
    if (p === '/api/files/folder') { const b = await body(req); mkdirSync(inside(b.path), { recursive: true }); return json({ path: b.path }); }
    if (p === '/api/files/delete') { const b = await body(req); const t = inside(b.path); const had = existsSync(t); rmSync(t, { recursive: true, force: true }); return json({ deleted: had }); }
    if (p === '/api/files/rename') { const b = await body(req); if (existsSync(inside(b.target))) return json({ detail: 'El destino ya existe.' }, 409); renameSync(inside(b.source), inside(b.target)); return json({ path: b.target }); }
    if (p === '/files/raw' || p === '/files/download') return send(inside(q.path));
    if (p.startsWith('/files/view/')) return send(inside(decodeURIComponent(p.split('/').slice(4).join('/'))));
    if (p === '/api/jobs') return json(jobs.filter((j) => j.kind.startsWith('user')));
    if (p.match(/^\/(admin\/)?api\/jobs\/[^/]+\/log\/text$/)) { const id = p.split('/').at(-3); const j = jobs.find((x) => x.id === id) || jobs[0]; return json({ id, label: j.label, status: j.status, message: j.message, text: `[2026-12-16 10:00:00] Created job: ${j.label} (${j.kind}).\n[2026-12-16 10:00:02] RUNNING ${j.message}\n> summary(modelo)\n\nCall:\nlm(formula = ventas ~ precio, data = datos)\n`, truncated: false, download_url: `/api/jobs/${id}/log`, filename: `brantle-task-${id}.log` }); }
    if (p === '/admin/api/jobs') return json(jobs);
    if (p === '/admin/api/jobs/status') return json(jobs.filter((j) => (q.ids || '').split(',').includes(j.id)));
    if (p === '/admin/api/users' && req.method === 'GET') return json(admin.users);
    if (p === '/admin/api/projects' && req.method === 'GET') return json(admin.projects);
    if (p === '/admin/api/ldap-groups' && req.method === 'GET') return json(admin.ldap);
    if (p === '/admin/api/r-versions' && req.method === 'GET') return json(admin.r);
    if (p === '/api/me/password') { const b = await body(req); return b.new_password?.length >= 8 ? json({ updated: true }) : json({ detail: 'La nueva contraseña debe tener al menos 8 caracteres.' }, 400); }
    if (p.startsWith('/admin/api/')) return json({ detail: 'Vista previa: sin cambios.' }, 400);
    return json({ detail: 'Recurso no disponible.' }, 404);
  } catch (e) {
    return json({ detail: e.message }, e.status || 404);
  }
});

// A stand-in console: prints a banner, echoes lines and answers plot() with a marker.
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  if (!req.url.startsWith('/ws/r')) return socket.destroy();
  wss.handleUpgrade(req, socket, head, (sock) => {
    sock.send('\r\nR version 4.3.2 (vista previa)\r\nType \'q()\' to quit R.\r\n\r\n> ');
    let line = '';
    sock.on('message', (data) => {
      for (const ch of data.toString()) {
        if (ch === '\r' || ch === '\n') {
          sock.send('\r\n');
          if (/plot\(/.test(line)) sock.send('[[BRANTLE_PLOT:outputs/interactive/plot-001.svg]]\r\n');
          else if (line.trim()) sock.send(`[1] ${line.trim()}\r\n`);
          sock.send('> ');
          line = '';
        } else if (ch === '\x7f') { if (line) { line = line.slice(0, -1); sock.send('\b \b'); } } else { line += ch; sock.send(ch); }
      }
    });
  });
});

server.listen(port, '127.0.0.1', () => console.log(`preview on http://127.0.0.1:${port}/ (files in ${ws})`));
