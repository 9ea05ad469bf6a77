/** The chapter preview: Markdown (single line breaks kept as breaks) through an HTML sanitiser, every render. */
import DOMPurify from 'dompurify'
import { Marked } from 'marked'

export type Sanitize = (html: string) => string

const markdown = new Marked({ breaks: true, gfm: true, async: false })

const sanitizeWithDomPurify: Sanitize = (html) => DOMPurify.sanitize(html)

/** Safe HTML of the chapter text: the raw text never reaches the page without passing `sanitize`. */
export function renderMarkdown(text: string, sanitize: Sanitize = sanitizeWithDomPurify): string {
  const html = markdown.parse(text ?? '') as string
  return sanitize(html)
}
