// The desk's editor and the chapter tree as the scenarios that write chapters find them.

const WAIT = { timeout: 30000 }
const EDITOR = '[data-field="chapter-content"] textarea'

/** The desk's chapter editor. */
export const chapterEditor = (page) => page.locator(EDITOR)

/** The chapter tree's first node whose text holds `text`. */
export const chapterTreeNode = (page, text) =>
  page.locator('.vellumor-structure-tree .n-tree-node').filter({ hasText: text }).first()

/** Waits until the editor holds exactly `text`. */
export const editorHolds = (page, text) =>
  page.waitForFunction(([selector, expected]) => document.querySelector(selector)?.value === expected, [EDITOR, text], WAIT)
