import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import {
  BridgeQueue,
  STAGE_NODE_TYPES,
  SUBSTEP_NODE_TYPES,
  clampMenu,
  collapseEvents,
  conditionLabel,
  displayState,
  durationText,
  logFrameToEvents,
  metricLines,
  nodeDescriptionForAuthor,
  retryDelayMs,
  type BridgeGraphView,
} from './dagCanvas'

const repoFile = (path: string) => readFileSync(new URL(`../../../${path}`, import.meta.url), 'utf8')

/** A graph view over a fixed node list: (id, type, enabled, running?). */
function graphOf(nodes: Array<[string, string, boolean, boolean?]>): BridgeGraphView {
  return {
    novelId: 'n1',
    nodeOfType: (type) => nodes.find((node) => node[1] === type)?.[0],
    runningNodes: () => nodes.filter((node) => node[3]).map((node) => ({ id: node[0], duration_ms: 40 })),
    enabledNodeIds: () => nodes.filter((node) => node[2]).map((node) => node[0]),
    now: () => '2026-01-01T00:00:00.000Z',
  }
}

const graph = graphOf([
  ['bp', 'ctx_blueprint', true],
  ['mem', 'ctx_memory', false],
  ['beat', 'exec_beat', true],
  ['writer', 'exec_writer', true, true],
  ['tension', 'val_tension', true],
  ['review', 'gw_review', true],
])
const brief = (events: ReturnType<typeof logFrameToEvents>) => events.map((event) => [event.node_id, event.status])

describe('log frames become node events', () => {
  it.each([
    {
      name: 'audit sub-step',
      meta: { writing_substep: 'audit_tension', stage: 'auditing' },
      out: [['tension', 'running']],
    },
    {
      name: 'unknown sub-step falls back to its stage',
      meta: { writing_substep: 'odd', stage: 'writing' },
      out: [['writer', 'running']],
    },
    { name: 'sub-step whose node the graph lacks', meta: { writing_substep: 'audit_anti_ai' }, out: [] },
    { name: '"undefined" reads as empty', meta: { writing_substep: 'undefined', stage: 'undefined' }, out: [] },
    {
      name: 'stage closes running nodes first',
      meta: { stage: 'paused_for_review' },
      out: [
        ['writer', 'success'],
        ['review', 'running'],
      ],
    },
    {
      name: 'completed marks every enabled node',
      meta: { current_stage: 'completed' },
      out: [
        ['bp', 'success'],
        ['beat', 'success'],
        ['writer', 'success'],
        ['tension', 'success'],
        ['review', 'success'],
      ],
    },
  ])('$name', ({ meta, out }) => {
    expect(brief(logFrameToEvents({ metadata: meta }, graph))).toEqual(out)
  })

  it('carries words and a half-way progress on a sub-step, and beat progress on the writer', () => {
    const [substep] = logFrameToEvents(
      { metadata: { writing_substep: 'llm_calling', accumulated_words: '1200', chapter_target_words: 3000 } },
      graph,
    )
    expect(substep).toMatchObject({
      type: 'node_status_change',
      novel_id: 'n1',
      node_id: 'writer',
      status: 'running',
      timestamp: '2026-01-01T00:00:00.000Z',
    })
    expect(substep!.metrics).toEqual({ progress: 0.5, word_count: 1200, target_words: 3000 })
    const beats = logFrameToEvents(
      { metadata: { current_beat_index_1based: 2, total_beats: 4, accumulated_words: 800 } },
      graph,
    )
    expect(beats.map((event) => event.metrics)).toEqual([
      { progress: 0.5, word_count: 800, beat_index: 2, total_beats: 4 },
    ])
  })

  it('ignores beat progress when the graph has no writer node', () => {
    const noWriter = graphOf([['beat', 'exec_beat', true]])
    expect(logFrameToEvents({ metadata: { current_beat_index_1based: 1, total_beats: 3 } }, noWriter)).toEqual([])
  })
})

describe('the bridge queue', () => {
  it('brings five status events for one node within a flush down to one, the last, at its first place', () => {
    const events = [
      { type: 'node_status_change', node_id: 'a', status: 'pending' },
      { type: 'node_status_change', node_id: 'b', status: 'running' },
      ...['running', 'success', 'error', 'running'].map((status) => ({
        type: 'node_status_change',
        node_id: 'a',
        status,
      })),
      { type: 'node_output', node_id: 'a', status: 'x' },
      { type: 'edge_data_flow', source_node: 'a', target_node: 'b' },
      { type: 'edge_data_flow', source_node: 'a', target_node: 'c' },
    ]
    expect(
      collapseEvents(events).map((event) => [event.type, event.node_id ?? event.target_node, event.status]),
    ).toEqual([
      ['node_status_change', 'a', 'running'],
      ['node_status_change', 'b', 'running'],
      ['node_output', 'a', 'x'],
      ['edge_data_flow', 'b', undefined],
      ['edge_data_flow', 'c', undefined],
    ])
  })

  it('drops the oldest event when a 51st arrives', () => {
    const queue = new BridgeQueue<number>()
    const dropped = Array.from({ length: 51 }, (_, index) => queue.push(index)).filter(Boolean).length
    expect(dropped).toBe(1)
    const kept = queue.drain()
    expect([kept.length, kept[0], kept.at(-1)]).toEqual([50, 1, 50])
    expect(queue.size).toBe(0)
  })

  it('waits 1, 2, 4 … seconds between reconnections, never more than 30', () => {
    expect([1, 2, 3, 4, 5, 6, 7, 20].map(retryDelayMs)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000])
  })
})

describe('canvas texts', () => {
  it.each([
    [1500, '1.5s'],
    [800, '800ms'],
    [1000, '1000ms'],
  ])('duration %i ms reads %s', (ms, text) => expect(durationText(ms)).toBe(text))

  it('shows metrics in their order with their thresholds, at most three', () => {
    expect(metricLines('val_style', { drift_score: 0.61 }, 1500)).toEqual([
      { label: '偏离度', value: '0.61', tone: 'warning' },
      { label: '耗时', value: '1.5s', tone: 'muted' },
    ])
    expect(metricLines('val_tension', { composite: 29.6 }, 0)).toEqual([
      { label: '综合张力', value: '30', tone: 'warning' },
    ])
    expect(metricLines('val_anti_ai', { severity_score: 5.04 }, 800)[0]).toEqual({
      label: 'AI味',
      value: '5.0',
      tone: 'danger',
    })
    expect(metricLines('exec_writer', { word_count: 2999.6, drift_score: 0.9 }, 0)).toEqual([
      { label: '字数', value: '3000', tone: 'info' },
    ])
  })

  it('labels conditions and states', () => {
    expect(['on_drift_alert', 'always', undefined, 'custom_cond'].map(conditionLabel)).toEqual([
      '文风偏离',
      '',
      '',
      'custom_cond',
    ])
    expect([displayState(false, 'running'), displayState(true, undefined), displayState(true, 'bypassed')]).toEqual([
      'disabled',
      'idle',
      'bypassed',
    ])
  })

  it('keeps a menu opened near the right edge 200 px from it', () => {
    expect(clampMenu(1230, 100, 1280, 800)).toEqual({ left: 1080, top: 100 })
    expect(clampMenu(10, 790, 1280, 800)).toEqual({ left: 10, top: 650 })
  })
})

describe('the bridge tables agree with the backend', () => {
  const registry = JSON.parse(repoFile('backend/tests/application/chapter_craft/dag/registry_types.golden.json'))
    .types as Record<string, unknown>
  const rules = repoFile('backend/application/chapter_craft/narrative_projection/projection_rules.h')
  const rows = (name: string) => {
    const body = rules.slice(rules.indexOf(name), rules.indexOf('return rows', rules.indexOf(name)))
    return [...body.matchAll(/\{\{([^}]*)\},\s*"(\w+)"/g)].map((match) => ({
      keys: [...match[1]!.matchAll(/"(\w+)"/g)].map((key) => key[1]!),
      type: match[2]!,
    }))
  }
  const firstRow = (table: ReturnType<typeof rows>, key: string) => table.find((row) => row.keys.includes(key))?.type

  it('names only registered node types', () => {
    const named = [...Object.values(SUBSTEP_NODE_TYPES), ...Object.values(STAGE_NODE_TYPES)].filter(
      (type): type is string => Boolean(type),
    )
    expect(named.filter((type) => !(type in registry))).toEqual([])
  })

  it('maps each sub-step and stage both name as the projection does', () => {
    const substeps = rows('substep_primary_rows')
    const stages = rows('stage_primary_rows')
    expect(substeps.length).toBeGreaterThan(5)
    for (const [substep, type] of Object.entries(SUBSTEP_NODE_TYPES)) {
      const backend = firstRow(substeps, substep)
      if (backend) expect([substep, type]).toEqual([substep, backend])
    }
    for (const [stage, type] of Object.entries(STAGE_NODE_TYPES)) {
      // "completed" lights every node here; the projection marks the review gate for it.
      if (stage === 'completed') continue
      const backend =
        firstRow(stages, stage) ??
        (stage === 'auditing' ? /auditing_fallback_node_type = "(\w+)"/.exec(rules)?.[1] : undefined)
      expect([stage, type]).toEqual([stage, backend])
    }
  })
})

describe('node descriptions on the canvas', () => {
  it.each([
    ['从 BibleService 提取世界规则、禁忌、氛围', '从故事圣经提取世界规则、禁忌、氛围'],
    ['ContextAssembler (feed-forward) 记忆注入', '上下文组装 (前馈) 记忆注入'],
    [
      '承接 plan_outline 的 chapter_plan_json；缺失时构建 ChapterExecutionPlan，再统一投影为 beats',
      '承接章纲规划的章节剧本；缺失时构建章节执行剧本，再统一投影为节拍',
    ],
    ['SomeNewService.do_thing 处理', '处理'],
    ['OOC检测 + AI味检测双刀审稿', 'OOC检测 + AI味检测双刀审稿'],
  ])('%s reads without class or field names', (raw, shown) => {
    expect(nodeDescriptionForAuthor(raw)).toBe(shown)
  })
})
