// Keyboard handling shared by the panels that open over the file listing.

/**
 * Keeps the keys typed in a panel from reaching the listing behind it (where
 * they would select or delete files), and closes the panel on Escape.
 */
export function panelKey(ev: KeyboardEvent, onclose: () => void): void {
  ev.stopPropagation();
  if (ev.key === 'Escape') {
    ev.preventDefault();
    onclose();
  }
}
