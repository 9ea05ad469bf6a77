// Chapters added by hand keep their own numbers and their own text: two chapters added to one act before either
// is saved are 第1章 and 第2章, each opens its own text, and deleting the empty one leaves the other and its prose.
// The flat view's new chapter stands in the tree as well. Mock model, no key.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { chooseFromContextMenu, openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'
import { chapterEditor as editor } from '../support/desk.mjs'

const PROSE = '刀锋划过石壁，留下一道细长的痕。'

let backend
let browser

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-twin', title: '刀痕记', author: '作者', premise: '一道刀痕牵出旧案。', target_chapters: 10 })
  const act = await fetch(`${backend.origin}/api/v1/novels/e2e-twin/structure/nodes`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ node_type: 'act', number: 1, title: '第一幕 旧案' }),
  })
  assert.equal(act.status, 200, await act.text())
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const tree = (page) => page.locator('.vellumor-structure-tree')
const treeNode = (page, text) => tree(page).locator('.n-tree-node').filter({ hasText: text }).first()
const warning = (page) => page.locator('.n-dialog').filter({ hasText: '确认删除' })

async function menuAction(page, nodeText, action) {
  await chooseFromContextMenu(page, treeNode(page, nodeText).locator('.n-tree-node-content'), action)
}

async function addChapterByHand(page, title) {
  await menuAction(page, '第一幕 旧案', '添加章节（手动）')
  const dialog = page.locator('.n-dialog').last()
  await dialog.locator('[data-field="node-title"] input').fill(title)
  await dialog.locator('.n-button').filter({ hasText: '确认' }).click()
  await messageShown(page, '已添加')
  await page.locator('.n-dialog').waitFor({ state: 'detached' })
}

async function chapterNodes() {
  const answer = await (await fetch(`${backend.origin}/api/v1/novels/e2e-twin/structure`)).json()
  const found = []
  const walk = (nodes) => {
    for (const node of nodes) {
      if (node.node_type === 'chapter') found.push([node.number, node.title])
      walk(node.children ?? [])
    }
  }
  walk(answer.tree.nodes)
  return found.sort((a, b) => a[0] - b[0])
}

async function chapterRows() {
  const rows = await (await fetch(`${backend.origin}/api/v1/novels/e2e-twin/chapters`)).json()
  return rows.map((row) => [row.number, row.content])
}

async function openChapter(page, label, number) {
  await treeNode(page, label).locator('.n-tree-node-content').click()
  await page.waitForURL(new RegExp(`chapter=${number}\\b`))
}

test('two chapters added by hand in one act keep their own numbers and text, and deleting one leaves the other', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-twin/workbench`)
  await treeNode(page, '第一幕 旧案').waitFor()

  // Both are added before either is saved; the typed heading is not shown twice.
  await addChapterByHand(page, '第一章 刀痕')
  await addChapterByHand(page, '夜渡')
  await treeNode(page, '第1章 刀痕').waitFor()
  await treeNode(page, '第2章 夜渡').waitFor()
  assert.equal(await tree(page).getByText('第1章 第一章 刀痕').count(), 0)
  assert.deepEqual(await chapterNodes(), [[1, '第一章 刀痕'], [2, '夜渡']])

  await openChapter(page, '第1章 刀痕', 1)
  await editor(page).fill(PROSE)
  await page.locator('[data-action="save-chapter"]').click()
  await messageShown(page, '保存成功')
  await openChapter(page, '第2章 夜渡', 2)
  await page.waitForFunction(() => document.querySelector('[data-field="chapter-content"] textarea')?.value === '')
  await screenshot(page, 'chapter-numbers-two-by-hand')

  // A chapter that holds text is not deleted unasked; cancelling sends nothing.
  await menuAction(page, '第1章 刀痕', '删除')
  // Counted as the tree and the statistics count it (14 words; punctuation counts nothing).
  const words = (await (await fetch(`${backend.origin}/api/v1/novels/e2e-twin/chapters`)).json()).find((row) => row.number === 1)?.word_count
  assert.equal(words, 14)
  await warning(page).getByText(`「第1章 刀痕」已有正文（${words} 字），删除后正文一并删除，此操作不可恢复。确定删除？`).waitFor()
  await warning(page).locator('.n-button').filter({ hasText: '取消' }).click()
  await warning(page).waitFor({ state: 'detached' })

  await menuAction(page, '第2章 夜渡', '删除')
  // Named as the tree names it, not by its raw title.
  await warning(page).getByText('删除「第2章 夜渡」？此操作不可恢复。').waitFor()
  await warning(page).locator('.n-button').filter({ hasText: /^删除$/ }).click()
  await messageShown(page, '已删除')
  await treeNode(page, '第2章 夜渡').waitFor({ state: 'detached' })
  await treeNode(page, '第1章 刀痕').waitFor()
  assert.deepEqual(await chapterNodes(), [[1, '第一章 刀痕']])
  for (let attempt = 0; attempt < 50 && (await chapterRows()).length !== 1; attempt += 1) await page.waitForTimeout(100)
  assert.deepEqual(await chapterRows(), [[1, PROSE]])

  await openChapter(page, '第1章 刀痕', 1)
  await page.waitForFunction((text) => document.querySelector('[data-field="chapter-content"] textarea')?.value === text, PROSE)
  await screenshot(page, 'chapter-numbers-after-delete')
})

test('a chapter made in the flat view stands in the tree under the last act', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-twin/workbench`)
  await treeNode(page, '第1章 刀痕').waitFor()
  await page.locator('.n-radio-button').filter({ hasText: '平铺视图' }).click()
  const next = page.locator('[data-action="next-chapter"]')
  await next.filter({ hasText: '＋ 新建第2' }).waitFor()
  await next.click()
  await page.waitForURL(/chapter=2\b/)
  await page.locator('.vellumor-chapter-row[data-chapter="2"]').waitFor()
  await page.locator('.n-radio-button').filter({ hasText: '树形视图' }).click()
  await treeNode(page, '第2章').waitFor()
  assert.deepEqual((await chapterNodes()).map(([number]) => number), [1, 2])
  await screenshot(page, 'chapter-numbers-flat-view')
})
