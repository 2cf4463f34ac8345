// Toasts, modal dialogs and form dialogs shared by the pages.
import { h, clear, button } from './dom';
import { ApiError } from './api';

let toastHost: HTMLElement | null = null;

export function toast(message: string, kind: 'info' | 'error' | 'success' = 'info', ms = 5000): void {
  if (!toastHost) {
    toastHost = h('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.appendChild(toastHost);
  }
  const el = h('div', { class: `toast toast-${kind}` }, message);
  const close = button('Cerrar', () => el.remove(), { icon: 'x', iconOnly: true, kind: 'ghost' });
  el.appendChild(close);
  toastHost.appendChild(el);
  if (kind !== 'error') setTimeout(() => el.remove(), ms);
  else setTimeout(() => el.remove(), ms * 3);
}

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function showError(e: unknown): void {
  if (e instanceof ApiError && e.code === 'NO_SESSION') return;
  toast(errorText(e), 'error');
}

export interface ModalOptions {
  title: string;
  body: Node | Node[];
  actions?: HTMLElement[];
  wide?: boolean;
  dismissable?: boolean;
  onClose?: () => void;
}

export interface Modal {
  dialog: HTMLDialogElement;
  close: () => void;
}

export function modal(opts: ModalOptions): Modal {
  const dismissable = opts.dismissable !== false;
  const titleId = `dlg-${Math.random().toString(36).slice(2)}`;
  const dialog = h('dialog', { class: opts.wide ? 'modal modal-wide' : 'modal', 'aria-labelledby': titleId });
  const header = h('header', { class: 'modal-header' }, h('h2', { id: titleId }, opts.title));
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    dialog.close();
    dialog.remove();
    opts.onClose?.();
  };
  if (dismissable) header.appendChild(button('Cerrar', close, { icon: 'x', iconOnly: true, kind: 'ghost' }));
  dialog.appendChild(header);
  const body = h('div', { class: 'modal-body' });
  for (const n of Array.isArray(opts.body) ? opts.body : [opts.body]) body.appendChild(n);
  dialog.appendChild(body);
  if (opts.actions?.length) dialog.appendChild(h('footer', { class: 'modal-actions' }, opts.actions));
  dialog.addEventListener('cancel', (ev) => {
    ev.preventDefault();
    if (dismissable) close();
  });
  document.body.appendChild(dialog);
  dialog.showModal();
  return { dialog, close };
}

export type FieldType = 'text' | 'password' | 'number' | 'select' | 'checkbox' | 'textarea';

export interface Field {
  name: string;
  label: string;
  type?: FieldType;
  value?: string | number | boolean | null;
  options?: [string, string][];
  required?: boolean;
  min?: number;
  step?: string;
  hint?: string;
  autocomplete?: string;
  placeholder?: string;
  minlength?: number;
  /** Takes half a row, beside the next half field. */
  half?: boolean;
}

export type FormValues = Record<string, string | boolean>;

export interface FormDialogOptions {
  title: string;
  fields: Field[];
  submitLabel?: string;
  danger?: boolean;
  intro?: string;
  dismissable?: boolean;
  extraActions?: HTMLElement[];
  /** Throws (or rejects) to keep the dialog open and show the message. */
  onSubmit: (values: FormValues) => Promise<void> | void;
}

let fieldSeq = 0;

export function fieldControl(f: Field): { wrap: HTMLElement; input: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement } {
  const id = `f-${++fieldSeq}`;
  let input: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
  const type = f.type || 'text';
  if (type === 'select') {
    input = h('select', { id, name: f.name });
    for (const [value, label] of f.options || []) {
      input.appendChild(h('option', { value, selected: String(f.value ?? '') === value }, label));
    }
  } else if (type === 'textarea') {
    input = h('textarea', { id, name: f.name, rows: 3, placeholder: f.placeholder });
    input.value = f.value == null ? '' : String(f.value);
  } else {
    input = h('input', {
      id, name: f.name, type, autocomplete: f.autocomplete || (type === 'password' ? 'new-password' : 'off'),
      placeholder: f.placeholder, min: f.min, step: f.step, minlength: f.minlength,
    });
    if (type === 'checkbox') (input as HTMLInputElement).checked = Boolean(f.value);
    else input.value = f.value == null ? '' : String(f.value);
  }
  if (f.required) input.required = true;
  const hint = f.hint ? h('small', { class: 'hint', id: `${id}-hint` }, f.hint) : null;
  if (hint) input.setAttribute('aria-describedby', `${id}-hint`);
  const wrap = type === 'checkbox'
    ? h('div', { class: 'field field-check' }, input, h('label', { for: id }, f.label), hint)
    : h('div', { class: f.half ? 'field field-half' : 'field' }, h('label', { for: id }, f.label), input, hint);
  return { wrap, input };
}

export function formDialog(opts: FormDialogOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const form = h('form', { class: 'form', novalidate: false });
    if (opts.intro) form.appendChild(h('p', { class: 'intro' }, opts.intro));
    const inputs: Record<string, HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement> = {};
    for (const f of opts.fields) {
      const { wrap, input } = fieldControl(f);
      inputs[f.name] = input;
      form.appendChild(wrap);
    }
    const err = h('p', { class: 'form-error', role: 'alert' });
    form.appendChild(err);
    const submit = h('button', { type: 'submit', class: opts.danger ? 'btn btn-danger' : 'btn btn-primary' },
      opts.submitLabel || 'Guardar');
    let done = false;
    const actions: HTMLElement[] = [...(opts.extraActions || [])];
    if (opts.dismissable !== false) actions.push(button('Cancelar', () => m.close(), { kind: 'ghost' }));
    actions.push(submit);
    // The buttons live inside the form so that Enter submits it.
    form.appendChild(h('div', { class: 'modal-actions' }, actions));
    const m = modal({
      title: opts.title, body: form, dismissable: opts.dismissable,
      onClose: () => { if (!done) resolve(false); },
    });
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (!form.reportValidity()) return;
      const values: FormValues = {};
      for (const [name, input] of Object.entries(inputs)) {
        values[name] = input instanceof HTMLInputElement && input.type === 'checkbox' ? input.checked : input.value;
      }
      clear(err);
      submit.disabled = true;
      try {
        await opts.onSubmit(values);
        done = true;
        m.close();
        resolve(true);
      } catch (e) {
        err.textContent = errorText(e);
      } finally {
        submit.disabled = false;
      }
    });
    const first = form.querySelector<HTMLElement>('input:not([type=checkbox]), select, textarea');
    first?.focus();
  });
}

export function confirmDialog(title: string, message: string, confirmLabel = 'Aceptar', danger = true): Promise<boolean> {
  return formDialog({ title, intro: message, fields: [], submitLabel: confirmLabel, danger, onSubmit: () => undefined });
}
