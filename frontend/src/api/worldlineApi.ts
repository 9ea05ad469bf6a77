import type { RequestOptions } from './http/httpClient'
import type { WorldlineGraph } from '../lib/worldlineLayout'
import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

const worldline = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'worldline', ...rest)

export interface CheckoutAnswer {
  stash_id: string
  /** How many chapter ids the checkpoint points to: no chapter text is restored. */
  restored_chapters: number
  deleted_chapters: number
  /** What was put back: "storylines", "plot_arc", "head". */
  restored_state?: string[]
  chapter_text_changed?: boolean
  message: string
}

/** The book's checkpoints ("存档"), branches and merges, and the two ways back to a checkpoint. */
export const worldlineApi = {
  getGraph: (novelId: string, options: RequestOptions = {}) =>
    apiClient.get<WorldlineGraph>(worldline(novelId, 'graph'), options),
  createCheckpoint: (novelId: string, body: { trigger_type: string; name: string }) =>
    apiClient.post<{ checkpoint_id: string; message: string }>(worldline(novelId, 'checkpoints'), body),
  checkout: (novelId: string, checkpointId: string) =>
    apiClient.post<CheckoutAnswer>(worldline(novelId, 'checkpoints', checkpointId, 'checkout'), {}),
  /** Deletes the chapters the checkpoint did not hold: sent only after the author confirmed. */
  hardReset: (novelId: string, checkpointId: string) =>
    apiClient.post<CheckoutAnswer>(worldline(novelId, 'checkpoints', checkpointId, 'hard-reset'), {}),
  deleteCheckpoint: (novelId: string, checkpointId: string) =>
    apiClient.delete<void>(worldline(novelId, 'checkpoints', checkpointId)),
  createBranch: (novelId: string, body: { name: string; from_checkpoint_id: string; storyline_id?: string }) =>
    apiClient.post<{ branch_id: string; message: string }>(worldline(novelId, 'branches'), body),
  mergeBranch: (novelId: string, branchId: string, body: { target_branch_name: string; name?: string }) =>
    apiClient.post<{ checkpoint_id: string; message: string }>(worldline(novelId, 'branches', branchId, 'merge'), body),
}

export interface SnapshotDetail {
  id: string
  name: string
  trigger_type: string
  description: string | null
  created_at: string
  chapter_pointers: string[]
  story_state: Record<string, unknown>
  character_masks: Record<string, unknown>
  emotion_ledger: Record<string, unknown>
  active_foreshadows: string[]
}

/** The author's semantic snapshots. */
export const snapshotApi = {
  create: (novelId: string, body: { trigger_type: string; name: string; description?: string }) =>
    apiClient.post<{ snapshot_id: string; message: string }>(clientPath('novels', novelId, 'snapshots'), body),
  get: (novelId: string, snapshotId: string) =>
    apiClient.get<SnapshotDetail>(clientPath('novels', novelId, 'snapshots', snapshotId)),
  /** Deletes the chapters the snapshot did not hold: sent only after the author confirmed. */
  rollback: (novelId: string, snapshotId: string) =>
    apiClient.post<{ deleted_chapter_ids: string[]; deleted_count: number; has_engine_state: boolean }>(
      clientPath('novels', novelId, 'snapshots', snapshotId, 'rollback'),
      {},
    ),
}

export interface ChronicleRow {
  chapter_index: number
  story_events: Array<{
    note_id: string
    time: string
    title: string
    description: string
    source_chapter: number | null
  }>
  snapshots: Array<{
    id: string
    kind: string
    name: string
    branch_name: string
    created_at: string
    description: string | null
    anchor_chapter: number | null
  }>
}

export const chroniclesApi = {
  get: (novelId: string) =>
    apiClient.get<{ rows: ChronicleRow[]; max_chapter_in_book: number; note: string }>(
      clientPath('novels', novelId, 'chronicles'),
    ),
}
