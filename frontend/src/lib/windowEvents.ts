/** Window events the workbench components use to tell each other about changes. */
export const windowEvents = {
  chapterDeskChange: 'vellumor:workbench:chapter-desk-change',
  generationPrefsUpdated: 'vellumor:workbench:generation-prefs-updated',
  openSettingsPanel: 'vellumor:workbench:open-settings-panel',
  knowledgeReload: 'vellumor:knowledge:reload',
  bibleSoftReload: 'vellumor:bible-panel:soft-reload',
} as const

export const deskPanelIds = [
  'bible',
  'worldbuilding',
  'knowledge',
  'props',
  'story-evolution',
  'sandbox',
  'foreshadow',
] as const
export type DeskPanelId = (typeof deskPanelIds)[number]

export const isDeskPanelId = (value: unknown): value is DeskPanelId =>
  typeof value === 'string' && (deskPanelIds as readonly string[]).includes(value)

export const workbenchSplitRatios = {
  sidebarDefault: 0.165,
  sidebarMin: 0.12,
  sidebarMax: 0.28,
  mainDefault: 0.615,
  mainMin: 0.42,
  mainMax: 0.78,
} as const

export function emitWindowEvent(name: string, detail?: unknown): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(name, { detail }))
}
