// A book written by the autopilot against a slow model gateway that answers like the keyless mock (the mock
// itself writes a chapter before a page can watch it). Three pages watch it at once: the cockpit shows the story
// pipeline's ten steps and types the chapter out, the managed desk's chapter editor shows the chapter while it
// streams, and the operations terminal logs the run; then the cockpit shows the audit's six steps and the
// terminal the change of stage. The gateway holds the first prose call and the chapter audit's call at a known
// point, so that each stage is looked at while it stands, not raced. A page in a tab behind another is hidden and
// pauses its status polling, so each page is brought to the front before it is looked at; the terminal has a
// browser of its own, since the streams of three pages would take all six connections a browser opens to one
// host and leave the others' requests waiting. A second book then runs with 全自动 off, as a new author has it.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'

const KEY = 'sk-e2e-live-0123456789'
const BOOK = 'e2e-live'
const REVIEWED_BOOK = 'e2e-live-reviewed'
const LONG = { timeout: 180000 }
// Words of the opening sentences of the chapter writer's prompt and of the chapter audit's prompt.
const PROSE = '负责写出一章完整的正文'
const AUDIT = '专门识别读起来像机器生成的文字'
// Pieces of the first beat that reach the pages before the gateway holds it.
const PIECES_BEFORE_HOLD = 12

let backend
let browser
let terminalBrowser
let gateway
let desk
let terminal

before(async () => {
  gateway = await startFakeModelIfBuilt(KEY, { mockAnswers: true, pieceDelayMs: 80, answerDelayMs: 300 })
  backend = await startBackend({
    uiDir: join(repoRoot, 'frontend', 'dist'),
    env: { DISABLE_AUTO_DAEMON: '0', VELLUMOR_AUTOPILOT_POLL_SECONDS: '0.2' },
  })
  browser = await openBrowser()
  terminalBrowser = await openBrowser()
  if (!gateway) return
  await useGateway(backend.origin, gateway, KEY)
  await createNovel(backend.origin, { novel_id: BOOK, title: '慢潮', author: '作者', target_chapters: 2 })
  // Asked of the book itself: the watch of a book that does not exist answers 404 as well.
  await requireRoute(backend.origin, `/api/v1/autopilot/${BOOK}/chapter-stream`)
  const approve = await fetch(`${backend.origin}/api/v1/novels/${BOOK}/auto-approve-mode`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ auto_approve_mode: true }),
  })
  assert.equal(approve.status, 200)
  await gateway.hold(PROSE, PIECES_BEFORE_HOLD)
  await gateway.hold(AUDIT)
})
after(async () => {
  // A run that failed half way must not leave a call standing at the gateway.
  await gateway?.release(PROSE).catch(() => undefined)
  await gateway?.release(AUDIT).catch(() => undefined)
  await browser?.close()
  await terminalBrowser?.close()
  await backend?.stop()
  await gateway?.stop()
})

// The length of the cockpit's live preview text.
const previewLength = (page) =>
  page.locator('[data-testid="writing-stream-text"]').evaluate((element) => (element.textContent ?? '').replace('▋', '').length)

test('the cockpit types out a slowly written chapter under the story pipeline\'s steps', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser

  // The terminal listens from before the start, so it sees every change of stage.
  terminal = terminalBrowser.page
  await terminal.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(terminal)
  await terminal.locator('[data-tab="operations"]').click()
  await terminal.locator('[data-testid="terminal-connection"]').getByText(/^已连接/).waitFor({ timeout: 20000 })

  await page.bringToFront()
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  const started = await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target_chapters: 2 }),
  })
  assert.equal(started.status, 200)

  // Writing: the story pipeline's steps, and the preview showing the first pieces of the chapter.
  await page.getByText('StoryPipeline · 一章十步').waitFor(LONG)
  await gateway.reached(PROSE)
  await page.waitForFunction(
    () => (document.querySelector('[data-testid="writing-stream-text"]')?.textContent ?? '').replace('▋', '').length > 0,
    undefined,
    LONG,
  )
})

test('the managed desk\'s chapter editor shows the chapter while it streams', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  desk = await browser.context.newPage()
  await desk.bringToFront()
  await desk.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(desk)
  // The chapter being written is listed (its row was made when its act was planned) and opens on the desk.
  await chooseRadio(desk.getByRole('radio', { name: '平铺视图' }))
  const row = desk.locator('.vellumor-chapter-row[data-chapter="1"]')
  await row.waitFor(LONG)
  await row.getByText(/写作中/).waitFor(LONG)
  await row.click()
  const streaming = desk.locator('[data-role="streaming-chapter"]')
  await streaming.waitFor(LONG)
  await streaming.getByText('生成中', { exact: true }).waitFor()
  assert.ok((await streaming.locator('pre').textContent()).includes('▋'))
  await desk.locator('[data-role="streaming-tag"]').getByText('生成中...').waitFor()
  await desk.locator('[data-role="word-count"]').getByText(/生成中/).waitFor()
  await screenshot(desk, 'autopilot-live-desk-editor')
})

test('the cockpit\'s preview goes on typing once the gateway sends the rest', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await page.bringToFront()
  // The pieces sent before the hold are all shown: nothing more can arrive until it is released.
  await page.waitForFunction(
    (shown) => (document.querySelector('[data-testid="writing-stream-text"]')?.textContent ?? '').replace('▋', '').length >= shown,
    PIECES_BEFORE_HOLD,
    LONG,
  )
  const first = await previewLength(page)
  await gateway.release(PROSE)
  await page.waitForFunction(
    (shown) => (document.querySelector('[data-testid="writing-stream-text"]')?.textContent ?? '').replace('▋', '').length > shown,
    first,
    LONG,
  )
  await screenshot(page, 'autopilot-live-preview')
})

test('the cockpit shows the audit\'s steps and the terminal the change of stage while the chapter is audited', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await gateway.reached(AUDIT)
  await page.bringToFront()
  await page.getByText('AuditPipeline · 一章审计').waitFor(LONG)
  await screenshot(page, 'autopilot-live-audit')

  await terminal.locator('[data-testid="autopilot-terminal"]').getByText('实时日志').waitFor()
  await terminal.locator('[data-testid="terminal-connection"]').getByText(/^已连接/).waitFor()
  await terminal.locator('[data-testid="terminal-line"]').first().waitFor()
  await terminal.locator('[data-testid="terminal-line"]').getByText(/阶段变更：.+ → 章节审计/).waitFor(LONG)
  await screenshot(terminal, 'autopilot-live-terminal')

  // The rest of the run is of no interest here.
  await gateway.release(AUDIT)
  await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/stop`, { method: 'POST' })
})

// 全自动 off, as a new author has it: every AI call is a reviewed session that the page lets run by itself, the
// author confirms the book's structure in the cockpit, and the chapter's prose is written by the backend while the
// book's stage reads the review pause. The cockpit still types the chapter out and says that it is being written.
test('with 全自动 off the cockpit types the chapter out and says it is being written, not waiting for review', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await createNovel(backend.origin, { novel_id: REVIEWED_BOOK, title: '慢潮·审', author: '作者', target_chapters: 1 })
  await gateway.hold(PROSE, PIECES_BEFORE_HOLD)
  await page.bringToFront()
  await page.goto(`${backend.origin}/book/${REVIEWED_BOOK}/workbench`)
  await switchToManagedDesk(page)
  const started = await fetch(`${backend.origin}/api/v1/autopilot/${REVIEWED_BOOK}/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target_chapters: 1, target_words_per_chapter: 1000 }),
  })
  assert.equal(started.status, 200)

  // The author confirms each gate the cockpit offers until the chapter's prose call reaches the gateway.
  let standing = false
  let failed
  const reached = gateway.reached(PROSE).then(
    () => (standing = true),
    (error) => (failed = error),
  )
  const confirm = page.locator('[data-testid="cockpit-review-note"] button')
  while (!standing && !failed) {
    if (await confirm.isVisible()) await confirm.click().catch(() => undefined)
    await page.waitForTimeout(300)
  }
  await reached
  if (failed) throw failed

  await page.waitForFunction(
    () => (document.querySelector('[data-testid="writing-stream-text"]')?.textContent ?? '').replace('▋', '').length > 0,
    undefined,
    LONG,
  )
  await page.locator('[data-testid="cockpit-stage"]').getByText(/撰写中/).waitFor(LONG)
  assert.equal(await page.locator('[data-testid="cockpit-stage"]').getByText('待审阅').count(), 0)
  assert.equal(await page.locator('[data-testid="cockpit-review-note"]').count(), 0)
  await screenshot(page, 'autopilot-live-reviewed-preview')

  await gateway.release(PROSE)
  await fetch(`${backend.origin}/api/v1/autopilot/${REVIEWED_BOOK}/stop`, { method: 'POST' })
})
