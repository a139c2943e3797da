// Copying a text for the user to paste, with a short "copied" mark.

/**
 * Copies `text`. Without the clipboard API (a page not served securely) a
 * selected, hidden text field is copied instead; a refusal of both throws.
 */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Falls through to the older way below.
  }
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.append(field);
  field.select();
  const done = document.execCommand('copy');
  field.remove();
  if (!done) throw new Error('copying is not allowed here');
}

/** Which of several things was copied last, for a moment after the copy. */
export class CopiedMark {
  key = $state('');

  constructor(private readonly showMs = 2000) {}

  async copy(key: string, text: string): Promise<void> {
    await copyText(text);
    this.key = key;
    setTimeout(() => {
      if (this.key === key) this.key = '';
    }, this.showMs);
  }
}
