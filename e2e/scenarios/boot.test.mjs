import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startBackend, tokenFor } from '../support/backend.mjs'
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
  // A book the backend does not know is the not-found page with its way back, not an empty desk.
  await page.locator('[data-state="book-not-found"]').getByRole('button', { name: '返回书库' }).waitFor()
  await screenshot(page, 'boot-workbench-deep-link')
})

test('the static files beside the app are served as themselves; the developers\' architecture page is served but not linked from the library', async () => {
  const svg = await fetch(backend.origin + '/favicon.svg')
  assert.equal(svg.status, 200)
  assert.match(svg.headers.get('content-type') ?? '', /image\/svg\+xml/)
  const icons = await fetch(backend.origin + '/icons.svg')
  assert.equal(icons.status, 200)
  assert.equal((await icons.text()).match(/<symbol /g)?.length, 6)

  const { page, context } = browser
  await page.goto(backend.origin + '/')
  await page.getByText('数据概览').waitFor()
  assert.equal(await page.getByRole('link', { name: '架构文档' }).count(), 0)
  const doc = await context.newPage()
  await doc.goto(backend.origin + '/architecture.html')
  assert.equal(new URL(doc.url()).pathname, '/architecture.html')
  await doc.getByRole('heading', { name: '1. 故事循环' }).waitFor()
  assert.equal(await doc.locator('section h2').count(), 10)
  await doc.locator('label[for="t10"]').click()
  await doc.getByRole('heading', { name: '10. 接口参考（节选）' }).waitFor()
  assert.equal(await doc.getByRole('heading', { name: '1. 故事循环' }).isVisible(), false)
  await screenshot(doc, 'architecture-page')
  await doc.close()
})

test('inside the desktop shell the page learns the port through the bridge and talks to 127.0.0.1 across origins', async () => {
  const created = await fetch(`${backend.origin}/api/v1/novels/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ novel_id: 'e2e-shell', title: '桌面里的书', author: '作者', premise: '', target_chapters: 3 }),
  })
  assert.equal(created.status, 201, await created.text())

  // A stand-in for the shell's bridge: no port for the first calls, then the backend's, and the token the shell
  // started the backend with. The page itself comes from another origin (localhost), as the desktop page does, so
  // every API call is a cross-origin one.
  const { context } = browser
  const page = await context.newPage()
  await page.addInitScript(({ port, token }) => {
    let calls = 0
    window.__portCalls = () => calls
    window.vellumorShell = {
      invoke: async (command) => {
        if (command === 'get_backend_token') return token
        if (command !== 'get_backend_port') throw new Error(`unexpected command ${command}`)
        calls += 1
        return calls < 4 ? 0 : port
      },
    }
  }, { port: backend.port, token: tokenFor(backend.origin) })
  await page.goto(`http://localhost:${backend.port}/`)
  await page.locator('[data-slug="e2e-shell"]').waitFor()
  assert.equal(await page.evaluate(() => window.__portCalls()), 4)
  const apiOrigin = `http://127.0.0.1:${backend.port}`
  const urls = await page.evaluate(() => performance.getEntriesByType('resource').map((entry) => entry.name))
  assert.ok(urls.includes(`${apiOrigin}/health`), urls.join('\n'))
  assert.ok(urls.some((url) => url.startsWith(`${apiOrigin}/api/v1/novels`)), urls.join('\n'))
  assert.ok(urls.includes(`${apiOrigin}/api/stats/global`), urls.join('\n'))
  assert.equal(await page.locator('.n-notification').count(), 0)
  await screenshot(page, 'boot-desktop-mode')
  await page.close()
})
