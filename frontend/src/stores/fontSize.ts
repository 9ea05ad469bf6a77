/** The interface's font-size preset; the root's font scale makes every rem size follow it. */
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { storageGet, storageKeys, storageSet } from '../lib/storage'
import { FONT_SCALE, readFontSizePreset, type FontSizePreset } from '../theme/themeRules'

export const useFontSizeStore = defineStore('fontSize', () => {
  const preset = ref<FontSizePreset>(readFontSizePreset(storageGet(storageKeys.fontSizePreset)))
  const factor = computed(() => FONT_SCALE[preset.value])

  function setPreset(next: FontSizePreset) {
    preset.value = next
    storageSet(storageKeys.fontSizePreset, next)
  }

  watch(
    factor,
    (value) => {
      if (typeof document !== 'undefined') document.documentElement.style.setProperty('--app-font-scale', String(value))
    },
    { immediate: true },
  )

  return { preset, factor, setPreset }
})
