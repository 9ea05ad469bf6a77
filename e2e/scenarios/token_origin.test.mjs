// The author opens the address the backend printed, with its token, in an ordinary browser; then visits another
// web server on 127.0.0.1. That server must never see the token: browsers send a host's cookies to all of its
// ports, so the page keeps the token in its own origin's storage instead.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { after, before, test } from 'node:test'
import { createNovel, startBackend } from '../support/backend.mjs'
import { openBrowser, switchToManagedDesk } from '../support/browser.mjs'

let backend
let browser
let other
const seen = []

before(async () => {
  backend = await startBackend()
  await createNovel(backend.origin, { novel_id: 'e2e-token', title: '灯下渡河记', author: '作者', premise: '书生夜渡冥河。', target_chapters: 10 })
  // Another local server, as any tool on the author's machine may run: it records everything it is sent.
  other = createServer((request, response) => {
    let body = ''
    request.on('data', (chunk) => (body += chunk))
    request.on('end', () => {
      seen.push({ url: request.url, headers: request.headers, body })
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
      response.end('<!doctype html><title>other</title><p>another local server</p>')
    })
  })
  await new Promise((done) => other.listen(0, '127.0.0.1', done))
  browser = await openBrowser({ carryTokens: false })
})
after(async () => {
  await browser?.close()
  await new Promise((done) => (other ? other.close(done) : done()))
  await backend?.stop()
})

test('the page works from the printed address, drops the token from it, and another local port never receives it', async () => {
  const { page, context } = browser
  await page.goto(`${backend.origin}/?token=${backend.token}`)
  // The library answers only requests that show the token: the page sends it itself.
  await page.getByText('灯下渡河记').first().waitFor()
  assert.doesNotMatch(page.url(), /token/)
  assert.deepEqual(await context.cookies(), [])

  // A reload and a page of the book still work, from the token the page kept for its own origin.
  await page.goto(`${backend.origin}/book/e2e-token/workbench`)
  await page.locator('[data-stat="chapters"]').waitFor()
  // The live log is an event source, which cannot send a header: it shows the token in its own address.
  await switchToManagedDesk(page)
  await page.locator('[data-tab="operations"]').click()
  await page.locator('[data-testid="terminal-connection"]').getByText(/^已连接/).waitFor({ timeout: 20000 })

  const otherOrigin = `http://127.0.0.1:${other.address().port}`
  await page.goto(`${otherOrigin}/`)
  await page.getByText('another local server').waitFor()
  // What a page of that origin can read of the backend's token: nothing.
  const stored = await page.evaluate(() => JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage }, cookie: document.cookie }))
  assert.equal(stored.includes(backend.token), false, stored)
  await page.evaluate((url) => fetch(url, { method: 'POST', body: 'x', credentials: 'include' }), `${otherOrigin}/probe`)
  assert.ok(seen.length >= 2, 'the other server was visited')
  for (const request of seen) assert.equal(JSON.stringify(request).includes(backend.token), false, JSON.stringify(request))
})
