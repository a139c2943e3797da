import { describe, expect, it } from 'vitest';
import { click, emptySelection, inRectangle, move, selectAll } from './selection';

const ids = (s: { selected: Set<number> }) => [...s.selected].sort((a, b) => a - b);
const none = { toggle: false, range: false };

describe('selection', () => {
  it('selects one on a plain click, toggles with Ctrl and extends with Shift', () => {
    let s = click(emptySelection(), 2, none);
    expect(ids(s)).toEqual([2]);
    s = click(s, 5, { toggle: true, range: false });
    expect(ids(s)).toEqual([2, 5]);
    s = click(s, 2, { toggle: true, range: false });
    expect(ids(s)).toEqual([5]);
    s = click(s, 1, { toggle: false, range: true });
    // The Ctrl-click on 2 moved the anchor there.
    expect(ids(s)).toEqual([1, 2]);
    s = click(click(s, 8, none), 9, { toggle: true, range: true });
    expect(ids(s)).toEqual([8, 9]);
  });

  it('moves with the keyboard inside bounds and extends with Shift', () => {
    let s = move(emptySelection(), 1, 4, false);
    expect(ids(s)).toEqual([0]);
    s = move(s, 10, 4, false);
    expect(ids(s)).toEqual([3]);
    s = move(s, -2, 4, true);
    expect(ids(s)).toEqual([1, 2, 3]);
    expect(ids(move(emptySelection(), -1, 4, false))).toEqual([3]);
    expect(move(emptySelection(), 1, 0, false).focus).toBe(-1);
  });

  it('selects all and what a rectangle touches', () => {
    expect(ids(selectAll(3))).toEqual([0, 1, 2]);
    expect(ids(selectAll(0))).toEqual([]);
    const boxes = [0, 1, 2, 3].map((i) => ({ index: i, top: i * 10, bottom: i * 10 + 10, left: 0, right: 100 }));
    expect(inRectangle(boxes, { top: 15, bottom: 25, left: 50, right: 60 })).toEqual([1, 2]);
    expect(inRectangle(boxes, { top: 15, bottom: 25, left: 150, right: 160 })).toEqual([]);
  });
});
