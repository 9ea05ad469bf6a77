import { afterEach, describe, expect, it, vi } from 'vitest'
import { resetIncidentCenter } from '../incidents/incidentCenter'
import {
  activeEmbedderOf,
  embeddingApi,
  embeddingKeyToSend,
  normalizeEmbedding,
  reindexMessageOf,
} from './embeddingApi'

afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

/** The backend's rule for the key: answers show it masked; a PUT of that mask keeps it, any other text replaces it. */
function stubSettingsBackend(storedKey: string) {
  const state = { key: storedKey, sentKeys: [] as string[] }
  const mask = (key: string) => (key ? `${key.slice(0, 4)}********${key.slice(-4)}` : '')
  vi.stubGlobal(
    'fetch',
    vi.fn(async (_url: string, init: RequestInit) => {
      if (init.method === 'PUT') {
        const body = JSON.parse(String(init.body)) as { api_key: string }
        state.sentKeys.push(body.api_key)
        if (body.api_key !== mask(state.key)) state.key = body.api_key
      }
      const answer = {
        mode: 'openai',
        api_key: mask(state.key),
        base_url: 'https://embed.example.test/v1',
        model: 'emb',
        use_gpu: true,
        model_path: '',
      }
      return new Response(JSON.stringify(answer), { status: 200, headers: { 'Content-Type': 'application/json' } })
    }),
  )
  return state
}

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
    expect(Object.keys(normalizeEmbedding({ mode: 'openai', active_embedder: 'local_fallback' }))).not.toContain(
      'active_embedder',
    )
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

  it('a save with the key field left empty keeps the stored key; a typed key replaces it', async () => {
    const backend = stubSettingsBackend('sk-embed-9876543210')
    const read = await embeddingApi.get()
    // The page never holds the stored key: the field is empty, the mask is kept aside.
    expect(read.settings.api_key).toBe('')
    expect(read.keptKey).toBe('sk-e********3210')

    const saved = await embeddingApi.save({ ...read.settings, model: 'emb-2' }, read.keptKey)
    expect(backend.sentKeys).toEqual(['sk-e********3210'])
    expect(backend.key).toBe('sk-embed-9876543210')
    expect(saved.keptKey).toBe('sk-e********3210')

    await embeddingApi.save({ ...saved.settings, api_key: 'sk-new-key-00001111' }, saved.keptKey)
    expect(backend.key).toBe('sk-new-key-00001111')
  })

  it("sends the typed key, else the stored key's mask, else nothing", () => {
    const cases: Array<[string, string, string]> = [
      ['', 'sk-e********3210', 'sk-e********3210'],
      ['sk-typed', 'sk-e********3210', 'sk-typed'],
      ['', '', ''],
    ]
    for (const [typed, kept, sent] of cases) expect(embeddingKeyToSend(typed, kept)).toBe(sent)
  })
})
