/**
 * What the desk's generation runs leave for the rail's panels: the beat set of the shown chapter (planned by a
 * run, adopted from the dialog, or kept in the session from an earlier visit), the chapters whose stream or
 * pre-plan failed, the last run's result and the chapter being generated, each tied to its chapter number.
 */
import { ref, watch, type Ref } from 'vue'
import { chapterApi } from '../../../api/chapterApi'
import type { ChapterGenerationResult, NormalizedBeat } from '../../../api/storyGeneration'
import { toMicroBeatPayload } from '../../../lib/autopilotStatus'
import { readCachedBeats, writeCachedBeats } from '../../../lib/chapterGeneration'

export function useDeskGeneration(
  slug: Ref<string>,
  shownChapter: Ref<number | null>,
  hooks: { beatsStored: () => void },
) {
  const beatSet = ref<{ chapterNumber: number; beats: NormalizedBeat[] } | null>(null)
  const streamFailedChapter = ref<number | null>(null)
  const preplanFailedChapter = ref<number | null>(null)
  const generationResult = ref<{ chapterNumber: number; result: ChapterGenerationResult } | null>(null)
  const generatingChapter = ref<number | null>(null)

  watch(
    () => [slug.value, shownChapter.value] as const,
    ([book, chapter], previous) => {
      if (previous && book !== previous[0]) {
        beatSet.value = null
        streamFailedChapter.value = null
        preplanFailedChapter.value = null
      }
      if (!chapter) return
      if (beatSet.value?.chapterNumber === chapter && beatSet.value.beats.length) return
      const cached = readCachedBeats(sessionStorage, book, chapter)
      beatSet.value = cached.length ? { chapterNumber: chapter, beats: cached } : null
    },
    { immediate: true },
  )

  function onGenerating(chapterNumber: number, active: boolean) {
    if (active) {
      generatingChapter.value = chapterNumber
      if (beatSet.value?.chapterNumber === chapterNumber) beatSet.value = null
      if (streamFailedChapter.value === chapterNumber) streamFailedChapter.value = null
      if (preplanFailedChapter.value === chapterNumber) preplanFailedChapter.value = null
    } else if (generatingChapter.value === chapterNumber) {
      generatingChapter.value = null
    }
  }

  function adoptBeats(chapterNumber: number, beats: NormalizedBeat[]) {
    beatSet.value = { chapterNumber, beats }
    writeCachedBeats(sessionStorage, slug.value, chapterNumber, beats)
    chapterApi
      .upsertChapterMicroBeats(slug.value, chapterNumber, toMicroBeatPayload(beats))
      .then(() => hooks.beatsStored())
      .catch(() => undefined)
  }

  function onGenerationFinished(
    chapterNumber: number,
    outcome: { result: ChapterGenerationResult | null; streamFailed: boolean; preplanFailed: boolean | null },
  ) {
    if (outcome.result) generationResult.value = { chapterNumber, result: outcome.result }
    streamFailedChapter.value = outcome.streamFailed
      ? chapterNumber
      : streamFailedChapter.value === chapterNumber
        ? null
        : streamFailedChapter.value
    if (outcome.preplanFailed === true) preplanFailedChapter.value = chapterNumber
    else if (outcome.preplanFailed === false && preplanFailedChapter.value === chapterNumber)
      preplanFailedChapter.value = null
  }

  return {
    beatSet,
    streamFailedChapter,
    preplanFailedChapter,
    generationResult,
    generatingChapter,
    onGenerating,
    adoptBeats,
    onGenerationFinished,
  }
}
