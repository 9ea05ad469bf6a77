import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'

/** One story element linked to a chapter's structure node. */
export interface ChapterElement {
  id: string
  chapter_id: string
  element_type: string
  element_id: string
  relation_type: string
  importance: string
  appearance_order?: number | null
  notes?: string | null
  created_at?: string | null
}

export const chapterElementApi = {
  /** The elements of a chapter's structure node of the book, optionally of one type. */
  getElements: (novelId: string, chapterNodeId: string, elementType?: string, options: RequestOptions = {}) =>
    apiClient.get<{ success?: boolean; data?: ChapterElement[] }>(clientPath('chapters', chapterNodeId, 'elements'), {
      ...options,
      params: { ...options.params, ...(elementType ? { element_type: elementType } : {}), novel_id: novelId },
    }),
}
