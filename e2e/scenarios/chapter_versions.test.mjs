// A chapter's kept versions on the desk: the text an automatic rewrite replaced is listed under 历史草稿 and put
// back by "恢复此版本", and the text the restore replaces becomes a version in its turn.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'
import { chapterEditor as editor } from '../support/desk.mjs'

const BOOK = 'e2e-versions'
const KEPT = '旧稿：灯影摇晃，纸船靠岸。\n书生提灯上岸，回望冥河。'
const CURRENT = '新稿：河面无风，灯却灭了。'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '河灯', author: '作者', premise: '书生夜渡冥河。', target_chapters: 5 })
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-1`, number: 1, title: '第1章', content: KEPT })
  // As the autopilot leaves a chapter it rewrote: the replaced text kept as a version, the new text stored.
  const kept = await fetch(`${backend.origin}/api/v1/novels/${BOOK}/chapters/1/drafts`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ source: 'autopilot_rewrite' }),
  })
  assert.equal(kept.status, 201, await kept.text())
  const rewritten = await fetch(`${backend.origin}/api/v1/novels/${BOOK}/chapters/1`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content: CURRENT }),
  })
  assert.equal(rewritten.status, 200, await rewritten.text())
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const sql = (query) => execFileSync('sqlite3', ['-json', join(backend.dataDir, 'vellumor.db'), query], { encoding: 'utf8' }).trim()
const rows = (query) => {
  const text = sql(query)
  return text ? JSON.parse(text) : []
}
const drawer = (page) => page.locator('[data-role="chapter-versions"]')

test('a kept version is listed, viewed whole and restored; the replaced text becomes a version', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=1`)
  await page.waitForFunction((text) => document.querySelector('[data-field="chapter-content"] textarea')?.value === text, CURRENT)

  // Unsaved edits are never restored over.
  await editor(page).fill(`${CURRENT}还没保存的一句。`)
  await page.locator('[data-action="open-versions"]').click()
  await drawer(page).locator('[data-role="versions-blocked"]').getByText('未保存的修改').waitFor()
  await drawer(page).locator('[data-role="version-item"]').first().click()
  assert.ok(await drawer(page).locator('[data-action="restore-version"]').isDisabled())
  await page.keyboard.press('Escape')
  await drawer(page).waitFor({ state: 'detached' })
  await page.locator('.vellumor-editor-buttons').getByRole('button', { name: '重新加载' }).click()
  await page.waitForFunction((text) => document.querySelector('[data-field="chapter-content"] textarea')?.value === text, CURRENT)

  await page.locator('[data-action="open-versions"]').click()
  const item = drawer(page).locator('[data-role="version-item"][data-source="autopilot_rewrite"]')
  await item.getByText('自动驾驶改写前').waitFor()
  await item.getByText('旧稿：灯影摇晃，纸船靠岸。').waitFor()
  assert.equal(await drawer(page).locator('[data-role="versions-blocked"]').count(), 0)
  await item.click()
  assert.equal(await drawer(page).locator('[data-role="version-text"]').textContent(), KEPT)
  await screenshot(page, 'chapter-versions-view')

  await drawer(page).locator('[data-action="restore-version"]').click()
  await messageShown(page, '已恢复此版本；恢复前的正文已保存为历史草稿「恢复前」。')
  assert.equal(await editor(page).inputValue(), KEPT)
  assert.equal(await page.locator('[data-role="unsaved-marker"]').count(), 0)

  // The database holds the version, and the text it replaced is kept.
  assert.deepEqual(rows(`SELECT content FROM chapters WHERE novel_id = '${BOOK}' AND number = 1`), [{ content: KEPT }])
  const drafts = rows(`SELECT source, content FROM chapter_drafts WHERE novel_id = '${BOOK}' AND chapter_number = 1 ORDER BY source`)
  assert.deepEqual(drafts, [
    { source: 'autopilot_rewrite', content: KEPT },
    { source: 'pre_restore', content: CURRENT },
  ])
  // The list shows it too, and restoring it back needs no third copy of a text already kept.
  const replaced = drawer(page).locator('[data-role="version-item"][data-source="pre_restore"]')
  await replaced.getByText('恢复前').waitFor()
  await replaced.click()
  await drawer(page).locator('[data-action="restore-version"]').click()
  await messageShown(page, '恢复前的正文已在历史草稿中，未重复保存')
  assert.equal(await editor(page).inputValue(), CURRENT)
  assert.deepEqual(rows(`SELECT content FROM chapters WHERE novel_id = '${BOOK}' AND number = 1`), [{ content: CURRENT }])
  assert.equal(rows(`SELECT id FROM chapter_drafts WHERE novel_id = '${BOOK}' AND chapter_number = 1`).length, 2)
  await screenshot(page, 'chapter-versions-restored')
})
