// ⏹ 停止 in the mode a new author gets (全自动 off): the cockpit drives each AI call of the autopilot by itself and
// the author confirms the plans in the cockpit, until the chapter's prose is being written; the gateway holds that
// call part way. The author stops the book; the call then finishes, and its answer waits for the author: the page
// neither accepts nor commits it, and the book stays stopped with nothing written while the worker passes on.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'

const KEY = 'sk-e2e-stop-0123456789'
const BOOK = 'e2e-stop'
const LONG = { timeout: 180000 }
// Words of the opening sentence of the chapter writer's prompt.
const PROSE = '负责写出一章完整的正文'

let backend
let browser
let gateway

before(async () => {
  gateway = await startFakeModelIfBuilt(KEY, { mockAnswers: true, pieceDelayMs: 20, answerDelayMs: 50 })
  backend = await startBackend({
    uiDir: join(repoRoot, 'frontend', 'dist'),
    env: { DISABLE_AUTO_DAEMON: '0', VELLUMOR_AUTOPILOT_POLL_SECONDS: '0.2' },
  })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '停泊', author: '作者', target_chapters: 2 })
  await requireRoute(backend.origin, `/api/v1/autopilot/${BOOK}/status`)
  if (!gateway) return
  await useGateway(backend.origin, gateway, KEY)
  await gateway.hold(PROSE, 4)
})
after(async () => {
  await gateway?.release(PROSE).catch(() => undefined)
  await browser?.close()
  await backend?.stop()
  await gateway?.stop()
})

const api = async (path, init) => (await fetch(`${backend.origin}/api/v1${path}`, init)).json()
const status = () => api(`/autopilot/${BOOK}/status`)
const heartbeat = async () => (await api('/autopilot/debug/shared-state')).daemon_heartbeat ?? 0

// Whether the gateway holds the prose call now.
async function proseStanding() {
  const holds = await (await fetch(`${gateway.origin}/__holds`)).json()
  return holds.some((hold) => hold.marker === PROSE && hold.standing)
}

test('a book stopped while its prose is written stays stopped, and its answer waits for the author', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  const sent = []
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().includes('/ai-invocations/')) sent.push(request.url())
  })
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  const started = await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target_chapters: 2 }),
  })
  assert.equal(started.status, 200)

  // The page runs the AI calls; the author confirms each plan in the cockpit, until the prose is being written.
  const note = page.locator('[data-testid="cockpit-review-note"] button', { hasText: '继续' })
  for (const until = Date.now() + LONG.timeout; !(await proseStanding()); ) {
    assert.ok(Date.now() < until, `the prose call was never reached: ${JSON.stringify(await status())}`)
    if (await note.isVisible().catch(() => false)) await note.click({ timeout: 2000 }).catch(() => {})
    await page.waitForTimeout(200)
  }
  const prose = (await status()).active_invocation_session_id
  assert.ok(prose, 'the prose call is an AI session of the page')

  await page.locator('[data-testid="cockpit-stop"]').click()
  await page.locator('[data-testid="cockpit-stage"]').getByText('已停止').waitFor()
  const atStop = sent.length
  await gateway.release(PROSE)

  // The call finishes after the stop and its answer waits: the page sends nothing more for it.
  for (const until = Date.now() + 60000; ; ) {
    const answer = await api(`/ai-invocations/${prose}`)
    if (answer.next_action === 'acceptance_required') break
    assert.ok(Date.now() < until, `the prose answer never came: ${JSON.stringify(answer).slice(0, 300)}`)
    await page.waitForTimeout(200)
  }
  // Many passes of the worker later, nothing has moved.
  const chapters = async () => (await api(`/novels/${BOOK}/chapters`))
  const before = JSON.stringify(await chapters())
  let beat = await heartbeat()
  for (let passes = 0; passes < 15; ) {
    const now = await status()
    assert.equal(now.autopilot_status, 'stopped', JSON.stringify(now).slice(0, 300))
    const next = await heartbeat()
    if (next !== beat) {
      passes += 1
      beat = next
    }
    await page.waitForTimeout(100)
  }
  assert.deepEqual(sent.slice(atStop), [], 'the page neither accepts nor commits the answer of a stopped book')
  assert.equal(JSON.stringify(await chapters()), before, 'no chapter was written after the stop')
  assert.equal((await api(`/ai-invocations/${prose}`)).next_action, 'acceptance_required')
  await page.locator('[data-testid="cockpit-stage"]').getByText('已停止').waitFor()
  await screenshot(page, 'autopilot-stop-default-mode')
})
