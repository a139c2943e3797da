// The application's own modules import one another without a circle: a module
// in a circle can be read before the one it needs has run, and then sees its
// exports undefined. Type-only imports count too, so a circle cannot creep in
// through a type and become real with the next value import.

import { describe, expect, test } from 'vitest';

/** A path relative to the folder of `from`, cleaned of "." and "..". */
function resolvePath(from: string, rel: string): string {
  const out = from.split('/').slice(0, -1);
  for (const seg of rel.split('/')) {
    if (seg === '..') out.pop();
    else if (seg !== '.' && seg !== '') out.push(seg);
  }
  return out.join('/');
}

// Every module's text, keyed by its path from src/ ("lib/api.ts").
const texts: Record<string, string> = Object.fromEntries(
  Object.entries(
    import.meta.glob(['../**/*.ts', '../**/*.svelte', '!../**/*.test.ts'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>,
  ).map(([key, text]) => [resolvePath('lib/imports.test.ts', key), text]),
);

const specifier = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)['"](\.[^'"]+)['"]/g;

/** The relative imports of a module, resolved to the modules in `known` as the bundler would. */
function importsOf(file: string, text: string, known: Set<string>): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(specifier)) {
    const base = resolvePath(file, m[1]);
    const found = [base, `${base}.ts`, `${base}/index.ts`].find((p) => known.has(p));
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
    const known = new Set(['lib/api.ts', 'lib/share.ts', 'components/Dialog.svelte', 'lib/session.svelte.ts']);
    const text = [
      "import { a } from './api';",
      "import type { B } from './share';",
      "const m = import('../components/Dialog.svelte');",
      "import './session.svelte';",
      "import { c } from 'codemirror';",
    ].join('\n');
    expect(importsOf('lib/x.ts', text, known)).toEqual([
      'lib/api.ts',
      'lib/share.ts',
      'components/Dialog.svelte',
      'lib/session.svelte.ts',
    ]);
  });

  test('no circle among the application’s modules', () => {
    const known = new Set(Object.keys(texts));
    expect(known).toContain('lib/api.ts');
    expect(known).toContain('components/Files.svelte');
    const graph = new Map([...known].map((f) => [f, importsOf(f, texts[f], known)]));
    expect(findCircle(graph)).toBeNull();
  });
});
