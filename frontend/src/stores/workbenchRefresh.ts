import { defineStore } from 'pinia'

/** Counters that workbench panels watch: a change means "reload". */
export const useWorkbenchRefresh = defineStore('workbenchRefresh', {
  state: () => ({ foreshadowTick: 0, chroniclesTick: 0, deskTick: 0 }),
  actions: {
    bumpDesk() {
      this.deskTick += 1
    },
    bumpAfterChapterDeskChange() {
      this.foreshadowTick += 1
      this.chroniclesTick += 1
      this.deskTick += 1
    },
  },
})
