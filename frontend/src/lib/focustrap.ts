// Keeps Tab inside a modal view: from its last control to its first, and with
// Shift from the first to the last. Focus outside the view comes back in.

const focusable = 'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), audio[controls], video[controls], iframe, [tabindex="0"]';

/** Handles a Tab keydown inside `container`; other keys are left alone. */
export function trapTab(container: HTMLElement, e: KeyboardEvent): void {
  if (e.key !== 'Tab') return;
  const all = [...container.querySelectorAll<HTMLElement>(focusable)];
  if (all.length === 0) {
    e.preventDefault();
    container.focus();
    return;
  }
  const first = all[0];
  const last = all[all.length - 1];
  const at = document.activeElement;
  const inside = at instanceof Node && container.contains(at) && at !== container;
  if (e.shiftKey && (!inside || at === first)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || at === last)) {
    e.preventDefault();
    first.focus();
  }
}
