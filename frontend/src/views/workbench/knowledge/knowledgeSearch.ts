// The line under the knowledge search's hits: how many there are, that a search found none, or a hint
// before the first search.

export const SEARCH_HINT = '提示：先用工具把资料写入侧栏，检索命中会更稳定。'
export const NO_HITS = '无结果'

export interface SearchState {
  hits: number
  searching: boolean
  // The last search that answered, trimmed; empty before any search of this book.
  answeredQuery: string
}

export function searchFootnote(state: SearchState): string | null {
  if (state.hits > 1) return `共 ${state.hits} 条结果 · 点击切换展开`
  if (state.hits === 1 || state.searching) return null
  // An empty answer is an answer: showing the first-use hint after it reads as if nothing was searched.
  return state.answeredQuery ? NO_HITS : SEARCH_HINT
}
