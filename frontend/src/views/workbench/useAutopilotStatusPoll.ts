/**
 * Polls the autopilot status while the desk is in assisted mode: at once, then after a pause that widens with
 * each consecutive failure; a 404 (no such book for the autopilot) stops it until the book changes.
 * Hidden pages do not poll.
 */
import { onBeforeUnmount, ref, type Ref } from 'vue'
import { autopilotApi, type AutopilotStatus } from '../../api/autopilotApi'
import { isHttpNotFound } from '../../api/http/errors'
import { pollBackoffMs } from '../../lib/autopilotStatus'

export function useAutopilotStatusPoll(slug: Ref<string>, onStatus: (status: AutopilotStatus | undefined) => void) {
  const active = ref(false)
  let failures = 0
  let stoppedFor404 = false
  let timer: ReturnType<typeof setTimeout> | undefined
  let generation = 0

  const hidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden'

  function clear() {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  async function tick(run: number) {
    timer = undefined
    if (!active.value || stoppedFor404 || hidden()) return
    try {
      const status = await autopilotApi.getStatus(slug.value)
      if (run !== generation) return
      failures = 0
      onStatus(status ?? undefined)
    } catch (error) {
      if (run !== generation) return
      if (isHttpNotFound(error)) {
        stoppedFor404 = true
        onStatus(undefined)
        return
      }
      failures += 1
    }
    if (active.value && !stoppedFor404) timer = setTimeout(() => void tick(run), pollBackoffMs(failures))
  }

  function start() {
    clear()
    generation += 1
    active.value = true
    failures = 0
    void tick(generation)
  }

  function stop() {
    clear()
    generation += 1
    active.value = false
  }

  /** A new book: forget the 404 and the failure count. */
  function resetForSlug() {
    stoppedFor404 = false
    if (active.value) start()
  }

  const onVisibility = () => {
    if (!hidden() && active.value && timer === undefined && !stoppedFor404) start()
  }
  if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisibility)
  onBeforeUnmount(() => {
    stop()
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVisibility)
  })

  return { start, stop, resetForSlug }
}
