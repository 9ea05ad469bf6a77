/** Cached statistics: the library totals and each book's counts, reloaded on demand or after a save. */
import { defineStore } from 'pinia'
import { novelApi } from '../api/novelApi'
import { statsApi } from '../api/statsApi'
import type { GlobalStats, NovelStatistics } from '../api/types'

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback

export const useStatsStore = defineStore('stats', {
  state: () => ({
    globalStats: null as GlobalStats | null,
    bookStats: {} as Record<string, NovelStatistics>,
    loading: false,
    error: null as string | null,
  }),
  actions: {
    async loadGlobalStats(force = false): Promise<GlobalStats> {
      if (!force && this.globalStats) return this.globalStats
      this.loading = true
      this.error = null
      try {
        const stats = await statsApi.getGlobal()
        this.globalStats = stats
        return stats
      } catch (error) {
        this.error = messageOf(error, 'Failed to load global stats')
        throw error
      } finally {
        this.loading = false
      }
    },
    async loadBookStats(slug: string, force = false): Promise<NovelStatistics> {
      const cached = this.bookStats[slug]
      if (!force && cached) return cached
      this.loading = true
      this.error = null
      try {
        const stats = await novelApi.getNovelStatistics(slug)
        this.bookStats[slug] = stats
        return stats
      } catch (error) {
        this.error = messageOf(error, `Failed to load book stats for ${slug}`)
        throw error
      } finally {
        this.loading = false
      }
    },
    getBookStats(slug: string): NovelStatistics | undefined {
      return this.bookStats[slug]
    },
    async onChapterSaved(slug: string): Promise<NovelStatistics> {
      delete this.bookStats[slug]
      return this.loadBookStats(slug, true)
    },
  },
})
