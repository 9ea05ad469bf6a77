import { onMounted, ref } from 'vue'
import { antiAiApi, type AntiAiRule, type AntiAiScanResult, type AntiAiScene, type AntiAiStats } from '../api/antiAiApi'
import { scanFailureText } from '../lib/antiAiDashboard'

/**
 * The defence against machine-sounding prose as the dashboard shows it: its figures, rules and scenes, each
 * loaded on its own when the dashboard mounts (a failed load leaves its section empty), and a scan of a text.
 */
export function useAntiAiDefence() {
  const stats = ref<AntiAiStats | null>(null)
  const rules = ref<AntiAiRule[]>([])
  const scenes = ref<AntiAiScene[]>([])
  const rulesLoading = ref(true)
  const scenesLoading = ref(true)

  const text = ref('')
  const scanning = ref(false)
  const scanError = ref('')
  const result = ref<AntiAiScanResult | null>(null)

  onMounted(() => {
    void antiAiApi.stats().then(
      (value) => {
        stats.value = value
      },
      () => undefined,
    )
    void antiAiApi
      .rules()
      .then(
        (value) => {
          rules.value = value
        },
        () => undefined,
      )
      .finally(() => {
        rulesLoading.value = false
      })
    void antiAiApi
      .scenes()
      .then(
        (value) => {
          scenes.value = value
        },
        () => undefined,
      )
      .finally(() => {
        scenesLoading.value = false
      })
  })

  async function scan(): Promise<void> {
    if (!text.value.trim() || scanning.value) return
    scanning.value = true
    scanError.value = ''
    try {
      result.value = await antiAiApi.scan(text.value)
    } catch (error) {
      result.value = null
      scanError.value = scanFailureText(error)
    } finally {
      scanning.value = false
    }
  }

  function clear(): void {
    text.value = ''
    result.value = null
    scanError.value = ''
  }

  return { stats, rules, scenes, rulesLoading, scenesLoading, text, scanning, scanError, result, scan, clear }
}
