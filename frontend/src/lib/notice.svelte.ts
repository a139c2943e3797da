// A short message over the file view, with one optional action (such as the
// undo of a delete), that goes away by itself.

// Long enough to read a line and reach the button with a few key presses.
const showMs = 8000;

export interface NoticeContent {
  text: string;
  action?: { label: string; run: () => void };
}

export class Notice {
  current = $state<NoticeContent | null>(null);
  private timer: ReturnType<typeof setTimeout> | undefined;

  show(content: NoticeContent): void {
    this.current = content;
    this.restart();
  }

  /** Starts the time to go away again; while the user is on it (focus, pointer) it is held. */
  restart(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => (this.current = null), showMs);
  }

  hold(): void {
    clearTimeout(this.timer);
  }

  close(): void {
    clearTimeout(this.timer);
    this.current = null;
  }
}
