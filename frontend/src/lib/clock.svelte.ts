// A clock for texts that count down, such as the lifetime left to a link.

/**
 * The current time in milliseconds, renewed every `everyMs` while the calling
 * component lives. Call it while the component is set up.
 */
export function ticking(everyMs = 1000): { readonly now: number } {
  let now = $state(Date.now());
  $effect(() => {
    const id = setInterval(() => (now = Date.now()), everyMs);
    return () => clearInterval(id);
  });
  return {
    get now() {
      return now;
    },
  };
}
