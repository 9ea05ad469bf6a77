/** The book's worldline, snapshots and chronicle as the evolution tab reads and changes them; failures are thrown. */
import { confluencePointApi, workflowApi } from '../../../api/storyGeneration'
import { chroniclesApi, snapshotApi, worldlineApi } from '../../../api/worldlineApi'

export function useWorldline(slug: () => string) {
  return {
    graph: () => worldlineApi.getGraph(slug()),
    /** The storylines and the confluence points; an answer that is no list reads as none. */
    storylines: async (): Promise<Record<string, unknown>[]> => {
      const lines = await workflowApi.getStorylines(slug())
      return Array.isArray(lines) ? lines : []
    },
    confluencePoints: async (): Promise<Record<string, unknown>[]> => {
      const list = await confluencePointApi.list(slug())
      return Array.isArray(list) ? list : []
    },
    /** A checkpoint the author made, named by the time it was made. */
    createCheckpoint: (name: string) => worldlineApi.createCheckpoint(slug(), { trigger_type: 'MANUAL', name }),
    mergeIntoMain: (branchId: string, name: string) =>
      worldlineApi.mergeBranch(slug(), branchId, { target_branch_name: 'main', name }),
    checkout: (checkpointId: string) => worldlineApi.checkout(slug(), checkpointId),
    hardReset: (checkpointId: string) => worldlineApi.hardReset(slug(), checkpointId),
    deleteCheckpoint: (checkpointId: string) => worldlineApi.deleteCheckpoint(slug(), checkpointId),
    createBranch: (body: { name: string; from_checkpoint_id: string; storyline_id?: string }) =>
      worldlineApi.createBranch(slug(), body),
    chronicle: async () => (await chroniclesApi.get(slug())).rows ?? [],
    snapshot: (snapshotId: string) => snapshotApi.get(slug(), snapshotId),
    createSnapshot: (name: string, description: string) =>
      snapshotApi.create(slug(), { trigger_type: 'MANUAL', name, description }),
    rollbackToSnapshot: (snapshotId: string) => snapshotApi.rollback(slug(), snapshotId),
  }
}
