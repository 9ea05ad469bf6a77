// "✦ AI 生成" of the bible panel against a model gateway that refuses the configured key: the author is told in
// Chinese that the generation started and then why it failed, never an English start message, a provider's body
// or a success; nothing of the failed generation is stored.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, screenshotBothSizes } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'
import { messageShown, shownMessages } from '../support/messages.mjs'

let backend
let browser
let gateway

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-bible-fail', title: '雾港灯语', author: '作者', premise: '少女追查灯塔熄灭之谜。', target_chapters: 10 })
  // A wizard book whose worldbuilding the keyless mock wrote before any model was configured.
  await createNovel(backend.origin, { novel_id: 'e2e-cast-fail', title: '雾港群像', author: '作者', premise: '少女追查灯塔熄灭之谜。', target_chapters: 10 })
  const world = await fetch(`${backend.origin}/api/v1/bible/novels/e2e-cast-fail/generate-stream?stage=worldbuilding`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  assert.match(await world.text(), /event: done/)
  gateway = await startFakeModelIfBuilt('sk-the-right-key-1234')
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)

test('a refused key ends the bible generation with a Chinese failure and stores nothing', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  // The active connection points at the gateway with a key it refuses (401).
  await useGateway(backend.origin, gateway, 'sk-a-wrong-key-5678')

  await page.goto(`${backend.origin}/book/e2e-bible-fail/workbench?chapter=1&tab=bible`)
  const bible = page.locator('[data-testid="bible-panel"]')
  await bible.getByRole('button', { name: '✦ AI 生成' }).first().click()
  await messageShown(page, '正在后台生成 Bible，完成后自动刷新')
  await messageShown(page, 'Bible 生成失败：模型服务拒绝了 API 密钥', { timeout: 90000 })
  await screenshot(page, 'bible-generation-refused-key')

  const shown = await shownMessages(page)
  for (const text of shown) {
    assert.doesNotMatch(text, /Bible generation started|HTTP 401:|Incorrect|invalid_api_key|parse error|生成成功|已生成/, text)
  }
  const status = await (await api('/bible/novels/e2e-bible-fail/bible/status')).json()
  assert.equal(status.generating, false)
  assert.match(status.error, /^模型服务拒绝了 API 密钥（HTTP 401）/)
  const stored = await (await api('/bible/novels/e2e-bible-fail/bible')).json()
  assert.deepEqual([stored.characters.length, stored.locations.length, stored.style_notes.length], [0, 0, 0])
  const calls = await gateway.requests()
  assert.ok(calls.some((call) => call.method === 'POST' && call.key === 'sk-a-wrong-key-5678'), JSON.stringify(calls))
})

test('the wizard\'s streamed characters step with a refused key says the key was refused, not that the answer was unusable', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await useGateway(backend.origin, gateway, 'sk-a-wrong-key-5678')
  await page.goto(backend.origin + '/')
  await page.locator('[data-slug="e2e-cast-fail"]').click({ position: { x: 20, y: 20 } })
  // The wizard reopens on its finished first step; going on starts the characters stream.
  const wizard = page.locator('.vellumor-wizard')
  await wizard.getByText('文风公约与世界观生成完成').waitFor()
  await wizard.locator('[data-action="wizard-next"]').click()
  const step = wizard.locator('[data-stage="characters"]')
  const failure = step.locator('[data-role="stage-error"]')
  await failure.getByText('模型服务拒绝了 API 密钥', { exact: false }).waitFor({ timeout: 90000 })
  assert.doesNotMatch(await failure.textContent(), /无法解析|HTTP 401:|invalid_api_key/)
  assert.equal(await step.getByText('人物生成完成').count(), 0)
  await screenshotBothSizes(page, 'wizard-characters-refused-key')
  const stored = await (await api('/bible/novels/e2e-cast-fail/bible')).json()
  assert.equal(stored.characters.length, 0)
})
