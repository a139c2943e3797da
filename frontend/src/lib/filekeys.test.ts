// @vitest-environment jsdom
import { describe, expect, test } from 'vitest';
import { keyBelongsTo, keyCommand, type KeyContext, type KeyPress } from './filekeys';

const list: KeyContext = { count: 50, cols: 1, mosaic: false, onItem: true, atRoot: false, actions: { delete: true, rename: true } };
const mosaic: KeyContext = { ...list, cols: 4, mosaic: true };
const clip: KeyContext = { ...list, actions: { delete: true, rename: true, move: true, copy: true }, paste: true };
const bare: KeyContext = { ...list, onItem: false, atRoot: true, actions: { delete: false, rename: false } };

function press(key: string, mods: Partial<KeyPress> = {}): KeyPress {
  return { key, ctrlKey: false, metaKey: false, shiftKey: false, ...mods };
}

const move = (by: number, extend = false) => ({ command: { kind: 'move', by, extend }, prevent: true });

describe('keyCommand', () => {
  test.each([
    ['down in the list', press('ArrowDown'), list, move(1)],
    ['up in the mosaic moves a row', press('ArrowUp'), mosaic, move(-4)],
    ['Shift+down extends', press('ArrowDown', { shiftKey: true }), list, move(1, true)],
    ['right in the list does nothing', press('ArrowRight'), list, null],
    ['right in the mosaic', press('ArrowRight'), mosaic, move(1)],
    ['left in the mosaic', press('ArrowLeft'), mosaic, move(-1)],
    ['Home goes to the first', press('Home'), list, move(-50)],
    ['End goes to the last', press('End'), list, move(50)],
    ['PageDown in the mosaic', press('PageDown'), mosaic, move(40)],
    ['PageUp in the list', press('PageUp'), list, move(-10)],
    ['Enter opens the item the keyboard is on', press('Enter'), list, { command: { kind: 'open' }, prevent: true }],
    ['Enter on no item', press('Enter'), bare, null],
    ['Backspace goes to the parent', press('Backspace'), list, { command: { kind: 'parent' }, prevent: true }],
    ['Backspace at the root', press('Backspace'), bare, null],
    ['Escape clears the selection', press('Escape'), bare, { command: { kind: 'clear' }, prevent: false }],
    ['Delete when deleting is offered', press('Delete'), list, { command: { kind: 'delete' }, prevent: false }],
    ['Delete when it is not', press('Delete'), bare, null],
    ['F2 when renaming is offered', press('F2'), list, { command: { kind: 'rename' }, prevent: true }],
    ['F2 when it is not', press('F2'), bare, null],
    ['Ctrl+A selects all', press('a', { ctrlKey: true }), bare, { command: { kind: 'selectAll' }, prevent: true }],
    ['Cmd+Shift+A selects all', press('A', { metaKey: true, shiftKey: true }), bare, { command: { kind: 'selectAll' }, prevent: true }],
    ['? lists the keys', press('?', { shiftKey: true }), bare, { command: { kind: 'shortcuts' }, prevent: true }],
    ['a alone types', press('a'), list, null],
    ['Ctrl+X cuts when moving is offered', press('x', { ctrlKey: true }), clip, { command: { kind: 'cut' }, prevent: true }],
    ['Ctrl+X when it is not', press('x', { ctrlKey: true }), list, null],
    ['Cmd+C copies when copying is offered', press('c', { metaKey: true }), clip, { command: { kind: 'copy' }, prevent: true }],
    ['Ctrl+C when it is not', press('c', { ctrlKey: true }), list, null],
    ['c alone types', press('c'), clip, null],
    ['Ctrl+V pastes when there is something to paste', press('v', { ctrlKey: true }), clip, { command: { kind: 'paste' }, prevent: true }],
    ['Ctrl+V with nothing to paste', press('v', { ctrlKey: true }), list, null],
    ['i shows the details', press('i'), bare, { command: { kind: 'details' }, prevent: true }],
    ['Ctrl+I is the browser\'s', press('i', { ctrlKey: true }), list, null],
    ['the menu key opens the menu', press('ContextMenu'), bare, { command: { kind: 'menu' }, prevent: true }],
    ['Shift+F10 opens the menu', press('F10', { shiftKey: true }), list, { command: { kind: 'menu' }, prevent: true }],
    ['F10 alone is the browser\'s', press('F10'), list, null],
    ['another key', press('x', { ctrlKey: true }), list, null],
  ] as [string, KeyPress, KeyContext, unknown][])('%s', (_name, p, ctx, want) => {
    expect(keyCommand(p, ctx)).toEqual(want);
  });
});

describe('keyBelongsTo', () => {
  test.each([
    ['<input>', 'a', true],
    ['<textarea></textarea>', 'Delete', true],
    ['<select><option>x</option></select>', 'ArrowDown', true],
    ['<div contenteditable="true"><b>x</b></div>', 'Backspace', true],
    ['<button><span>x</span></button>', 'Enter', true],
    ['<a href="#"><span>x</span></a>', 'Enter', true],
    ['<button><span>x</span></button>', 'Delete', false],
    ['<a href="#">x</a>', 'ArrowDown', false],
    ['<div role="listbox"><div role="option">x</div></div>', 'Enter', false],
  ])('%s with %s: %s', (html, key, want) => {
    document.body.innerHTML = html;
    // The innermost element is where the key press lands.
    let target: Element = document.body;
    while (target.firstElementChild) target = target.firstElementChild;
    expect(keyBelongsTo(target, key)).toBe(want);
  });
});
