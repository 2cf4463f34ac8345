// Unit tests of the front end's pure parts: CSV parsing, output markers,
// file kinds and URLs, and the built bundle's chunk references.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { parseDelimited } from '../src/ide/preview';
import { MarkerScanner, markersIn } from '../src/ide/markers';
import { isTextFile, isPreviewable, previewKind, viewUrl, rawUrl } from '../src/ide/paths';

test('delimited text: quotes, escaped quotes, line ends and separators', () => {
  const cases: [string, string, string[][]][] = [
    ['a,b\n1,2\n', ',', [['a', 'b'], ['1', '2']]],
    ['a,b\r\n1,2', ',', [['a', 'b'], ['1', '2']]],
    ['x,"4,25"\n', ',', [['x', '4,25']]],
    ['x,"dice ""hola"""\n', ',', [['x', 'dice "hola"']]],
    ['x,"dos\nlineas",y\n', ',', [['x', 'dos\nlineas', 'y']]],
    ['a\tb,c\n', '\t', [['a', 'b,c']]],
    ['a,,\n', ',', [['a', '', '']]],
    ['', ',', []],
  ];
  for (const [text, sep, rows] of cases) assert.deepEqual(parseDelimited(text, sep), rows, JSON.stringify(text));
});

test('markers are found in complete lines, across frames and colour codes', () => {
  const s = new MarkerScanner();
  assert.deepEqual(s.push('> plot(1:10)\r\n\r\n[[BRANTLE_PLOT:outputs/inter'), []);
  assert.deepEqual(s.push('active/20261216-101500/Rplots.pdf]]\r\n> '),
    [{ kind: 'PLOT', path: 'outputs/interactive/20261216-101500/Rplots.pdf' }]);
  assert.deepEqual(s.push('\x1b[32m[[BRANTLE_RESULT:out/a b.csv]]\x1b[0m\n[[BRANTLE_PLOT:p.pdf]]\n'),
    [{ kind: 'RESULT', path: 'out/a b.csv' }, { kind: 'PLOT', path: 'p.pdf' }]);
  assert.deepEqual(markersIn('print("[[BRANTLE_PLOT:]]")'), []);
  assert.deepEqual(markersIn('[[BRANTLE_PLOT:a]b]]'), []);
  s.push('[[BRANTLE_PLOT:half');
  s.reset();
  assert.deepEqual(s.push('.pdf]]\n'), []);
});

test('file kinds follow the server suffix rules', () => {
  assert.equal(isTextFile('a/script.R'), true);
  assert.equal(isTextFile('script.r'), true);
  assert.equal(isTextFile('notes.Rmd'), false, 'text suffixes match exactly');
  assert.equal(isTextFile('notes.rmd'), true);
  assert.equal(isTextFile('Makefile'), false);
  assert.equal(isPreviewable('FOTO.PNG'), true, 'preview suffixes ignore case');
  assert.equal(isPreviewable('doc.docx'), false);
  assert.equal(previewKind('x/Rplots.pdf'), 'pdf');
  assert.equal(previewKind('t.TSV'), 'table');
  assert.equal(previewKind('w.htm'), 'html');
});

test('file URLs encode paths and name projects by number', () => {
  assert.equal(viewUrl('home', 'outputs/a b#1.pdf'), '/files/view/home/outputs/a%20b%231.pdf');
  assert.equal(viewUrl('project:12', 'x.html'), '/files/view/12/x.html');
  assert.equal(viewUrl('', 'x.html'), '/files/view/home/x.html');
  assert.equal(rawUrl('project:3', 'a&b.png'), '/files/raw?path=a%26b.png&workspace=project%3A3');
});

const dist = process.env.BW_DIST || '';
test('the built bundle refers to every chunk with a version', { skip: !existsSync(join(dist, 'ide.js')) && 'no build' }, () => {
  const files = [...readdirSync(dist).filter((f) => f.endsWith('.js')),
    ...readdirSync(join(dist, 'chunks')).map((f) => `chunks/${f}`)];
  for (const f of files) {
    const text = readFileSync(join(dist, f), 'utf8');
    const refs = [...text.matchAll(/["'](\.{1,2}\/[\w./-]+\.js(\?v=\w+)?)["']/g)];
    for (const [, ref, v] of refs) assert.ok(v, `${f} imports ${ref} without ?v=`);
    for (const [, ref] of refs) {
      const target = join(dist, f.includes('/') ? 'chunks' : '', ref.replace(/\?.*$/, ''));
      assert.ok(existsSync(target), `${f} imports missing ${ref}`);
    }
  }
});
