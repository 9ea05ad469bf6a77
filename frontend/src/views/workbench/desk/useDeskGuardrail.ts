/**
 * The quality guardrail's snapshot of the chapter on the desk: read when the chapter changes, again a little
 * after a save (the guardrail runs once the text is stored), and on a desk refresh only after its retry time.
 */
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { chapterApi } from '../../../api/chapterApi'
import { useWorkbenchRefresh } from '../../../stores/workbenchRefresh'

// The guardrail runs after the save's answer; its snapshot is there a few seconds later.
const AFTER_SAVE_MS = 3500

export function useDeskGuardrail(slug: Ref<string>, chapterNumber: Ref<number | null>) {
  const refresh = useWorkbenchRefresh()
  const guardrail = ref<Record<string, unknown> | undefined>()
  let guardrailKey = ''
  let retryAt = 0
  let timer: ReturnType<typeof setTimeout> | undefined

  async function load(force: boolean) {
    const number = chapterNumber.value
    const key = slug.value && number ? `${slug.value}:${number}` : ''
    if (!key) {
      guardrail.value = undefined
      guardrailKey = ''
      return
    }
    if (!force && key === guardrailKey && Date.now() < retryAt) return
    guardrailKey = key
    try {
      const answer = await chapterApi.getGuardrailSnapshot(slug.value, number as number)
      if (guardrailKey !== key) return
      guardrail.value = answer
      retryAt = answer ? 0 : Date.now() + 90000
    } catch {
      retryAt = Date.now() + 60000
    }
  }

  /** A text was stored: reads the snapshot again once the guardrail has run over it. */
  function reloadAfterSave() {
    if (timer !== undefined) clearTimeout(timer)
    timer = setTimeout(() => void load(true), AFTER_SAVE_MS)
  }

  watch(
    () => [slug.value, chapterNumber.value] as const,
    () => {
      guardrail.value = undefined
      void load(true)
    },
    { immediate: true },
  )
  watch(
    () => refresh.deskTick,
    () => void load(false),
  )
  onBeforeUnmount(() => {
    if (timer !== undefined) clearTimeout(timer)
  })

  return { guardrail, reloadAfterSave }
}
