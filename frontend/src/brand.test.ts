import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { DOCUMENT_TITLE } from './brand'

const indexHtml = readFileSync(new URL('../index.html', import.meta.url), 'utf8')

describe('index.html', () => {
  it('shows the product title before the app mounts', () => {
    expect(DOCUMENT_TITLE).toBe('Vellumor · 笺舟')
    expect(indexHtml).toContain(`<title>${DOCUMENT_TITLE}</title>`)
  })

  it('loads nothing from other hosts', () => {
    // The desktop page's content policy blocks remote fonts and scripts; a stray link would fail silently there.
    expect(indexHtml).not.toMatch(/(?:src|href)\s*=\s*["']?(?:https?:)?\/\//i)
  })
})
