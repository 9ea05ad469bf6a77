/** The AI review panel's display rules: tag colours, Variable Hub labels, draft checks and value texts. */
import type { VariableSnapshotGroup } from '../../api/aiInvocationApi'

export type TagType = 'success' | 'error' | 'warning' | 'info'

export const NOT_LOADED_TEXT = '未加载'
export const SYSTEM_DRAFT_BLANK = '系统提示词不能为空'
export const USER_DRAFT_BLANK = '用户提示词不能为空'

export function statusTagType(status: string | undefined): TagType {
  if (status === 'completed') return 'success'
  if (status === 'blocked' || status === 'failed') return 'error'
  if (status === 'awaiting_acceptance' || status === 'awaiting_commit') return 'warning'
  return 'info'
}

export function stepTagType(status: string | undefined): TagType {
  if (status === 'succeeded') return 'success'
  if (status === 'failed') return 'error'
  return 'info'
}

const RUNTIME_SCOPE_LABEL = '运行时变量'
const RUNTIME_STAGE_LABEL = '运行时'

const SCOPE_LABELS: Readonly<Record<string, string>> = {
  global: '全局变量',
  novel: '小说变量',
  chapter: '章节变量',
  scene: '场景变量',
  beat: '节拍变量',
  runtime: RUNTIME_SCOPE_LABEL,
}

const STAGE_LABELS: Readonly<Record<string, string>> = {
  setup: '设定',
  worldbuilding: '世界观',
  characters: '人物',
  locations: '地点',
  planning: '规划',
  writing: '写作',
  review: '审阅',
  postprocess: '后处理',
  runtime: RUNTIME_STAGE_LABEL,
}

const SOURCE_LABELS: Readonly<Record<string, string>> = {
  variable_hub: '变量中心',
  explicit: '显式输入',
  default: '默认值',
}

const MATERIALIZED_PREFIX = 'materialized:'

/** A missing scope or stage is the runtime one, as the backend groups it. */
export const scopeLabel = (scope: string | undefined): string =>
  scope ? (SCOPE_LABELS[scope] ?? scope) : RUNTIME_SCOPE_LABEL
export const stageLabel = (stage: string | undefined): string =>
  stage ? (STAGE_LABELS[stage] ?? stage) : RUNTIME_STAGE_LABEL

export function sourceLabel(source: string | undefined): string {
  if (!source) return '-'
  if (source.startsWith(MATERIALIZED_PREFIX)) return `派生上下文 · ${source.slice(MATERIALIZED_PREFIX.length)}`
  return SOURCE_LABELS[source] ?? source
}

export const isMaterializedSource = (source: string | undefined): boolean =>
  Boolean(source?.startsWith(MATERIALIZED_PREFIX))

export function groupTitle(group: VariableSnapshotGroup): string {
  const count = group.items?.length ?? 0
  const name = group.title || `${scopeLabel(group.scope)} · ${stageLabel(group.stage)}`
  return `${name}（${count}项）`
}

/** The author may edit the draft before the call, or while blocked before anything was generated or decided. */
export function isDraftEditable(status: string | undefined, hasAttempt: boolean, hasDecision: boolean): boolean {
  return status === 'awaiting_pre_call_review' || (status === 'blocked' && !hasAttempt && !hasDecision)
}

/** The panel's own checks of the edited draft, in the order they are reported. */
export function draftChecks(system: string, user: string): string[] {
  const found: string[] = []
  if (!system.trim()) found.push(SYSTEM_DRAFT_BLANK)
  if (!user.trim()) found.push(USER_DRAFT_BLANK)
  return found
}

/** Distinct non-empty messages, first occurrence first. */
export function distinctMessages(...lists: ReadonlyArray<ReadonlyArray<unknown> | undefined>): string[] {
  const seen = new Set<string>()
  for (const list of lists) {
    for (const entry of list ?? []) {
      const text = typeof entry === 'string' ? entry.trim() : ''
      if (text) seen.add(text)
    }
  }
  return [...seen]
}

/** A value as the panel prints it: a text as it is, anything else as JSON indented by 2 spaces. */
export function valueText(value: unknown): string {
  if (typeof value === 'string') return value
  if (value === undefined) return ''
  return JSON.stringify(value, null, 2) ?? String(value)
}

/** The variable inputs worth sending: the non-blank ones. */
export function filledValues(inputs: Readonly<Record<string, string>>): Record<string, string> {
  return Object.fromEntries(Object.entries(inputs).filter(([, value]) => value.trim() !== ''))
}
