// Output markers: lines in which R announces a file it produced, such as
// [[BRANTLE_PLOT:outputs/interactive/20261216-101500/Rplots.pdf]].

export const MARKER = /\[\[BRANTLE_(PLOT|RESULT):([^\]\r\n]+)\]\]/g;
// eslint-disable-next-line no-control-regex
const ANSI = /\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\x1b[()][0-9A-Za-z]|\r/g;

export interface Marker {
  kind: 'PLOT' | 'RESULT';
  path: string;
}

export function markersIn(line: string): Marker[] {
  const out: Marker[] = [];
  for (const m of line.replace(ANSI, '').matchAll(MARKER)) {
    out.push({ kind: m[1] as Marker['kind'], path: m[2].trim() });
  }
  return out;
}

/**
 * Finds markers in terminal output that arrives in arbitrary pieces: a
 * marker split over two frames is reported once its line is complete.
 */
export class MarkerScanner {
  private partial = '';

  push(chunk: string): Marker[] {
    this.partial += chunk;
    const lines = this.partial.split('\n');
    this.partial = lines.pop() || '';
    // A line without an end cannot grow without bound.
    if (this.partial.length > 8192) this.partial = this.partial.slice(-8192);
    return lines.flatMap(markersIn);
  }

  reset(): void {
    this.partial = '';
  }
}
