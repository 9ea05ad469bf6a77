/** Labels of the knowledge vocabulary: entity types, importance per type, location types. */

export interface LabelOption {
  label: string
  value: string
}

export const entityTypeOptions: LabelOption[] = [
  { label: '人物', value: 'character' },
  { label: '地点', value: 'location' },
]

export const characterImportanceOptions: LabelOption[] = [
  { label: '主角', value: 'primary' },
  { label: '重要配角', value: 'secondary' },
  { label: '次要人物', value: 'minor' },
]

export const locationImportanceOptions: LabelOption[] = [
  { label: '核心地点', value: 'core' },
  { label: '重要地点', value: 'important' },
  { label: '一般地点', value: 'normal' },
]

export const locationTypeOptions: LabelOption[] = [
  { label: '城市', value: 'city' },
  { label: '区域', value: 'region' },
  { label: '建筑', value: 'building' },
  { label: '势力', value: 'faction' },
  { label: '境界/领域', value: 'realm' },
]

const labelOf = (options: LabelOption[], value: string) => options.find((option) => option.value === value)?.label

export function entityTypeLabel(value: string | null | undefined): string {
  return labelOf(entityTypeOptions, (value ?? '').trim()) ?? ''
}

/** Empty for a value outside the character list. */
export function characterImportanceLabel(value: string | null | undefined): string {
  return labelOf(characterImportanceOptions, (value ?? '').trim()) ?? ''
}

/** Another value shows itself. */
export function locationImportanceLabel(value: string | null | undefined): string {
  const key = (value ?? '').trim()
  return labelOf(locationImportanceOptions, key) ?? key
}

const compactLocationImportance: Record<string, { label: string; tag: 'success' | 'warning' | 'default' }> = {
  core: { label: '核心', tag: 'success' },
  important: { label: '重要', tag: 'warning' },
  normal: { label: '一般', tag: 'default' },
}

export function locationImportanceCompact(value: string | null | undefined): {
  label: string
  tag: 'success' | 'warning' | 'default'
} {
  return compactLocationImportance[(value ?? '').trim()] ?? { label: '', tag: 'default' }
}

const LOCATION_TYPE_NAMES: Record<string, string> = {
  city: '城市',
  region: '区域',
  building: '建筑',
  faction: '势力',
  realm: '领域',
}

/** Plain label (realm "领域"); another value shows itself. */
export function locationTypeName(value: string | null | undefined): string {
  const key = (value ?? '').trim()
  return LOCATION_TYPE_NAMES[key] ?? key
}

/** Detail label; another value shows itself. */
export function locationTypeLabel(value: string | null | undefined): string {
  const key = (value ?? '').trim()
  return labelOf(locationTypeOptions, key) ?? key
}

export const locationTypePreviewLabels = ['城市', '区域', '建筑', '势力', '秘境', '其他']

export function locationTypePreviewLabel(value: string | null | undefined): string {
  const key = (value ?? '').trim()
  if (!key) return '其他'
  if (key === 'realm') return '秘境'
  return labelOf(locationTypeOptions, key) ?? key
}

export function importanceOptionsFor(entityType: string | null | undefined): LabelOption[] {
  if (entityType === 'character') return characterImportanceOptions
  if (entityType === 'location') return locationImportanceOptions
  return []
}

/** A fact's attributes as texts, without empty values. */
export function attributeTexts(attributes: unknown): Record<string, string> {
  if (!attributes || typeof attributes !== 'object' || Array.isArray(attributes)) return {}
  const result: Record<string, string> = {}
  for (const [key, value] of Object.entries(attributes as Record<string, unknown>)) {
    if (value === null || value === undefined || value === '') continue
    result[key] = typeof value === 'string' ? value : JSON.stringify(value)
  }
  return result
}
