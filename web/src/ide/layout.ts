// Resizable panes and tab strips of the IDE.
import { byId } from '../lib/dom';

/** Tab strip whose buttons carry aria-controls; calls back with the shown panel id. */
export function setupTabs(strip: HTMLElement, onShow: (panelId: string) => void): void {
  const tabs = Array.from(strip.querySelectorAll<HTMLButtonElement>('[role=tab]'));
  const show = (tab: HTMLButtonElement) => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      const panel = byId(t.getAttribute('aria-controls') || '');
      panel.hidden = !on;
    }
    onShow(tab.getAttribute('aria-controls') || '');
  };
  for (const t of tabs) {
    t.addEventListener('click', () => show(t));
    t.addEventListener('keydown', (ev) => {
      const i = tabs.indexOf(t);
      let j = -1;
      if (ev.key === 'ArrowRight') j = (i + 1) % tabs.length;
      if (ev.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
      if (j >= 0) {
        ev.preventDefault();
        tabs[j].focus();
        show(tabs[j]);
      }
    });
  }
}

/**
 * Splitters are <div role="separator" data-var="--x" data-axis="x|y">
 * elements; dragging (or the arrow keys) sets a CSS variable on the IDE grid,
 * remembered across visits.
 */
export function setupSplitters(): void {
  const grid = document.documentElement;
  for (const sep of document.querySelectorAll<HTMLElement>('[role=separator][data-var]')) {
    const name = sep.dataset.var || '';
    const axis = sep.dataset.axis === 'y' ? 'y' : 'x';
    const min = Number(sep.dataset.min || 160);
    const max = Number(sep.dataset.max || 900);
    const invert = sep.dataset.invert === '1';
    const stored = Number(localStorage.getItem(`bw.split${name}`) || 0);
    const apply = (px: number) => {
      const v = Math.round(Math.max(min, Math.min(max, px)));
      grid.style.setProperty(name, `${v}px`);
      sep.setAttribute('aria-valuenow', String(v));
      return v;
    };
    if (stored) apply(stored);
    const currentSize = () => parseFloat(getComputedStyle(grid).getPropertyValue(name)) || min;
    sep.setAttribute('aria-valuemin', String(min));
    sep.setAttribute('aria-valuemax', String(max));
    sep.tabIndex = 0;
    sep.addEventListener('pointerdown', (ev) => {
      ev.preventDefault();
      sep.setPointerCapture(ev.pointerId);
      const start = axis === 'x' ? ev.clientX : ev.clientY;
      const base = currentSize();
      document.body.classList.add('resizing');
      const onMove = (e: PointerEvent) => {
        const delta = (axis === 'x' ? e.clientX : e.clientY) - start;
        apply(base + (invert ? -delta : delta));
      };
      const onUp = () => {
        sep.removeEventListener('pointermove', onMove);
        sep.removeEventListener('pointerup', onUp);
        document.body.classList.remove('resizing');
        localStorage.setItem(`bw.split${name}`, String(currentSize()));
        window.dispatchEvent(new Event('resize'));
      };
      sep.addEventListener('pointermove', onMove);
      sep.addEventListener('pointerup', onUp);
    });
    sep.addEventListener('keydown', (ev) => {
      const grow = axis === 'x' ? 'ArrowRight' : 'ArrowDown';
      const shrink = axis === 'x' ? 'ArrowLeft' : 'ArrowUp';
      if (ev.key !== grow && ev.key !== shrink) return;
      ev.preventDefault();
      const step = (ev.key === grow ? 24 : -24) * (invert ? -1 : 1);
      localStorage.setItem(`bw.split${name}`, String(apply(currentSize() + step)));
    });
  }
}
