/** The book's characters as the character tab reads and changes them; failures are thrown for it to tell. */
import { bibleApi, type BibleCharacter } from '../../../api/bibleApi'
import { castApi } from '../../../api/castApi'
import { characterPsycheApi, type CharacterPsyche } from '../../../api/characterPsycheApi'
import { memoryAtomApi, type CharacterProjection } from '../../../api/memoryAtomApi'
import { sandboxApi } from '../../../api/sandboxApi'

export function useCharacterArchive(slug: () => string) {
  const characters = async (): Promise<BibleCharacter[]> => (await bibleApi.getBible(slug()))?.characters ?? []
  return {
    /** The characters of the story bible. */
    characters,
    /** One character of the story bible, null when it has none of that id. */
    character: async (id: string): Promise<BibleCharacter | null> =>
      (await characters()).find((character) => character.id === id) ?? null,
    /** What is known of a character's mind (by name) and memory (by id); a part that cannot be read is null. */
    async inner(
      name: string,
      id: string,
    ): Promise<{ psyche: CharacterPsyche | null; projection: CharacterProjection | null }> {
      const [psyche, projection] = await Promise.all([
        name ? characterPsycheApi.get(slug(), name).catch(() => null) : Promise.resolve(null),
        memoryAtomApi.getCharacterProjection(slug(), id).catch(() => null),
      ])
      return { psyche, projection }
    },
    /** The author confirms a memory the model proposed, or rejects it. */
    calibrateMemory: async (atomId: string, confirm: boolean): Promise<void> =>
      void (await (confirm ? memoryAtomApi.confirm(slug(), atomId) : memoryAtomApi.reject(slug(), atomId))),
    syncToBible: (name: string) => characterPsycheApi.extractToBible(slug(), name),
    dialogueWhitelist: () => sandboxApi.getDialogueWhitelist(slug()),
    /** The cast the chapter's outline calls for; `apply` writes it as the chapter's. */
    planCast: (chapter: number, outline: string, apply: boolean) =>
      apply
        ? castApi.scheduleAndPersist(slug(), { chapter_number: chapter, outline, mode: 'apply' })
        : castApi.analyzeOutline(slug(), chapter, outline),
  }
}
