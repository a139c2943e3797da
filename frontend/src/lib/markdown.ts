// Markdown to HTML for the viewer. The HTML is sanitised before it reaches the
// page: a file's author must not be able to run script in a reader's session.

import { marked } from 'marked';
import DOMPurify from 'dompurify';

export function renderMarkdown(text: string): string {
  const html = marked.parse(text, { async: false, gfm: true });
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}
