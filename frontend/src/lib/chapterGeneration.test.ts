import { describe, expect, it } from 'vitest'
import { chapterGenerationResult } from '../api/storyGeneration'
import {
  appendLog,
  beatCacheKey,
  endRun,
  failRequest,
  generationBody,
  isEmptySnapshotRefusal,
  mergePromptVariables,
  phaseInfo,
  readCachedBeats,
  reduceGenerationEvent,
  startRun,
  writeCachedBeats,
  type GenerationRun,
} from './chapterGeneration'

function run(events: Record<string, unknown>[]): GenerationRun {
  return events.reduce<GenerationRun>(
    (state, event) =>
      reduceGenerationEvent(state, event, event.type === 'done' ? chapterGenerationResult(event) : undefined),
    startRun(),
  )
}

function memoryStore() {
  const values = new Map<string, string>()
  return {
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
    values,
  }
}

describe('phase table', () => {
  it.each([
    ['planning', 14, '宏观规划…', '宏观规划'],
    ['context', 28, '组装上下文…', '组装上下文'],
    ['script', 52, '生成六模块剧本…', '生成剧本'],
    ['outline_planning', 48, '章节执行剧本准备…', '执行剧本准备'],
    ['chapter_plan_ready', 50, '章节执行剧本已就绪…', '执行剧本已就绪'],
    ['prose', 78, '正文撰写…', '正文撰写'],
    ['llm', 72, '撰写正文…', '正文撰写（兼容）'],
    ['post', 92, '质检与收尾…', '质检与收尾'],
    ['other', 12, 'other', 'other'],
  ])('%s', (phase, percent, stage, log) => {
    expect(phaseInfo(phase)).toEqual({ percent, stage, log })
  })
})

describe('event reducer', () => {
  it('follows the keyless stream to done', () => {
    const state = run([
      { type: 'phase', phase: 'planning' },
      { type: 'phase', phase: 'context' },
      { type: 'phase', phase: 'script' },
      { type: 'chunk', text: '一、', stage: 'script' },
      { type: 'phase', phase: 'prose' },
      { type: 'chunk', text: '他走了。', stage: 'prose', stats: { chars: 4, estimated_tokens: 3, chunks: 2 } },
      { type: 'phase', phase: 'post' },
      { type: 'done', content: '他走了。', chars: 4, beats: [] },
    ])
    expect(state.output).toBe('他走了。')
    expect(state.percent).toBe(100)
    expect(state.stage).toBe('已完成')
    expect(state.result?.content).toBe('他走了。')
    expect(state.preplanFailed).toBe(true)
    expect(state.streamFailed).toBe(false)
    expect(state.log.length).toBe(7)
    expect(state.log.at(-1)).toEqual({ tag: '流程', msg: '生成完成' })
  })

  it('counts chunks, takes the stream stats and logs every 32nd chunk', () => {
    const chunks = Array.from({ length: 64 }, () => ({ type: 'chunk', text: '字' }))
    const state = run(chunks)
    expect(state.chunks).toBe(64)
    expect(state.chars).toBe(64)
    expect(state.log.map((entry) => entry.msg)).toEqual([
      '正在连接生成服务…',
      '正文开始流式输出…',
      '已收到正文 ×32',
      '已收到正文 ×64',
    ])
    expect(run([{ type: 'chunk', text: 'a', stats: { chars: 9, estimated_tokens: 5, chunks: 3 } }])).toMatchObject({
      chars: 9,
      estimatedTokens: 5,
      chunks: 3,
    })
  })

  it('handles partitions and beats', () => {
    const partitions = run(
      Array.from({ length: 5 }, () => ({ type: 'llm_chunk', stage: 'outline_partition', text: 'ab' })),
    )
    expect(partitions).toMatchObject({ partitions: 5, phase: 'outline_planning', percent: 48 })
    expect(partitions.log.map((entry) => entry.msg).slice(1)).toEqual([
      '执行剧本增量 ×1（+2）',
      '执行剧本增量 ×4（+2）',
    ])
    expect(run([{ type: 'llm_chunk', stage: 'other', text: 'x' }]).partitions).toBe(0)

    const beats = run([{ type: 'beats_generated', beats: [{ description: '一' }, { text: '二' }] }])
    expect(beats).toMatchObject({ phase: 'prose', percent: 78, preplanFailed: false })
    expect(beats.beats?.map((beat) => beat.description)).toEqual(['一', '二'])
    expect(run([{ type: 'beats_generated', beats: [] }])).toMatchObject({ preplanFailed: true })
    expect(run([{ type: 'beats_generated', beats: [] }]).log.at(-1)?.msg).toBe('规划未返回拆拍')
  })

  it('marks both failures on an error or a failed request and clears an unfinished stage', () => {
    const failed = run([
      { type: 'phase', phase: 'context' },
      { type: 'error', message: '模型返回空内容' },
    ])
    expect(failed).toMatchObject({ error: '模型返回空内容', streamFailed: true, preplanFailed: true })
    expect(failed.log.at(-1)?.msg).toBe('失败：模型返回空内容')
    expect(endRun(failed)).toMatchObject({ stage: '', percent: 0 })
    expect(failRequest(startRun()).log.at(-1)).toEqual({ tag: '流程', msg: '请求失败' })
  })

  it('keeps a cut-off chapter as a draft, never as finished', () => {
    const state = run([
      { type: 'phase', phase: 'prose' },
      { type: 'chunk', text: '他推门而入。一路上谁', stage: 'prose' },
      {
        type: 'error',
        message: '正文撰写失败：模型的回答在传输中途断开',
        partial_content: '他推门而入。一路上谁',
        cut_off: true,
      },
    ])
    expect(state.output).toBe('他推门而入。一路上谁')
    expect(state.result).toBeNull()
    expect(state.percent).toBeLessThan(100)
    expect(state.log.map((entry) => entry.msg)).not.toContain('done · 生成完成')
    expect(state.log.at(-1)?.msg).toContain('草稿')
  })

  it('carries the warning of a chapter that is mostly not Chinese', () => {
    const warned = run([{ type: 'done', content: 'The hero walked.', language_warning: '本章正文大部分不是中文' }])
    expect(warned.languageWarning).toBe('本章正文大部分不是中文')
    expect(run([{ type: 'done', content: '他推门而入。' }]).languageWarning).toBe('')
  })

  it('shows a model that has not answered yet as waiting, logged once', () => {
    const state = run([
      { type: 'phase', phase: 'script' },
      { type: 'heartbeat', message: '等待模型响应', stage: 'script' },
      { type: 'heartbeat', message: '等待模型响应', stage: 'script' },
    ])
    expect(state.stage).toBe('等待模型响应')
    expect(state.log.filter((entry) => entry.msg === '等待模型响应')).toHaveLength(1)
  })

  it('keeps at most seven log entries', () => {
    let log = [{ tag: 'SSE', msg: '0' }]
    for (let i = 1; i < 20; i += 1) log = appendLog(log, { tag: 'SSE', msg: String(i) })
    expect(log.map((entry) => entry.msg)).toEqual(['13', '14', '15', '16', '17', '18', '19'])
  })
})

describe('request body', () => {
  const base = {
    chapterNumber: 3,
    outline: '  ',
    fallbackOutline: '第3章：承接前情，推进主线',
    sceneDirectorResult: null,
    regenerate: false,
    improvement: ' 加强冲突 ',
    profileId: null,
    scriptTemplate: { enabled: false, text: '剧本 {{outline}}', variables: [{ key: 'a', value: '1' }] },
    proseTemplate: {
      enabled: true,
      text: '正文 {{script}}',
      variables: [
        { key: ' a ', value: '2' },
        { key: '', value: 'x' },
      ],
    },
  }

  it('merges both variable lists, the prose editor last', () => {
    expect(mergePromptVariables(base.scriptTemplate.variables, base.proseTemplate.variables)).toEqual({ a: '2' })
    expect(mergePromptVariables([], [{ key: ' ', value: 'x' }])).toBeUndefined()
  })

  it('sends only what is switched on', () => {
    expect(generationBody(base)).toEqual({
      chapter_number: 3,
      outline: '第3章：承接前情，推进主线',
      scene_director_result: null,
      prose_prompt_template: '正文 {{script}}',
      prompt_variables: { a: '2' },
    })
    expect(generationBody({ ...base, regenerate: true, profileId: 'p1' })).toMatchObject({
      regeneration_guidance: '加强冲突',
      profile_id: 'p1',
    })
  })
})

describe('beat cache', () => {
  it('writes only a real chapter with beats and reads them normalised', () => {
    const store = memoryStore()
    writeCachedBeats(store, 'book', 0, [{ description: 'x', target_words: 0, focus: 'pacing' }])
    writeCachedBeats(store, '', 2, [{ description: 'x', target_words: 0, focus: 'pacing' }])
    writeCachedBeats(store, 'book', 2, [])
    expect(store.values.size).toBe(0)
    writeCachedBeats(store, 'book', 2, [{ description: '拍', target_words: 300, focus: 'action' }])
    expect([...store.values.keys()]).toEqual([beatCacheKey('book', 2)])
    expect(beatCacheKey('book', 2)).toBe('vx-assist-beats:book:2')
    expect(readCachedBeats(store, 'book', 2)).toEqual([{ description: '拍', target_words: 300, focus: 'action' }])
    store.setItem(beatCacheKey('book', 3), '{broken')
    expect(readCachedBeats(store, 'book', 3)).toEqual([])
  })

  it('tells an empty chapter refusal from other snapshot failures', () => {
    expect(isEmptySnapshotRefusal(422, '')).toBe(true)
    expect(isEmptySnapshotRefusal(400, '章节内容为空')).toBe(true)
    expect(isEmptySnapshotRefusal(500, '数据库忙')).toBe(false)
  })
})

describe('profiles', () => {
  it('labels each profile by its model, else its protocol', async () => {
    const { profileChoice } = await import('./chapterGeneration')
    expect(
      profileChoice({
        config: {
          active_profile_id: 'b',
          profiles: [
            { id: 'a', name: '主力', model: 'm-1', protocol: 'openai' },
            { id: 'b', name: '备用', model: '', protocol: 'anthropic' },
            { name: '无编号' },
          ],
        },
      }),
    ).toEqual({
      options: [
        { label: '主力 (m-1)', value: 'a' },
        { label: '备用 (anthropic)', value: 'b' },
      ],
      active: 'b',
    })
    expect(profileChoice(undefined)).toEqual({ options: [], active: null })
  })
})
