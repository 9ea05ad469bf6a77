// The desk's "⚡ 快速生成" dialog without a model key: the outline is pre-analysed when the field is left,
// "预览" shows the four token tags and the three layers the model would receive, led by the sandglass directive,
// and "开始生成" streams the phases into the log and the mock's prose into the output, which "保存到所选章节"
// stores. "🔄 重新生成" on a chapter with nothing stored goes on after telling so.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-generate', title: '港口', author: '作者', premise: '船夫在港口等一封信。', target_chapters: 5 })
  await createChapter(backend.origin, 'e2e-generate', { chapter_id: 'e2e-generate-c1', number: 1, title: '等信', content: '船夫在港口等了一夜。' })
  await createChapter(backend.origin, 'e2e-generate', { chapter_id: 'e2e-generate-c2', number: 2, title: '空章', content: ' ' })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

// Opens chapter `number` on the assisted desk; `before` runs on the page first (e.g. typing into the editor),
// then `action` opens the dialog, which is returned once its `title` shows.
async function openDialog(number, action, title, before = async () => {}) {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-generate/workbench?chapter=${number}`)
  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
  await before(page)
  await page.locator(`[data-action="${action}"]`).click()
  const dialog = page.locator('[data-role="chapter-generate-dialog"]')
  await dialog.getByText(title).waitFor()
  return dialog
}

test('"⚡ 快速生成" pre-analyses the outline and previews the context layers', async () => {
  await requireRoute(backend.origin, '/api/v1/novels/e2e-generate/context/retrieve', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  const { page } = browser
  const dialog = await openDialog(1, 'quick-generate', 'AI 生成本章（含一致性检查）')
  const outline = dialog.locator('[data-field="generate-outline"] textarea')
  assert.match(await outline.inputValue(), /承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。$/)
  await outline.fill('船夫在码头等到了送信人，两人争执信的去向。')
  await dialog.locator('[data-field="generate-outline"] textarea').blur()
  await dialog.locator('[data-role="scene-analysed"]').waitFor({ timeout: 30000 })
  assert.equal((await dialog.locator('[data-role="scene-analysed"]').textContent()).trim(), '已预分析')
  assert.equal((await dialog.locator('[data-action="start-generation"]').textContent()).trim(), '开始生成')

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

test('"开始生成" streams the phases and the prose, and "保存到所选章节" stores it', async () => {
  const { page } = browser
  const dialog = await openDialog(1, 'quick-generate', 'AI 生成本章（含一致性检查）')
  await dialog.locator('[data-field="generate-outline"] textarea').fill('船夫在码头等到了送信人。')
  await dialog.locator('[data-action="start-generation"]').click()
  await dialog.getByText('实时日志', { exact: true }).waitFor({ timeout: 60000 })
  await dialog.getByText('生成完成', { exact: true }).waitFor({ timeout: 120000 })
  const events = (await dialog.locator('[data-role="generation-event"]').allTextContents()).map((text) => text.trim())
  assert.ok(events.length <= 7, events.join(' | '))
  assert.ok(events.some((entry) => entry.includes('质检与收尾')), events.join(' | '))
  const output = await dialog.locator('[data-field="generated-output"] textarea').inputValue()
  assert.ok(output.endsWith('。') && !output.startsWith('{'), output)
  await screenshot(page, 'chapter-generate-run')
  await dialog.locator('[data-action="save-generated"]').click()
  await page.locator('[data-role="chapter-generate-dialog"]').waitFor({ state: 'detached', timeout: 30000 })
  const stored = await (await api('/novels/e2e-generate/chapters/1')).json()
  assert.equal(stored.content, output)
  // The run's quality check stays on the desk's "本章舞台" for its chapter.
  await page.locator('[data-tab="elements"]').click()
  const quality = page.locator('[data-card="generation-quality"]')
  await quality.getByText('一致性报告').waitFor({ timeout: 30000 })
  assert.equal(await quality.locator('[data-role="other-chapter"]').count(), 0)
})

test('"🔄 重新生成" on a chapter with nothing stored says so and generates', async () => {
  const { page } = browser
  // Unsaved text shows the button; the stored chapter is still empty.
  const dialog = await openDialog(2, 'regenerate', '🔄 重新生成本章', (desk) =>
    desk.locator('[data-field="chapter-content"] textarea').fill('尚未保存的草稿。'),
  )
  await dialog.locator('[data-action="start-generation"]').click()
  await page.getByText('当前无正文可快照，将直接继续生成').waitFor({ timeout: 30000 })
  await dialog.getByText('生成完成', { exact: true }).waitFor({ timeout: 120000 })
})
