// Markdown to HTML for the viewer. A file's author is not the reader: the HTML
// may show text, links and pictures, but must not run script, restyle or cover
// the application, ask for input in its name, or make the reader's browser
// fetch anything from another host (a picture from elsewhere tells its owner
// who read the file, and when). The HTML is sanitised with DOMPurify before it
// reaches the page, and the page's security policy stands behind it.

import { Marked } from 'marked';
import DOMPurify, { type Config } from 'dompurify';
import { parseFragment, serialize, type DefaultTreeAdapterTypes } from 'parse5';
import { t } from './i18n';

export interface MarkdownOptions {
  /**
   * The URL of a picture named by a relative path (decoded, as written in the
   * file, e.g. "img/a b.png"), or null to leave it out. The viewer resolves it
   * against the file's folder on this server.
   */
  imageUrl?: (relative: string) => string | null;
  /** What URLs in the HTML are relative to; the page's own address by default. */
  base?: string;
}

// Elements that style the page, take input, load or embed another document or
// media, or change how URLs resolve: none of them belongs in a file's preview.
const forbiddenTags = [
  'style', 'link', 'meta', 'base', 'title',
  'form', 'input', 'button', 'textarea', 'select', 'option', 'optgroup', 'datalist',
  'fieldset', 'legend', 'label', 'output', 'meter', 'progress', 'keygen',
  'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'portal', 'template',
  'video', 'audio', 'source', 'track', 'picture', 'map', 'area', 'dialog', 'noscript',
  'svg', 'math',
];

// Attributes that style (inline CSS can cover the screen or fetch with url()),
// borrow the application's classes, load other resources, send forms, ping a
// host on a click, or show content above the application.
const forbiddenAttributes = [
  'style', 'class', 'srcset', 'sizes', 'background', 'poster', 'lowsrc', 'dynsrc',
  'action', 'formaction', 'ping', 'target', 'popover', 'popovertarget',
  'popovertargetaction', 'autofocus', 'tabindex', 'accesskey', 'contenteditable',
];

const config: Config & { RETURN_TRUSTED_TYPE?: false } = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: forbiddenTags,
  FORBID_ATTR: forbiddenAttributes,
  ALLOW_DATA_ATTR: false,
  // The mark of a picture left out (below); a file may set it too, to no effect but the look.
  ADD_ATTR: ['data-withheld'],
  // Names and ids the file gives cannot shadow the page's own globals.
  SANITIZE_NAMED_PROPS: true,
  RETURN_TRUSTED_TYPE: false,
};

const scheme = /^[a-z][a-z0-9+.-]*:/i;
const dataImage = /^data:image\/[a-z0-9.+-]+[;,]/i;

/**
 * The picture URL that may stay, or null: a data: image, a URL on this page's
 * own origin, or a relative path resolved by `imageUrl`.
 */
export function pictureSource(src: string, base: string, imageUrl?: MarkdownOptions['imageUrl']): string | null {
  const text = src.trim();
  if (text === '') return null;
  if (dataImage.test(text)) return text;
  let url: URL;
  let own: URL;
  try {
    url = new URL(text, base);
    own = new URL(base);
  } catch {
    return null;
  }
  // The URL parser reads "//host", "/\host" and stray blanks as a browser does.
  if (url.origin !== own.origin || (url.protocol !== 'http:' && url.protocol !== 'https:')) return null;
  if (scheme.test(text) || /^[/\\]/.test(text)) return url.href;
  if (!imageUrl) return null;
  let path: string;
  try {
    path = decodeURIComponent(text.replace(/[?#].*$/, ''));
  } catch {
    return null;
  }
  const resolved = imageUrl(path);
  if (resolved === null) return null;
  // Whatever the resolver gives must stay on this server as well.
  return new URL(resolved, base).origin === own.origin ? resolved : null;
}

let purifier: ReturnType<typeof DOMPurify> | null = null;
let current: Required<Pick<MarkdownOptions, 'base'>> & MarkdownOptions = { base: '' };

function instance(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  // An instance of its own, so the hooks below change no other sanitising.
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'IMG') {
      const img = node as HTMLImageElement;
      const src = pictureSource(img.getAttribute('src') ?? '', current.base, current.imageUrl);
      if (src !== null) {
        img.setAttribute('src', src);
      } else {
        // What the picture was meant to show stays, as its text, and says why.
        const stand = img.ownerDocument.createElement('span');
        stand.setAttribute('data-withheld', '');
        stand.setAttribute('title', t('pictureWithheld'));
        stand.textContent = img.getAttribute('alt') || '\u{1F5BC}';
        img.replaceWith(stand);
      }
    }
    if (node.nodeName === 'A' && node.hasAttribute('href')) {
      const href = (node.getAttribute('href') ?? '').trim();
      // A link leaves the viewer in a tab of its own, which cannot reach back
      // into this one nor tell the other site where it came from.
      if (!href.startsWith('#')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    }
  });
  purifier = p;
  return p;
}

/**
 * `html` without event handler attributes. The browser checks each one against
 * the page's policy as soon as it is parsed into any document of this window,
 * the inert one DOMPurify parses into as well, and reports it as a breach,
 * though it would never run. So they go first, from a tree that parse5 builds
 * in plain script; DOMPurify then sanitises what is left as ever.
 */
export function withoutHandlers(html: string): string {
  const root = parseFragment(html);
  const pending: DefaultTreeAdapterTypes.ParentNode[] = [root];
  for (let node = pending.pop(); node; node = pending.pop()) {
    if ('attrs' in node) node.attrs = node.attrs.filter((a) => !/^on/i.test(a.name));
    if ('content' in node) pending.push(node.content);
    for (const child of node.childNodes) if ('childNodes' in child) pending.push(child);
  }
  return serialize(root);
}

/** `html` made safe to show inside the application. */
export function sanitizeHtml(html: string, opts: MarkdownOptions = {}): string {
  current = { ...opts, base: opts.base ?? document.baseURI };
  try {
    return instance().sanitize(withoutHandlers(html), config) as string;
  } finally {
    current = { base: '' };
  }
}

// Task lists show their state as a character: a checkbox is a form control,
// and the preview has none.
const marked = new Marked({
  gfm: true,
  renderer: {
    checkbox({ checked }) {
      return checked ? '\u2611' : '\u2610';
    },
  },
});

export function renderMarkdown(text: string, opts: MarkdownOptions = {}): string {
  const html = marked.parse(text, { async: false });
  return sanitizeHtml(html, opts);
}
