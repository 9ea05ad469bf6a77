/**
 * The one mapping from failures of the model and from field names to what the author reads. The backend words
 * model failures in Chinese and marks them with a code; a text that arrives raw (a provider's "HTTP 401: {…}", a
 * parser's "parse error … last read: …", a stream reader's own English) is recognised here and replaced by the
 * Chinese text of its kind, and the raw text is kept only for the details and the diagnostics package.
 */
import { worldbuildingContract } from '../../lib/worldbuildingContract'

export type ModelFailureCode =
  | 'MODEL_KEY_REFUSED'
  | 'MODEL_UNREACHABLE'
  | 'MODEL_TIMEOUT'
  | 'MODEL_PROVIDER_ERROR'
  | 'MODEL_ANSWER_UNUSABLE'
  | 'MODEL_RATE_LIMITED'
  | 'MODEL_QUOTA_EXHAUSTED'
  | 'MODEL_CONTENT_FILTERED'
  | 'MODEL_ANSWER_REFUSED'
  | 'MODEL_PROMPT_BLOCKED'
  | 'MODEL_ANSWER_STOPPED'
  | 'MODEL_ANSWER_CUT_OFF'
  | 'MODEL_ANSWER_EMPTY'

export interface ModelFailureWords {
  /** What happened, for a failure whose own text is raw. */
  text: string
  /** What the author can do about it, under the failure. */
  advice: string
}

/** Per code the backend marks a model failure with: what happened and what to do. */
export const MODEL_FAILURES: Record<ModelFailureCode, ModelFailureWords> = {
  MODEL_KEY_REFUSED: {
    text: '模型服务拒绝了 API 密钥，请在「模型设置」中检查密钥是否正确、是否仍有效',
    advice: '在「AI 控制台」改好当前模型档案的密钥后，点「重试」。',
  },
  MODEL_UNREACHABLE: {
    text: '无法连接模型服务，请检查网络和「模型设置」中的服务地址',
    advice: '检查网络和「AI 控制台」中的服务地址后，点「重试」。',
  },
  MODEL_TIMEOUT: {
    text: '模型服务响应超时，请稍后重试或换用响应更快的模型',
    advice: '可以点「重试」再试一次，或在「AI 控制台」换用响应更快的模型。',
  },
  MODEL_PROVIDER_ERROR: {
    text: '模型服务返回错误，请稍后重试或检查「模型设置」',
    advice: '模型服务暂时出错，请稍后点「重试」。',
  },
  MODEL_ANSWER_UNUSABLE: {
    text: '模型返回的内容无法解析',
    advice: '可以点「重试」重新生成；也可以查看模型返回的内容。',
  },
  MODEL_RATE_LIMITED: {
    text: '模型服务限流：请求过于频繁或服务过载，重试后仍被拒绝',
    advice: '请等待片刻后点「重试」；若经常如此，可在服务商处提高速率上限，或在「AI 控制台」换用其他模型。',
  },
  MODEL_QUOTA_EXHAUSTED: {
    text: '模型服务的额度已用完，等待不会恢复',
    advice: '请到服务商处充值或提高消费上限，或在「AI 控制台」换用其他密钥或模型，然后点「重试」。',
  },
  MODEL_CONTENT_FILTERED: {
    text: '模型的内容安全策略中止了这段输出，已收到的部分没有当作完整结果',
    advice: '同样的请求重试多半仍会被中止：请修改大纲、设定或提示中可能触发审查的内容，或在「AI 控制台」换用其他模型。',
  },
  MODEL_ANSWER_REFUSED: {
    text: '模型拒绝了这次请求，没有写出可用的内容',
    advice: '同样的请求重试多半仍会被拒绝：请修改大纲、设定或提示，或在「AI 控制台」换用其他模型。',
  },
  MODEL_PROMPT_BLOCKED: {
    text: '模型服务的内容安全策略拦截了这次请求的提示，没有写出任何内容',
    advice: '请修改大纲、设定或提示中可能触发审查的内容，或在「AI 控制台」换用其他模型。',
  },
  MODEL_ANSWER_STOPPED: {
    text: '模型服务中止了这段输出，已收到的部分没有当作完整结果',
    advice: '可以点「重试」再试一次，或在「AI 控制台」换用其他模型。',
  },
  MODEL_ANSWER_CUT_OFF: {
    text: '模型的回答没写完就停止了，已收到的部分没有当作完整结果',
    advice: '可以点「重试」；若是达到了输出长度上限，请在「AI 控制台」调大最大输出长度。',
  },
  MODEL_ANSWER_EMPTY: { text: '模型返回了空内容', advice: '可以点「重试」，或在「AI 控制台」换用其他模型。' },
}

/** What happened, per code. */
export const MODEL_FAILURE_TEXTS = Object.fromEntries(
  Object.entries(MODEL_FAILURES).map(([code, words]) => [code, words.text]),
) as Record<ModelFailureCode, string>

/** What a raw failure text gives away about its kind; the first matching row wins. */
const RAW_PATTERNS: Array<[RegExp, ModelFailureCode]> = [
  [/HTTP 40[13]\s*:|invalid[_ ]api[_ ]key|incorrect api key|unauthorized|authentication/i, 'MODEL_KEY_REFUSED'],
  [
    /parse error|json\.exception|last read:|syntax error while parsing|unexpected token|is not valid json|unexpected end of json|JSON\.parse|JSONDecodeError|Expecting value/i,
    'MODEL_ANSWER_UNUSABLE',
  ],
  [/timed? ?out|ETIMEDOUT/i, 'MODEL_TIMEOUT'],
  [
    /ECONNREFUSED|ENOTFOUND|could ?n[o']t (connect|resolve)|connection (refused|reset)|failed to connect/i,
    'MODEL_UNREACHABLE',
  ],
  // A spent quota comes as a 429 too, and waiting does not mend it.
  [/insufficient_quota|enforced_spend_limit_reached|RequestsPerDay/, 'MODEL_QUOTA_EXHAUSTED'],
  [/HTTP (429|529)\s*:|rate_limit_error|overloaded_error/i, 'MODEL_RATE_LIMITED'],
  [/HTTP 5\d\d\s*:/i, 'MODEL_PROVIDER_ERROR'],
]

export const isModelFailureCode = (code: unknown): code is ModelFailureCode =>
  typeof code === 'string' && code in MODEL_FAILURES

const hasChinese = (text: string) => /[\u4e00-\u9fff]/.test(text)

/** The kind of a raw failure text, or undefined when it gives none away. */
export function modelFailureCodeOfText(raw: string): ModelFailureCode | undefined {
  return RAW_PATTERNS.find(([pattern]) => pattern.test(raw))?.[1]
}

// Field keys the author may meet in a message, with the labels the forms show.
const FIELD_LABELS: Record<string, string> = {
  ...Object.fromEntries(
    worldbuildingContract.dimensions.flatMap((dimension) => [[dimension.key, dimension.label], ...dimension.fields]),
  ),
  main_event: '主事件',
  handoff_from_previous: '承接上一章',
  handoff_to_next: '交给下一章',
  required_threads: '需推进线索',
  location_hint: '地点提示',
  cast_hint: '出场提示',
  thrill_type: '回报类型',
  thrill_description: '回报描述',
  foreshadow_action: '伏笔操作',
  foreshadow_detail: '伏笔细节',
  core_motivation: '核心驱动力',
  inner_lack: '内在缺口',
  mental_state: '心理状态',
  mental_state_reason: '状态成因',
  verbal_tic: '口头禅',
  idle_behavior: '压力动作',
  public_profile: '公开人设',
  hidden_profile: '隐藏身份 / 真实动机',
  reveal_chapter: '揭示章节',
  core_belief: '核心信念',
  moral_taboos: '道德禁忌',
  voice_profile: '声线',
  active_wounds: '创伤触发器',
  location_type: '地点类型',
  parent_id: '上级地点',
  main_story_overview: '故事主线概述',
  expected_ending: '预期结局',
  core_conflict: '核心冲突',
  stage_plan: '阶段规划',
}

/** The label of a field key ("magic_tech" → "技术机制"), or the key itself when it has none. */
export const fieldLabel = (key: string): string => FIELD_LABELS[key] ?? key

/** A Chinese message with the field keys it quotes replaced by their labels ("缺失：magic_tech" → "缺失：技术机制"). */
export function withFieldLabels(text: string): string {
  if (!hasChinese(text)) return text
  return text.replace(
    /(?<![A-Za-z0-9_.])([a-z][a-z0-9]*(?:_[a-z0-9]+)+|[a-z]{4,})(?![A-Za-z0-9_])/g,
    (key) => FIELD_LABELS[key] ?? key,
  )
}

export interface ReadableFailure {
  /** What the author reads, in Chinese. */
  text: string
  /** The raw text behind it, for the details; empty when the text is the raw text. */
  raw: string
}

/**
 * What the author reads for a failure text and the envelope's code (when there is one). A Chinese message of the
 * backend stays (with labels for field keys) unless it quotes a parser's or provider's text; a raw text of a
 * known kind becomes that kind's Chinese text; anything else is passed on as it came.
 */
// The provider's status code the backend quotes in its Chinese sentence ("（HTTP 401）", "（HTTP 429：请求过于频繁）"):
// the author acts on the sentence, the code stays in the diagnostics.
const withoutStatusCodes = (text: string): string =>
  text.replace(/[（(]HTTP \d{3}[）)]/g, '').replace(/([（(])HTTP \d{3}[：:]\s*/g, '$1')

export function readableFailure(raw: string, code?: unknown): ReadableFailure {
  const text = raw.trim()
  const rawKind = text ? modelFailureCodeOfText(text) : undefined
  if (text && hasChinese(text) && (!rawKind || isModelFailureCode(code))) {
    return { text: withFieldLabels(withoutStatusCodes(text)), raw: '' }
  }
  const kind = isModelFailureCode(code) ? code : rawKind
  if (kind) return { text: MODEL_FAILURE_TEXTS[kind], raw: text === MODEL_FAILURE_TEXTS[kind] ? '' : text }
  return { text: withFieldLabels(text), raw: '' }
}

export const readableFailureText = (raw: string, code?: unknown): string => readableFailure(raw, code).text

/** The readable failure of an answer's body, as text or parsed: the backend's error envelope, or the raw text. */
export function readableFailureOfBody(body: unknown): ReadableFailure {
  let parsed = body
  if (typeof body === 'string') {
    try {
      parsed = JSON.parse(body)
    } catch {
      // Not JSON: the text itself.
    }
  }
  if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
    const envelope = parsed as Record<string, unknown>
    const message = [envelope.detail, envelope.message].find(
      (value): value is string => typeof value === 'string' && value.trim() !== '',
    )
    if (message) return readableFailure(message, envelope.code)
  }
  return readableFailure(typeof body === 'string' ? body : (JSON.stringify(body) ?? ''))
}

/** The line under a failure that gives no advice of its own; a failure that says what to do needs none. */
export const FAILURE_RETRY_HINT = '请稍后重试；若多次失败，可导出诊断包查看详情'
export const needsRetryHint = (text: string): boolean => !/请|重试|检查/.test(text)
