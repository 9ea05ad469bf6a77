/**
 * The cockpit's follower of the chapter being written: opens the autopilot's chapter stream while it is wanted,
 * reconnects with a widening delay, gives up after five attempts in a row and lets a later successful status poll
 * revive one attempt. Races are settled by the connection number: callbacks of an older connection are ignored.
 * Framework-free: the cockpit passes a reactive state object and its own poll.
 */
import type { ChapterStreamHandlers } from '../api/chapterStream'

export const STREAM_TEXT_MAX = 80000
export const STREAM_RECONNECT_LIMIT = 5
export const STREAM_CONNECT_FLOOR_MS = 3000
export const STREAM_REVIVE_AFTER_MS = 12000
export const STREAM_CHUNK_EMIT_MS = 120
const STREAM_END_RECONNECT_MS = 1500
const STREAM_BACKOFF_MAX_MS = 30000

export interface ChapterStreamState {
  text: string
  chapterNumber: number | null
  beatIndex: number
  connected: boolean
  reconnecting: boolean
  reconnectCount: number
}

export function createChapterStreamState(): ChapterStreamState {
  return { text: '', chapterNumber: null, beatIndex: 0, connected: false, reconnecting: false, reconnectCount: 0 }
}

export interface ChapterStreamDeps {
  state: ChapterStreamState
  subscribe: (handlers: ChapterStreamHandlers) => { abort: () => void }
  /** Polls the status; resolves when the poll has settled (an in-flight poll may resolve at once). */
  poll: () => Promise<unknown>
  wanted: () => boolean
  onChapterStart?: (chapter: number) => void
  onChunk?: (chunk: string, beatIndex: number, content: string, chapter: number | null, snapshot: boolean) => void
  onDeskRefresh?: () => void
  now?: () => number
  warn?: (text: string, detail?: unknown) => void
}

/** Delay before the reconnect that follows the `count`-th one after a dropped connection. */
export function streamBackoffMs(count: number): number {
  return Math.min(1000 * 2 ** (count - 1), STREAM_BACKOFF_MAX_MS)
}

export function createChapterStream(deps: ChapterStreamDeps) {
  const { state } = deps
  const now = deps.now ?? (() => Date.now())
  const warn = deps.warn ?? ((text: string, detail?: unknown) => console.warn(text, detail ?? ''))
  let connection = 0
  let handle: { abort: () => void } | null = null
  let lastConnectAt = -Infinity
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined
  let chunkTimer: ReturnType<typeof setTimeout> | undefined
  let lastChunkEmitAt = -Infinity
  let pendingChunk = ''
  let chunkPending = false

  function cancelReconnect() {
    if (reconnectTimer !== undefined) clearTimeout(reconnectTimer)
    reconnectTimer = undefined
  }

  function close() {
    connection += 1
    cancelReconnect()
    handle?.abort()
    handle = null
    state.connected = false
    state.reconnecting = false
  }

  function emitChunkNow() {
    if (chunkTimer !== undefined) clearTimeout(chunkTimer)
    chunkTimer = undefined
    if (!chunkPending) return
    const chunk = pendingChunk
    pendingChunk = ''
    chunkPending = false
    lastChunkEmitAt = now()
    deps.onChunk?.(chunk, state.beatIndex, state.text, state.chapterNumber, false)
  }

  function queueChunk(chunk: string) {
    pendingChunk += chunk
    chunkPending = true
    if (chunkTimer !== undefined) return
    const wait = lastChunkEmitAt + STREAM_CHUNK_EMIT_MS - now()
    if (wait <= 0) emitChunkNow()
    else chunkTimer = setTimeout(emitChunkNow, wait)
  }

  function scheduleReconnect(delayMs: number) {
    cancelReconnect()
    if (!deps.wanted() || state.reconnectCount >= STREAM_RECONNECT_LIMIT) {
      state.reconnecting = false
      return
    }
    state.reconnectCount += 1
    state.reconnecting = true
    reconnectTimer = setTimeout(
      async () => {
        reconnectTimer = undefined
        await deps.poll()
        if (!deps.wanted()) {
          state.reconnecting = false
          state.reconnectCount = 0
          return
        }
        if (!handle && !state.connected) connect()
      },
      Math.max(delayMs, STREAM_CONNECT_FLOOR_MS),
    )
  }

  function connect() {
    if (!deps.wanted()) {
      close()
      return
    }
    if (handle && now() - lastConnectAt < STREAM_CONNECT_FLOOR_MS) return
    close()
    const mine = connection
    const current = () => mine === connection
    lastConnectAt = now()
    state.reconnecting = true
    handle = deps.subscribe({
      onConnected: () => {
        if (!current()) return
        state.connected = true
        state.reconnecting = false
      },
      onChapterStart: (chapter) => {
        if (!current()) return
        if (chapter !== state.chapterNumber) {
          emitChunkNow()
          state.text = ''
          state.beatIndex = 0
        }
        state.chapterNumber = chapter
        state.reconnectCount = 0
        deps.onChapterStart?.(chapter)
        deps.onDeskRefresh?.()
      },
      onChapterChunk: (chunk) => {
        if (!current()) return
        if (chunk.isSnapshot) {
          if (chunk.content.length > STREAM_TEXT_MAX) return
          state.text = chunk.content
          state.beatIndex = chunk.beatIndex
          // A snapshot carries the whole text: chunks still waiting are part of it.
          pendingChunk = ''
          chunkPending = false
          if (chunkTimer !== undefined) clearTimeout(chunkTimer)
          chunkTimer = undefined
          lastChunkEmitAt = now()
          deps.onChunk?.('', state.beatIndex, state.text, state.chapterNumber, true)
          return
        }
        if (state.text.length < STREAM_TEXT_MAX) state.text += chunk.content
        state.beatIndex = chunk.beatIndex
        queueChunk(chunk.content)
      },
      onAutopilotStopped: () => {
        if (!current()) return
        state.reconnectCount = 0
        void deps.poll()
        deps.onDeskRefresh?.()
      },
      onPausedForReview: () => {
        if (!current()) return
        state.reconnectCount = 0
        void deps.poll()
        deps.onDeskRefresh?.()
      },
      onStreamEnd: async (reason) => {
        if (!current()) return
        state.connected = false
        handle = null
        state.reconnecting = false
        await deps.poll()
        if (!current()) return
        // A review end that the status read after it does not confirm came from a record a moment older (the
        // page had just let the book's session run): the stream is tried again.
        if (reason === 'stopped' || !deps.wanted()) state.reconnectCount = 0
        else scheduleReconnect(STREAM_END_RECONNECT_MS)
      },
      onDisconnected: async () => {
        if (!current()) return
        state.connected = false
        handle = null
        await deps.poll()
        if (!current()) return
        if (!deps.wanted()) {
          state.reconnecting = false
          state.reconnectCount = 0
        } else if (state.reconnectCount >= STREAM_RECONNECT_LIMIT) {
          warn('[AutopilotPanel] SSE 重连次数过多，暂停章节流（仍可通过 /status 轮询看进度）')
          state.reconnecting = false
        } else {
          scheduleReconnect(streamBackoffMs(state.reconnectCount))
        }
      },
      onError: (error) => {
        if (!current()) return
        state.connected = false
        warn('[AutopilotPanel] 章节流出错', error)
      },
    })
  }

  return {
    /** Opens the stream when it is wanted and neither open nor being re-established; closes it otherwise. */
    sync() {
      if (deps.wanted()) {
        if (!handle && !state.reconnecting) connect()
        return
      }
      close()
      state.reconnectCount = 0
    },
    /** After a successful poll: a stream given up on is tried once more when the last connect is old enough. */
    reviveIfDue() {
      if (!deps.wanted() || handle || state.reconnecting) return
      if (state.reconnectCount < STREAM_RECONNECT_LIMIT) return
      if (now() - lastConnectAt < STREAM_REVIVE_AFTER_MS) return
      state.reconnectCount = STREAM_RECONNECT_LIMIT - 1
      scheduleReconnect(STREAM_CONNECT_FLOOR_MS)
    },
    resetCount() {
      state.reconnectCount = 0
    },
    /** Another book: nothing of the previous one's stream is kept. */
    reset() {
      emitChunkNow()
      close()
      state.reconnectCount = 0
      state.text = ''
      state.chapterNumber = null
      state.beatIndex = 0
    },
    close,
    /** Unmount: the last coalesced chunk still goes out, then the stream ends. */
    dispose() {
      emitChunkNow()
      close()
    },
    isOpen: () => handle !== null,
  }
}

export type ChapterStream = ReturnType<typeof createChapterStream>
