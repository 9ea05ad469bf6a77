import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import {
  embeddingApi,
  embeddingKeyToSend,
  normalizeEmbedding,
  type ActiveEmbedder,
  type EmbeddingSettings,
  type ExtensionStatus,
} from '../api/embeddingApi'

/**
 * The embedding model of vector retrieval and the local extension packages, as the backend reports them: read
 * when the settings mount, saved, model lists, and the install of the packages with its progress and log (an
 * install still running is cancelled when the settings unmount).
 */
export function useEmbeddingSettings() {
  const form = ref<EmbeddingSettings>(normalizeEmbedding({}))
  // The stored key as the backend shows it (masked): what an empty key field stands for.
  const keptKey = ref('')
  const active = ref<ActiveEmbedder | null>(null)
  // What the last save set going on the indexes, shown until the next save.
  const reindex = ref<string | null>(null)
  const loading = ref(true)
  const saving = ref(false)
  const status = ref<ExtensionStatus | null>(null)
  const modelChoices = ref<string[]>([])
  const installing = ref(false)
  const percent = ref(0)
  const log = ref<string[]>([])
  let abort: AbortController | undefined

  async function loadStatus() {
    status.value = await embeddingApi.extensionsStatus().catch(() => null)
  }

  onMounted(async () => {
    try {
      const answer = await embeddingApi.get()
      form.value = answer.settings
      keptKey.value = answer.keptKey
      active.value = answer.active
      if (form.value.model) modelChoices.value = [form.value.model]
    } catch {
      // The form keeps its defaults.
    } finally {
      loading.value = false
    }
    await loadStatus()
  })

  async function save() {
    saving.value = true
    try {
      const answer = await embeddingApi.save(form.value, keptKey.value)
      form.value = answer.settings
      keptKey.value = answer.keptKey
      active.value = answer.active
      reindex.value = answer.reindex
    } catch {
      // Saving is silent either way.
    } finally {
      saving.value = false
    }
  }

  async function fetchModels() {
    try {
      const answer = await embeddingApi.fetchModels(
        embeddingKeyToSend(form.value.api_key, keptKey.value),
        form.value.base_url.trim(),
      )
      const ids = (Array.isArray(answer) ? answer : []).filter((item): item is string => typeof item === 'string')
      if (ids.length) modelChoices.value = ids
    } catch {
      // The list stays as it was.
    }
  }

  function addLog(line: string) {
    log.value = [...log.value, line].slice(-50)
  }

  async function install() {
    installing.value = true
    percent.value = 0
    log.value = []
    abort = new AbortController()
    let finished = false
    let reportedSuccess = false
    try {
      await embeddingApi.installExtensions((event) => {
        const type = String(event.type ?? '')
        if (type === 'progress' && typeof event.percent === 'number') percent.value = event.percent
        if (['info', 'success', 'error', 'warn', 'done'].includes(type) && typeof event.message === 'string')
          addLog(event.message)
        if (type === 'done') {
          finished = true
          reportedSuccess = event.success === true
        }
      }, abort.signal)
      await loadStatus()
      // Only packages the backend now reports as present count as installed; a stream that merely says
      // "success" without them is not an installation.
      if (finished && reportedSuccess && status.value?.all_installed === true) {
        addLog('✅ 安装完成！请重启服务以生效。')
        percent.value = 100
      } else {
        addLog('❌ 安装失败，请检查网络后重试')
      }
    } catch (error) {
      if (abort?.signal.aborted) addLog('已取消安装')
      else addLog(`❌ 错误: ${error instanceof Error ? error.message : String(error)}`)
    } finally {
      installing.value = false
      abort = undefined
    }
  }

  onBeforeUnmount(() => abort?.abort())

  // A list is asked for with a key (typed, or the stored one) and an address.
  const canFetchModels = computed(
    () => Boolean(embeddingKeyToSend(form.value.api_key, keptKey.value)) && form.value.base_url.trim() !== '',
  )
  return {
    form,
    keptKey,
    active,
    reindex,
    loading,
    saving,
    status,
    modelChoices,
    canFetchModels,
    installing,
    percent,
    log,
    save,
    fetchModels,
    install,
    cancelInstall: () => abort?.abort(),
  }
}
