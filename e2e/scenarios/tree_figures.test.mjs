// The structure tree's figures are the database's, also right after a delete, and the delete dialog counts a text
// as the tree does. Before: after deleting 第2章 with no chapter open, the chapter now at 第2章 showed the deleted
// chapter's count and the empty last chapter 「…字 已收稿」 until a reload; and the dialog counted characters
// (punctuation and digits too) where the tree shows the product's word count. Mock model, no key.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, startBackend } from '../support/backend.mjs'
import { chooseFromContextMenu, openBrowser, screenshot } from '../support/browser.mjs'

const WAIT = { timeout: 30000 }
const BOOK = 'e2e-tree-figures'
// Texts whose character counts differ from their word counts.
const TEXTS = ['雾里来了一条船。', '他说：“OK，走！”\n\n2026 年的冬天，渡口只剩一只船，船上没有人。', '船夫数着过客，一、二、三……数到第 12 个，天亮了。']

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '渡口', author: '作者', target_chapters: 10 })
  for (const [index, content] of TEXTS.entries()) {
    await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c${index + 1}`, number: index + 1, title: `第${index + 1}章`, content })
  }
  sql(`UPDATE chapters SET status = 'completed' WHERE novel_id = '${BOOK}'`)
  const act = await (await api('structure/nodes', { node_type: 'act', number: 1, title: '第一幕 渡口' })).json()
  // 第4章 is planned but has no text yet.
  for (let number = 1; number <= 4; number += 1) {
    const node = await api('structure/nodes', { node_type: 'chapter', number, title: `章${number}`, parent_id: act.node.id })
    assert.equal(node.status, 200, await node.text())
  }
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const api = (path, body) =>
  fetch(`${backend.origin}/api/v1/novels/${BOOK}/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
const sql = (query) => execFileSync('sqlite3', [join(backend.dataDir, 'vellumor.db'), query], { encoding: 'utf8' }).trim()
const chapterNodes = (page) => page.locator('.vellumor-structure-tree .n-tree-node[data-node-type="chapter"]')

// What the database holds for chapters 1..count, as the tree should show it: "第n章 <count>字 <tag>".
function storedFigures(count) {
  const stored = new Map(
    sql(`SELECT number, COALESCE(content_words, -1), status FROM chapters WHERE novel_id = '${BOOK}'`)
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split('|'))
      .map(([number, words, status]) => [Number(number), { words: Number(words), status }]),
  )
  return Array.from({ length: count }, (_, index) => {
    const row = stored.get(index + 1) ?? { words: 0, status: 'draft' }
    assert.ok(row.words >= 0, `第${index + 1}章 has its count stored`)
    const tag = row.words <= 0 ? '未收稿' : row.status === 'completed' ? '已收稿' : '草稿'
    return `第${index + 1}章 ${row.words > 0 ? `${row.words}字 ` : ''}${tag}`
  })
}

// What the tree shows for each chapter node, read at one moment.
const shownFigures = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.vellumor-structure-tree .n-tree-node[data-node-type="chapter"]')].map((node) => {
      const label = node.querySelector('.n-tree-node-content__text')?.textContent?.match(/第\d+章/)?.[0] ?? '?'
      const extra = node.querySelector('.vellumor-tree-extra')?.textContent ?? ''
      const tag = node.querySelector('[data-role="manuscript-tag"]')?.textContent ?? ''
      return `${label} ${extra ? `${extra} ` : ''}${tag}`
    }),
  )

async function untilTreeMatches(page, count, what) {
  let shown
  for (let attempt = 0; attempt < 150; attempt += 1) {
    shown = await shownFigures(page)
    if (JSON.stringify(shown) === JSON.stringify(storedFigures(count))) return
    await new Promise((next) => setTimeout(next, 200))
  }
  assert.fail(`waited 30s for ${what}; the tree shows ${JSON.stringify(shown)}, the database holds ${JSON.stringify(storedFigures(count))}`)
}

test('after a delete the tree shows each chapter\'s stored count and tag, and the dialog counts as the tree does', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await chapterNodes(page).nth(3).waitFor(WAIT)
  await untilTreeMatches(page, 4, 'the tree to show the stored figures')

  // The desk's status poll refreshes the rows too once the book's totals change, a poll interval later: held off
  // here, the tree shows what the delete itself refreshed.
  await page.route(`**/api/v1/autopilot/${BOOK}/status`, (route) => route.abort())
  const second = chapterNodes(page).filter({ hasText: '第2章 章2' }).locator('.n-tree-node-content')
  await chooseFromContextMenu(page, second, '删除')
  const dialog = page.locator('.n-dialog').filter({ hasText: '确认删除' })
  const stored = Number(sql(`SELECT content_words FROM chapters WHERE novel_id = '${BOOK}' AND number = 2`))
  await dialog.getByText(`已有正文（${stored} 字）`).waitFor(WAIT)
  await dialog.locator('.n-button').filter({ hasText: /^删除$/ }).click()
  await page.locator('.n-message').filter({ hasText: '已删除' }).first().waitFor(WAIT)

  // No reload: the chapters that moved up show their own figures, the planned one none.
  await chapterNodes(page).filter({ hasText: '第3章 章4' }).waitFor(WAIT)
  await untilTreeMatches(page, 3, 'the tree to show the stored figures after the delete')
  await screenshot(page, 'tree-figures-after-delete')
})
