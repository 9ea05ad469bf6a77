/**
 * The book the per-book settings sections work on: the current route's `slug`, reloaded whenever it changes.
 * A save writes only the keys it names inside `generation_prefs` (the backend merges them) and tells the workbench.
 */
import { useMessage } from 'naive-ui'
import { computed, ref, watch } from 'vue'
import { useRoute } from 'vue-router'
import { apiErrorMessage } from '../../api/http/errors'
import { novelApi } from '../../api/novelApi'
import type { NovelSummary } from '../../api/types'
import { emitWindowEvent, windowEvents } from '../../lib/windowEvents'

export function useSettingsNovel() {
  const route = useRoute()
  const message = useMessage()
  const slug = computed(() => (typeof route.params.slug === 'string' ? route.params.slug : ''))
  const novel = ref<NovelSummary | null>(null)
  const loading = ref(false)
  let seq = 0

  async function load() {
    const mine = ++seq
    if (!slug.value) {
      novel.value = null
      return
    }
    loading.value = true
    try {
      const answer = await novelApi.getNovelSummary(slug.value)
      if (mine === seq) novel.value = answer
    } catch (error) {
      if (mine === seq) message.error(apiErrorMessage(error, '加载书目失败'))
    } finally {
      if (mine === seq) loading.value = false
    }
  }
  watch(slug, load, { immediate: true })

  const prefs = computed<Record<string, unknown>>(() => {
    const value = novel.value?.generation_prefs
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {}
  })

  /** Saves part of the novel; on failure the stored state is reloaded so no control keeps an unsaved value. */
  async function update(body: Record<string, unknown>, successText: string): Promise<boolean> {
    try {
      novel.value = await novelApi.updateNovel(slug.value, body)
      message.success(successText)
      if ('generation_prefs' in body) emitWindowEvent(windowEvents.generationPrefsUpdated)
      return true
    } catch (error) {
      message.error(apiErrorMessage(error, '保存失败'))
      await load()
      return false
    }
  }

  const savePrefs = (values: Record<string, unknown>, successText = '已保存') =>
    update({ generation_prefs: values }, successText)

  return { slug, novel, loading, prefs, update, savePrefs }
}
