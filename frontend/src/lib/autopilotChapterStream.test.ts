import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ChapterStreamHandlers } from '../api/chapterStream'
import {
  createChapterStream,
  createChapterStreamState,
  STREAM_TEXT_MAX,
  streamBackoffMs,
} from './autopilotChapterStream'

// A cockpit in miniature: a fake stream reader that records each connection's handlers, a poll that counts its
// calls, and a "wanted" switch the test flips.
function harness() {
  const state = createChapterStreamState()
  const connections: Array<{ handlers: ChapterStreamHandlers; aborted: boolean }> = []
  const events: string[] = []
  const chunks: Array<[string, number, string, number | null, boolean]> = []
  const warnings: string[] = []
  let wanted = true
  let polls = 0
  const stream = createChapterStream({
    state,
    subscribe: (handlers) => {
      const connection = { handlers, aborted: false }
      connections.push(connection)
      return { abort: () => (connection.aborted = true) }
    },
    poll: async () => {
      polls += 1
    },
    wanted: () => wanted,
    onChapterStart: (chapter) => events.push(`start:${chapter}`),
    onChunk: (...args) => chunks.push(args),
    onDeskRefresh: () => events.push('desk-refresh'),
    now: () => Date.now(),
    warn: (text) => warnings.push(text),
  })
  return {
    state,
    stream,
    connections,
    events,
    chunks,
    warnings,
    last: () => {
      const connection = connections[connections.length - 1]
      if (!connection) throw new Error('no connection yet')
      return connection
    },
    setWanted: (value: boolean) => (wanted = value),
    polls: () => polls,
  }
}

// Lets the awaited poll inside a handler settle.
const settle = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }))
afterEach(() => vi.useRealTimers())

describe('chapter stream connection', () => {
  it('opens once while wanted, closes when no longer wanted, and ignores callbacks of an older connection', async () => {
    const h = harness()
    h.stream.sync()
    h.stream.sync()
    expect(h.connections).toHaveLength(1)
    expect(h.state.reconnecting).toBe(true)
    h.last().handlers.onConnected?.()
    expect(h.state).toMatchObject({ connected: true, reconnecting: false })

    const old = h.last()
    h.setWanted(false)
    h.stream.sync()
    expect(old.aborted).toBe(true)
    expect(h.state.connected).toBe(false)
    old.handlers.onConnected?.()
    old.handlers.onChapterChunk?.({ content: 'stale', beatIndex: 1, isSnapshot: false })
    expect(h.state.connected).toBe(false)
    expect(h.state.text).toBe('')
  })

  it('backs off after each drop, gives up after five reconnects, and a late successful poll revives one attempt', async () => {
    const h = harness()
    h.stream.sync()
    const delays: number[] = []
    for (let attempt = 0; attempt < 5; attempt += 1) {
      const before = Date.now()
      h.last().handlers.onDisconnected?.()
      await settle()
      expect(h.state.reconnecting).toBe(true)
      const count = h.connections.length
      while (h.connections.length === count) await vi.advanceTimersByTimeAsync(100)
      delays.push(Date.now() - before)
    }
    // Three seconds is the floor; then 4 s and 8 s.
    expect(delays).toEqual([3000, 3000, 3000, 4000, 8000])
    expect(h.state.reconnectCount).toBe(5)

    h.last().handlers.onDisconnected?.()
    await settle()
    expect(h.warnings).toContain('[AutopilotPanel] SSE 重连次数过多，暂停章节流（仍可通过 /status 轮询看进度）')
    expect(h.state.reconnecting).toBe(false)
    await vi.advanceTimersByTimeAsync(60000)
    expect(h.connections).toHaveLength(6)

    // Revival: at least 12 s after the last connect, one more attempt (count back at the limit afterwards).
    h.stream.reviveIfDue()
    expect(h.state.reconnectCount).toBe(5)
    await vi.advanceTimersByTimeAsync(3000)
    expect(h.connections).toHaveLength(7)
    h.last().handlers.onDisconnected?.()
    await settle()
    expect(h.state.reconnecting).toBe(false)
    await vi.advanceTimersByTimeAsync(60000)
    expect(h.connections).toHaveLength(7)
  })

  it('does not revive before 12 s have passed since the last connect, nor while below the limit', async () => {
    const h = harness()
    h.stream.sync()
    h.stream.reviveIfDue()
    expect(h.state.reconnecting).toBe(true)
    expect(h.connections).toHaveLength(1)
    h.state.reconnectCount = 5
    h.last().handlers.onDisconnected?.()
    await settle()
    await vi.advanceTimersByTimeAsync(5000)
    h.stream.reviveIfDue()
    expect(h.state.reconnecting).toBe(false)
    await vi.advanceTimersByTimeAsync(7000)
    h.stream.reviveIfDue()
    expect(h.state.reconnecting).toBe(true)
  })

  it('ends without reconnecting after a stop or a review the status confirms, and reconnects otherwise', async () => {
    const h = harness()
    h.stream.sync()
    h.setWanted(false)
    h.last().handlers.onStreamEnd?.('review')
    await settle()
    await vi.advanceTimersByTimeAsync(10000)
    expect(h.connections).toHaveLength(1)
    expect(h.polls()).toBe(1)
    h.setWanted(true)

    // Fault: the stream ended on a review its record still showed while the page had let the session run, and the
    // cockpit never followed the chapter written by it.
    h.stream.sync()
    h.last().handlers.onStreamEnd?.('review')
    await settle()
    await vi.advanceTimersByTimeAsync(3000)
    expect(h.connections).toHaveLength(3)

    h.last().handlers.onStreamEnd?.('stopped')
    await settle()
    await vi.advanceTimersByTimeAsync(10000)
    expect(h.connections).toHaveLength(3)

    h.stream.sync()
    h.last().handlers.onStreamEnd?.('idle')
    await settle()
    await vi.advanceTimersByTimeAsync(3000)
    expect(h.connections).toHaveLength(5)
  })

  it('gives the backoff of the Part: 1 s doubling, at most 30 s', () => {
    expect([1, 2, 3, 6, 10].map(streamBackoffMs)).toEqual([1000, 2000, 4000, 30000, 30000])
  })
})

describe('chapter stream prose', () => {
  it('keeps at most 80000 characters and coalesces plain chunks to one event per 120 ms', async () => {
    const h = harness()
    h.stream.sync()
    const on = h.last().handlers
    on.onChapterStart?.(7)
    expect(h.events).toEqual(['start:7', 'desk-refresh'])

    on.onChapterChunk?.({ content: '甲', beatIndex: 0, isSnapshot: false })
    on.onChapterChunk?.({ content: '乙', beatIndex: 1, isSnapshot: false })
    on.onChapterChunk?.({ content: '丙', beatIndex: 1, isSnapshot: false })
    expect(h.chunks).toEqual([['甲', 0, '甲', 7, false]])
    await vi.advanceTimersByTimeAsync(120)
    expect(h.chunks[1]).toEqual(['乙丙', 1, '甲乙丙', 7, false])

    const full = 'x'.repeat(STREAM_TEXT_MAX)
    on.onChapterChunk?.({ content: full + 'y', beatIndex: 2, isSnapshot: true })
    expect(h.state.text).toBe('甲乙丙')
    on.onChapterChunk?.({ content: full, beatIndex: 2, isSnapshot: true })
    expect(h.state.text).toHaveLength(STREAM_TEXT_MAX)
    expect(h.chunks[h.chunks.length - 1]).toEqual(['', 2, full, 7, true])
    on.onChapterChunk?.({ content: 'z', beatIndex: 3, isSnapshot: false })
    expect(h.state.text).toHaveLength(STREAM_TEXT_MAX)

    // A new chapter starts from an empty text; the same number keeps it.
    on.onChapterStart?.(7)
    expect(h.state.text).toHaveLength(STREAM_TEXT_MAX)
    on.onChapterStart?.(8)
    expect(h.state).toMatchObject({ text: '', beatIndex: 0, chapterNumber: 8 })
  })

  it('sends the last coalesced chunk when disposed', () => {
    const h = harness()
    h.stream.sync()
    const on = h.last().handlers
    on.onChapterStart?.(2)
    on.onChapterChunk?.({ content: 'a', beatIndex: 0, isSnapshot: false })
    on.onChapterChunk?.({ content: 'b', beatIndex: 0, isSnapshot: false })
    h.stream.dispose()
    expect(h.chunks.map((chunk) => chunk[0])).toEqual(['a', 'b'])
    expect(h.last().aborted).toBe(true)
  })
})
