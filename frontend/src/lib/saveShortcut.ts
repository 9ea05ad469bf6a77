/** Ctrl+S / Cmd+S as a page-wide save key, and a guard that lets one save run at a time. */

export function isSaveShortcut(event: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'altKey' | 'key'>): boolean {
  return (event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's'
}

/**
 * Wraps an asynchronous action so that a call made while an earlier one still runs is dropped instead of
 * starting a second request; `running` tells whether one runs now.
 */
export function singleFlight(action: () => Promise<void>): { run: () => Promise<void>; running: () => boolean } {
  let current: Promise<void> | null = null
  return {
    run() {
      if (current) return current
      current = action().finally(() => {
        current = null
      })
      return current
    },
    running: () => current !== null,
  }
}
