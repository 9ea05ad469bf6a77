/** The wizard's per-novel record in local storage: last step, completion, the cached outline and its session. */
import type { PlotOutlineItem } from '../../api/storyGeneration'
import { storageGetJson, storageSetJson } from '../../lib/storage'

export const WIZARD_RECORD_VERSION = 4
export const WIZARD_OUTLINE_TTL_MS = 604800000
export const wizardStorageKey = (novelId: string) => `vellumor:novel-wizard-ui:${novelId}`

export interface WizardUiState {
  v: number
  novelId: string
  savedAt: number
  lastStep?: number
  wizardCompleted?: boolean
  plotOutline?: PlotOutlineItem
  plotOutlineSavedAt?: number
  invocationSessionId?: string
}

export type WizardPatch = Partial<Omit<WizardUiState, 'v' | 'novelId' | 'savedAt'>>

export function readWizardState(novelId: string): WizardUiState | undefined {
  if (!novelId) return undefined
  const record = storageGetJson<unknown>(wizardStorageKey(novelId), undefined)
  if (!record || typeof record !== 'object' || Array.isArray(record)) return undefined
  return (record as WizardUiState).novelId === novelId ? (record as WizardUiState) : undefined
}

export function writeWizardState(novelId: string, patch: WizardPatch): void {
  if (!novelId) return
  const now = Date.now()
  const merged: WizardUiState = {
    ...(readWizardState(novelId) ?? { v: WIZARD_RECORD_VERSION, novelId, savedAt: now }),
    ...patch,
  }
  merged.v = WIZARD_RECORD_VERSION
  merged.novelId = novelId
  merged.savedAt = now
  if ('plotOutline' in patch) {
    if (patch.plotOutline) merged.plotOutlineSavedAt = now
    else {
      delete merged.plotOutline
      delete merged.plotOutlineSavedAt
    }
  }
  if ('invocationSessionId' in patch && !patch.invocationSessionId) delete merged.invocationSessionId
  storageSetJson(wizardStorageKey(novelId), merged)
}

export function isWizardOutlineFresh(record: WizardUiState | undefined): boolean {
  if (!record?.plotOutline) return false
  return Date.now() - (record.plotOutlineSavedAt ?? record.savedAt) <= WIZARD_OUTLINE_TTL_MS
}

export const isWizardCompleted = (novelId: string) => readWizardState(novelId)?.wizardCompleted === true
export const markWizardCompleted = (novelId: string) => writeWizardState(novelId, { wizardCompleted: true })
export const saveWizardLastStep = (novelId: string, step: number) => writeWizardState(novelId, { lastStep: step })

export interface DetectionFacts {
  /** The stored worldbuilding passed the step's contract (all five dimensions). */
  worldbuildingPassed: boolean
  charactersFound: boolean
  locationsFound: boolean
  outlineSaved: boolean
}

/** Which step an opening shows, and the step the resume notice names (0: no notice). */
export function chooseWizardStep(
  record: WizardUiState | undefined,
  facts: DetectionFacts,
): { step: number; resumeStep: number } {
  let step: number
  if (record && typeof record.lastStep === 'number' && record.lastStep >= 1 && record.wizardCompleted !== true) {
    step = Math.min(5, Math.trunc(record.lastStep))
  } else if (!facts.worldbuildingPassed) {
    return { step: 1, resumeStep: 0 }
  } else if (!facts.charactersFound) step = 1
  else if (!facts.locationsFound) step = 2
  else if (!facts.outlineSaved) step = 3
  else step = 5
  return { step, resumeStep: facts.worldbuildingPassed ? step : 0 }
}
