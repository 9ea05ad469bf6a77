/**
 * The cockpit's actions on one book: start, stop, resume, retry, lift the suspension and force stop. Each shows
 * what the backend did: the status read after its answer, never a guess before it (a guess let the page say
 * 已停止, or drop the suspension note, while the book was still suspended). One action at a time, and a second
 * click within a second is dropped.
 */
import type { Ref } from 'vue'
import type { MessageApi } from 'naive-ui'
import { autopilotApi, type AutopilotStatus } from '../../../../api/autopilotApi'
import { httpErrorDetail, isHttpError, isTimeoutError } from '../../../../api/http/errors'
import { novelApi } from '../../../../api/novelApi'
import {
  createActionGuard,
  reviewNoteText,
  type CockpitConditions,
  type StartForm,
} from '../../../../lib/autopilotCockpit'
import { settleAction, type StatusReads } from '../../../../lib/cockpitStatusReads'

export interface CockpitActionsDeps {
  novelId: () => string
  status: Ref<AutopilotStatus | undefined>
  conditions: Ref<CockpitConditions>
  busy: Ref<boolean>
  reads: Pick<StatusReads, 'fresh'>
  /** The chapter stream: closed by a stop, its reconnect count cleared by what starts the book again. */
  stream: { close: () => void; resetCount: () => void }
  message: Pick<MessageApi, 'success' | 'error' | 'warning' | 'info'>
}

export function useCockpitActions({ novelId, status, conditions, busy, reads, stream, message }: CockpitActionsDeps) {
  const guard = createActionGuard(1000)
  const gate = () => conditions.value.gate

  async function start(values: StartForm) {
    if (!guard() || busy.value) return
    stream.resetCount()
    busy.value = true
    const approve =
      values.autoApprove !== (status.value?.auto_approve_mode === true)
        ? novelApi
            .updateAutoApproveMode(novelId(), values.autoApprove)
            .catch((error: unknown) =>
              message.warning(
                `全自动模式未能${values.autoApprove ? '打开' : '关闭'}（${httpErrorDetail(error) || '网络错误'}），请在设置中再试一次`,
              ),
            )
        : Promise.resolve()
    const outcome = await settleAction(async () => {
      const [answer] = await Promise.all([
        autopilotApi.start(novelId(), {
          max_auto_chapters: values.maxAutoChapters,
          target_chapters: values.targetChapters,
          target_words_per_chapter: values.wordsPerChapter,
        }),
        approve,
      ])
      return answer && typeof answer === 'object' ? answer : null
    }, reads)
    busy.value = false
    if (!outcome.ok) {
      // A refused start says why (nothing left to write, the protection limit reached) and what to do.
      message.error((isHttpError(outcome.error) && httpErrorDetail(outcome.error)) || '启动请求失败，请重试')
      return
    }
    message.success('自动驾驶已启动')
    // Which chapter it writes first and which of the author's it leaves alone.
    const outlook = outcome.value?.autopilot_chapter_outlook
    if (typeof outlook === 'string' && outlook) message.info(outlook, { duration: 8000 })
  }

  async function stop() {
    if (!guard() || busy.value) return
    stream.close()
    busy.value = true
    const outcome = await settleAction(() => autopilotApi.stop(novelId(), 5000), reads)
    busy.value = false
    if (outcome.ok) message.success('已停止')
    else if (isTimeoutError(outcome.error))
      message.warning('停止请求超时，后台可能仍会停止；请看上方状态，未停止时再点一次「停止」')
    else
      message.error(
        (isHttpError(outcome.error) && httpErrorDetail(outcome.error)) || '停止请求失败，请确认程序仍在运行后再试',
      )
  }

  async function resume() {
    if (!guard() || busy.value) return
    if (!conditions.value.canResume) {
      message.warning(reviewNoteText(status.value, conditions.value))
      return
    }
    const label = gate()?.action_label
    stream.resetCount()
    busy.value = true
    const outcome = await settleAction(
      () => autopilotApi.resume(novelId()) as Promise<Record<string, unknown> | undefined>,
      reads,
    )
    busy.value = false
    if (outcome.ok) message.success(String(outcome.value?.message || label || '已确认，继续自动驾驶'))
    else if (isHttpError(outcome.error)) message.error(httpErrorDetail(outcome.error) || '恢复失败')
    else message.error('恢复请求失败，请重试')
  }

  // Retries the failed step: the retry route clears the failure (count, wait, failed session) and hands the book back
  // to the worker where it failed, its targets and protective cap untouched.
  async function retry() {
    if (!guard() || busy.value) return
    stream.resetCount()
    busy.value = true
    const outcome = await settleAction(() => autopilotApi.retry(novelId()), reads)
    busy.value = false
    if (outcome.ok) message.success('已重试：自动驾驶从失败的步骤继续')
    else
      message.error(
        (isHttpError(outcome.error) && httpErrorDetail(outcome.error)) || '重试请求失败，请确认程序仍在运行后再试',
      )
  }

  async function resetBreaker() {
    if (busy.value) return
    busy.value = true
    const outcome = await settleAction(() => autopilotApi.resetCircuitBreaker(novelId()), reads)
    busy.value = false
    if (outcome.ok) message.success('已解除挂起并清零失败计数')
    else
      message.error(
        (isHttpError(outcome.error) && httpErrorDetail(outcome.error)) || '解除挂起失败，请确认程序仍在运行后再试',
      )
  }

  async function forceStop() {
    if (!guard() || busy.value) return
    message.info('正在强制停止...')
    stream.close()
    busy.value = true
    const outcome = await settleAction(async () => {
      const results = await Promise.allSettled([
        autopilotApi.stop(novelId()),
        autopilotApi.resetCircuitBreaker(novelId()),
      ])
      const refused = results.find((result) => result.status === 'rejected')
      if (refused) throw refused.reason
    }, reads)
    busy.value = false
    if (outcome.ok) message.success('已强制停止并清零失败计数')
    else
      message.error(
        (isHttpError(outcome.error) && httpErrorDetail(outcome.error)) || '强制停止未完成，请确认程序仍在运行后再试',
      )
  }

  return { start, stop, resume, retry, resetBreaker, forceStop }
}
