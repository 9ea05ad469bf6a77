import { describe, expect, it, vi } from 'vitest'
import { renderMarkdown } from './markdownPreview'

describe('renderMarkdown', () => {
  it('renders single line breaks as breaks', () => {
    expect(renderMarkdown('甲\n乙', (html) => html)).toContain('甲<br>乙')
  })

  it('passes every render through the sanitiser and shows only its result', () => {
    const sanitize = vi.fn((_html: string) => '<p>safe</p>')
    expect(renderMarkdown('<img src=x onerror=alert(1)>', sanitize)).toBe('<p>safe</p>')
    renderMarkdown('第二次', sanitize)
    expect(sanitize).toHaveBeenCalledTimes(2)
    expect(sanitize.mock.calls[0]?.[0]).toContain('onerror')
  })
})
