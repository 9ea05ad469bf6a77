// The prompt plaza's "Anti-AI 防御" tab against the real backend: the seven layers with the rule base's size, a
// pasted passage scanned with its grade, bars and hits, and the framing rules and scene allow-list.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const tab = (scope, name) => scope.locator('.n-tabs-tab').filter({ hasText: name }).first()

test('the Anti-AI tab scans a pasted passage and lists the layers, rules and scenes', async () => {
  await requireRoute(backend.origin, '/api/v1/anti-ai/stats')
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('.vellumor-sidebar [data-action="open-prompt-plaza"]').click()
  const plaza = page.locator('[data-panel="prompt-plaza"]')
  await tab(plaza, 'Anti-AI 防御').click()
  const board = plaza.locator('[data-role="anti-ai-dashboard"]')
  await board.waitFor()
  assert.equal(await plaza.locator('[data-state="pending-anti-ai"]').count(), 0)

  // 概览: every layer runs, and the rule base counts the table's 51 rows.
  await board.locator('[data-role="cliche-patterns"]').filter({ hasText: '51' }).waitFor()
  assert.equal(await board.locator('[data-layer][data-active="true"]').count(), 7)
  await screenshot(page, 'anti-ai-overview')

  // 快速扫描: nothing to scan until there is text.
  await tab(board, '快速扫描').click()
  const scanButton = board.locator('[data-role="anti-ai-scan"]')
  assert.equal(await scanButton.isDisabled(), true)
  await board.locator('[data-role="anti-ai-text"] textarea').fill('她的指尖泛白。他向前一步——又停住了，目光深邃。')
  await scanButton.click()
  const result = board.locator('[data-role="anti-ai-result"]')
  await result.waitFor()
  assert.equal((await result.locator('[data-role="anti-ai-assessment"]').innerText()).trim(), '严重')
  assert.equal(await result.locator('[data-role="anti-ai-assessment"]').evaluate((node) => getComputedStyle(node).color), 'rgb(220, 38, 38)')
  const hits = result.locator('[data-role="anti-ai-hit"]')
  assert.equal(await hits.count(), 4)
  await hits.first().getByText('指尖泛白').first().waitFor()
  await hits.first().getByText('→ 用行为传递紧张感').waitFor()
  const bars = result.locator('[data-role="anti-ai-distribution"] [data-category]')
  assert.deepEqual(await bars.evaluateAll((nodes) => nodes.map((node) => node.dataset.category)), ['微表情', '句式', '俗套'])
  await result.getByText('紧急：发现 1 处严重AI味模式（指尖泛白），必须修改').waitFor()
  await screenshot(page, 'anti-ai-scan')

  // 规则 and 白名单 come from the backend's framing rules and scene manager.
  await tab(board, '规则').click()
  await board.locator('[data-role="anti-ai-rule"]').nth(7).waitFor()
  assert.equal(await board.locator('[data-role="anti-ai-rule"]').count(), 8)
  await tab(board, '白名单').click()
  await board.locator('[data-role="anti-ai-scene"]').filter({ hasText: '战斗' }).waitFor()
  assert.ok((await board.locator('[data-role="anti-ai-scene"]').count()) >= 6)
  await screenshot(page, 'anti-ai-allowlist')
})
