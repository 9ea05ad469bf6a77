// The right panel's "当前语境": the author's instruction for the open chapter is saved when the field is left,
// and the desk's context preview carries it as "【作者指令】" in Layer 1.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)
const json = (method, body) => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-context', title: '渡口', author: '作者', premise: '船夫林舟在渡口等一封迟到十年的信。', target_chapters: 5 })
  // Chapter 2 is not written yet: the chapter route refuses empty text, so it holds a blank.
  for (const [number, content] of [[1, '林舟在渡口等了一夜，灯一直没灭。'], [2, ' ']]) {
    await createChapter(backend.origin, 'e2e-context', { chapter_id: `e2e-context-c${number}`, number, title: `第${number}章`, content })
  }
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('an instruction typed in "当前语境" is saved on blur and reaches Layer 1 of the context preview', async () => {
  await requireRoute(backend.origin, '/api/v1/novels/e2e-context/context/retrieve', json('POST', {}))
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-context/workbench?chapter=2`)
  await page.getByRole('button', { name: '写作支撑' }).click()
  await page.locator('.vellumor-settings-tabs').getByText('当前语境').first().click()
  const panel = page.locator('[data-panel="context"]')
  await panel.waitFor()
  await panel.getByText('本章无到期伏笔').waitFor()
  const field = panel.locator('[data-role="generation-hint"] textarea')
  await field.fill('多写对话，场景定在夜里的渡口。')
  await field.blur()
  await panel.locator('[data-role="hint-status"]').getByText('已保存').waitFor()
  const chapter = await (await api('/novels/e2e-context/chapters/2')).json()
  assert.equal(chapter.generation_hint, '多写对话，场景定在夜里的渡口。')
  await screenshot(page, 'chapter-context-panel')

  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
  await page.locator('[data-action="quick-generate"]').click()
  const dialog = page.locator('[data-role="chapter-generate-dialog"]')
  await dialog.locator('[data-action="preview-context"]').click()
  await dialog.locator('[data-role="preview-layer1"]').waitFor({ timeout: 30000 })
  const layer1 = await dialog.locator('[data-role="preview-layer1"]').textContent()
  assert.ok(layer1.includes('【作者指令】多写对话，场景定在夜里的渡口。'), layer1)
  assert.ok(layer1.includes('梗概主轴：船夫林舟在渡口等一封迟到十年的信。'), layer1)
  const layer2 = await dialog.locator('[data-role="preview-layer2"]').textContent().catch(() => '')
  const answer = await (await api('/novels/e2e-context/context/retrieve', json('POST', { chapter_number: 2, outline: '林舟收到信。', max_tokens: 16000 }))).json()
  assert.ok(answer.layer2.content.includes('【最近章节】'), JSON.stringify(answer.layer2))
  assert.ok(answer.layer2.content.includes('林舟在渡口等了一夜'), layer2 || answer.layer2.content)
  await screenshot(page, 'chapter-context-preview')
})
