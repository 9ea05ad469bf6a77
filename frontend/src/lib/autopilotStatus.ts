/** Judgements over the autopilot status record that several views share. */
import type { MicroBeat } from '../api/types'

type Status = Record<string, unknown> | null | undefined

const text = (value: unknown): string => (value === undefined || value === null ? '' : String(value))
const lower = (value: unknown): string => text(value).trim().toLowerCase()

export type AutopilotUiState = 'idle' | 'running' | 'paused' | 'completed' | 'error'

export function autopilotUiState(status: Status): AutopilotUiState {
  if (!status) return 'idle'
  const word = lower(status.autopilot_status ?? status.status ?? 'stopped')
  const stage = lower(status.current_stage)
  const underReview =
    status.needs_review === true ||
    status.requires_ai_review === true ||
    stage === 'paused_for_review' ||
    stage === 'reviewing'
  if (word === 'completed') return 'completed'
  if (word === 'error') return 'error'
  if (word === 'running') return underReview ? 'paused' : 'running'
  return 'idle'
}

const ACTIVE_SUBSTEPS = new Set([
  'chapter_plan_ready',
  'llm_calling',
  'persisting',
  'continuity_check',
  'chapter_persist',
  'audit_voice_check',
  'audit_aftermath',
  'audit_tension',
  'audit_anti_ai',
])

export const isActiveWritingSubstep = (substep: unknown): boolean =>
  typeof substep === 'string' && ACTIVE_SUBSTEPS.has(substep)

function auditRecord(status: Record<string, unknown>): Record<string, unknown> | undefined {
  const audit = status.last_chapter_audit
  return audit && typeof audit === 'object' ? (audit as Record<string, unknown>) : undefined
}

export function autopilotProgressSignature(status: Status): string {
  if (!status) return ''
  const audit = auditRecord(status)
  return [
    text(status.completed_chapters ?? 0),
    text(status.manuscript_chapters ?? 0),
    text(status.current_stage),
    text(status.current_act ?? 0),
    text(status.current_chapter_in_act ?? 0),
    text(status.current_chapter_number),
    status.needs_review === true ? '1' : '0',
    text(status.autopilot_status),
    text(audit?.chapter_number ?? audit?.chapterNumber),
  ].join('|')
}

export function autopilotStatusSignature(status: Status): string {
  if (!status) return ''
  const audit = auditRecord(status)
  const auditPart = audit
    ? [
        text(audit.chapter_number ?? audit.chapterNumber),
        text(audit.tension),
        audit.narrative_sync_ok === true ? '1' : '0',
        text(audit.similarity_score),
        text(audit.at),
        audit.drift_alert === true ? '1' : '0',
      ].join(':')
    : ''
  const fields = [
    'autopilot_status',
    'current_stage',
    'current_chapter_number',
    'completed_chapters',
    'manuscript_chapters',
    'current_beat_index',
    'total_beats',
  ].map((name) => text(status[name]))
  const beats = Array.isArray(status.planned_micro_beats) ? status.planned_micro_beats.length : 0
  const rest = [
    'outline_plan_mode',
    'writing_substep',
    'writing_substep_label',
    'accumulated_words',
    'beat_phase',
    'beat_focus',
    'beat_target_words',
    'chapter_target_words',
    'beat_remaining_budget',
    'beat_max_words_hint',
  ].map((name) => text(status[name]))
  return [...fields, String(beats), ...rest, auditPart].join('|')
}

export function toMicroBeatPayload(beats: readonly MicroBeat[]): MicroBeat[] {
  return beats.map((beat) => ({
    description: beat.description,
    target_words: beat.target_words,
    focus: beat.focus,
    location_id: beat.location_id,
    active_action: beat.active_action,
    emotion_gap: beat.emotion_gap,
    forbidden_drift: beat.forbidden_drift,
  }))
}

export function pollBackoffMs(failures: number, options: { baseMs?: number; maxMs?: number } = {}): number {
  const baseMs = options.baseMs ?? 4000
  const maxMs = options.maxMs ?? 60000
  return Math.min(maxMs, baseMs * Math.min(2 ** Math.min(Math.max(failures, 0), 8), 128))
}
