// A chapter deleted while another tab, or another program, has it open on the desk: the desk never goes on
// showing it as open. Before: the desk kept the deleted chapter's heading over the chapter now at its number (its
// title from the tree's row, the text the editor held) until a save was refused or the page reloaded. Mock model,
// no key.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createBookWithTree, startBackend } from '../support/backend.mjs'
import { chooseFromContextMenu, openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'
import { chapterEditor as editor, editorHolds, chapterTreeNode as treeNode } from '../support/desk.mjs'

const WAIT = { timeout: 30000 }

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const api = (path, init) => fetch(`${backend.origin}/api/v1/novels/${path}`, init)
const heading = (page) => page.locator('[data-role="chapter-heading"]')
const storedTexts = async (novelId) => (await (await api(`${novelId}/chapters`)).json()).map((row) => row.content)
// The author comes back to the tab after working elsewhere.
const comeBack = (page) => page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))

async function openChapter(page, novelId, number) {
  await page.goto(`${backend.origin}/book/${novelId}/workbench?chapter=${number}`)
  await heading(page).filter({ hasText: `第${number}章` }).waitFor(WAIT)
  await editor(page).waitFor(WAIT)
}

test('a chapter deleted in another tab is closed on this one, which says so', async () => {
  await createBookWithTree(backend.origin, 'e2e-gone-tab', ['第一章的正文。', '第二章的正文。', '第三章的正文。'])
  const { page } = browser
  await openChapter(page, 'e2e-gone-tab', 2)
  const other = await page.context().newPage()
  try {
    await openChapter(other, 'e2e-gone-tab', 1)
    await chooseFromContextMenu(other, treeNode(other, '第2章 章2').locator('.n-tree-node-content'), '删除')
    await other.locator('.n-dialog').filter({ hasText: '确认删除' }).locator('.n-button').filter({ hasText: /^删除$/ }).click()
    await messageShown(other, '已删除')
  } finally {
    await other.close()
  }

  await messageShown(page, '第 2 章已在别处删除，已关闭它的编辑器')
  await page.getByText('暂无选中章节').waitFor(WAIT)
  assert.equal(await heading(page).count(), 0)
  assert.doesNotMatch(page.url(), /chapter=/)
  await screenshot(page, 'desk-gone-in-other-tab')
  assert.deepEqual(await storedTexts('e2e-gone-tab'), ['第一章的正文。', '第三章的正文。'])
})

test('a chapter deleted by another program while the editor holds unsaved text is marked deleted, never shown as the chapter now at its number', async () => {
  const nodes = await createBookWithTree(backend.origin, 'e2e-gone-unsaved', ['第一章的正文。', '第二章的正文。', '第三章的正文。'])
  const { page } = browser
  await openChapter(page, 'e2e-gone-unsaved', 2)
  await editor(page).fill('第二章里还没存的几句。')
  assert.equal((await api(`e2e-gone-unsaved/structure/nodes/${nodes[1]}`, { method: 'DELETE' })).status, 200)
  await comeBack(page)

  await messageShown(page, '第 2 章已在别处删除：编辑器中未保存的文字仍留在此处')
  await heading(page).filter({ hasText: '原第2章（已在别处删除）' }).waitFor(WAIT)
  await page.locator('[data-role="chapter-deleted-tag"]').waitFor(WAIT)
  assert.equal(await page.locator('.vellumor-editor-head [data-role="manuscript-tag"]').count(), 0)
  await editorHolds(page, '第二章里还没存的几句。')
  // The tree does not mark the chapter now at 第2章 as the one open.
  assert.equal(await page.locator('.vellumor-structure-tree .n-tree-node--selected').filter({ hasText: '第2章' }).count(), 0)
  await screenshot(page, 'desk-gone-unsaved-marked')

  // The chapter now at 第2章 opens with its own text once the author lets the unsaved words go.
  await treeNode(page, '第2章 章3').locator('.n-tree-node-content').click()
  await page.locator('.n-dialog').filter({ hasText: '正文尚未保存' }).locator('.n-button').filter({ hasText: '放弃修改并离开' }).click()
  await editorHolds(page, '第三章的正文。')
  assert.equal(await page.locator('[data-role="chapter-deleted-tag"]').count(), 0)
  assert.doesNotMatch(await heading(page).textContent(), /已在别处删除/)
  assert.deepEqual(await storedTexts('e2e-gone-unsaved'), ['第一章的正文。', '第三章的正文。'])
})

test('a chapter moved down by a delete elsewhere is followed to its new number with its own text', async () => {
  const nodes = await createBookWithTree(backend.origin, 'e2e-gone-moved', ['第一章的正文。', '第二章的正文。', '第三章的正文。'])
  const { page } = browser
  await openChapter(page, 'e2e-gone-moved', 3)
  assert.equal((await api(`e2e-gone-moved/structure/nodes/${nodes[0]}`, { method: 'DELETE' })).status, 200)
  await comeBack(page)

  await messageShown(page, '本章现在是第 2 章')
  await page.waitForURL(/chapter=2\b/, WAIT)
  await editorHolds(page, '第三章的正文。')
  await editor(page).fill('第三章的正文，改了一句。')
  await editor(page).press('Control+s')
  await messageShown(page, '保存成功')
  assert.deepEqual(await storedTexts('e2e-gone-moved'), ['第二章的正文。', '第三章的正文，改了一句。'])
})
