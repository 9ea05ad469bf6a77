/** The colour mode: stored in the browser, following the system in "auto", mirrored on the document root. */
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { storageGet, storageKeys, storageSet } from '../lib/storage'
import { readThemeMode, type ThemeMode } from '../theme/themeRules'

function systemDarkQuery(): MediaQueryList | undefined {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-color-scheme: dark)')
    : undefined
}

export const useThemeStore = defineStore('theme', () => {
  const mode = ref<ThemeMode>(readThemeMode(storageGet(storageKeys.themeMode)))
  const query = systemDarkQuery()
  const systemDark = ref(query?.matches ?? false)
  query?.addEventListener('change', (event) => {
    systemDark.value = event.matches
  })

  const isDark = computed(() =>
    mode.value === 'auto' ? systemDark.value : mode.value === 'dark' || mode.value === 'anchor',
  )
  const isAnchor = computed(() => mode.value === 'anchor')
  const effectiveTheme = computed(() => (isDark.value ? 'dark' : 'light'))

  function setTheme(next: ThemeMode) {
    mode.value = next
    storageSet(storageKeys.themeMode, next)
  }

  watch(
    [isDark, mode],
    () => {
      if (typeof document === 'undefined') return
      const root = document.documentElement
      root.classList.toggle('dark', isDark.value)
      root.dataset.theme = isDark.value ? (isAnchor.value ? 'anchor' : 'dark') : 'light'
    },
    { immediate: true },
  )

  return { mode, isDark, isAnchor, effectiveTheme, setTheme }
})
