/**
 * What the desk follows of the autopilot: its status (polled while the assisted desk shows; the managed desk's
 * cockpit reports it otherwise), the prose it streams with the chapter it names, the micro-beats it planned, and
 * a desk refresh a little after its progress settles.
 */
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'
import type { AutopilotStatus } from '../../../api/autopilotApi'
import { normalizeBeats, type NormalizedBeat } from '../../../api/storyGeneration'
import { autopilotProgressSignature, autopilotStatusSignature } from '../../../lib/autopilotStatus'
import { writeCachedBeats } from '../../../lib/chapterGeneration'
import { useAutopilotStatusPoll } from '../useAutopilotStatusPoll'

// The desk's rows and panels are read again this long after the autopilot's progress last moved.
const DESK_REFRESH_MS = 1200

export interface DeskAutopilotHooks {
  /** The autopilot's progress moved (a chapter written, audited, renumbered): the desk reads its rows again. */
  refreshDesk: () => void
  /** The autopilot planned `beats` for `chapter` (kept in the session already). */
  beatsPlanned: (chapter: number, beats: NormalizedBeat[]) => void
}

export function useDeskAutopilot(slug: Ref<string>, polled: Ref<boolean>, hooks: DeskAutopilotHooks) {
  const snapshot = ref<AutopilotStatus | undefined>()
  const streamingChapterNumber = ref<number | null>(null)
  const streamingText = ref('')
  const streamingBeat = ref(0)
  let statusSignature = ''
  let progressSignature: string | undefined
  let progressTimer: ReturnType<typeof setTimeout> | undefined

  function scheduleDeskRefresh() {
    if (progressTimer !== undefined) clearTimeout(progressTimer)
    progressTimer = setTimeout(hooks.refreshDesk, DESK_REFRESH_MS)
  }

  function onStatus(status: AutopilotStatus | undefined) {
    if (!status) {
      snapshot.value = undefined
      statusSignature = ''
      progressSignature = undefined
      return
    }
    const signature = autopilotStatusSignature(status)
    if (signature !== statusSignature) {
      statusSignature = signature
      snapshot.value = status
      const chapter = Number(status.current_chapter_number ?? 0)
      const planned = normalizeBeats((status as Record<string, unknown>).planned_micro_beats)
      if (chapter >= 1 && planned.length) {
        writeCachedBeats(sessionStorage, slug.value, chapter, planned)
        hooks.beatsPlanned(chapter, planned)
      }
    }
    const progress = autopilotProgressSignature(status)
    if (progressSignature !== undefined && progress !== progressSignature) scheduleDeskRefresh()
    progressSignature = progress
  }

  function onChapterChunk(_chunk: string, beatIndex: number, content: string, chapter: number | null) {
    if (!chapter || chapter <= 0) return
    streamingChapterNumber.value = chapter
    streamingText.value = content
    streamingBeat.value = beatIndex
  }

  const poll = useAutopilotStatusPoll(slug, onStatus)
  watch(polled, (value) => (value ? poll.start() : poll.stop()), { immediate: true })
  watch(slug, () => {
    statusSignature = ''
    progressSignature = undefined
    snapshot.value = undefined
    poll.resetForSlug()
  })
  onBeforeUnmount(() => {
    if (progressTimer !== undefined) clearTimeout(progressTimer)
  })

  return {
    snapshot,
    streamingChapterNumber,
    streamingText,
    streamingBeat,
    onStatus,
    onChapterChunk,
    scheduleDeskRefresh,
  }
}
