/**
 * What the generation dialog tells the author when a run does not go as it should: a model that has gone quiet,
 * and a run that ended without its text. A raw failure (a provider's "HTTP 401: {…}", a parser's English) is
 * never shown as it came: it becomes a Chinese sentence that says what happened and what to do, and the raw text
 * is kept only for the author who asks to see what came back.
 */
import { isModelFailureCode, MODEL_FAILURES, modelFailureCodeOfText, readableFailure } from '../api/http/failureTexts'

/** Seconds without anything from the model after which the dialog says so. */
export const STALL_AFTER_SECONDS = 20

/**
 * Whether a stream event shows the model at work. Keep-alive events that the backend sends while it waits for the
 * model ("heartbeat", "waiting…") say nothing about the model and must not hide a silence.
 */
export function isModelActivity(event: Record<string, unknown>): boolean {
  const type = typeof event.type === 'string' ? event.type : ''
  return type !== '' && !/heartbeat|keepalive|keep_alive|waiting|ping/i.test(type)
}

/** Whole seconds of silence since `lastActivityAt`, or 0 when nothing was measured yet. */
export function quietSeconds(lastActivityAt: number, now: number): number {
  if (!(lastActivityAt > 0) || now <= lastActivityAt) return 0
  return Math.floor((now - lastActivityAt) / 1000)
}

/** The stall hint for `quiet` seconds of silence, or '' while the silence is short. */
export function stallText(quiet: number): string {
  return quiet >= STALL_AFTER_SECONDS ? `模型已有 ${quiet} 秒没有发来任何内容。可以继续等待，或停止后重试。` : ''
}

export interface GenerationFailure {
  /** What happened, in Chinese. */
  what: string
  /** What the author can do about it. */
  advice: string
  /** Whether trying again can help (a refused key or a bad request will not change by itself, but retry is cheap). */
  retry: boolean
  /** The raw text behind the failure, shown only when the author asks for it; '' when there is none. */
  raw: string
  /** True when the model answered something unusable: the dialog offers to show what came back. */
  unusableAnswer: boolean
}

// The wait a rate limit's message names ("服务要求等待 40 秒").
const askedWaitSeconds = (text: string): number | undefined => {
  const found = /服务要求等待 (\d+) 秒/.exec(text)
  return found ? Number(found[1]) : undefined
}

/** The failure of a run whose stream sent an error (`message`, with the envelope's `code` when there is one). */
export function generationFailureOf(message: string, code?: unknown): GenerationFailure {
  const readable = readableFailure(message || '生成失败', code)
  const kind = isModelFailureCode(code) ? code : modelFailureCodeOfText(message)
  const wait = kind === 'MODEL_RATE_LIMITED' ? askedWaitSeconds(message) : undefined
  const advice =
    wait !== undefined
      ? `服务要求等待 ${wait} 秒：请等待约 ${wait} 秒后点「重试」。`
      : kind
        ? MODEL_FAILURES[kind].advice
        : /请|重试|检查/.test(readable.text)
          ? ''
          : '请稍后点「重试」；若多次失败，请在「AI 控制台」检查模型设置。'
  return {
    what: `生成失败：${readable.text}`,
    advice,
    retry: true,
    raw: readable.raw,
    unusableAnswer: kind === 'MODEL_ANSWER_UNUSABLE',
  }
}

/** The failure of a run whose connection ended before the model finished (`received` characters arrived). */
export function droppedConnectionFailure(received: number): GenerationFailure {
  const kept = received > 0 ? `已收到的 ${received} 字保留在下方，可以先保存，` : ''
  return {
    what: '生成中断：与后台的连接在模型写完之前断开了，本章没有生成完。',
    advice: `${kept}或点「重试」重新生成。`,
    retry: true,
    raw: '',
    unusableAnswer: false,
  }
}
