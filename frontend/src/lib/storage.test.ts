import { afterEach, describe, expect, it, vi } from 'vitest'
import { readFontSizePreset, readThemeMode, scaled } from '../theme/themeRules'
import { storageGet, storageGetBool, storageGetJson, storageSet, storageSetBool, storageSetJson } from './storage'
import { memoryStorage } from './testing/memoryStorage'

afterEach(() => vi.unstubAllGlobals())

describe('storage helpers', () => {
  it('round-trip texts, booleans and JSON in either area', () => {
    vi.stubGlobal('window', { localStorage: memoryStorage(), sessionStorage: memoryStorage() })
    storageSet('k', 'v')
    storageSetBool('b', true, 'session')
    storageSetJson('j', { a: [1] })
    expect(storageGet('k')).toBe('v')
    expect(storageGet('k', '', 'session')).toBe('')
    expect(storageGetBool('b', false, 'session')).toBe(true)
    expect(storageGetJson('j', null)).toEqual({ a: [1] })
  })

  it('read odd or missing values as the default', () => {
    vi.stubGlobal('window', { localStorage: memoryStorage(), sessionStorage: memoryStorage() })
    storageSet('b', 'yes')
    storageSet('j', '{not json')
    expect(storageGetBool('b', true)).toBe(true)
    expect(storageGetBool('b')).toBe(false)
    expect(storageGetJson('j', [])).toEqual([])
    expect(storageGet('missing', 'd')).toBe('d')
  })

  it('never throw when storage is blocked', () => {
    const blocked = {
      get localStorage(): Storage {
        throw new DOMException('denied', 'SecurityError')
      },
    }
    vi.stubGlobal('window', blocked)
    expect(() => storageSet('k', 'v')).not.toThrow()
    expect(storageGet('k', 'd')).toBe('d')
    const full = memoryStorage()
    full.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError')
    }
    vi.stubGlobal('window', { localStorage: full })
    expect(() => storageSetJson('k', { a: 1 })).not.toThrow()
  })
})

describe('stored theme and font choices', () => {
  it('read unknown words as the defaults and scale sizes to one decimal', () => {
    expect(readThemeMode('anchor')).toBe('anchor')
    expect(readThemeMode('sepia')).toBe('light')
    expect(readFontSizePreset('xlarge')).toBe('xlarge')
    expect(readFontSizePreset('toString')).toBe('medium')
    expect(scaled(13, 1.25)).toBe('16.3px')
    expect(scaled(13, 0.875)).toBe('11.4px')
  })
})
