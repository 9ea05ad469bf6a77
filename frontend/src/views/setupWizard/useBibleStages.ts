/**
 * The three story-bible stages of the wizard (worldbuilding and style, characters, locations): each streams
 * from the bible generation, may hand over to a reviewed AI session, then reloads what was stored into its editor.
 */
import { reactive } from 'vue'
import { bibleApi, streamBibleGeneration, type BibleRecord } from '../../api/bibleApi'
import { apiErrorMessage } from '../../api/http/errors'
import { worldbuildingApi } from '../../api/storyGeneration'
import { aiInvocationDebug } from '../../lib/debugFlags'
import { useAiInvocationStore } from '../../stores/aiInvocation'
import {
  characterForSaving,
  characterFromBible,
  characterFromStream,
  characterMatchKey,
  emptyWorldbuildingValues,
  isDimension,
  locationFromBible,
  locationsForSaving,
  mergeWorldbuildingValues,
  styleNoteOf,
  worldbuildingFromPayload,
  bibleContentWith,
  anyWorldbuildingValue,
  type EditableCharacter,
  type EditableLocation,
  type WorldbuildingValues,
} from './bibleStageRules'
import { parseLooseJsonObject, resolveOutputBindings, sessionBindings } from './invocationResults'
import { WORLDBUILDING_DIMENSIONS } from '../../api/storyGeneration'
import { readableFailureText } from '../../api/http/failureTexts'

export type BibleStageKey = 'worldbuilding' | 'characters' | 'locations'

export const STAGE_START_MESSAGES: Record<BibleStageKey, string> = {
  worldbuilding: '正在生成文风公约与世界观...',
  characters: '正在生成人物...',
  locations: '正在生成地点...',
}
const CHUNK_MESSAGES: Record<BibleStageKey, string> = {
  worldbuilding: '',
  characters: 'AI 正在构思角色...',
  locations: 'AI 正在构思地点...',
}
export const STREAM_LEFT_OPEN = '生成连接意外结束，未收到完成信号，请重新生成'
const SESSION_END_TEXTS: Record<string, string> = {
  failed: 'AI 生成失败，请重新生成',
  cancelled: 'AI 生成已取消，请重新生成',
  blocked: 'AI 生成被拦截，请检查设定后重新生成',
}

export interface PreviewLocation {
  name: string
  id: string
  type: string
  location_type: string
  description: string
}

interface StageState {
  generating: boolean
  done: boolean
  error: string
  controller?: AbortController
  stopFollow?: () => void
}

export interface BibleStagesHost {
  novelId: () => string
  setProgress: (message: string) => void
  progress: () => string
  /** Reloads the stored bible into the editors (the frame's reload). */
  reload: () => Promise<void>
  /** A stage finished while its step is shown: the frame keeps the step. */
  stageFinished: (stage: BibleStageKey) => void
  toastError: (message: string) => void
}

export function useBibleStages(host: BibleStagesHost) {
  const store = useAiInvocationStore()
  const stages = reactive<Record<BibleStageKey, StageState>>({
    worldbuilding: { generating: false, done: false, error: '' },
    characters: { generating: false, done: false, error: '' },
    locations: { generating: false, done: false, error: '' },
  })
  const world = reactive({
    values: emptyWorldbuildingValues() as WorldbuildingValues,
    style: '',
    activeDimension: '',
    activeField: '',
    completed: new Set<string>(),
  })
  const characters = reactive({
    preview: [] as EditableCharacter[],
    editor: [] as EditableCharacter[],
    streamed: new Map<string, EditableCharacter>(),
  })
  const locations = reactive({ preview: [] as PreviewLocation[], editor: [] as EditableLocation[] })
  // Streams and follow-ups of the current opening; a teardown makes every late callback of an older run inert.
  let generation = 0

  const busy = () => stages.worldbuilding.generating || stages.characters.generating || stages.locations.generating

  function resetWorldProgress() {
    world.activeDimension = ''
    world.activeField = ''
    world.completed = new Set()
  }

  async function finish(stage: BibleStageKey) {
    const state = stages[stage]
    const run = generation
    if (stage === 'worldbuilding') {
      world.completed = new Set(WORLDBUILDING_DIMENSIONS)
      world.activeDimension = ''
      world.activeField = ''
    }
    host.setProgress('')
    // What was stored fills the editors before they open to the author: a reload that landed after they had
    // begun to edit put the stored text back over what they typed.
    await host.reload()
    if (run !== generation) return
    state.generating = false
    state.done = true
    host.stageFinished(stage)
  }

  function fail(stage: BibleStageKey, message: string) {
    const state = stages[stage]
    state.generating = false
    state.done = false
    state.error = message
    if (stage === 'worldbuilding') resetWorldProgress()
    host.setProgress('')
  }

  function applyWorldPhase(phase: string) {
    if (phase === 'worldbuilding_done') {
      world.completed = new Set(WORLDBUILDING_DIMENSIONS)
      world.activeDimension = ''
      world.activeField = ''
    } else if (phase === 'worldbuilding' || phase === 'worldbuilding_streaming' || phase === 'worldbuilding_style') {
      world.activeDimension = ''
      world.activeField = ''
    } else if (phase.startsWith('worldbuilding_') && isDimension(phase.slice('worldbuilding_'.length))) {
      world.activeDimension = phase.slice('worldbuilding_'.length)
      world.activeField = ''
    }
  }

  function applyWorldData(data: Record<string, unknown>) {
    const type = data.type
    if (type === 'style') world.style = String(data.content ?? '')
    else if (type === 'style_chunk') world.style += String(data.chunk ?? '')
    else if (type === 'worldbuilding_field') {
      const dimension = String(data.dimension ?? '')
      if (!isDimension(dimension)) return
      world.values[dimension] = { ...world.values[dimension], [String(data.field ?? '')]: String(data.value ?? '') }
      world.activeDimension = dimension
      world.activeField = String(data.field ?? '')
    } else if (type === 'worldbuilding_dimension') {
      const dimension = String(data.dimension ?? '')
      if (!isDimension(dimension)) return
      const content = data.content && typeof data.content === 'object' ? (data.content as Record<string, unknown>) : {}
      world.values[dimension] = {
        ...world.values[dimension],
        ...Object.fromEntries(Object.entries(content).map(([key, value]) => [key, String(value ?? '')])),
      }
      world.activeDimension = dimension
      world.completed = new Set([...world.completed, dimension])
    }
  }

  function applyListData(stage: BibleStageKey, data: Record<string, unknown>) {
    const content = data.content && typeof data.content === 'object' ? (data.content as Record<string, unknown>) : {}
    if (stage === 'characters' && data.type === 'character' && String(content.name ?? '').trim()) {
      const character = characterFromStream(content)
      const key = characterMatchKey(character)
      if (key) characters.streamed.set(key, character)
      characters.preview.push(character)
    } else if (stage === 'locations' && data.type === 'location' && String(content.name ?? '').trim()) {
      const text = (value: unknown) => (typeof value === 'string' ? value : '')
      locations.preview.push({
        name: text(content.name),
        id: text(content.id),
        type: text(content.type),
        location_type: text(content.location_type),
        description: text(content.description),
      })
    } else if (data.type === 'character_chunk' || data.type === 'location_chunk') {
      if (!host.progress().includes('正在生成')) host.setProgress(CHUNK_MESSAGES[stage])
    }
  }

  async function run(stage: BibleStageKey) {
    const state = stages[stage]
    state.controller?.abort()
    state.generating = true
    state.done = false
    state.error = ''
    if (stage === 'worldbuilding') {
      host.setProgress('正在准备生成文风公约...')
      resetWorldProgress()
      world.values = emptyWorldbuildingValues()
      world.style = ''
    } else {
      host.setProgress(STAGE_START_MESSAGES[stage])
      if (stage === 'characters') {
        characters.preview = []
        characters.editor = []
        characters.streamed = new Map()
      } else {
        locations.preview = []
        locations.editor = []
      }
    }
    const controller = new AbortController()
    state.controller = controller
    const run = generation
    const live = () => run === generation && state.controller === controller
    let settled = false
    const outcome = await streamBibleGeneration(host.novelId(), stage, {
      signal: controller.signal,
      onPhase: (phase, message) => {
        if (!live()) return
        host.setProgress(message)
        if (stage === 'worldbuilding') applyWorldPhase(phase)
      },
      onHeartbeat: (message) => {
        if (live()) host.setProgress(message)
      },
      onData: (data) => {
        if (!live()) return
        if (data.type === 'approval_required') {
          settled = true
          void watchSession(stage, String(data.session_id ?? ''))
        } else if (stage === 'worldbuilding') applyWorldData(data)
        else applyListData(stage, data)
      },
      onDone: () => {
        if (!live()) return
        settled = true
        void finish(stage)
      },
      onError: (message) => {
        if (!live()) return
        settled = true
        fail(stage, readableFailureText(message) || '生成失败')
      },
    })
    if (state.controller === controller) state.controller = undefined
    // A stream that simply stops leaves nothing to wait for: say so and let the author run the stage again.
    if (run === generation && outcome === 'exhausted' && !settled) fail(stage, STREAM_LEFT_OPEN)
  }

  function applyWorldObject(object: Record<string, unknown>) {
    const values = worldbuildingFromPayload(object)
    if (anyWorldbuildingValue(values)) {
      world.values = mergeWorldbuildingValues(world.values, values)
      const done = WORLDBUILDING_DIMENSIONS.filter((dimension) =>
        Object.values(values[dimension]).some((value) => value.trim()),
      )
      world.completed = new Set([...world.completed, ...done])
    }
    if (typeof object.style === 'string' && object.style.trim()) world.style = object.style
  }

  function applyPartialResults(stage: BibleStageKey) {
    if (stage !== 'worldbuilding') return
    const parsed = parseLooseJsonObject(store.attempt?.content)
    if (!parsed) return
    applyWorldObject(parsed)
    const { byVariableKey } = resolveOutputBindings(parsed, sessionBindings(store.session))
    const bound: Record<string, unknown> = {}
    if ('worldbuilding.style' in byVariableKey) bound.style = byVariableKey['worldbuilding.style']
    if ('worldbuilding.content' in byVariableKey) bound.worldbuilding = byVariableKey['worldbuilding.content']
    for (const dimension of WORLDBUILDING_DIMENSIONS) {
      const key = `worldbuilding.${dimension}`
      if (key in byVariableKey) bound[dimension] = byVariableKey[key]
    }
    if (Object.keys(bound).length) applyWorldObject(bound)
  }

  async function watchSession(stage: BibleStageKey, sessionId: string) {
    if (!sessionId) return
    const state = stages[stage]
    state.generating = true
    state.done = false
    if (stage === 'worldbuilding') resetWorldProgress()
    host.setProgress(aiInvocationDebug() ? '等待 AI 审阅批准...' : STAGE_START_MESSAGES[stage])
    state.stopFollow?.()
    const run = generation
    // Once the session has ended, a late update (the opening read answering after the session's own events)
    // must not apply the model's results again over what the author has typed since.
    let ended = false
    const handle = () => {
      if (ended || run !== generation || store.session?.id !== sessionId) return
      applyPartialResults(stage)
      const status = store.session?.status ?? ''
      const commitStatus = store.commit?.status ?? ''
      if (status === 'completed' || commitStatus === 'succeeded') {
        ended = true
        state.stopFollow?.()
        state.stopFollow = undefined
        void finish(stage)
      } else if (commitStatus === 'failed' || SESSION_END_TEXTS[status]) {
        // The session will not complete: leave the generating panel and offer a new run.
        ended = true
        state.stopFollow?.()
        state.stopFollow = undefined
        const reason = (store.commit as { error?: unknown } | null)?.error || store.attempt?.error
        fail(
          stage,
          typeof reason === 'string' && reason.trim()
            ? readableFailureText(reason)
            : (SESSION_END_TEXTS[status] ?? SESSION_END_TEXTS.failed ?? ''),
        )
      }
    }
    state.stopFollow = store.onSessionUpdate(sessionId, handle)
    try {
      await store.open(sessionId, { showPanel: aiInvocationDebug() })
      handle()
    } catch (error) {
      if (run !== generation) return
      state.stopFollow?.()
      state.stopFollow = undefined
      fail(stage, '')
      host.toastError(apiErrorMessage(error, 'AI 调用处理失败'))
    }
  }

  function loadEditors(bible: BibleRecord) {
    characters.editor = (bible.characters ?? []).map((character) =>
      characterFromBible(character as unknown as Record<string, unknown>, characters.streamed),
    )
    locations.editor = (bible.locations ?? []).map((location) =>
      locationFromBible(location as unknown as Record<string, unknown>),
    )
  }

  async function saveWorldbuilding(): Promise<boolean> {
    const novelId = host.novelId()
    try {
      await worldbuildingApi.updateWorldbuilding(
        novelId,
        Object.fromEntries(WORLDBUILDING_DIMENSIONS.map((dimension) => [dimension, { ...world.values[dimension] }])),
      )
      const bible = await bibleApi.getBible(novelId)
      const style = world.style
      await bibleApi.updateBible(
        novelId,
        bibleContentWith(bible, style.trim() ? { style_notes: [styleNoteOf(novelId, style)] } : {}),
      )
      return true
    } catch (error) {
      host.toastError(apiErrorMessage(error, '保存世界观修改失败'))
      return false
    }
  }

  async function saveCharacters(): Promise<boolean> {
    const novelId = host.novelId()
    try {
      const bible = await bibleApi.getBible(novelId)
      const list = characters.editor.map((character, index) => characterForSaving(character, novelId, index + 1))
      await bibleApi.updateBible(novelId, bibleContentWith(bible, { characters: list }))
      return true
    } catch (error) {
      host.toastError(apiErrorMessage(error, '保存人物修改失败'))
      return false
    }
  }

  async function saveLocations(): Promise<boolean> {
    const novelId = host.novelId()
    try {
      const bible = await bibleApi.getBible(novelId)
      await bibleApi.updateBible(novelId, bibleContentWith(bible, { locations: locationsForSaving(locations.editor) }))
      return true
    } catch (error) {
      host.toastError(apiErrorMessage(error, '保存地点修改失败'))
      return false
    }
  }

  function reset() {
    for (const state of Object.values(stages)) Object.assign(state, { generating: false, done: false, error: '' })
    world.values = emptyWorldbuildingValues()
    world.style = ''
    resetWorldProgress()
    characters.preview = []
    characters.editor = []
    characters.streamed = new Map()
    locations.preview = []
    locations.editor = []
  }

  /** Aborts the streams and stops following every stage session; their late callbacks do nothing. */
  function teardown() {
    generation += 1
    for (const state of Object.values(stages)) {
      state.controller?.abort()
      state.controller = undefined
      state.stopFollow?.()
      state.stopFollow = undefined
      state.generating = false
    }
  }

  return {
    stages,
    world,
    characters,
    locations,
    busy,
    run,
    watchSession,
    loadEditors,
    saveWorldbuilding,
    saveCharacters,
    saveLocations,
    reset,
    teardown,
  }
}

export type BibleStages = ReturnType<typeof useBibleStages>
