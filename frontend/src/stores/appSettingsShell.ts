import { defineStore } from 'pinia'

export const settingsSectionIds = ['appearance', 'writing', 'autopilot-writing', 'engine', 'about'] as const

export const useAppSettingsShell = defineStore('appSettingsShell', {
  state: () => ({ visible: false, activeSectionId: 'appearance' as string }),
  actions: {
    open(sectionId?: string) {
      this.activeSectionId =
        sectionId && (settingsSectionIds as readonly string[]).includes(sectionId) ? sectionId : 'appearance'
      this.visible = true
    },
    close() {
      this.visible = false
    },
  },
})
