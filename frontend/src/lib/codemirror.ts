// Loaded only when a text file is opened, so that the editor's weight stays
// out of the first page load.

import { EditorView, basicSetup } from 'codemirror';
import { EditorState, type Extension } from '@codemirror/state';
import { keymap } from '@codemirror/view';
import { indentWithTab } from '@codemirror/commands';

async function languageFor(ext: string): Promise<Extension | null> {
  switch (ext.toLowerCase()) {
    case '.js':
    case '.mjs':
    case '.cjs':
    case '.jsx':
      return (await import('@codemirror/lang-javascript')).javascript({ jsx: true });
    case '.ts':
    case '.tsx':
      return (await import('@codemirror/lang-javascript')).javascript({ typescript: true, jsx: ext === '.tsx' });
    case '.json':
      return (await import('@codemirror/lang-json')).json();
    case '.css':
      return (await import('@codemirror/lang-css')).css();
    case '.html':
    case '.htm':
    case '.svelte':
    case '.vue':
      return (await import('@codemirror/lang-html')).html();
    case '.md':
    case '.markdown':
      return (await import('@codemirror/lang-markdown')).markdown();
    case '.py':
      return (await import('@codemirror/lang-python')).python();
    default:
      return null;
  }
}

export interface EditorHandle {
  view: EditorView;
  text(): string;
  destroy(): void;
}

export async function createEditor(
  parent: HTMLElement,
  doc: string,
  ext: string,
  readonly: boolean,
  onChange: () => void,
  onSave: () => void,
  /** The text field's name for assistive technology. */
  label = '',
): Promise<EditorHandle> {
  const lang = await languageFor(ext);
  const extensions: Extension[] = [
    basicSetup,
    keymap.of([
      indentWithTab,
      {
        key: 'Mod-s',
        preventDefault: true,
        run: () => {
          onSave();
          return true;
        },
      },
    ]),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) onChange();
    }),
    EditorState.readOnly.of(readonly),
    EditorView.editable.of(!readonly),
    // Colours come from the page's own variables, so the editor follows the
    // light or dark theme without a second theme to load.
    EditorView.theme({
      '&': { height: '100%', backgroundColor: 'var(--bg)', color: 'var(--fg)' },
      '&.cm-focused': { outline: 'none' },
      '.cm-scroller': { fontFamily: 'ui-monospace, Menlo, Consolas, monospace' },
      '.cm-gutters': { backgroundColor: 'var(--bg-alt)', color: 'var(--fg-muted)', borderRight: '1px solid var(--border)' },
      '.cm-activeLine, .cm-activeLineGutter': { backgroundColor: 'color-mix(in srgb, var(--accent) 8%, transparent)' },
      '.cm-cursor': { borderLeftColor: 'var(--fg)' },
      '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': {
        backgroundColor: 'color-mix(in srgb, var(--accent) 30%, transparent) !important',
      },
    }),
  ];
  if (lang) extensions.push(lang);
  if (label) extensions.push(EditorView.contentAttributes.of({ 'aria-label': label }));
  const view = new EditorView({ state: EditorState.create({ doc, extensions }), parent });
  return { view, text: () => view.state.doc.toString(), destroy: () => view.destroy() };
}
