/** Browser storage that never throws: private modes, full storage or blocked access all read as defaults. */
export type StorageArea = 'local' | 'session'

export const storageKeys = {
  themeMode: 'vellumor-theme-mode',
  fontSizePreset: 'vellumor-font-size-preset',
  statsSidebarCollapsed: 'vellumor_sidebar_collapsed',
  workbenchRightPanelCollapsed: 'vellumor.rightPanel.collapsed',
} as const

function area(which: StorageArea): Storage | undefined {
  try {
    if (typeof window === 'undefined') return undefined
    return which === 'session' ? window.sessionStorage : window.localStorage
  } catch {
    return undefined
  }
}

export function storageGet(key: string, fallback = '', which: StorageArea = 'local'): string {
  try {
    return area(which)?.getItem(key) ?? fallback
  } catch {
    return fallback
  }
}

export function storageSet(key: string, value: string, which: StorageArea = 'local'): void {
  try {
    area(which)?.setItem(key, value)
  } catch {
    // Nothing to do: the choice simply is not remembered.
  }
}

export function storageGetBool(key: string, fallback = false, which: StorageArea = 'local'): boolean {
  const value = storageGet(key, '', which)
  return value === 'true' ? true : value === 'false' ? false : fallback
}

export function storageSetBool(key: string, value: boolean, which: StorageArea = 'local'): void {
  storageSet(key, value ? 'true' : 'false', which)
}

export function storageGetJson<T>(key: string, fallback: T, which: StorageArea = 'local'): T {
  const text = storageGet(key, '', which)
  if (!text) return fallback
  try {
    return JSON.parse(text) as T
  } catch {
    return fallback
  }
}

export function storageSetJson(key: string, value: unknown, which: StorageArea = 'local'): void {
  try {
    storageSet(key, JSON.stringify(value), which)
  } catch {
    // A value that cannot be serialised is not stored.
  }
}
