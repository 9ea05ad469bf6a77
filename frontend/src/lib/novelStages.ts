/** The four coarse stages a book shows in the library. */
export type TagType = 'default' | 'info' | 'warning' | 'success' | 'error' | 'primary'

export const novelStageMeta: Record<string, { label: string; tagType: TagType; dot: string }> = {
  planning: { label: '规划中', tagType: 'info', dot: '#3b82f6' },
  writing: { label: '写作中', tagType: 'warning', dot: '#f59e0b' },
  reviewing: { label: '审稿中', tagType: 'default', dot: '#8b5cf6' },
  completed: { label: '已完成', tagType: 'success', dot: '#10b981' },
}

const metaOf = (stage: string | undefined) => {
  const key = (stage ?? '').trim()
  return Object.hasOwn(novelStageMeta, key) ? novelStageMeta[key] : undefined
}

export const stageLabel = (stage: string | undefined): string => metaOf(stage)?.label ?? (stage ?? '').trim()
export const stageTagType = (stage: string | undefined): TagType => metaOf(stage)?.tagType ?? 'default'
export const stageDotColor = (stage: string | undefined): string => metaOf(stage)?.dot ?? 'var(--app-text-muted)'
