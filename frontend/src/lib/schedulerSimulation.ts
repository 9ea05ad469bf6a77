// The character scheduler simulator's fixed sample and its prompt block.
import { rankCandidates, type ImportanceLevel, type QueueEntry, type SchedulingCandidate } from './characterScheduler'

export interface SampleCharacter extends SchedulingCandidate {
  /** The importance in words, as the prompt shows it. */
  importance: string
  mentalState: string
  idleAction: string
}

const sample = (
  id: string,
  name: string,
  importance: string,
  level: ImportanceLevel,
  activity: number,
  mentalState: string,
  idleAction: string,
): SampleCharacter => ({ id, name, importance, level, appearanceCount: activity, mentalState, idleAction })

export const sampleCharacters: readonly SampleCharacter[] = [
  sample('char-001', '林羽', '主角', 'protagonist', 50, 'NORMAL', '摸剑柄'),
  sample('char-002', '艾达', '次要角色', 'minor', 1, '冷漠', '擦拭机械臂'),
  sample('char-003', '苏晴', '主要配角', 'major_supporting', 30, '担忧', '咬嘴唇'),
]

export interface SimulationInput {
  /** Ids of the characters the outline mentions. */
  mentionedIds: ReadonlySet<string>
  /** How many characters enter the context (1..3). */
  quota: number
}

export interface SimulationResult {
  queue: QueueEntry<SampleCharacter>[]
  chosen: SampleCharacter[]
  promptBlock: string
  tokenEstimate: number
}

/** The prompt block the chosen characters give. */
export function buildPromptBlock(chosen: readonly SampleCharacter[]): string {
  let block = '【角色设定约束】\n\n'
  for (const character of chosen) {
    block += `角色：${character.name}\n描述：${character.importance}\n心理状态：${character.mentalState}\n待机动作：${character.idleAction}\n`
    if (character.appearanceCount <= 1) block += `[连续性约束] ${character.name} 刚在上一章出场，需保持人设一致性。\n`
    block += '\n'
  }
  return block
}

/** A quarter of the block's length in characters, rounded up. */
export function estimateTokens(block: string): number {
  return Math.ceil([...block].length / 4)
}

export function simulate(
  input: SimulationInput,
  characters: readonly SampleCharacter[] = sampleCharacters,
): SimulationResult {
  const queue = rankCandidates(characters, (c) => input.mentionedIds.has(c.id), {
    levelReason: (c) => `重要性: ${c.importance}`,
    activityReason: (c) => `活动度: ${c.appearanceCount}`,
  })
  const chosen = queue.slice(0, Math.max(0, input.quota)).map((entry) => entry.character)
  const promptBlock = buildPromptBlock(chosen)
  return { queue, chosen, promptBlock, tokenEstimate: estimateTokens(promptBlock) }
}
