/**
 * Runs a target again and again without ever overlapping two runs; stops with its owning scope. The next run is
 * due a pause after the last one settled: a fixed one, or one the caller works out each time (a backoff that
 * widens with failures). A run asked for while one is under way follows it. A run that answers `false` ends the
 * polling: what it reads is gone.
 */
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

export function usePolling(
  target: () => unknown,
  interval: number | (() => number),
  options: PollingOptions = {},
): Polling {
  const isPolling = ref(false)
  const isExecuting = ref(false)
  const pause = typeof interval === 'number' ? () => interval : interval
  let timer: ReturnType<typeof setTimeout> | undefined
  // Each start begins a new chain of runs; a run of an older chain that settles late schedules nothing.
  let chain = 0

  let running: Promise<void> | undefined
  let following: Promise<void> | undefined

  async function runOnce(): Promise<void> {
    isExecuting.value = true
    try {
      if ((await target()) === false) stop()
    } catch {
      // A failed run is the target's to report; the next one runs as usual.
    } finally {
      isExecuting.value = false
    }
  }

  /** Runs the target now; asked while a run is under way, runs it once more after that one (never two at once). */
  function execute(): Promise<void> {
    if (running) {
      following ??= running.then(() => {
        following = undefined
        return execute()
      })
      return following
    }
    const run = runOnce().finally(() => (running = undefined))
    running = run
    return run
  }

  function schedule(run: number): void {
    if (run !== chain || !isPolling.value) return
    timer = setTimeout(() => {
      timer = undefined
      void execute().then(() => schedule(run))
    }, pause())
  }

  function start(call: { immediate?: boolean } = {}): void {
    if (isPolling.value) return
    isPolling.value = true
    const run = ++chain
    if (call.immediate ?? options.immediate ?? false) void execute().then(() => schedule(run))
    else schedule(run)
  }

  function stop(): void {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
    chain += 1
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
