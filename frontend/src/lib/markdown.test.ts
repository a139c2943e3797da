// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { pictureSource, renderMarkdown, withoutHandlers } from './markdown';

const base = 'http://files.test/fm/files/docs/';
const imageUrl = (rel: string) => `/fm/api/raw/docs/${rel.split('/').map(encodeURIComponent).join('/')}?inline=true`;

function render(text: string): Document {
  const html = renderMarkdown(text, { base, imageUrl });
  return new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
}

/** Every URL-bearing attribute left in the preview, as the browser would resolve it. */
function urls(doc: Document): string[] {
  const out: string[] = [];
  for (const el of Array.from(doc.body.querySelectorAll('*'))) {
    for (const attr of Array.from(el.attributes)) {
      if (['src', 'href', 'action', 'formaction', 'poster', 'background', 'srcset', 'data', 'cite', 'ping'].includes(attr.name)) {
        out.push(`${el.nodeName.toLowerCase()}[${attr.name}]=${attr.value}`);
      }
    }
  }
  return out;
}

describe('renderMarkdown refuses what a file must not do to its reader', () => {
  // Each row is an attack; `gone` are selectors that must match nothing, `kept` text that must remain.
  it.each([
    ['a style element restyles the application', '<style>body{background:red}</style>\n\nhello', ['style'], 'hello'],
    ['a style attribute covers the screen', '<div style="position:fixed;inset:0;background:url(http://evil.test/y)">hello</div>', ['[style]'], 'hello'],
    ['a fake sign-in form posts elsewhere', '<form action="http://evil.test/"><input name="password" type="password"><button>Sign in again</button></form>ok', ['form', 'input', 'button', '[action]'], 'ok'],
    ['form controls outside a form', '<textarea>t</textarea><select><option>o</option></select><fieldset><legend>l</legend></fieldset><label>n</label>x', ['textarea', 'select', 'option', 'fieldset', 'legend', 'label'], 'x'],
    ['a button submits to another form', '<button form="login" formaction="http://evil.test/">go</button>x', ['button', '[formaction]'], 'x'],
    ['a link element loads a style sheet', '<link rel="stylesheet" href="http://evil.test/s.css">x', ['link'], 'x'],
    ['a meta refresh leaves the application', '<meta http-equiv="refresh" content="0;url=http://evil.test/">x', ['meta'], 'x'],
    ['a base element moves every relative URL', '<base href="http://evil.test/">[a](rel.md)', ['base'], 'a'],
    ['a frame shows another site', '<iframe src="http://evil.test/"></iframe><frame src="http://evil.test/">x', ['iframe', 'frame'], 'x'],
    ['an object or embed loads a plugin', '<object data="http://evil.test/o"></object><embed src="http://evil.test/e">x', ['object', 'embed'], 'x'],
    ['media from elsewhere', '<video src="http://evil.test/v.mp4" poster="http://evil.test/p.png"></video><audio><source src="http://evil.test/a.mp3"></audio>x', ['video', 'audio', 'source'], 'x'],
    ['a picture element picks a remote source', '<picture><source srcset="http://evil.test/p.png"><img src="data:image/png;base64,iVBORw0KGgo=" alt="p"></picture>', ['picture', 'source', '[srcset]'], ''],
    ['srcset on an image', '<img src="data:image/png;base64,iVBORw0KGgo=" srcset="http://evil.test/big.png 2x" alt="i">', ['[srcset]'], ''],
    ['a table background', '<table background="http://evil.test/bg.png"><tr><td>c</td></tr></table>', ['[background]'], 'c'],
    ['a script', '<script>alert(1)</script><img src=x onerror="alert(2)">x', ['script', '[onerror]'], 'x'],
    ['a link that pings on a click', '<a href="https://example.org/" ping="http://evil.test/ping">l</a>', ['[ping]'], 'l'],
    ['a popover above the application', '<div popover="manual" id="p">fake</div>', ['[popover]'], 'fake'],
    ['application classes borrowed', '<div class="editor primary">x</div>', ['[class]'], 'x'],
    ['svg with an external image', '<svg><image href="http://evil.test/s.png"></image></svg>x', ['svg', 'image'], 'x'],
    ['a task list checkbox is a control', '- [x] done\n- [ ] open', ['input'], 'done'],
  ])('%s', (_name, text, gone, kept) => {
    const doc = render(text);
    for (const sel of gone) expect(doc.body.querySelector(sel), sel).toBeNull();
    if (kept) expect(doc.body.textContent).toContain(kept);
    for (const u of urls(doc)) expect(u).not.toContain('evil.test');
  });

  it.each([
    ['a remote image', '![t](http://evil.test/x.png)'],
    ['a remote image in HTML', '<img src="http://evil.test/x.png" alt="t">'],
    ['a protocol-relative image', '<img src="//evil.test/x.png" alt="t">'],
    ['a backslash that browsers read as a slash', '<img src="/\\evil.test/x.png" alt="t">'],
    ['blanks before the scheme', '<img src=" \thttp://evil.test/x.png" alt="t">'],
    ['the loopback listener of the journey', '![t](http://127.0.0.1:9/x.png)'],
    ['a same-host URL on another port', '![t](http://files.test:8080/x.png)'],
    ['an https twin of the page', '![t](https://files.test/x.png)'],
    ['a javascript URL', '<img src="javascript:alert(1)" alt="t">'],
    ['a non-image data URL', '<img src="data:text/html,<b>x</b>" alt="t">'],
  ])('drops %s', (_name, text) => {
    const body = render(text).body;
    expect(body.querySelector('img')).toBeNull();
    const stand = body.querySelector('span[data-withheld]');
    expect(stand?.textContent).toBe('t');
    expect(stand?.getAttribute('title')).toContain('not loaded');
  });
});

describe('renderMarkdown keeps what a preview needs', () => {
  it.each([
    ['a relative picture, through the raw URL of its folder', '![a](img/a%20b.png)', '/fm/api/raw/docs/img/a%20b.png?inline=true'],
    ['a picture above the folder', '![a](../top.png)', '/fm/api/raw/docs/../top.png?inline=true'],
    ['a picture on the server itself', '![a](/fm/static/img/logo.svg)', 'http://files.test/fm/static/img/logo.svg'],
    ['a full URL of the server itself', '![a](http://files.test/fm/static/img/logo.svg)', 'http://files.test/fm/static/img/logo.svg'],
    ['a data image', '![a](data:image/png;base64,iVBORw0KGgo=)', 'data:image/png;base64,iVBORw0KGgo='],
  ])('%s', (_name, text, want) => {
    expect(render(text).body.querySelector('img')?.getAttribute('src')).toBe(want);
  });

  it('opens links in a tab of their own that cannot reach back', () => {
    const doc = render('[out](https://example.org/) <a href="https://example.org/x" target="_self" rel="opener">raw</a> [here](#part)');
    const [out, raw, here] = Array.from(doc.body.querySelectorAll('a'));
    for (const a of [out, raw]) {
      expect(a.getAttribute('target')).toBe('_blank');
      expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    }
    expect(raw.getAttribute('href')).toBe('https://example.org/x');
    expect(here.hasAttribute('target')).toBe(false);
  });

  it('keeps text, code and tables', () => {
    const doc = render('# Title\n\n```js\nlet a = 1 < 2;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done');
    expect(doc.body.querySelector('h1')?.textContent).toBe('Title');
    expect(doc.body.querySelector('pre code')?.textContent).toBe('let a = 1 < 2;\n');
    expect(doc.body.querySelectorAll('td')).toHaveLength(2);
    expect(doc.body.querySelector('li')?.textContent).toContain('\u2611 done');
  });

  it('gives ids that cannot shadow the page', () => {
    const doc = render('<p id="location" name="cookie">x</p>');
    expect(doc.body.querySelector('p')?.id).toBe('user-content-location');
  });
});

describe('pictureSource', () => {
  it('refuses what the resolver would send elsewhere', () => {
    expect(pictureSource('a.png', base, () => 'http://evil.test/a.png')).toBeNull();
    expect(pictureSource('a.png', base, () => null)).toBeNull();
    expect(pictureSource('a.png', base)).toBeNull();
    expect(pictureSource('%E0%A4%A.png', base, imageUrl)).toBeNull();
  });
});

describe('withoutHandlers', () => {
  it.each([
    ['an image error handler', '<img src="x" onerror="alert(1)" alt="a">', '<img src="x" alt="a">'],
    ['any case', '<p OnClick="x" ONMOUSEOVER="y">t</p>', '<p>t</p>'],
    ['deep inside', '<ul><li><b onclick="x">t</b></li></ul>', '<ul><li><b>t</b></li></ul>'],
    ['in a template', '<template><i onfocus="x">t</i></template>', '<template><i>t</i></template>'],
    ['in foreign content', '<svg><set onbegin="x"></set></svg>', '<svg><set></set></svg>'],
    ['names that only look alike stay', '<a href="/x" title="onclick=1" data-on="1">t</a>', '<a href="/x" title="onclick=1" data-on="1">t</a>'],
  ])('drops %s', (_name, html, want) => {
    expect(withoutHandlers(html)).toBe(want);
  });
});
