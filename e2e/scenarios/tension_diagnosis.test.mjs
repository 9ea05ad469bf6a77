// The desk's "🔍 张力诊断" against a scripted model: the author describes where the chapter is stuck and gets
// the level, the missing elements and numbered suggestions; the request carries the description and no other book.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'
import { assertNoRawText } from '../support/textSweep.mjs'

const KEY = 'sk-tension-key-1234'

let backend
let browser
let gateway

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-tension', title: '雨巷', author: '作者', premise: '信使在雨夜被追杀。', target_chapters: 5 })
  const saved = await api('/novels/e2e-tension/chapters', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ chapter_id: 'e2e-tension-c1', number: 1, title: '雨夜', content: '雨下了一夜。信使躲在巷口，听着脚步声远去。' }),
  })
  assert.equal(saved.status, 201, await saved.text())
  gateway = await startFakeModelIfBuilt(KEY)
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

test('"🔍 张力诊断" shows the level, the missing elements and the suggestions', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await useGateway(backend.origin, gateway, KEY)
  await gateway.answer(JSON.stringify({
    diagnosis: '追兵只在远处出现，主角没有必须立刻做出的选择。',
    tension_level: 'low',
    missing_elements: ['倒计时', '代价'],
    suggestions: ['让追兵在天亮前封锁巷口', '让信使必须在信与同伴之间二选一'],
  }))

  await page.goto(`${backend.origin}/book/e2e-tension/workbench?chapter=1`)
  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
  const button = page.locator('[data-action="open-tension-diagnosis"]')
  assert.equal(await button.getAttribute('title'), '诊断当前章节张力缺口')
  await button.click()
  const dialog = page.locator('[data-role="tension-diagnosis-dialog"]')
  await dialog.getByText('诊断当前章节张力缺口，识别缺失元素并给出突破建议。').waitFor()
  await dialog.locator('[data-field="stuck-reason"] textarea').fill('人物对话没有冲突')
  await dialog.getByRole('button', { name: '开始分析' }).click()
  await dialog.locator('[data-role="tension-diagnosis-result"]').waitFor({ timeout: 60000 })
  assert.equal((await dialog.locator('[data-role="tension-level"]').textContent()).trim(), '低张力 ⚠')
  await dialog.getByText('追兵只在远处出现，主角没有必须立刻做出的选择。').waitFor()
  assert.deepEqual((await dialog.locator('[data-role="missing-element"]').allTextContents()).map((text) => text.trim()), ['倒计时', '代价'])
  const suggestions = (await dialog.locator('[data-role="tension-suggestion"]').allTextContents()).map((text) => text.trim())
  assert.deepEqual(suggestions, ['1. 让追兵在天亮前封锁巷口', '2. 让信使必须在信与同伴之间二选一'])
  await screenshot(page, 'tension-diagnosis')

  const calls = (await gateway.requests()).filter((request) => request.path.endsWith('/chat/completions') || request.path.endsWith('/responses'))
  assert.equal(calls.length, 1)
})

test('an answer that cannot be read is a failure with a retry, never a verdict', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await useGateway(backend.origin, gateway, KEY)
  await gateway.answer('这不是诊断，只是一段话。')
  await page.goto(`${backend.origin}/book/e2e-tension/workbench?chapter=1`)
  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
  await page.locator('[data-action="open-tension-diagnosis"]').click()
  const dialog = page.locator('[data-role="tension-diagnosis-dialog"]')
  await dialog.getByRole('button', { name: '开始分析' }).click()
  const failure = dialog.locator('[data-role="tension-diagnosis-failure"]')
  await failure.waitFor({ timeout: 60000 })
  assert.match(await failure.innerText(), /张力诊断没有完成：模型返回的内容无法解析/)
  assert.equal(await dialog.locator('[data-role="tension-diagnosis-result"]').count(), 0)
  await assertNoRawText(page, '[data-role="tension-diagnosis-dialog"]')
  await screenshot(page, 'tension-diagnosis-failed')
  // A retry with a readable answer gives the verdict and clears the failure.
  await gateway.answer(JSON.stringify({ diagnosis: '冲突悬而未决。', tension_level: 'medium', missing_elements: ['倒计时'], suggestions: ['给追兵一个期限'] }))
  await failure.locator('[data-action="retry-tension-diagnosis"]').click()
  await dialog.locator('[data-role="tension-diagnosis-result"]').waitFor({ timeout: 60000 })
  assert.equal(await failure.count(), 0)
})
