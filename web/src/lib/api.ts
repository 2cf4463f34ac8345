// JSON client for the server routes. Errors come back as ApiError with the
// Spanish message taken from the response's `detail`.

export class ApiError extends Error {
  constructor(public status: number, message: string, public code = '', public detail: unknown = null) {
    super(message);
  }
}

type PasswordHandler = () => Promise<void>;
let passwordHandler: PasswordHandler | null = null;
let redirecting = false;

/** Called when a route answers 428: resolves once the password was changed. */
export function onPasswordChangeRequired(handler: PasswordHandler): void {
  passwordHandler = handler;
}

export function messageFromDetail(detail: unknown, status: number): string {
  if (typeof detail === 'string' && detail.trim()) return detail;
  if (detail && typeof detail === 'object' && !Array.isArray(detail)) {
    const d = detail as Record<string, unknown>;
    if (typeof d.message === 'string' && d.message) {
      return d.request_id ? `${d.message} (id: ${d.request_id})` : d.message;
    }
  }
  if (Array.isArray(detail) && detail.length) {
    const parts = detail.map((p) => {
      const item = p as Record<string, unknown>;
      const loc = Array.isArray(item.loc) ? item.loc.filter((x) => x !== 'body' && x !== 'query').join('.') : '';
      return loc ? `${loc}: ${item.msg ?? ''}` : String(item.msg ?? '');
    });
    return `Datos no válidos. ${parts.join('; ')}`;
  }
  return statusMessage(status);
}

function statusMessage(status: number): string {
  switch (status) {
    case 0: return 'No se pudo contactar con el servidor. Comprueba la conexión.';
    case 401: return 'Tu sesión ha terminado. Vuelve a iniciar sesión.';
    case 403: return 'No tienes permiso para esta operación.';
    case 404: return 'Recurso no encontrado.';
    case 413: return 'La operación supera la cuota disponible.';
    case 422: return 'Datos no válidos.';
    default: return `Error del servidor (${status}).`;
  }
}

function sessionLost(): never {
  // "/" sends the browser to the login page with the right notice
  // (replaced session, expiry) and clears the cookie.
  if (!redirecting) {
    redirecting = true;
    window.location.assign('/');
  }
  throw new ApiError(401, statusMessage(401), 'NO_SESSION');
}

async function parseBody(res: Response): Promise<unknown> {
  const type = res.headers.get('content-type') || '';
  if (type.includes('application/json')) {
    try { return await res.json(); } catch { return null; }
  }
  return await res.text();
}

export async function request<T = unknown>(method: string, url: string, body?: unknown, retried = false): Promise<T> {
  const init: RequestInit = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetch(url, init);
  } catch {
    throw new ApiError(0, statusMessage(0));
  }
  const data = await parseBody(res);
  if (res.ok) return data as T;
  const detail = data && typeof data === 'object' ? (data as Record<string, unknown>).detail : data;
  const code = detail && typeof detail === 'object' && !Array.isArray(detail)
    ? String((detail as Record<string, unknown>).code ?? '') : '';
  if (res.status === 428 && passwordHandler && !retried) {
    await passwordHandler();
    return request<T>(method, url, body, true);
  }
  if (res.status === 401) sessionLost();
  throw new ApiError(res.status, messageFromDetail(detail, res.status), code, detail);
}

export const api = {
  get: <T = unknown>(url: string) => request<T>('GET', url),
  post: <T = unknown>(url: string, body: unknown = {}) => request<T>('POST', url, body),
  put: <T = unknown>(url: string, body: unknown = {}) => request<T>('PUT', url, body),
  patch: <T = unknown>(url: string, body: unknown = {}) => request<T>('PATCH', url, body),
  del: <T = unknown>(url: string, body?: unknown) => request<T>('DELETE', url, body),
};

export function qs(params: Record<string, string | number | undefined | null>): string {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) p.set(k, String(v));
  return p.toString();
}

/**
 * Multipart upload with progress. fetch() has no upload progress events,
 * hence XMLHttpRequest.
 */
export function upload<T = unknown>(url: string, form: FormData, onProgress: (loaded: number, total: number) => void,
  retried = false): { promise: Promise<T>; abort: () => void } {
  const xhr = new XMLHttpRequest();
  const promise = new Promise<T>((resolve, reject) => {
    xhr.open('POST', url);
    xhr.withCredentials = true;
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.addEventListener('progress', (ev) => {
      if (ev.lengthComputable) onProgress(ev.loaded, ev.total);
    });
    xhr.addEventListener('load', () => {
      let data: unknown = xhr.responseText;
      try { data = JSON.parse(xhr.responseText); } catch { /* not JSON */ }
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve(data as T);
        return;
      }
      if (xhr.status === 428 && passwordHandler && !retried) {
        passwordHandler().then(() => upload<T>(url, form, onProgress, true).promise).then(resolve, reject);
        return;
      }
      if (xhr.status === 401) {
        try { sessionLost(); } catch (e) { reject(e); }
        return;
      }
      const detail = data && typeof data === 'object' ? (data as Record<string, unknown>).detail : data;
      reject(new ApiError(xhr.status, messageFromDetail(detail, xhr.status), '', detail));
    });
    xhr.addEventListener('error', () => reject(new ApiError(0, statusMessage(0))));
    xhr.addEventListener('abort', () => reject(new ApiError(0, 'Subida cancelada.', 'ABORTED')));
    xhr.send(form);
  });
  return { promise, abort: () => xhr.abort() };
}
