// R console: xterm.js bridged to /ws/r. The server keeps R running across
// reconnects and replays the end of its output, so the terminal is reset on
// every new connection and the replay redraws it.
import { Terminal, type ILink } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { api } from '../lib/api';
import { h, clear, button } from '../lib/dom';
import { bus } from './events';
import { MARKER, MarkerScanner } from './markers';

export interface RVersion {
  id: number;
  version: string;
}

const ERROR_FRAME = /^\r\n[^\r\n]+\r\n$/;
const BACKOFF = [1, 2, 4, 8, 15, 30];

const CLOSE_MESSAGES: Record<number, string> = {
  4401: 'La consola no está disponible porque tu sesión no es válida o debes cambiar la contraseña.',
  4403: 'No tienes acceso a este espacio de trabajo. Elige otro en el selector de espacios.',
  4404: 'La versión de R elegida no está instalada, está desactivada o su binario no existe. Elige otra versión o avisa a un administrador.',
};

type State = 'idle' | 'connecting' | 'open' | 'waiting' | 'stopped';

export class RConsole {
  private term: Terminal;
  private fit = new FitAddon();
  private ws: WebSocket | null = null;
  private workspace = 'home';
  private versionId = 0;
  private attempt = 0;
  private retryTimer = 0;
  private countdownTimer = 0;
  private openedAt = 0;
  private sentInput = false;
  private scanner = new MarkerScanner();
  private lastFrame = '';
  private statusEl: HTMLElement;
  private banner: HTMLElement;
  private select: HTMLSelectElement;
  private reconnectBtn: HTMLButtonElement;
  private host: HTMLElement;
  private started = false;

  constructor(root: HTMLElement, versions: RVersion[]) {
    this.select = h('select', { id: 'r-version', 'aria-label': 'Versión de R' });
    for (const v of versions) this.select.append(h('option', { value: String(v.id) }, `R ${v.version}`));
    const saved = Number(localStorage.getItem('bw.rVersion') || 0);
    this.versionId = versions.find((v) => v.id === saved)?.id ?? versions[0]?.id ?? 0;
    this.select.value = String(this.versionId);
    this.select.addEventListener('change', () => {
      this.versionId = Number(this.select.value);
      localStorage.setItem('bw.rVersion', String(this.versionId));
      this.reconnect();
    });
    this.statusEl = h('span', { class: 'conn-status', role: 'status', 'aria-live': 'polite' });
    this.reconnectBtn = button('Reconectar', () => this.reconnect(), { icon: 'refresh', kind: 'ghost' });
    const toolbar = h('div', { class: 'console-toolbar' },
      versions.length ? this.select : null, this.statusEl,
      h('div', { class: 'toolbar-actions' },
        this.reconnectBtn,
        button('Limpiar', () => this.term.clear(), { icon: 'eraser', kind: 'ghost', title: 'Limpiar la pantalla de la consola' })));
    this.banner = h('div', { class: 'console-banner', role: 'alert', hidden: true });
    this.host = h('div', { class: 'terminal-host', id: 'r-terminal' });
    clear(root);
    root.append(toolbar, this.banner, this.host);

    this.term = new Terminal({
      convertEol: false,
      cursorBlink: true,
      scrollback: 5000,
      fontFamily: '"DejaVu Sans Mono", "Cascadia Mono", Menlo, Consolas, monospace',
      fontSize: 13,
      theme: {
        background: '#fbfcfd', foreground: '#1f2933', cursor: '#2563eb', cursorAccent: '#ffffff',
        selectionBackground: '#bfdbfe', black: '#1f2933', red: '#b91c1c', green: '#15803d', yellow: '#a16207',
        blue: '#1d4ed8', magenta: '#7e22ce', cyan: '#0e7490', white: '#e5e7eb', brightBlack: '#6b7280',
      },
    });
    this.term.loadAddon(this.fit);
    this.term.open(this.host);
    this.term.textarea?.setAttribute('aria-label', 'Entrada de la consola R');
    this.term.onData((data) => this.send(data));
    this.term.registerLinkProvider({ provideLinks: (y, cb) => cb(this.markerLinks(y)) });
    new ResizeObserver(() => this.fitSoon()).observe(this.host);
    bus.runInConsole.on((code) => {
      this.send(code.endsWith('\n') ? code : `${code}\n`);
      this.term.focus();
    });
    if (!versions.length) {
      this.showBanner('No hay ninguna versión de R disponible. Pide a un administrador que instale o active una.');
      this.setStatus('stopped', 'Sin R');
      this.reconnectBtn.disabled = true;
    }
  }

  private fitFrame = 0;
  private fitSoon(): void {
    cancelAnimationFrame(this.fitFrame);
    this.fitFrame = requestAnimationFrame(() => {
      if (this.host.offsetWidth > 0 && this.host.offsetHeight > 0) {
        try { this.fit.fit(); } catch { /* not visible yet */ }
      }
    });
  }

  get connected(): boolean {
    return this.ws?.readyState === WebSocket.OPEN;
  }

  setWorkspace(id: string): void {
    if (this.started && id === this.workspace) return;
    this.workspace = id;
    this.started = true;
    this.reconnect();
  }

  focus(): void {
    this.term.focus();
  }

  reconnect(): void {
    this.attempt = 0;
    this.connect();
  }

  private connect(): void {
    this.clearTimers();
    this.dropSocket();
    if (!this.versionId) return;
    this.setStatus('connecting', 'Conectando…');
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const params = new URLSearchParams({ version_id: String(this.versionId), workspace: this.workspace });
    const ws = new WebSocket(`${proto}//${location.host}/ws/r?${params}`);
    this.ws = ws;
    this.sentInput = false;
    this.scanner.reset();
    ws.addEventListener('open', () => {
      if (this.ws !== ws) return;
      this.openedAt = Date.now();
      this.term.reset();
      this.setStatus('open', 'Conectado');
      this.fitSoon();
    });
    ws.addEventListener('message', (ev) => {
      if (this.ws !== ws || typeof ev.data !== 'string') return;
      this.lastFrame = ev.data;
      if (!ERROR_FRAME.test(ev.data)) this.hideBanner();
      this.term.write(ev.data);
      this.scan(ev.data);
    });
    ws.addEventListener('close', (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      void this.closed(ev.code);
    });
  }

  private async closed(code: number): Promise<void> {
    const message = CLOSE_MESSAGES[code];
    if (code === 4401) {
      // Either the session is gone (the API call then leads to the login
      // page) or the password must be changed: after the change, retry.
      try {
        await api.get('/api/me');
        this.reconnect();
        return;
      } catch { /* fall through to the message */ }
    }
    if (!message && ERROR_FRAME.test(this.lastFrame)) {
      // The server explains a failed start in a last frame before closing;
      // keep it visible while the retry redraws the terminal.
      this.showBanner(this.lastFrame.trim());
    }
    this.lastFrame = '';
    if (message) {
      this.showBanner(message);
      this.setStatus('stopped', 'Desconectado');
      return;
    }
    // A connection that stayed up a while starts the back-off afresh.
    if (this.openedAt && Date.now() - this.openedAt > 30000) this.attempt = 0;
    this.openedAt = 0;
    const delay = BACKOFF[Math.min(this.attempt, BACKOFF.length - 1)];
    this.attempt++;
    let left = delay;
    const tick = () => this.setStatus('waiting', `Desconectado. Reconectando en ${left} s…`);
    tick();
    this.countdownTimer = window.setInterval(() => { left = Math.max(0, left - 1); tick(); }, 1000);
    this.retryTimer = window.setTimeout(() => this.connect(), delay * 1000);
  }

  private clearTimers(): void {
    clearTimeout(this.retryTimer);
    clearInterval(this.countdownTimer);
  }

  private dropSocket(): void {
    const ws = this.ws;
    this.ws = null;
    if (ws && ws.readyState <= WebSocket.OPEN) ws.close(1000);
  }

  private send(data: string): void {
    if (this.ws?.readyState === WebSocket.OPEN) {
      this.ws.send(data);
      this.sentInput = true;
    }
  }

  /**
   * Opens plots announced by output markers. Only output that follows input
   * typed on this connection opens them by itself; markers in the replayed
   * tail stay clickable but do not pop up again.
   */
  private scan(chunk: string): void {
    const found = this.scanner.push(chunk);
    if (!this.sentInput) return;
    for (const m of found) {
      if (m.kind === 'PLOT') bus.preview.emit({ workspace: this.workspace, path: m.path, reload: true });
    }
  }

  private markerLinks(y: number): ILink[] | undefined {
    const buf = this.term.buffer.active;
    const cols = this.term.cols;
    let start = y - 1;
    while (start > 0 && buf.getLine(start)?.isWrapped) start--;
    let text = '';
    let i = start;
    for (;; i++) {
      const line = buf.getLine(i);
      if (!line || (i > start && !line.isWrapped)) break;
      const next = buf.getLine(i + 1);
      text += line.translateToString(!(next && next.isWrapped));
    }
    const links: ILink[] = [];
    for (const m of text.matchAll(MARKER)) {
      const from = m.index ?? 0;
      const to = from + m[0].length - 1;
      const sy = start + Math.floor(from / cols) + 1;
      const ey = start + Math.floor(to / cols) + 1;
      if (y < sy || y > ey) continue;
      const path = m[2].trim();
      links.push({
        range: { start: { x: (from % cols) + 1, y: sy }, end: { x: (to % cols) + 1, y: ey } },
        text: m[0],
        decorations: { underline: true, pointerCursor: true },
        activate: () => bus.preview.emit({ workspace: this.workspace, path, reload: true }),
      });
    }
    return links.length ? links : undefined;
  }

  private setStatus(state: State, text: string): void {
    this.statusEl.dataset.state = state;
    clear(this.statusEl);
    this.statusEl.append(h('span', { class: 'dot', 'aria-hidden': 'true' }), text);
  }

  private showBanner(text: string): void {
    this.banner.textContent = text;
    this.banner.hidden = false;
  }

  private hideBanner(): void {
    this.banner.hidden = true;
  }
}
