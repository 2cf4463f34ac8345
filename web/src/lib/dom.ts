import spriteSvg from '../../../static/icons/icons.svg';
// Small DOM helpers. Every text goes through textContent, never innerHTML,
// so file names and server messages cannot inject markup.

type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, unknown>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs | null = null,
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') el.className = String(value);
      else if (key === 'dataset') Object.assign(el.dataset, value as Record<string, string>);
      else if (key.startsWith('on') && typeof value === 'function') {
        el.addEventListener(key.slice(2).toLowerCase(), value as EventListener);
      } else if (key === 'text') el.textContent = String(value);
      else if (key in el && typeof value !== 'string') (el as unknown as Record<string, unknown>)[key] = value;
      else el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(parent: Node, children: (Child | Child[])[]): void {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
}

export function clear(el: Element): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`Falta el elemento #${id}`);
  return el as T;
}

/** Reads the JSON context the server embeds in the page. */
export function pageContext<T = Record<string, unknown>>(): T {
  const el = document.getElementById('page-context');
  if (!el || !el.textContent) return {} as T;
  try {
    return JSON.parse(el.textContent) as T;
  } catch {
    return {} as T;
  }
}

/** An inline SVG icon referring to the sprite injected by installIcons(). */
export function icon(name: string, label?: string): SVGSVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon');
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  installIcons();
  use.setAttribute('href', `#${name}`);
  svg.appendChild(use);
  return svg;
}

// The sprite is bundled and inserted into the page once: an external
// <use href="file.svg#id"> would paint icons late, after a second request.
let spriteInstalled = false;
export function installIcons(): void {
  if (spriteInstalled) return;
  spriteInstalled = true;
  const holder = document.createElement('div');
  holder.hidden = true;
  holder.setAttribute('aria-hidden', 'true');
  holder.innerHTML = spriteSvg; // a build-time constant, not data
  document.body.prepend(holder);
}

export function button(label: string, onClick: (ev: MouseEvent) => void, opts: {
  icon?: string; kind?: 'primary' | 'danger' | 'ghost' | 'default'; title?: string; iconOnly?: boolean; type?: string;
} = {}): HTMLButtonElement {
  const cls = ['btn'];
  if (opts.kind && opts.kind !== 'default') cls.push(`btn-${opts.kind}`);
  if (opts.iconOnly) cls.push('btn-icon');
  const b = h('button', {
    type: opts.type || 'button', class: cls.join(' '), title: opts.title || (opts.iconOnly ? label : undefined),
    'aria-label': opts.iconOnly ? label : undefined,
  });
  if (opts.icon) b.appendChild(icon(opts.icon));
  if (!opts.iconOnly) b.appendChild(h('span', null, label));
  b.addEventListener('click', onClick);
  return b;
}
