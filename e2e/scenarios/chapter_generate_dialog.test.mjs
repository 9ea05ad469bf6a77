// The desk's "⚡ 快速生成" dialog without a model key: the outline is pre-analysed when the field is left, and
// "预览" shows the four token tags and the three layers the model would receive, led by the sandglass directive.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, routeExists, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-generate', title: '港口', author: '作者', premise: '船夫在港口等一封信。', target_chapters: 5 })
  const saved = await api('/novels/e2e-generate/chapters', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ chapter_id: 'e2e-generate-c1', number: 1, title: '等信', content: '船夫在港口等了一夜。' }),
  })
  assert.equal(saved.status, 201, await saved.text())
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('"⚡ 快速生成" pre-analyses the outline and previews the context layers', async (t) => {
  const probe = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }
  if (!(await routeExists(backend.origin, '/api/v1/novels/e2e-generate/context/retrieve', probe))) {
    return t.skip('skipped: the context retrieval route is not served yet')
  }
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-generate/workbench?chapter=1`)
  await page.getByRole('radio', { name: '辅助撰稿' }).check({ force: true })
  await page.locator('[data-action="quick-generate"]').click()
  const dialog = page.locator('[data-role="chapter-generate-dialog"]')
  await dialog.getByText('AI 生成本章（含一致性检查）').waitFor()
  const outline = dialog.locator('[data-field="generate-outline"] textarea')
  assert.match(await outline.inputValue(), /承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。$/)
  await outline.fill('船夫在码头等到了送信人，两人争执信的去向。')
  await dialog.locator('[data-field="generate-outline"] textarea').blur()
  await dialog.locator('[data-role="scene-analysed"]').waitFor({ timeout: 30000 })
  assert.equal((await dialog.locator('[data-role="scene-analysed"]').textContent()).trim(), '已预分析')
  assert.equal(await dialog.locator('[data-action="start-generation"]').isDisabled(), true)
  await dialog.getByText('章节生成随写作工作流上线').waitFor()

  await dialog.locator('[data-action="preview-context"]').click()
  await dialog.locator('[data-role="preview-layer1"]').waitFor({ timeout: 30000 })
  const tags = (await dialog.locator('[data-role="preview-tag"]').allTextContents()).map((text) => text.trim())
  assert.equal(tags.length, 4)
  assert.match(tags[0], /^L1 核心 \d+ tok$/)
  assert.match(tags[3], /^合计 \d+ \/ 16000$/)
  const layer1 = await dialog.locator('[data-role="preview-layer1"]').textContent()
  assert.ok(layer1.includes('⏳生命周期行为准则'), layer1)
  assert.equal((await dialog.locator('[data-action="preview-context"]').textContent()).trim(), '重新获取')
  await screenshot(page, 'chapter-generate-dialog')
})
