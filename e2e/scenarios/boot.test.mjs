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

test('the page boots from the backend: splash first, then the library frame in Chinese', async (t) => {
  const { page, consoleErrors } = browser
  const started = Date.now()
  const response = await page.goto(backend.origin + '/')
  assert.equal(response.status(), 200)
  const html = await response.text()
  assert.match(html, /id="boot-splash"/)
  assert.match(html, /正在启动本地服务，请稍候…/)

  await page.getByRole('heading', { name: '笺舟 · 长篇叙事工作台' }).waitFor()
  // Reported, not asserted: speed targets belong to the benchmarks.
  const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1)
  t.diagnostic(`library frame shown ${Date.now() - started} ms after navigation; first contentful paint at ${Math.round(paint)} ms`)
  assert.equal(await page.locator('#boot-splash').count(), 0)
  assert.equal(await page.title(), 'Vellumor · 笺舟')
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN')
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'light')

  // Nothing may come from another host: every request stays on the backend's origin.
  const foreign = await page.evaluate((origin) =>
    performance.getEntriesByType('resource').map((entry) => entry.name).filter((url) => !url.startsWith(origin)), backend.origin)
  assert.deepEqual(foreign, [])
  assert.deepEqual(consoleErrors, [])
  await screenshot(page, 'boot-library')
})

test('a client path is served the app and an unknown view renders inside the frame', async () => {
  const { page } = browser
  const response = await page.goto(backend.origin + '/book/nothing-here/workbench')
  assert.equal(response.status(), 200)
  await page.getByText('书目列表').waitFor()
  await screenshot(page, 'boot-workbench-deep-link')
})
