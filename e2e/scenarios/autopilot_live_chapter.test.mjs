// A book written by the autopilot against a slow model gateway that answers like the keyless mock (the mock
// itself writes a chapter before a page can watch it): the cockpit shows the story pipeline's ten steps and types
// the chapter out while it streams, then the audit's steps while it is audited; the desk's editor shows the
// streaming chapter as "生成中"; the operations terminal, open all along in a second page, shows a stage change.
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

test('the cockpit, the desk and the terminal show a slow chapter written and audited live', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  if (!served) return t.skip(MISSING)
  const { page, context } = browser

  // The terminal watches from the start, in a page of its own.
  const terminalPage = await context.newPage()
  await terminalPage.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(terminalPage)
  await terminalPage.locator('[data-tab="operations"]').click()
  await terminalPage.locator('[data-testid="terminal-connection"]').getByText(/^SSE/).waitFor({ timeout: 20000 })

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

  // The desk's editor of the chapter being written shows its prose as "生成中".
  await page.getByRole('radio', { name: '辅助撰稿' }).check({ force: true })
  const chapter = page.locator('[data-chapter="1"]')
  await chapter.waitFor(LONG)
  await chapter.click()
  const streaming = page.locator('[data-role="streaming-chapter"]')
  await streaming.getByText('生成中', { exact: true }).waitFor(LONG)
  await screenshot(page, 'autopilot-live-desk-editor')

  // Auditing: the audit's steps in the cockpit.
  await switchToManagedDesk(page)
  await page.getByText('AuditPipeline · 一章审计').waitFor(LONG)
  await screenshot(page, 'autopilot-live-audit')

  // The terminal saw the stage change from writing to the audit.
  await terminalPage.locator('[data-testid="terminal-line"]').filter({ hasText: '阶段变更' }).first().waitFor(LONG)
  await screenshot(terminalPage, 'autopilot-live-terminal')
  await terminalPage.close()

  // The rest of the run is of no interest here.
  await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/stop`, { method: 'POST' })
})
