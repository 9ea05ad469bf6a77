// The author's consoles against the real backend: a model connected through the fake gateway, the prompt
// library browsed, edited and exported, and the per-book preferences of the settings dialog.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
import { downloadedText, openBrowser, screenshot } from '../support/browser.mjs'
import { assertNoRawText } from '../support/textSweep.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt } from '../support/fakeModel.mjs'
import { messageShown } from '../support/messages.mjs'

const KEY = 'sk-fake-console-4242'
let backend
let browser
let gateway

before(async () => {
  backend = await startBackend()
  gateway = await startFakeModelIfBuilt(KEY)
  browser = await openBrowser()
  const created = await fetch(`${backend.origin}/api/v1/novels/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ novel_id: 'e2e-prefs', title: '灯下纸船', author: '作者', premise: '书生夜渡冥河。', target_chapters: 10 }),
  })
  assert.equal(created.status, 201)
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

const tab = (scope, name) => scope.locator('.n-tabs-tab').filter({ hasText: name }).first()
const field = (scope, name) => scope.locator(`[data-field="${name}"] input, [data-field="${name}"] textarea`).first()

test('a model is added, tested against the gateway with the typed key, activated, and replaces the mock', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('.vellumor-sidebar [data-action="open-ai-console"]').click()
  const panel = page.locator('[data-panel="llm-control"]')
  await panel.locator('[data-role="runtime-label"]').filter({ hasText: 'MockProvider' }).waitFor()
  await page.locator('[data-role="console-status"]').filter({ hasText: 'Mock' }).waitFor()

  await panel.locator('[data-action="add-profile"]').click()
  await field(panel, 'profile-name').fill('本地假网关')
  // Bad input stops at the field and sends nothing.
  await field(panel, 'base-url').fill('127.0.0.1/v1')
  await panel.locator('[data-action="test-profile"]').click()
  await panel.locator('[data-error="base_url"]').getByText('Base URL 须以 http:// 或 https:// 开头').waitFor()
  assert.deepEqual(await gateway.requests(), [])
  await field(panel, 'base-url').fill(`${gateway.origin}/v1`)
  await panel.getByText('高级透传参数（兼容国产模型关键入口）').click()
  await field(panel, 'extra_headers').fill('["X-Team"]')
  await panel.locator('[data-action="test-profile"]').click()
  await panel.locator('[data-error="extra_headers"]').getByText('extra_headers 必须是 JSON 对象').waitFor()
  assert.deepEqual(await gateway.requests(), [])
  await field(panel, 'extra_headers').fill('{"X-Team": "e2e"}')

  await field(panel, 'base-url').fill(`${gateway.origin}/v1`)
  await field(panel, 'model').fill('fake-writer-1')
  await field(panel, 'api-key').fill('sk-wrong-key-0000')
  await panel.locator('[data-action="test-profile"]').click()
  // The refusal stays under the buttons in Chinese, says what to do, and never shows the key or the raw answer.
  const outcome = panel.locator('[data-role="test-outcome"]')
  await outcome.filter({ hasText: '测试失败' }).waitFor()
  assert.match(await outcome.innerText(), /密钥/)
  assert.ok(!(await outcome.textContent()).includes('sk-wrong-key-0000'), 'a typed key never shows in a message')
  await assertNoRawText(page, '[data-role="test-outcome"]')

  await field(panel, 'api-key').fill(KEY)
  await panel.locator('[data-action="fetch-models"]').click()
  await messageShown(page, '成功拉取 2 个模型')
  await panel.locator('[data-role="model-hint"]').getByText('已拉取 2 个模型').waitFor()
  await panel.locator('[data-action="test-profile"]').click()
  await panel.locator('[data-role="test-outcome"]').filter({ hasText: '连接成功' }).waitFor()
  const calls = await gateway.requests()
  assert.ok(calls.some((call) => call.method === 'POST' && call.key === KEY), JSON.stringify(calls))
  assert.ok(calls.some((call) => call.key === 'sk-wrong-key-0000'), 'the refused test reached the gateway too')

  await panel.locator('[data-action="activate-profile"]').click()
  await messageShown(page, 'LLM 配置已保存')
  await panel.locator('[data-role="runtime-label"]').filter({ hasText: '运行中：本地假网关' }).waitFor()
  await page.locator('[data-role="active-model"]').filter({ hasText: 'fake-writer-1' }).waitFor()
  await screenshot(page, 'console-llm-active')

  // After a reload the key field is empty again; saving without typing a key keeps the stored one, which
  // still serves a test.
  await page.reload()
  await page.locator('.vellumor-sidebar [data-action="open-ai-console"]').click()
  await panel.locator('[data-role="runtime-label"]').filter({ hasText: '本地假网关' }).waitFor()
  await panel.locator('[data-profile="本地假网关"]').click()
  assert.equal(await field(panel, 'api-key').inputValue(), '')
  await panel.locator('[data-action="save-llm-config"]').click()
  await messageShown(page, 'LLM 配置已保存')
  const before = (await gateway.requests()).length
  await panel.locator('[data-action="test-profile"]').click()
  await panel.locator('[data-role="test-outcome"]').filter({ hasText: '连接成功' }).waitFor()
  const after = await gateway.requests()
  assert.equal(after.slice(before).at(-1).key, KEY)
  // A saved profile lists its models with the stored key, which the page never holds.
  await panel.locator('[data-action="fetch-models"]').click()
  await messageShown(page, '成功拉取 2 个模型')
  const listed = (await gateway.requests()).slice(after.length).filter((call) => call.method === 'GET')
  assert.equal(listed.at(-1)?.key, KEY, JSON.stringify(listed))
})

test('the embedding tab shows the extension status the backend reports and keeps a cloud model across a reload', async () => {
  const { page } = browser
  const openEmbedding = async () => {
    await page.locator('.vellumor-sidebar [data-action="open-ai-console"]').click()
    const loaded = page.waitForResponse((response) => response.url().endsWith('/system/extensions-status'))
    await tab(page, '嵌入模型').click()
    await loaded
    return page.locator('[data-panel="embedding"]')
  }
  await page.goto(backend.origin + '/')
  let panel = await openEmbedding()
  const cloud = panel.locator('[data-field="embedding-cloud"]')
  if ((await cloud.getAttribute('aria-checked')) === 'true') await cloud.click()
  const status = await (await fetch(`${backend.origin}/api/v1/system/extensions-status`)).json()
  await panel.locator(status.all_installed ? '[data-role="extensions-installed"]' : '[data-action="install-extensions"]').waitFor()

  await cloud.click()
  await field(panel, 'embedding-key').fill(KEY)
  const embeddingGateway = 'http://127.0.0.1:9/v1'
  await field(panel, 'embedding-base-url').fill(embeddingGateway)
  await field(panel, 'embedding-model').fill('fake-embed-1')
  const saved = page.waitForResponse((response) => response.url().endsWith('/settings/embedding/') && response.request().method() === 'PUT')
  await panel.locator('[data-action="save-embedding"]').click()
  assert.equal((await saved).status(), 200)

  await page.reload()
  panel = await openEmbedding()
  await panel.locator('[data-field="embedding-cloud"][aria-checked="true"]').waitFor()
  assert.equal(await field(panel, 'embedding-base-url').inputValue(), embeddingGateway)
  assert.equal(await field(panel, 'embedding-key').inputValue(), '')
})

test('the prompt plaza lists the seeded library, edits a node as a new version, rolls back and exports', async () => {
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('.vellumor-sidebar [data-action="open-prompt-plaza"]').click()
  const plaza = page.locator('[data-panel="prompt-plaza"]')
  const cards = plaza.locator('.vellumor-node-card')
  await cards.first().waitFor()
  const total = await cards.count()
  assert.ok(total > 5, `seeded cards: ${total}`)

  await field(plaza, 'plaza-search').fill('JSON')
  await plaza.locator('[data-role="search-result"]').waitFor()
  assert.ok((await cards.count()) < total)
  await field(plaza, 'plaza-search').fill('')

  const card = cards.first()
  const nodeKey = await card.getAttribute('data-node-key')
  await card.click()
  const detail = page.locator('[data-panel="prompt-detail"]')
  const system = field(detail, 'prompt-system')
  await system.waitFor()
  const original = await system.inputValue()
  await system.fill(`${original}\n（端到端测试追加的一行）`)
  await detail.locator('[data-role="prompt-unsaved"]').waitFor()
  await field(detail, 'change-summary').fill('端到端：追加一行')
  await detail.locator('[data-action="save-prompt"]').click()
  await messageShown(page, '已创建新版本')
  await tab(detail, '版本历史').click()
  await detail.getByText('端到端：追加一行').waitFor()
  const rollbacks = detail.locator('[data-action="rollback"]')
  assert.ok((await rollbacks.count()) >= 1)
  await rollbacks.first().click()
  await messageShown(page, '已回滚到')
  const stored = await (await fetch(`${backend.origin}/api/v1/llm-control/prompts/${nodeKey}`)).json()
  assert.equal(stored.system, original)
  await screenshot(page, 'plaza-detail-history')
  await page.locator('[data-role="prompt-overlay"]').getByRole('button', { name: '关闭' }).click()

  const [download] = await Promise.all([page.waitForEvent('download'), plaza.locator('[data-action="plaza-export"]').click()])
  assert.match(download.suggestedFilename(), /^prompts-backup-\d{4}-\d{2}-\d{2}\.json$/)
  const exported = JSON.parse(await downloadedText(download))
  assert.ok(Array.isArray(exported.prompts) && exported.prompts.length === total)
  await messageShown(page, '已导出')

  // A file that is not the export format is refused in the browser; nothing is sent.
  let importSent = false
  page.on('request', (request) => {
    if (request.url().endsWith('/prompts/import')) importSent = true
  })
  await plaza.getByRole('button', { name: '导入 JSON' }).click()
  await page.locator('[data-field="import-file"]').setInputFiles({ name: 'list.json', mimeType: 'application/json', buffer: Buffer.from('[1, 2]') })
  await page.locator('[data-action="confirm-import"]').click()
  await messageShown(page, 'JSON 中需包含 prompts 数组')
  assert.equal(importSent, false)
})

test('per-book preferences save only their own keys and hold after a reload; bad thresholds are refused before sending', async () => {
  const { page } = browser
  const sent = []
  page.on('request', (request) => {
    if (request.method() === 'PUT' && request.url().endsWith('/api/v1/novels/e2e-prefs')) sent.push(request.postDataJSON())
  })
  await page.goto(`${backend.origin}/book/e2e-prefs/workbench`)
  await page.getByRole('button', { name: '打开设置' }).click()
  const dialog = page.locator('.vellumor-settings-modal')
  await tab(dialog, '写作偏好').click()
  const phase = dialog.locator('[data-pref="phase_display_mode"]')
  await phase.waitFor()
  assert.equal(await phase.getAttribute('aria-checked'), 'false')
  await phase.click()
  await messageShown(page, '已保存')
  assert.deepEqual(sent, [{ generation_prefs: { phase_display_mode: true } }])

  await tab(dialog, '全托管控制').click()
  await field(dialog, 'converge').fill('0.95')
  await dialog.locator('[data-action="save-thresholds"]').click()
  await dialog.locator('[data-role="threshold-error"]').getByText('内置着陆为 0.92').waitFor()
  assert.equal(sent.length, 1)

  await page.reload()
  await page.getByRole('button', { name: '打开设置' }).click()
  await tab(dialog, '写作偏好').click()
  await dialog.locator('[data-pref="phase_display_mode"][aria-checked="true"]').waitFor()
  await screenshot(page, 'settings-writing-prefs')
  await tab(dialog, '模型引擎').click()
  await dialog.locator('[data-action="save-engine"]').waitFor()
  await tab(dialog, '关于笺舟').click()
  await dialog.locator('.vellumor-about-brand').getByText('Vellumor · 笺舟').waitFor()
})
