// Selection over a list of indices: click, Ctrl/Cmd-click, Shift-click and
// the keyboard, kept as plain data so the list component stays thin.

export interface Selection {
  selected: Set<number>;
  /** Where a Shift range starts. */
  anchor: number;
  /** The item the keyboard is on. */
  focus: number;
}

export function emptySelection(): Selection {
  return { selected: new Set(), anchor: -1, focus: -1 };
}

export interface Modifiers {
  toggle: boolean; // Ctrl or Cmd
  range: boolean; // Shift
}

function range(a: number, b: number): number[] {
  const out: number[] = [];
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) out.push(i);
  return out;
}

/** The selection after a click on item `index`. */
export function click(sel: Selection, index: number, mod: Modifiers): Selection {
  if (mod.range && sel.anchor >= 0) {
    const base = mod.toggle ? new Set(sel.selected) : new Set<number>();
    for (const i of range(sel.anchor, index)) base.add(i);
    return { selected: base, anchor: sel.anchor, focus: index };
  }
  if (mod.toggle) {
    const next = new Set(sel.selected);
    if (next.has(index)) next.delete(index);
    else next.add(index);
    return { selected: next, anchor: index, focus: index };
  }
  return { selected: new Set([index]), anchor: index, focus: index };
}

/** The selection after moving the keyboard focus by `delta` (Shift extends). */
export function move(sel: Selection, delta: number, count: number, extend: boolean): Selection {
  if (count === 0) return sel;
  const from = sel.focus < 0 ? (delta > 0 ? -1 : count) : sel.focus;
  const to = Math.max(0, Math.min(count - 1, from + delta));
  if (extend) {
    const anchor = sel.anchor < 0 ? to : sel.anchor;
    return { selected: new Set(range(anchor, to)), anchor, focus: to };
  }
  return { selected: new Set([to]), anchor: to, focus: to };
}

export function selectAll(count: number): Selection {
  if (count <= 0) return emptySelection();
  return { selected: new Set(range(0, count - 1)), anchor: 0, focus: count - 1 };
}

/** The indices whose boxes intersect a drag rectangle, given each row's box. */
export function inRectangle(
  boxes: { index: number; top: number; bottom: number; left: number; right: number }[],
  r: { top: number; bottom: number; left: number; right: number },
): number[] {
  return boxes
    .filter((b) => b.bottom > r.top && b.top < r.bottom && b.right > r.left && b.left < r.right)
    .map((b) => b.index);
}
