// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { trapTab } from './focustrap';

function view(): { outside: HTMLButtonElement; box: HTMLDivElement; first: HTMLButtonElement; middle: HTMLAnchorElement; last: HTMLButtonElement } {
  document.body.innerHTML = `
    <button id="outside">outside</button>
    <div id="box" tabindex="-1">
      <button id="first">first</button>
      <button disabled>off</button>
      <a id="middle" href="/x">middle</a>
      <a>no address</a>
      <button id="last">last</button>
    </div>`;
  const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
  return { outside: $('outside'), box: $('box'), first: $('first'), middle: $('middle'), last: $('last') };
}

describe('trapTab', () => {
  it.each<[string, 'outside' | 'box' | 'first' | 'middle' | 'last', boolean, string | null]>([
    // focus before, shift, where focus is put (null: left to the browser)
    ['Tab on the last control goes round to the first', 'last', false, 'first'],
    ['Shift+Tab on the first goes round to the last', 'first', true, 'last'],
    ['Tab from outside comes in at the first', 'outside', false, 'first'],
    ['Shift+Tab from outside comes in at the last', 'outside', true, 'last'],
    ['Tab from the view itself goes to the first', 'box', false, 'first'],
    ['Shift+Tab from the view itself goes to the last', 'box', true, 'last'],
    ['Tab in the middle is the browser’s', 'middle', false, null],
    ['Shift+Tab in the middle is the browser’s', 'middle', true, null],
  ])('%s', (_name, from, shift, to) => {
    const els = view();
    els[from].focus();
    const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, cancelable: true });
    trapTab(els.box, e);
    expect(e.defaultPrevented).toBe(to !== null);
    expect(document.activeElement?.id).toBe(to ?? els[from].id);
  });

  it('leaves other keys alone', () => {
    const els = view();
    els.last.focus();
    const e = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true });
    trapTab(els.box, e);
    expect(e.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(els.last);
  });

  it('holds focus on a view without controls', () => {
    document.body.innerHTML = '<button id="outside">x</button><div id="box" tabindex="-1"><p>text</p></div>';
    const box = document.getElementById('box')!;
    document.getElementById('outside')!.focus();
    const e = new KeyboardEvent('keydown', { key: 'Tab', cancelable: true });
    trapTab(box, e);
    expect(e.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(box);
  });
});
