// File kinds, decided by suffix the same way the server decides them.

const TEXT_SUFFIXES = new Set(['.R', '.r', '.js', '.md', '.py', '.css', '.qmd', '.rmd', '.sql', '.yml', '.yaml',
  '.csv', '.tsv', '.txt', '.html', '.json']);
const PREVIEW_SUFFIXES = new Set(['.gif', '.htm', '.jpg', '.jpeg', '.pdf', '.png', '.svg', '.csv', '.tsv', '.txt',
  '.html', '.json']);

export function suffix(path: string): string {
  const name = baseName(path);
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i) : '';
}

export function baseName(path: string): string {
  const parts = path.split('/');
  return parts[parts.length - 1] || '';
}

export function dirName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function joinPath(dir: string, name: string): string {
  return dir ? `${dir}/${name}` : name;
}

export const isTextFile = (path: string) => TEXT_SUFFIXES.has(suffix(path));
export const isPreviewable = (path: string) => PREVIEW_SUFFIXES.has(suffix(path).toLowerCase());

export type PreviewKind = 'image' | 'pdf' | 'html' | 'table' | 'text' | 'none';

export function previewKind(path: string): PreviewKind {
  const s = suffix(path).toLowerCase();
  if (['.png', '.jpg', '.jpeg', '.gif', '.svg'].includes(s)) return 'image';
  if (s === '.pdf') return 'pdf';
  if (s === '.html' || s === '.htm') return 'html';
  if (s === '.csv' || s === '.tsv') return 'table';
  if (s === '.txt' || s === '.json') return 'text';
  return 'none';
}

/** Workspace ids as the /files/view URL carries them: "home" or the bare project number. */
export function viewWorkspaceSegment(workspace: string): string {
  const w = workspace.trim();
  if (!w || w === 'home') return 'home';
  return encodeURIComponent(w.startsWith('project:') ? w.slice('project:'.length) : w);
}

function encodeSegments(path: string): string {
  return path.split('/').map(encodeURIComponent).join('/');
}

export function viewUrl(workspace: string, path: string): string {
  return `/files/view/${viewWorkspaceSegment(workspace)}/${encodeSegments(path)}`;
}

export function rawUrl(workspace: string, path: string): string {
  return `/files/raw?${new URLSearchParams({ path, workspace })}`;
}

export function downloadUrl(workspace: string, path: string): string {
  return `/files/download?${new URLSearchParams({ path, workspace })}`;
}

export function iconFor(path: string, isDir: boolean): string {
  if (isDir) return 'folder';
  const s = suffix(path).toLowerCase();
  if (s === '.r' || s === '.rmd' || s === '.qmd') return 'file-r';
  if (s === '.py') return 'file-py';
  if (['.png', '.jpg', '.jpeg', '.gif', '.svg'].includes(s)) return 'file-image';
  if (s === '.pdf') return 'file-pdf';
  if (s === '.csv' || s === '.tsv') return 'file-table';
  return 'file';
}
