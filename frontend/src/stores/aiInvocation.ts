/**
 * One AI invocation session under review, shared by every view that opens one. The store loads the session,
 * polls it while the model generates, and — unless the interface was built with the AI debug flag — drives it on
 * by itself: pre-call review → generating → acceptance → commit → completed. In a debug build nothing is sent
 * automatically; the review panel does each step by hand.
 *
 * An autopilot session belongs to a book: it is driven on only while that book's autopilot runs. Once the author
 * stopped the book, whatever the session reaches (a finished call, an answer to accept) waits for the author.
 *
 * Everything runs on the page's one event loop. At most one polling timer runs per session; a late answer of an
 * older open, poll or preview is dropped, so a session opened later never shows an earlier one's data.
 */
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import {
  aiInvocationApi,
  type AdoptionCommit,
  type AdoptionDecision,
  type InvocationAnswer,
  type InvocationAttempt,
  type InvocationSession,
  type PromptDraftPreview,
  type PromptTexts,
} from '../api/aiInvocationApi'
import { autopilotApi } from '../api/autopilotApi'
import { extractApiErrorMessage } from '../api/http/errors'
import { aiInvocationDebug } from '../lib/debugFlags'
import { usePolling } from '../composables/usePolling'

export const POLL_INTERVAL_MS = 1200
/** The most steps one automatic run takes: resume, or accept and commit, with room to spare. */
export const MAX_AUTO_STEPS = 4
export const ACTION_FAILED_TEXT = '操作失败，请稍后重试'
export const BOOK_STATUS_UNKNOWN_TEXT =
  '无法确认本书的自动驾驶是否仍在运行，AI 结果未自动采纳；请刷新页面后重试，或在 AI 面板中手动处理'
/** How long the check of a book's autopilot may take before the session is left waiting. */
export const BOOK_STATUS_TIMEOUT_MS = 10000

/** The book an autopilot session writes for (its metadata's, else its context's `novel_id`); empty for any other session. */
export function autopilotSessionBook(session: InvocationSession | null | undefined): string {
  if (!session || !String(session.operation ?? '').startsWith('autopilot.')) return ''
  for (const id of [session.metadata?.novel_id, session.context?.novel_id]) {
    if (typeof id === 'string' && id.trim()) return id.trim()
  }
  return ''
}

/** The text a failed action shows: the backend's or the error's message, a non-blank text as it is, else a fallback. */
export function actionErrorText(error: unknown): string {
  if (typeof error === 'string') return error.trim() ? error : ACTION_FAILED_TEXT
  const message = extractApiErrorMessage(error)
  return message.trim() ? message : ACTION_FAILED_TEXT
}

/** A prompt the backend really holds: `{}` and missing members mean none. */
export function promptTexts(prompt: PromptTexts | null | undefined): { system: string; user: string } | undefined {
  if (!prompt || typeof prompt !== 'object') return undefined
  const system = typeof prompt.system === 'string' ? prompt.system : ''
  const user = typeof prompt.user === 'string' ? prompt.user : ''
  return system || user ? { system, user } : undefined
}

/** Whether accepting should publish the author's draft: it exists and differs from the template (or has none). */
export function draftDiffersFromTemplate(session: InvocationSession | null): boolean {
  const draft = promptTexts(session?.prompt_snapshot?.draft_prompt)
  if (!draft) return false
  const template = promptTexts(session?.prompt_snapshot?.template_prompt)
  return !template || draft.system !== template.system || draft.user !== template.user
}

export type SessionListener = (answer: InvocationAnswer) => void

export interface OpenOptions {
  /** Show the review panel (only a debug build mounts it). @default true */
  showPanel?: boolean
}

export const useAiInvocationStore = defineStore('aiInvocation', () => {
  const visible = ref(false)
  const loading = ref(false)
  const actionLoading = ref(false)
  const error = ref<string | null>(null)
  const session = shallowRef<InvocationSession | null>(null)
  const attempt = shallowRef<InvocationAttempt | null>(null)
  const decision = shallowRef<AdoptionDecision | null>(null)
  const commit = shallowRef<AdoptionCommit | null>(null)
  const nextAction = ref('')
  const promptDraftSystem = ref('')
  const promptDraftUser = ref('')
  const promptDraftSavedSystem = ref('')
  const promptDraftSavedUser = ref('')
  const promptDraftPreview = shallowRef<PromptDraftPreview | null>(null)
  const promptDraftLoading = ref(false)
  const liveAttemptContent = ref('')
  const liveAttemptLoading = ref(false)

  // Not state: callbacks, timers and run marks are never shown and must not become reactive.
  const listeners = new Map<string, Set<SessionListener>>()
  // The session whose generation is polled, one at a time.
  let polledSession: string | undefined
  const pollsInFlight = new Set<string>()
  const advancing = new Set<string>()
  let openSequence = 0
  let previewSequence = 0

  const snapshot = computed(() => session.value?.prompt_snapshot)
  const previewSnapshot = computed(() => promptDraftPreview.value?.prompt_snapshot)
  const templatePrompt = computed(() => promptTexts(snapshot.value?.template_prompt))

  const hasAttempt = computed(() => Boolean(attempt.value?.id))
  const canAccept = computed(
    () => session.value?.status === 'awaiting_acceptance' && attempt.value?.status === 'succeeded' && !decision.value,
  )
  const canCommit = computed(() => Boolean(session.value && decision.value && !commit.value))
  const canRetry = computed(
    () =>
      Boolean(session.value && attempt.value) &&
      ['awaiting_pre_call_review', 'awaiting_acceptance', 'cancelled', 'failed'].includes(session.value?.status ?? ''),
  )
  /** A commit of an accepted answer that failed (or was cut short) can be run again without generating anew. */
  const canRetryCommit = computed(
    () =>
      session.value?.status === 'failed' &&
      decision.value?.decision === 'accepted' &&
      commit.value?.status === 'failed',
  )
  const isGenerating = computed(() => session.value?.status === 'generating')
  const liveAttemptDisplay = computed(() => liveAttemptContent.value || attempt.value?.content || '')
  const title = computed(() =>
    session.value ? `${session.value.operation} / ${session.value.node_key}` : 'AI 生成审阅',
  )
  const draftSystemTemplate = computed(() => templatePrompt.value?.system ?? '')
  const draftUserTemplate = computed(() => templatePrompt.value?.user ?? '')
  const draftSystemEdited = computed(
    () => promptDraftSystem.value || promptDraftSavedSystem.value || draftSystemTemplate.value,
  )
  const draftUserEdited = computed(() => promptDraftUser.value || promptDraftSavedUser.value || draftUserTemplate.value)
  const draftRuntimeSystem = computed(
    () => promptTexts(previewSnapshot.value?.prompt)?.system ?? promptTexts(snapshot.value?.prompt)?.system ?? '',
  )
  const draftRuntimeUser = computed(
    () => promptTexts(previewSnapshot.value?.prompt)?.user ?? promptTexts(snapshot.value?.prompt)?.user ?? '',
  )
  const draftDiagnostics = computed(() => previewSnapshot.value?.diagnostics ?? snapshot.value?.diagnostics ?? [])
  const draftMissingVariables = computed(
    () => previewSnapshot.value?.missing_variables ?? snapshot.value?.missing_variables ?? [],
  )
  const variableSnapshotGroups = computed(
    () =>
      promptDraftPreview.value?.variable_plan?.snapshot_groups ?? session.value?.variable_plan?.snapshot_groups ?? [],
  )
  const debugPanelEnabled = computed(() => aiInvocationDebug())

  function setDrafts(current: InvocationSession | null) {
    const drafts =
      promptTexts(current?.prompt_snapshot?.draft_prompt) ?? promptTexts(current?.prompt_snapshot?.template_prompt)
    promptDraftSavedSystem.value = promptDraftSystem.value = drafts?.system ?? ''
    promptDraftSavedUser.value = promptDraftUser.value = drafts?.user ?? ''
  }

  function clearPromptDraftPreview() {
    previewSequence += 1
    promptDraftPreview.value = null
    promptDraftLoading.value = false
  }

  function stopGenerationPolling(sessionId?: string) {
    if (polledSession !== undefined && (sessionId === undefined || sessionId === polledSession)) {
      generationPoll.stop()
      polledSession = undefined
    }
    liveAttemptLoading.value = false
  }

  async function pollOnce(sessionId: string) {
    if (pollsInFlight.has(sessionId)) return
    pollsInFlight.add(sessionId)
    try {
      const answer = await aiInvocationApi.get(sessionId, { silentGlobalFeedback: true })
      // The polling may have stopped, or another session opened, while this answer was on its way.
      if (polledSession === sessionId && session.value?.id === sessionId) applyAnswer(answer)
    } catch {
      // A failed poll changes nothing; the next tick tries again.
    } finally {
      pollsInFlight.delete(sessionId)
    }
  }

  const generationPoll = usePolling(
    () => (polledSession === undefined ? false : pollOnce(polledSession)),
    POLL_INTERVAL_MS,
  )

  function syncPolling() {
    const current = session.value
    if (current?.status === 'generating') {
      if (polledSession !== current.id) {
        stopGenerationPolling()
        polledSession = current.id
        generationPoll.start()
      }
      liveAttemptLoading.value = true
    } else {
      stopGenerationPolling()
    }
  }

  function notify(sessionId: string, answer: InvocationAnswer) {
    for (const listener of [...(listeners.get(sessionId) ?? [])]) listener(answer)
  }

  function applyAnswer(answer: InvocationAnswer) {
    const next = answer.session ?? session.value
    if (!next) return
    const same = next.id === session.value?.id
    session.value = next
    attempt.value = answer.attempt !== undefined ? answer.attempt : same ? attempt.value : null
    decision.value = answer.decision !== undefined ? answer.decision : same ? decision.value : null
    commit.value = answer.commit !== undefined ? answer.commit : same ? commit.value : null
    nextAction.value = answer.next_action ?? ''
    setDrafts(next)
    clearPromptDraftPreview()
    const content = answer.attempt?.content
    if (typeof content === 'string' && content) liveAttemptContent.value = content
    else if (!same) liveAttemptContent.value = ''
    syncPolling()
    notify(next.id, answer)
    void advance(next.id)
  }

  function openFromResponse(answer: InvocationAnswer, options: OpenOptions = {}) {
    if (answer.session && answer.session.id !== session.value?.id) {
      attempt.value = null
      decision.value = null
      commit.value = null
      nextAction.value = ''
      liveAttemptContent.value = ''
      clearPromptDraftPreview()
    }
    applyAnswer(answer)
    if (options.showPanel !== false) visible.value = true
  }

  async function open(sessionId: string, options: OpenOptions = {}): Promise<InvocationAnswer | undefined> {
    const showPanel = (options.showPanel ?? true) && aiInvocationDebug()
    const run = ++openSequence
    if (showPanel) visible.value = true
    loading.value = true
    error.value = null
    session.value = null
    attempt.value = null
    decision.value = null
    commit.value = null
    nextAction.value = ''
    setDrafts(null)
    clearPromptDraftPreview()
    liveAttemptContent.value = ''
    stopGenerationPolling()
    try {
      const answer = await aiInvocationApi.get(sessionId)
      if (run !== openSequence) return undefined
      openFromResponse(answer, { showPanel })
      return answer
    } catch (failure) {
      if (run === openSequence) error.value = actionErrorText(failure)
      throw failure
    } finally {
      if (run === openSequence) loading.value = false
    }
  }

  /** Sends one request of the session and applies its answer; a failure is recorded and passed on. */
  async function act(send: () => Promise<InvocationAnswer>, afterApply?: () => void): Promise<InvocationAnswer> {
    actionLoading.value = true
    error.value = null
    try {
      const answer = await send()
      applyAnswer(answer)
      afterApply?.()
      return answer
    } catch (failure) {
      error.value = actionErrorText(failure)
      throw failure
    } finally {
      actionLoading.value = false
    }
  }

  async function accept(): Promise<InvocationAnswer | undefined> {
    const current = session.value
    const tried = attempt.value
    if (!current || !tried) return undefined
    return act(() => aiInvocationApi.accept(current.id, tried.id, draftDiffersFromTemplate(current)))
  }

  async function reject(): Promise<InvocationAnswer | undefined> {
    const current = session.value
    const tried = attempt.value
    if (!current || !tried) return undefined
    return act(() => aiInvocationApi.reject(current.id, tried.id))
  }

  function showAndFollow() {
    visible.value = visible.value || aiInvocationDebug()
    syncPolling()
  }

  async function retry(): Promise<InvocationAnswer | undefined> {
    const current = session.value
    if (!current) return undefined
    return act(
      () => aiInvocationApi.retry(current.id),
      () => {
        decision.value = null
        commit.value = null
        showAndFollow()
      },
    )
  }

  async function resume(): Promise<InvocationAnswer | undefined> {
    const current = session.value
    if (!current) return undefined
    return act(() => aiInvocationApi.resume(current.id), showAndFollow)
  }

  async function runCommit(): Promise<InvocationAnswer | undefined> {
    const current = session.value
    const decided = decision.value
    if (!current || !decided) return undefined
    try {
      return await act(() => aiInvocationApi.commit(current.id, decided.id))
    } catch (failure) {
      // A failed commit answers only an error: read the session again, so the failed commit and the way to retry it show.
      await reloadQuietly(current.id)
      throw failure
    }
  }

  async function reloadQuietly(sessionId: string) {
    try {
      const answer = await aiInvocationApi.get(sessionId, { silentGlobalFeedback: true })
      if (session.value?.id === sessionId) applyAnswer(answer)
    } catch {
      // The action's own error is already shown; the next open reads the session anew.
    }
  }

  async function updateVariables(values: Record<string, unknown>): Promise<InvocationAnswer | undefined> {
    const current = session.value
    if (!current) return undefined
    return act(() => aiInvocationApi.updateVariables(current.id, values))
  }

  async function savePromptDraft(system: string, user: string): Promise<InvocationAnswer | undefined> {
    const current = session.value
    if (!current) return undefined
    return act(async () => {
      const answer = await aiInvocationApi.savePromptDraft(current.id, system, user)
      promptDraftSavedSystem.value = system
      promptDraftSavedUser.value = user
      clearPromptDraftPreview()
      return answer
    })
  }

  async function previewPromptDraft(system: string, user: string): Promise<PromptDraftPreview | undefined> {
    const current = session.value
    if (!current) return undefined
    const run = ++previewSequence
    promptDraftLoading.value = true
    try {
      const preview = await aiInvocationApi.previewPromptDraft(current.id, system, user)
      if (run === previewSequence) promptDraftPreview.value = preview
      return preview
    } finally {
      if (run === previewSequence) promptDraftLoading.value = false
    }
  }

  function close() {
    visible.value = false
    stopGenerationPolling()
  }

  function onSessionUpdate(sessionId: string, listener: SessionListener): () => void {
    let set = listeners.get(sessionId)
    if (!set) listeners.set(sessionId, (set = new Set()))
    set.add(listener)
    return () => {
      set.delete(listener)
      if (set.size === 0 && listeners.get(sessionId) === set) listeners.delete(sessionId)
    }
  }

  /**
   * Whether the book's autopilot still runs, asked anew before every automatic step of its session: a stop may
   * come between a call and its acceptance, or between acceptance and commit. A status that cannot be read counts
   * as not running, and says so.
   */
  async function bookStillRunning(novelId: string): Promise<boolean> {
    try {
      const status = await autopilotApi.getStatus(novelId, { timeout: BOOK_STATUS_TIMEOUT_MS })
      return status?.autopilot_status === 'running'
    } catch {
      error.value = BOOK_STATUS_UNKNOWN_TEXT
      return false
    }
  }

  /**
   * Reads an already opened session again so that its automatic step is taken: an answer that arrived while its
   * book was stopped waits for the author, and when the book runs again (a raised target, 重试) nothing else
   * would move it on. Does nothing for another session, while a step runs, or when the author reviews by hand.
   */
  async function refresh(sessionId: string) {
    if (aiInvocationDebug() || advancing.has(sessionId) || pollsInFlight.has(sessionId)) return
    if (session.value?.id !== sessionId) return
    pollsInFlight.add(sessionId)
    try {
      const answer = await aiInvocationApi.get(sessionId, { silentGlobalFeedback: true })
      if (session.value?.id === sessionId) applyAnswer(answer)
    } catch {
      // The next look of the cockpit tries again.
    } finally {
      pollsInFlight.delete(sessionId)
    }
  }

  /** The automatic step a session's status calls for, if any. */
  function nextStep(current: InvocationSession): (() => Promise<InvocationAnswer | undefined>) | undefined {
    if (current.status === 'awaiting_pre_call_review') return resume
    if (current.status === 'awaiting_acceptance' && attempt.value) return accept
    if (current.status === 'awaiting_commit' && decision.value) return runCommit
    return undefined
  }

  /**
   * Drives a session on while nobody reviews by hand. Each step applies its answer before the next reads the
   * status; the mark keeps answers applied during the run from starting a second run, and is dropped at the end
   * so that the answer that ends a generation (seen by polling) starts the next run.
   */
  async function advance(sessionId: string) {
    if (aiInvocationDebug() || advancing.has(sessionId)) return
    advancing.add(sessionId)
    try {
      for (let step = 0; step < MAX_AUTO_STEPS; step += 1) {
        const current = session.value
        if (aiInvocationDebug() || current?.id !== sessionId) return
        const run = nextStep(current)
        if (!run) return
        const book = autopilotSessionBook(current)
        if (book) {
          if (!(await bookStillRunning(book))) return
          // The session may have moved on while the book was asked about: look at it again. A poll that only
          // brought the same session back in a fresh object is no move; going round for it could spend every step.
          const now = session.value
          if (now?.id !== current.id || now?.status !== current.status) continue
        }
        await run()
      }
    } catch {
      // The action has recorded the failure in `error`, and the main client has reported it.
    } finally {
      advancing.delete(sessionId)
    }
  }

  return {
    visible,
    loading,
    actionLoading,
    error,
    session,
    attempt,
    decision,
    commit,
    nextAction,
    promptDraftSystem,
    promptDraftUser,
    promptDraftSavedSystem,
    promptDraftSavedUser,
    promptDraftPreview,
    promptDraftLoading,
    liveAttemptContent,
    liveAttemptLoading,
    hasAttempt,
    canAccept,
    canCommit,
    canRetry,
    canRetryCommit,
    isGenerating,
    liveAttemptDisplay,
    title,
    draftSystemTemplate,
    draftUserTemplate,
    draftSystemEdited,
    draftUserEdited,
    draftRuntimeSystem,
    draftRuntimeUser,
    draftDiagnostics,
    draftMissingVariables,
    variableSnapshotGroups,
    debugPanelEnabled,
    open,
    openFromResponse,
    refresh,
    accept,
    reject,
    retry,
    resume,
    runCommit,
    updateVariables,
    savePromptDraft,
    previewPromptDraft,
    clearPromptDraftPreview,
    close,
    stopGenerationPolling,
    onSessionUpdate,
  }
})
