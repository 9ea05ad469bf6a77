import { describe, expect, it } from 'vitest'
import { activeEmbedderOf, normalizeEmbedding, reindexMessageOf } from './embeddingApi'

describe('embedding settings', () => {
  it('reads which embedder the backend uses, and nothing it does not know', () => {
    const cases: Array<[unknown, ReturnType<typeof activeEmbedderOf>]> = [
      [{ mode: 'openai', active_embedder: 'local_fallback' }, 'local_fallback'],
      [{ mode: 'openai', active_embedder: 'openai' }, 'openai'],
      [{ mode: 'local', active_embedder: 'local' }, 'local'],
      [{ active_embedder: 'off' }, 'off'],
      [{ active_embedder: 'gpu' }, null],
      [{ mode: 'local' }, null],
      [null, null],
    ]
    for (const [raw, expected] of cases) expect(activeEmbedderOf(raw)).toBe(expected)
  })

  it('keeps the embedder out of the settings sent back on save', () => {
    expect(Object.keys(normalizeEmbedding({ mode: 'openai', active_embedder: 'local_fallback' }))).not.toContain('active_embedder')
  })

  it('passes on what a save set going on the indexes, and nothing else', () => {
    const cases: Array<[unknown, string | null]> = [
      [{ reindex_message: '嵌入模型已切换：正在后台重建' }, '嵌入模型已切换：正在后台重建'],
      [{ reindex_message: '  ' }, null],
      [{ reindex_message: 3 }, null],
      [{ mode: 'local' }, null],
      [null, null],
    ]
    for (const [raw, expected] of cases) expect(reindexMessageOf(raw)).toBe(expected)
  })
})
