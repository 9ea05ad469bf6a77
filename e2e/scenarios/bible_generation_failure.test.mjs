// "✦ AI 生成" of the bible panel against a model gateway that refuses the configured key: the author is told in
// Chinese that the generation started and then why it failed, never an English start message, a provider's body
// or a success; nothing of the failed generation is stored.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { connectBackendToGateway, startFakeModel } from '../support/fakeModel.mjs'

const GATEWAY_MISSING = 'skipped: fake_model_serve is not built (it is built with the tests)'

let backend
let browser
let gateway

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-bible-fail', title: '雾港灯语', author: '作者', premise: '少女追查灯塔熄灭之谜。', target_chapters: 10 })
  gateway = await startFakeModel('sk-the-right-key-1234').catch((error) => {
    console.log(`# ${GATEWAY_MISSING}: ${error.message}`)
    return undefined
  })
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

const toast = (page, text) => page.locator('.n-message').filter({ hasText: text }).first()
const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)

test('a refused key ends the bible generation with a Chinese failure and stores nothing', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  // The active connection points at the gateway with a key it refuses (401).
  await connectBackendToGateway(backend.origin, gateway, 'sk-a-wrong-key-5678')

  await page.goto(`${backend.origin}/book/e2e-bible-fail/workbench?chapter=1&tab=bible`)
  const bible = page.locator('[data-testid="bible-panel"]')
  await bible.getByRole('button', { name: '✦ AI 生成' }).first().click()
  await toast(page, '正在后台生成 Bible，完成后自动刷新').waitFor()
  const failure = toast(page, 'Bible 生成失败：模型服务拒绝了 API 密钥（HTTP 401）')
  await failure.waitFor({ timeout: 90000 })
  await screenshot(page, 'bible-generation-refused-key')

  const shown = await page.locator('.n-message').allTextContents()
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
