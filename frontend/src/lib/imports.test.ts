// The application's own modules import one another without a circle: a module
// in a circle can be read before the one it needs has run, and then sees its
// exports undefined. Type-only imports count too, so a circle cannot creep in
// through a type and become real with the next value import.

import { describe, expect, test } from 'vitest';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|svelte)$/.test(name) && !name.endsWith('.test.ts') ? [path] : [];
  });
}

const specifier = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)['"](\.[^'"]+)['"]/g;

/** The relative imports of a module, resolved to files as the bundler would. */
function importsOf(file: string, text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(specifier)) {
    const base = resolve(dirname(file), m[1]);
    const found = [base, `${base}.ts`, join(base, 'index.ts')].find((p) => existsSync(p) && statSync(p).isFile());
    if (found) out.push(found);
  }
  return out;
}

/** The first circle found in a graph of modules, as the path that closes it; null if none. */
function findCircle(graph: Map<string, string[]>): string[] | null {
  const done = new Set<string>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const visit = (node: string): string[] | null => {
    if (onStack.has(node)) return [...stack.slice(stack.indexOf(node)), node];
    if (done.has(node)) return null;
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    stack.pop();
    onStack.delete(node);
    done.add(node);
    return null;
  };
  for (const node of graph.keys()) {
    const circle = visit(node);
    if (circle) return circle;
  }
  return null;
}

describe('module imports', () => {
  test.each([
    ['none', [], null],
    ['a chain', [['a', ['b']], ['b', ['c']], ['c', []]], null],
    ['a diamond', [['a', ['b', 'c']], ['b', ['d']], ['c', ['d']], ['d', []]], null],
    ['a module importing itself', [['a', ['a']]], ['a', 'a']],
    ['two modules', [['a', ['b']], ['b', ['a']]], ['a', 'b', 'a']],
    ['a circle below a chain', [['a', ['b']], ['b', ['c']], ['c', ['d']], ['d', ['b']]], ['b', 'c', 'd', 'b']],
  ] as [string, [string, string[]][], string[] | null][])('findCircle: %s', (_name, edges, want) => {
    expect(findCircle(new Map(edges))).toEqual(want);
  });

  test('importsOf reads static, dynamic and side-effect imports', () => {
    const here = join(src, 'lib', 'x.ts');
    const text = [
      "import { a } from './api';",
      "import type { B } from './share';",
      "const m = import('../components/Dialog.svelte');",
      "import './session.svelte';",
      "import { c } from 'codemirror';",
    ].join('\n');
    expect(importsOf(here, text).map((p) => relative(src, p))).toEqual([
      'lib/api.ts',
      'lib/share.ts',
      'components/Dialog.svelte',
      'lib/session.svelte.ts',
    ]);
  });

  test('no circle among the application’s modules', () => {
    const graph = new Map(sources(src).map((f) => [f, importsOf(f, readFileSync(f, 'utf8'))]));
    expect(graph.size).toBeGreaterThan(40);
    const circle = findCircle(graph);
    expect(circle?.map((p) => relative(src, p))).toBeUndefined();
  });
});
