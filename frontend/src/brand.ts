/** The product's names as the page shows them; index.html carries the same title for the first paint. */
export const PRODUCT_NAME = 'Vellumor'
export const PRODUCT_NAME_ZH = '笺舟'
export const DOCUMENT_TITLE = `${PRODUCT_NAME} · ${PRODUCT_NAME_ZH}`

/**
 * System fonts only: the desktop page runs under a content policy that loads nothing from public hosts,
 * so the stack names fonts an author's machine already has, Chinese faces before the generic fallback.
 */
export const SYSTEM_FONT_STACK = [
  'system-ui',
  '-apple-system',
  '"Segoe UI"',
  '"PingFang SC"',
  '"Hiragino Sans GB"',
  '"Microsoft YaHei"',
  '"Noto Sans CJK SC"',
  '"Source Han Sans SC"',
  '"WenQuanYi Micro Hei"',
  'sans-serif',
].join(', ')
