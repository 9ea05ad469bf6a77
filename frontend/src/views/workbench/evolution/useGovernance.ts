/** The book's narrative governance (its contract and the reviews of it) as the cockpit reads and changes it; failures are thrown. */
import {
  getGovernanceState,
  postGovernanceContract,
  postGovernanceReviewAction,
  type GovernanceContract,
} from '../../../api/evolutionApi'

export function useGovernance(slug: () => string) {
  return {
    state: () => getGovernanceState(slug()),
    saveContract: (contract: Partial<GovernanceContract>) => postGovernanceContract(slug(), contract),
    acceptReport: (reportId: string) => postGovernanceReviewAction(slug(), { report_id: reportId, action: 'accepted' }),
  }
}
