/** Reads the genre and world tone that a bracketed "【类型：…；世界观基调：…】" prefix puts into a premise. */
export interface GenreWorld {
  genre: string
  worldPreset: string
}

const BRACKETED = /【\s*类型\s*[:：]\s*([^】；;]*?)\s*[；;]\s*世界观基调\s*[:：]\s*([\s\S]*?)\s*】/
const GENRE_ONLY = /【\s*类型\s*[:：]\s*([^】；;]*?)\s*】/
const PLAIN = /类型\s*[:：]\s*([^\n；;]*?)\s*[；;]\s*世界观基调\s*[:：]\s*([^\n]*)/
const WHOLE_LINE = /^【\s*类型\s*[:：]\s*([^】；;]*?)\s*[；;]\s*世界观基调\s*[:：]\s*([^】]*?)\s*】$/

export function parseGenreWorldFromPremise(premise: string | null | undefined): GenreWorld {
  const text = (premise ?? '').trim()
  const none = { genre: '', worldPreset: '' }
  if (!text) return none
  let match = BRACKETED.exec(text)
  if (match) return { genre: (match[1] ?? '').trim(), worldPreset: (match[2] ?? '').trim() }
  match = GENRE_ONLY.exec(text)
  if (match) return { genre: (match[1] ?? '').trim(), worldPreset: '' }
  match = PLAIN.exec(text)
  if (match) return { genre: (match[1] ?? '').trim(), worldPreset: (match[2] ?? '').trim() }
  for (const raw of text.split('\n')) {
    const line = raw.trim()
    if (!line || (line.includes('系统内部') && line.includes('叙事结构规划'))) continue
    match = WHOLE_LINE.exec(line)
    if (match) return { genre: (match[1] ?? '').trim(), worldPreset: (match[2] ?? '').trim() }
  }
  return none
}
