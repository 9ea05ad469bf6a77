/**
 * Step 4: the plot outline. It is generated through a reviewed AI session that the session store drives; the
 * step follows that session, shows its progress and live output, and puts the outline into an editor. The last
 * outline and a pending session id are kept in the wizard record, so a later opening restores or resumes them.
 */
import { computed, nextTick, reactive, watch } from 'vue'
import { apiErrorMessage, isTimeoutError } from '../../api/http/errors'
import { streamPlotOutlineGeneration, workflowApi, type PlotOutlineItem } from '../../api/storyGeneration'
import { aiInvocationDebug } from '../../lib/debugFlags'
import { useAiInvocationStore } from '../../stores/aiInvocation'
import { sessionBindings } from './invocationResults'
import {
  emptyOutline,
  outlineForEditing,
  outlineForSaving,
  outlineFromCommitResult,
  outlineFromRaw,
  validateOutline,
} from './outlineRules'
import { isWizardOutlineFresh, readWizardState, writeWizardState } from './wizardRecord'

export type OutlinePhase = 'idle' | 'creating' | 'reviewing' | 'generating' | 'committing' | 'done' | 'error'

const TIMEOUT_TEXT = '请求超时：LLM 响应时间过长。请换更快模型后重试。'
const SUCCESS_TEXT = 'AI 审阅已完成，剧情总纲已回填'

export interface PlotOutlineHost {
  novelId: () => string
  targetChapters: () => number
  currentStep: () => number
  setProgress: (message: string) => void
  toastError: (message: string) => void
  toastSuccess: (message: string) => void
  toastInfo: (message: string) => void
}

export function usePlotOutline(host: PlotOutlineHost) {
  const store = useAiInvocationStore()
  const state = reactive({
    current: undefined as PlotOutlineItem | undefined,
    draft: emptyOutline(),
    applying: false,
    saved: false,
    busy: false,
    phase: 'idle' as OutlinePhase,
    error: '',
    sessionId: '',
    restored: false,
  })
  let stopFollow: (() => void) | undefined
  let controller: AbortController | undefined
  // Raised by every teardown: answers of a request or session followed before it change nothing.
  let generation = 0

  const isBusy = computed(() => state.busy || !['idle', 'done', 'error'].includes(state.phase))
  const totalChapters = () => {
    const ends = (state.draft.stage_plan ?? [])
      .map((stage) => Number(stage.chapter_end))
      .filter((end) => Number.isFinite(end))
    return Math.max(1, host.targetChapters() || 0, ...ends)
  }

  function apply(outline: PlotOutlineItem | undefined) {
    state.applying = true
    state.draft = outlineForEditing(outline, Math.max(1, host.targetChapters() || 0))
    void nextTick(() => {
      state.applying = false
    })
  }

  watch(
    () => state.draft,
    () => {
      if (host.currentStep() !== 4 || state.applying) return
      state.current = outlineForSaving(state.draft, totalChapters())
      state.saved = false
    },
    { deep: true },
  )
  watch(
    () => state.current,
    () => {
      if (host.currentStep() === 4)
        writeWizardState(host.novelId(), { invocationSessionId: state.sessionId || undefined })
    },
  )

  function toIdle() {
    state.busy = false
    state.phase = 'idle'
    host.setProgress('')
  }

  function stopFollowing() {
    stopFollow?.()
    stopFollow = undefined
  }

  function failWith(message: string) {
    state.error = message
    state.busy = false
    state.phase = 'error'
    host.setProgress('')
    stopFollowing()
  }

  function adopt(outline: PlotOutlineItem, saved: boolean) {
    state.current = outline
    apply(outline)
    state.saved = saved
    writeWizardState(host.novelId(), { plotOutline: outline })
  }

  function succeed(outline: PlotOutlineItem) {
    adopt(outline, true)
    host.toastSuccess(SUCCESS_TEXT)
    state.busy = false
    state.phase = 'done'
    host.setProgress('')
    stopFollowing()
  }

  function mapStatus(session: string, commit: string) {
    const debug = aiInvocationDebug()
    if (commit === 'succeeded' || session === 'completed') return ['committing', '正在写入剧情总纲...'] as const
    if (commit === 'failed' || ['failed', 'cancelled', 'blocked'].includes(session)) return undefined
    if (session === 'awaiting_commit' || session === 'committing' || commit === 'running')
      return ['committing', '正在写入剧情总纲...'] as const
    if (session === 'generating') return ['generating', 'AI 正在生成剧情总纲...'] as const
    if (session === 'awaiting_acceptance')
      return debug
        ? (['reviewing', '等待 AI 审阅确认...'] as const)
        : (['generating', '正在确认剧情总纲生成...'] as const)
    if (session === 'awaiting_pre_call_review')
      return debug
        ? (['reviewing', '等待 AI 审阅确认...'] as const)
        : (['creating', '正在准备剧情总纲生成...'] as const)
    return ['creating', '正在创建剧情总纲任务...'] as const
  }

  async function handleUpdate(sessionId: string, run: number) {
    if (run !== generation || store.session?.id !== sessionId) return
    const sessionStatus = store.session?.status ?? ''
    const commit = store.commit as { status?: string; result?: unknown; error?: unknown } | null
    const commitStatus = commit?.status ?? ''
    const mapped = mapStatus(sessionStatus, commitStatus)
    if (mapped) {
      state.phase = mapped[0]
      host.setProgress(mapped[1])
    }
    const total = Math.max(1, host.targetChapters() || 0)
    const fromCommit = commit?.result
      ? outlineFromCommitResult(commit.result, sessionBindings(store.session), total)
      : undefined
    if (fromCommit) return succeed(fromCommit)
    if (commitStatus === 'failed' || ['failed', 'cancelled', 'blocked'].includes(sessionStatus)) {
      return failWith(
        typeof commit?.error === 'string' && commit.error.trim() ? commit.error : '剧情总纲生成失败，请重试',
      )
    }
    if (commitStatus === 'succeeded' || sessionStatus === 'completed') {
      stopFollowing()
      try {
        const answer = await workflowApi.getPlotOutline(host.novelId())
        if (run !== generation) return
        const outline = outlineFromRaw(answer?.plot_outline, total)
        if (outline) return succeed(outline)
      } catch {
        // Reported below.
      }
      if (run === generation) failWith('剧情总纲生成完成，但未能读取结果，请重试')
    }
  }

  async function attachSession(sessionId: string) {
    if (!sessionId) return
    const run = generation
    state.sessionId = sessionId
    state.busy = true
    if (['idle', 'done', 'error'].includes(state.phase)) {
      state.phase = 'creating'
      host.setProgress('正在创建剧情总纲任务...')
      if (aiInvocationDebug()) host.toastInfo('已进入 AI 审阅')
    }
    writeWizardState(host.novelId(), { invocationSessionId: sessionId })
    stopFollowing()
    stopFollow = store.onSessionUpdate(sessionId, () => void handleUpdate(sessionId, run))
    try {
      await store.open(sessionId, { showPanel: aiInvocationDebug() })
      if (store.session?.id === sessionId) await handleUpdate(sessionId, run)
    } catch (error) {
      if (run === generation) failWith(apiErrorMessage(error, 'AI 调用处理失败'))
    }
  }

  async function generate(force = false) {
    const run = generation
    const novelId = host.novelId()
    const total = Math.max(1, host.targetChapters() || 0)
    state.restored = false
    state.error = ''
    state.phase = 'creating'
    host.setProgress('正在创建剧情总纲任务...')
    if (!force) {
      const record = readWizardState(novelId)
      if (record && isWizardOutlineFresh(record)) {
        state.current = outlineFromRaw(record.plotOutline, total)
        apply(state.current)
        state.sessionId = record.invocationSessionId ?? ''
        state.restored = true
        toIdle()
        if (state.sessionId && !state.saved) void attachSession(state.sessionId)
        return
      }
    }
    state.busy = true
    if (!state.current || force) {
      state.current = undefined
      apply(undefined)
    }
    if (force) {
      state.saved = false
      state.sessionId = ''
      writeWizardState(novelId, { invocationSessionId: undefined, plotOutline: undefined })
    }
    const pending = force ? undefined : readWizardState(novelId)?.invocationSessionId
    if (pending) {
      await attachSession(pending)
    } else {
      let streamError = ''
      controller = new AbortController()
      const outcome = await streamPlotOutlineGeneration(novelId, {
        signal: controller.signal,
        onApprovalRequired: ({ session_id }) => {
          if (run === generation) void attachSession(session_id)
        },
        onPhase: (message) => {
          if (run === generation && message) host.setProgress(message)
        },
        onDone: (outline) => {
          if (run !== generation || !outline) return
          state.current = outlineFromRaw(outline, total)
          apply(state.current)
        },
        onError: (message) => {
          streamError = message || '流式生成失败'
        },
      })
      controller = undefined
      if (run !== generation || outcome === 'aborted') return
      if (outcome === 'exhausted' && !state.current && !state.sessionId)
        streamError = '流式生成意外结束，未收到完成信号'
      if (state.current) writeWizardState(novelId, { plotOutline: state.current })
      else if (streamError) {
        try {
          controller = new AbortController()
          const answer = await workflowApi.generatePlotOutline(novelId, controller.signal)
          if (run !== generation) return
          state.current = outlineFromRaw(answer?.plot_outline, total)
          apply(state.current)
          if (answer?.invocation_session_id) void attachSession(answer.invocation_session_id)
          if (state.current) writeWizardState(novelId, { plotOutline: state.current })
        } catch (error) {
          if (run !== generation) return
          const timedOut = isTimeoutError(error) || /timeout|超时/i.test(streamError)
          state.error = timedOut ? TIMEOUT_TEXT : apiErrorMessage(error, '') || streamError || '生成失败，请重试'
        } finally {
          controller = undefined
        }
      }
    }
    if (run !== generation) return
    if (state.current || state.error || !state.sessionId) toIdle()
  }

  async function restore() {
    state.restored = false
    const novelId = host.novelId()
    const record = readWizardState(novelId)
    if (!record) return
    if (isWizardOutlineFresh(record)) {
      state.current = outlineFromRaw(record.plotOutline, Math.max(1, host.targetChapters() || 0))
      apply(state.current)
      state.sessionId = record.invocationSessionId ?? ''
      state.restored = true
      if (state.sessionId && !state.saved) void attachSession(state.sessionId)
    } else if (record.invocationSessionId) {
      state.sessionId = record.invocationSessionId
      state.busy = true
      state.phase = 'creating'
      host.setProgress('正在恢复剧情总纲生成任务...')
      await attachSession(record.invocationSessionId)
    } else if (record.plotOutline) {
      writeWizardState(novelId, { plotOutline: undefined })
    }
  }

  let saving = false
  async function save(): Promise<boolean> {
    if (saving) return false
    const outline = outlineForSaving(state.draft, totalChapters())
    const problem = validateOutline(outline)
    if (problem) {
      host.toastError(problem)
      return false
    }
    saving = true
    try {
      const answer = await workflowApi.savePlotOutline(host.novelId(), outline)
      adopt((answer?.plot_outline as PlotOutlineItem | undefined) ?? outline, true)
      return true
    } catch (error) {
      host.toastError(apiErrorMessage(error, '保存剧情总纲失败'))
      return false
    } finally {
      saving = false
    }
  }

  /** Loaded from the backend at opening: it becomes the outline in the editor and counts as saved. */
  function takeStored(raw: unknown) {
    const outline = outlineFromRaw(raw, Math.max(1, host.targetChapters() || 0))
    if (!outline || !(outline.stage_plan ?? []).length) return false
    state.current = outline
    apply(outline)
    state.saved = true
    return true
  }

  function reset() {
    Object.assign(state, {
      current: undefined,
      draft: emptyOutline(),
      saved: false,
      busy: false,
      phase: 'idle',
      error: '',
      sessionId: '',
      restored: false,
    })
  }

  /** Closing: the request is aborted and the session no longer followed; its id stays for the next opening. */
  function teardown() {
    generation += 1
    controller?.abort()
    controller = undefined
    stopFollowing()
    state.busy = false
    state.phase = 'idle'
  }

  return { state, isBusy, totalChapters, generate, restore, attachSession, save, takeStored, reset, teardown }
}

export type PlotOutlineStep = ReturnType<typeof usePlotOutline>
