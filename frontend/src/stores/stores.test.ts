import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { useAppSettingsShell } from './appSettingsShell'
import { useAutopilotWorkspace } from './autopilotWorkspace'
import { useFontSizeStore } from './fontSize'
import { useStatsStore } from './stats'
import { useThemeStore } from './theme'
import { useWorkbenchRefresh } from './workbenchRefresh'

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => vi.unstubAllGlobals())

describe('appSettingsShell, autopilotWorkspace and workbenchRefresh', () => {
  it('opens a known section, else appearance', () => {
    const shell = useAppSettingsShell()
    shell.open('engine')
    expect(shell.$state).toEqual({ visible: true, activeSectionId: 'engine' })
    shell.open('nonsense')
    expect(shell.activeSectionId).toBe('appearance')
    shell.close()
    expect(shell.visible).toBe(false)
  })

  it('moves between the workspace tabs; the graph view lives under operations', () => {
    const workspace = useAutopilotWorkspace()
    expect(workspace.$state).toEqual({ activeTab: 'cockpit', operationsSubview: 'monitor' })
    workspace.setOperationsSubview('dag')
    expect(workspace.$state).toEqual({ activeTab: 'operations', operationsSubview: 'dag' })
    workspace.setTab('dashboard')
    workspace.setOperationsSubview('monitor')
    expect(workspace.activeTab).toBe('dashboard')
    workspace.openMonitor()
    expect(workspace.$state).toEqual({ activeTab: 'operations', operationsSubview: 'monitor' })
  })

  it('advances the panel counters', () => {
    const refresh = useWorkbenchRefresh()
    refresh.bumpDesk()
    refresh.bumpAfterChapterDeskChange()
    expect(refresh.$state).toEqual({ foreshadowTick: 1, chroniclesTick: 1, deskTick: 2 })
  })
})

describe('stats store', () => {
  it('loads the global statistics once unless forced', async () => {
    const fetch = vi.fn(async () => new Response('{"success":true,"data":{"total_books":4}}', { status: 200 }))
    vi.stubGlobal('fetch', fetch)
    const stats = useStatsStore()
    await stats.loadGlobalStats()
    await stats.loadGlobalStats()
    expect(fetch).toHaveBeenCalledTimes(1)
    await stats.loadGlobalStats(true)
    expect(fetch).toHaveBeenCalledTimes(2)
    expect(stats.globalStats).toEqual({ total_books: 4 })
  })

  it('records a readable error, passes the failure on and clears loading', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{"detail":"x"}', { status: 500 })),
    )
    const stats = useStatsStore()
    await expect(stats.loadGlobalStats()).rejects.toBeTruthy()
    expect(stats.error).toBe('Request failed with status code 500')
    expect(stats.loading).toBe(false)
  })

  it('reloads a book after a chapter was saved', async () => {
    let words = 10
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(JSON.stringify({ total_words: words, total_chapters: 1 }), { status: 200 })),
    )
    const stats = useStatsStore()
    await stats.loadBookStats('n1')
    words = 25
    await stats.loadBookStats('n1')
    expect(stats.getBookStats('n1')?.total_words).toBe(10)
    await stats.onChapterSaved('n1')
    expect(stats.getBookStats('n1')?.total_words).toBe(25)
  })
})

describe('theme and font-size stores', () => {
  function fakeDocument() {
    const classes = new Set<string>()
    const properties = new Map<string, string>()
    const root = {
      classList: { toggle: (name: string, on: boolean) => (on ? classes.add(name) : classes.delete(name)) },
      dataset: {} as Record<string, string>,
      style: { setProperty: (name: string, value: string) => properties.set(name, value) },
    }
    vi.stubGlobal('document', { documentElement: root })
    return { classes, properties, root }
  }

  it('follows the system colour scheme live in auto mode', async () => {
    const { classes, root } = fakeDocument()
    let listener: ((event: { matches: boolean }) => void) | undefined
    const storage = new Map<string, string>([['vellumor-theme-mode', 'auto']])
    vi.stubGlobal('window', {
      matchMedia: () => ({ matches: false, addEventListener: (_: string, next: typeof listener) => (listener = next) }),
      localStorage: {
        getItem: (key: string) => storage.get(key) ?? null,
        setItem: (key: string, value: string) => storage.set(key, value),
      },
    })
    const theme = useThemeStore()
    expect(root.dataset.theme).toBe('light')
    listener?.({ matches: true })
    await nextTick()
    expect(classes.has('dark')).toBe(true)
    expect(root.dataset.theme).toBe('dark')
    theme.setTheme('anchor')
    await nextTick()
    expect(root.dataset.theme).toBe('anchor')
    expect(theme.isDark).toBe(true)
    expect(storage.get('vellumor-theme-mode')).toBe('anchor')
  })

  it('sets the font scale on the root', async () => {
    const { properties } = fakeDocument()
    vi.stubGlobal('window', { localStorage: { getItem: () => 'bogus', setItem: () => undefined } })
    const fontSize = useFontSizeStore()
    expect(fontSize.preset).toBe('medium')
    expect(properties.get('--app-font-scale')).toBe('1')
    fontSize.setPreset('xlarge')
    await nextTick()
    expect(properties.get('--app-font-scale')).toBe('1.25')
  })
})
