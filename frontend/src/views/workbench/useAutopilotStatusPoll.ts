/**
 * Polls the autopilot status while the desk is in assisted mode: at once, then after a pause that widens with
 * each consecutive failure; a 404 (no such book for the autopilot) stops it until the book changes.
 * Hidden pages do not poll.
 */
import { onBeforeUnmount, ref, type Ref } from 'vue'
import { autopilotApi, type AutopilotStatus } from '../../api/autopilotApi'
import { isHttpNotFound } from '../../api/http/errors'
import { pollBackoffMs } from '../../lib/autopilotStatus'
import { usePolling } from '../../composables/usePolling'

export function useAutopilotStatusPoll(slug: Ref<string>, onStatus: (status: AutopilotStatus | undefined) => void) {
  const active = ref(false)
  let failures = 0
  let stoppedFor404 = false
  // A start or stop makes every answer still on its way stale.
  let generation = 0
  let pausedWhileHidden = false

  const hidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden'

  async function tick(): Promise<boolean> {
    if (hidden()) {
      pausedWhileHidden = true
      return false
    }
    const run = generation
    try {
      const status = await autopilotApi.getStatus(slug.value)
      if (run !== generation) return true
      failures = 0
      onStatus(status ?? undefined)
    } catch (error) {
      if (run !== generation) return true
      if (isHttpNotFound(error)) {
        stoppedFor404 = true
        onStatus(undefined)
        return false
      }
      failures += 1
    }
    return true
  }

  const polling = usePolling(tick, () => pollBackoffMs(failures))

  function start() {
    generation += 1
    active.value = true
    failures = 0
    pausedWhileHidden = false
    if (stoppedFor404) return
    polling.restart({ immediate: true })
  }

  function stop() {
    generation += 1
    active.value = false
    polling.stop()
  }

  /** A new book: forget the 404 and the failure count. */
  function resetForSlug() {
    stoppedFor404 = false
    if (active.value) start()
  }

  const onVisibility = () => {
    if (!hidden() && active.value && pausedWhileHidden && !stoppedFor404) start()
  }
  if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisibility)
  onBeforeUnmount(() => {
    stop()
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVisibility)
  })

  return { start, stop, resetForSlug }
}
