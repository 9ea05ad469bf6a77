// The operations tab of the managed desk with the worker on: a started book's live log terminal connects to
// the log stream ("实时日志", "SSE") and shows lines; the switch shows the workflow graph instead.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist'), env: { DISABLE_AUTO_DAEMON: '0' } })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-ops', title: '灯塔', author: '作者', target_chapters: 3 })
  await requireRoute(backend.origin, '/api/v1/autopilot/e2e-ops/stream-debug')
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('the live log terminal connects and shows the book\'s lines', async () => {
  const { page } = browser
  const started = await fetch(`${backend.origin}/api/v1/autopilot/e2e-ops/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target_chapters: 3 }),
  })
  assert.equal(started.status, 200)
  await page.goto(`${backend.origin}/book/e2e-ops/workbench`)
  await switchToManagedDesk(page)
  await page.locator('[data-tab="operations"]').click()
  const terminal = page.locator('[data-testid="autopilot-terminal"]')
  await terminal.getByText('实时日志').waitFor()
  await page.locator('[data-testid="terminal-connection"]').getByText(/^已连接/).waitFor({ timeout: 20000 })
  await page.locator('[data-testid="terminal-line"]').first().waitFor({ timeout: 30000 })
  await screenshot(page, 'autopilot-operations-terminal')

  await page.locator('[data-testid="operations-switch"]').click()
  await terminal.waitFor({ state: 'detached' })
  await screenshot(page, 'autopilot-operations-dag')
})
