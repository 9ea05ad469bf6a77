/** Ctrl+S / Cmd+S as a page-wide save key, and a guard that lets one save run at a time. */

export function isSaveShortcut(event: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'altKey' | 'key'>): boolean {
  return (event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's'
}

/**
 * Wraps an asynchronous save so that one runs at a time. A call made while one runs starts no second request
 * at once; when the running one ends, one more runs if `hasNewWork` says something changed since it started
 * (texts typed during a save are not lost), however many calls came in meanwhile.
 */
export function singleFlight(
  action: () => Promise<void>,
  hasNewWork: () => boolean = () => false,
): { run: () => Promise<void>; running: () => boolean } {
  let current: Promise<void> | null = null
  let wanted = false

  function start(): Promise<void> {
    wanted = false
    current = action().finally(() => {
      current = null
      if (wanted && hasNewWork()) void start().catch(() => undefined)
      wanted = false
    })
    return current
  }

  return {
    run() {
      if (current) {
        wanted = true
        return current
      }
      return start()
    },
    running: () => current !== null,
  }
}
