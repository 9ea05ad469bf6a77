import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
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

const queueOf = (page) =>
  page.locator('[data-queue-entry]').evaluateAll((items) =>
    items.map((item) => `${item.querySelector('strong').textContent}${item.dataset.chosen === 'true' ? '✓' : '✗'}`),
  )
// Clicks the quota slider's rail at a fraction of its width (0: 1, 1: 3).
const setQuota = async (page, fraction) => {
  const rail = await page.locator('[data-slider="quota"] .n-slider-rail').boundingBox()
  await page.mouse.click(rail.x + rail.width * fraction, rail.y + rail.height / 2)
}
const tokensOf = async (page) => Number((await page.locator('[data-stat="tokens"]').textContent()).replace(/\D+/g, ''))

test('the scheduler simulator ranks the sample characters and follows its switches and slider', async () => {
  const { page, consoleErrors } = browser
  await page.goto(backend.origin + '/debug/scheduler')
  await page.getByRole('heading', { name: '角色上下文调度模拟器' }).waitFor()

  // Defaults: 艾达 is mentioned, two characters enter the context.
  assert.deepEqual(await queueOf(page), ['艾达✓', '林羽✓', '苏晴✗'])
  const prompt = page.locator('[data-prompt-block]')
  assert.match(await prompt.textContent(), /\[连续性约束\] 艾达 刚在上一章出场，需保持人设一致性。/)
  assert.equal(await page.locator('[data-stat="chosen"]').textContent(), '选中角色: 2')
  const defaultTokens = await tokensOf(page)
  assert.equal(defaultTokens, Math.ceil([...(await prompt.textContent())].length / 4))

  // Both mentions on: the mentioned pair leads in table order.
  await page.locator('[data-switch="mention-su"]').click()
  assert.deepEqual(await queueOf(page), ['艾达✓', '苏晴✓', '林羽✗'])

  // Both off, quota 1: only 林羽.
  await page.locator('[data-switch="mention-ada"]').click()
  await page.locator('[data-switch="mention-su"]').click()
  await setQuota(page, 0.02)
  await page.locator('[data-value="quota"]', { hasText: '1' }).waitFor()
  assert.deepEqual(await queueOf(page), ['林羽✓', '苏晴✗', '艾达✗'])
  assert.equal(await page.locator('[data-stat="chosen"]').textContent(), '选中角色: 1')
  assert.ok((await tokensOf(page)) < defaultTokens)

  // Quota 3: everyone enters.
  await setQuota(page, 0.98)
  await page.locator('[data-value="quota"]', { hasText: '3' }).waitFor()
  assert.deepEqual(await queueOf(page), ['林羽✓', '苏晴✓', '艾达✓'])
  await screenshot(page, 'scheduler-simulator')
  assert.deepEqual(consoleErrors, [])
})
