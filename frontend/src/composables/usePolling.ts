/** Runs a target on a fixed interval without ever overlapping two runs; stops with its owning scope. */
import { getCurrentScope, onScopeDispose, ref, type Ref } from 'vue'

export interface PollingOptions {
  immediate?: boolean
  autoStart?: boolean
}

export interface Polling {
  isPolling: Ref<boolean>
  isExecuting: Ref<boolean>
  execute: () => Promise<void>
  start: (options?: { immediate?: boolean }) => void
  stop: () => void
  restart: (options?: { immediate?: boolean }) => void
}

export function usePolling(target: () => unknown, intervalMs: number, options: PollingOptions = {}): Polling {
  const isPolling = ref(false)
  const isExecuting = ref(false)
  let timer: ReturnType<typeof setInterval> | undefined

  async function execute(): Promise<void> {
    if (isExecuting.value) return
    isExecuting.value = true
    try {
      await target()
    } catch {
      // A failed run is the target's to report; the next tick runs as usual.
    } finally {
      isExecuting.value = false
    }
  }

  function start(call: { immediate?: boolean } = {}): void {
    if (isPolling.value || typeof window === 'undefined') return
    isPolling.value = true
    if (call.immediate ?? options.immediate ?? false) void execute()
    timer = setInterval(() => void execute(), intervalMs)
  }

  function stop(): void {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
    isPolling.value = false
  }

  const restart = (call?: { immediate?: boolean }) => {
    stop()
    start(call)
  }

  if (getCurrentScope()) onScopeDispose(stop)
  if (options.autoStart) start()
  return { isPolling, isExecuting, execute, start, stop, restart }
}
