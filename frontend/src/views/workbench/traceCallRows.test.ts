import { describe, expect, it } from 'vitest'
import type { AiSpan } from '../../api/traceApi'
import { callRows } from './traceRecordRules'

function span(fields: Partial<AiSpan> & Pick<AiSpan, 'span_id' | 'phase'>): AiSpan {
  return { trace_id: 't1', created_at: '2026-12-16T08:00:00+00:00', stage: 'world.bible.generate', ...fields }
}

// What one bible call records: variables, the rendered prompt, the request, the answer and the parse.
const bibleCall = (id: string): AiSpan[] => [
  span({ span_id: `${id}-vars`, phase: 'variables_validated' }),
  span({ span_id: `${id}-render`, phase: 'prompt_rendered', prompt_preview: { user: '渲染' } }),
  span({
    span_id: `${id}-req`,
    phase: 'llm_request',
    model: 'm1',
    prompt_preview: { system: 's', user: `生成设定 ${id}` },
  }),
  span({
    span_id: `${id}-res`,
    parent_span_id: `${id}-req`,
    phase: 'llm_response',
    response_preview: '{"characters":[]}',
    token_input: 10,
    token_output: 20,
    latency_ms: 5,
  }),
  span({ span_id: `${id}-parse`, phase: 'json_parsed' }),
]

describe('model call rows', () => {
  it('shows each call once, with its prompt and its answer', () => {
    const rows = callRows([...bibleCall('a'), ...bibleCall('b')])
    expect(rows.map((row) => row.span_id)).toEqual(['a-req', 'b-req'])
    expect(rows[0]).toMatchObject({
      prompt_preview: { system: 's', user: '生成设定 a' },
      response_preview: '{"characters":[]}',
      token_input: 10,
      token_output: 20,
      latency_ms: 5,
      model: 'm1',
    })
  })

  it('keeps the order of a newest-first list and folds answers listed before their requests', () => {
    const rows = callRows([...bibleCall('a')].reverse())
    expect(rows).toHaveLength(1)
    expect(rows[0]?.response_preview).toBe('{"characters":[]}')
  })

  it('folds a failed call into its request and keeps failures of other steps', () => {
    const rows = callRows([
      span({ span_id: 'r', phase: 'llm_request', prompt_preview: 'p' }),
      span({ span_id: 'e', parent_span_id: 'r', phase: 'error', error: '超时' }),
      span({ span_id: 'render-failed', phase: 'error', error: '缺少变量' }),
    ])
    expect(rows.map((row) => [row.span_id, row.error ?? null])).toEqual([
      ['r', '超时'],
      ['render-failed', '缺少变量'],
    ])
  })

  it('shows an answer whose request fell outside the list on its own', () => {
    const rows = callRows([
      span({ span_id: 'x', parent_span_id: 'gone', phase: 'llm_response', response_preview: 'r' }),
    ])
    expect(rows.map((row) => row.span_id)).toEqual(['x'])
  })
})
