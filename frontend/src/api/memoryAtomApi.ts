/** A character's memory projection and the author's calibration of candidate memory atoms. */
import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

export interface MemoryAtom {
  id: string
  memory_type: string
  chapter_number: number | null
  confidence: number
  payload: Record<string, unknown>
  text_span: string
  status: string
  [field: string]: unknown
}

export interface CharacterProjection {
  name?: string
  current_state?: { summary?: string; reason?: string; last_updated_chapter?: number }
  voice_fingerprint?: Record<string, unknown>
  active_scars?: Array<Record<string, unknown>>
  emotional_arc?: Array<Record<string, unknown>>
  candidate_memories?: MemoryAtom[]
  context_locks?: { t0: string; t1: string; t2: string }
  [field: string]: unknown
}

export interface MemoryCalibration {
  ok: boolean
  atom: MemoryAtom
}

const atomPath = (novelId: string, atomId: string, action: string) =>
  clientPath('novels', novelId, 'memory-atoms', atomId, action)

export const memoryAtomApi = {
  getCharacterProjection: (novelId: string, characterId: string) =>
    apiClient.get<CharacterProjection>(clientPath('novels', novelId, 'characters', characterId, 'projection')),
  confirm: (novelId: string, atomId: string, note = '') =>
    apiClient.post<MemoryCalibration>(atomPath(novelId, atomId, 'confirm'), { note }),
  reject: (novelId: string, atomId: string, note = '') =>
    apiClient.post<MemoryCalibration>(atomPath(novelId, atomId, 'reject'), { note }),
  promote: (novelId: string, atomId: string, note = '') =>
    apiClient.post<MemoryCalibration>(atomPath(novelId, atomId, 'promote'), { note }),
  getChapterCandidates: (novelId: string, chapterNumber: number) =>
    apiClient.get<{ chapter_number: number; candidates: MemoryAtom[] }>(
      clientPath('novels', novelId, 'chapters', chapterNumber, 'memory-candidates'),
    ),
}
