// Number, size and date formatting for Spanish-speaking users.

const units = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(n: number | null | undefined): string {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  let x = v;
  let i = 0;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i++;
  }
  return `${x.toLocaleString('es-ES', { maximumFractionDigits: x < 10 ? 1 : 0 })} ${units[i]}`;
}

export function formatDate(epoch: number | null | undefined): string {
  if (!epoch) return '—';
  return new Date(Number(epoch) * 1000).toLocaleString('es-ES', {
    day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

export function relativeTime(epoch: number | null | undefined): string {
  if (!epoch) return '—';
  const diff = Math.round(Date.now() / 1000 - Number(epoch));
  if (diff < 60) return 'hace un momento';
  if (diff < 3600) return `hace ${Math.floor(diff / 60)} min`;
  if (diff < 86400) return `hace ${Math.floor(diff / 3600)} h`;
  return formatDate(epoch);
}

export const JOB_STATUS_LABELS: Record<string, string> = {
  queued: 'En cola',
  running: 'En ejecución',
  succeeded: 'Completado',
  failed: 'Fallido',
  cancelled: 'Cancelado',
};

export function isActiveJob(status: string): boolean {
  return status === 'queued' || status === 'running';
}

export const GIB = 1024 * 1024 * 1024;
