import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { useDebounced } from './useDebounced'
import { usePolling } from './usePolling'

beforeEach(() => {
  vi.useFakeTimers()
  vi.stubGlobal('window', {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('usePolling', () => {
  it('never overlaps runs: ticks that fall inside a slow run are skipped', async () => {
    let running = 0
    let maxRunning = 0
    let runs = 0
    const target = () =>
      new Promise<void>((resolve) => {
        running += 1
        runs += 1
        maxRunning = Math.max(maxRunning, running)
        setTimeout(() => {
          running -= 1
          resolve()
        }, 250)
      })
    const scope = effectScope()
    const polling = scope.run(() => usePolling(target, 100, { immediate: true, autoStart: true }))!
    expect(polling.isPolling.value).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(maxRunning).toBe(1)
    expect(runs).toBeGreaterThanOrEqual(3)
    expect(runs).toBeLessThanOrEqual(4)
    scope.stop()
    expect(polling.isPolling.value).toBe(false)
    const before = runs
    await vi.advanceTimersByTimeAsync(1000)
    expect(runs).toBe(before)
  })

  it('keeps polling after a failing run', async () => {
    const target = vi.fn(async () => {
      throw new Error('boom')
    })
    const polling = usePolling(target, 100)
    polling.start()
    await vi.advanceTimersByTimeAsync(300)
    expect(target).toHaveBeenCalledTimes(3)
    expect(polling.isExecuting.value).toBe(false)
    polling.stop()
  })

  it('waits the pause worked out after each run, so a backoff widens between runs', async () => {
    const at: number[] = []
    let pause = 100
    const polling = usePolling(
      () => {
        at.push(Date.now())
        pause *= 2
      },
      () => pause,
    )
    const start = Date.now()
    polling.start()
    await vi.advanceTimersByTimeAsync(100 + 200 + 400)
    expect(at.map((time) => time - start)).toEqual([100, 300, 700])
    polling.stop()
  })

  it('ends when a run answers false: what it reads is gone', async () => {
    const target = vi.fn(async () => target.mock.calls.length < 2)
    const polling = usePolling(target, 100, { immediate: true, autoStart: true })
    await vi.advanceTimersByTimeAsync(1000)
    expect(target).toHaveBeenCalledTimes(2)
    expect(polling.isPolling.value).toBe(false)
  })

  it('runs once more after a slow run when asked during it, and a restart during a run neither overlaps nor doubles', async () => {
    let running = 0
    let runs = 0
    const target = () =>
      new Promise<void>((resolve) => {
        running += 1
        runs += 1
        expect(running).toBe(1)
        setTimeout(() => {
          running -= 1
          resolve()
        }, 250)
      })
    const polling = usePolling(target, 1000, { immediate: true, autoStart: true })
    await vi.advanceTimersByTimeAsync(10)
    // A new book while the old one's read is on its way: its read follows at once, then the usual pause.
    polling.restart({ immediate: true })
    void polling.execute()
    await vi.advanceTimersByTimeAsync(490)
    expect(runs).toBe(2)
    await vi.advanceTimersByTimeAsync(980)
    expect(runs).toBe(2)
    await vi.advanceTimersByTimeAsync(20)
    expect(runs).toBe(3)
    polling.stop()
  })
})

describe('useDebounced', () => {
  it('runs once, 1100 ms after the last of three triggers 500 ms apart', async () => {
    const action = vi.fn()
    const { trigger } = useDebounced(1100, action)
    trigger()
    await vi.advanceTimersByTimeAsync(500)
    trigger()
    await vi.advanceTimersByTimeAsync(500)
    trigger()
    await vi.advanceTimersByTimeAsync(1099)
    expect(action).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(action).toHaveBeenCalledTimes(1)
  })
})
