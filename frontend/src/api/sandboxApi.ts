/** The writer's sandbox: the manuscript's dialogue lines, a character's voice anchor and one generated line. */
import { apiClient } from './http/clients'
import { clientPath, withQuery } from './http/paths'

export interface DialogueLine {
  dialogue_id: string
  chapter: number
  speaker: string
  content: string
  context: string
  tags: string[]
}

export interface DialogueWhitelist {
  dialogues: DialogueLine[]
  total_count: number
}

export interface CharacterAnchor {
  character_id: string
  character_name: string
  mental_state: string
  verbal_tic: string
  idle_behavior: string
}

export interface GenerateDialogueBody {
  novel_id: string
  character_id: string
  scene_prompt: string
  mental_state?: string | null
  verbal_tic?: string | null
  idle_behavior?: string | null
}

const anchorPath = (novelId: string, characterId: string) =>
  clientPath('novels', novelId, 'sandbox', 'character', characterId, 'anchor')

export const sandboxApi = {
  getDialogueWhitelist: (novelId: string, chapterNumber?: number | null, speaker?: string | null) =>
    apiClient.get<DialogueWhitelist>(
      withQuery(clientPath('novels', novelId, 'sandbox', 'dialogue-whitelist'), {
        chapter_number: chapterNumber,
        speaker,
      }),
    ),
  getCharacterAnchor: (novelId: string, characterId: string) =>
    apiClient.get<CharacterAnchor>(anchorPath(novelId, characterId)),
  patchCharacterAnchor: (
    novelId: string,
    characterId: string,
    body: Partial<Omit<CharacterAnchor, 'character_id' | 'character_name'>>,
  ) => apiClient.patch<CharacterAnchor>(anchorPath(novelId, characterId), body),
  generateDialogue: (body: GenerateDialogueBody) =>
    apiClient.post<{ dialogue: string; character_name: string }>(
      clientPath('novels', 'sandbox', 'generate-dialogue'),
      body,
    ),
}
