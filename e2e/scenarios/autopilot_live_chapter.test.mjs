// A book written by the autopilot against a slow model gateway that answers like the keyless mock (the mock
// itself writes a chapter before a page can watch it): the cockpit shows the story pipeline's ten steps and types
// the chapter out while it streams.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, routeExists, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'

const KEY = 'sk-e2e-live-0123456789'
const BOOK = 'e2e-live'
const MISSING = 'skipped: the autopilot chapter stream is not served by this backend'
const LONG = { timeout: 180000 }

let backend
let browser
let gateway
let served = false

before(async () => {
  gateway = await startFakeModelIfBuilt(KEY, { mockAnswers: true, pieceDelayMs: 80, answerDelayMs: 300 })
  backend = await startBackend({
    uiDir: join(repoRoot, 'frontend', 'dist'),
    env: { DISABLE_AUTO_DAEMON: '0', VELLUMOR_AUTOPILOT_POLL_SECONDS: '0.2' },
  })
  browser = await openBrowser()
  served = await routeExists(backend.origin, `/api/v1/autopilot/${BOOK}/chapter-stream`)
  if (!gateway || !served) return
  await useGateway(backend.origin, gateway, KEY)
  await createNovel(backend.origin, { novel_id: BOOK, title: '慢潮', author: '作者', target_chapters: 2 })
  const approve = await fetch(`${backend.origin}/api/v1/novels/${BOOK}/auto-approve-mode`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ auto_approve_mode: true }),
  })
  assert.equal(approve.status, 200)
})
after(async () => {
  await browser?.close()
  await backend?.stop()
  await gateway?.stop()
})

// The length of the cockpit's live preview text.
const previewLength = (page) =>
  page.locator('[data-testid="writing-stream-text"]').evaluate((element) => (element.textContent ?? '').replace('▋', '').length)

test('the cockpit types out a slowly written chapter under the story pipeline\'s steps', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  if (!served) return t.skip(MISSING)
  const { page } = browser

  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  const started = await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target_chapters: 2 }),
  })
  assert.equal(started.status, 200)

  // Writing: the story pipeline's steps, and the preview typing the chapter out as it streams.
  await page.getByText('StoryPipeline · 一章十步').waitFor(LONG)
  const preview = page.locator('[data-testid="writing-stream-text"]')
  await preview.waitFor(LONG)
  await page.waitForFunction(
    () => (document.querySelector('[data-testid="writing-stream-text"]')?.textContent ?? '').replace('▋', '').length > 0,
    undefined,
    LONG,
  )
  const first = await previewLength(page)
  await page.waitForFunction(
    (shown) => (document.querySelector('[data-testid="writing-stream-text"]')?.textContent ?? '').replace('▋', '').length > shown,
    first,
    LONG,
  )
  await screenshot(page, 'autopilot-live-preview')

  // The rest of the run is of no interest here.
  await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/stop`, { method: 'POST' })
})
