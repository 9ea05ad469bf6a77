// A run the program's end cut is said to be so, and goes on from the cockpit. The worker writes a book against a
// model gateway that answers like the keyless mock and holds the first chapter's prose, so the program is killed
// (as a crash ends it) while the book is being written. Before: after the restart the cockpit said only 「已停止」,
// as if the author had stopped it. Now it says 「程序重启，自动驾驶已暂停，点「启动全托管」继续」 with a button that
// starts the book again; a book the author stopped says nothing of the kind. 全自动 on: no review waits for the page.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'

const KEY = 'sk-e2e-interrupted-0123456789'
const CUT = 'e2e-interrupted'
const STOPPED = 'e2e-author-stopped'
const PROSE = '负责写出一章完整的正文'
const NOTE = '程序重启，自动驾驶已暂停，点「启动全托管」继续'
const WAIT = { timeout: 60000 }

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
  if (!gateway) return
  await useGateway(backend.origin, gateway, KEY)
  for (const id of [CUT, STOPPED]) {
    await createNovel(backend.origin, { novel_id: id, title: '渡口', author: '作者', target_chapters: 3, target_words_per_chapter: 500 })
    const approve = await api(`/novels/${id}/auto-approve-mode`, 'PATCH', { auto_approve_mode: true })
    assert.equal(approve.status, 200, await approve.text())
  }
})
after(async () => {
  await gateway?.release(PROSE).catch(() => undefined)
  await browser?.close()
  await backend?.stop()
  await gateway?.stop()
})

function api(path, method = 'GET', body) {
  return fetch(`${backend.origin}/api/v1${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
}
const status = async (id) => (await api(`/autopilot/${id}/status`)).json()

test('after a crash the cockpit says the run was cut and its button starts the book again', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  await gateway.hold(PROSE, 2)
  for (const id of [CUT, STOPPED]) assert.equal((await api(`/autopilot/${id}/start`, 'POST', { target_chapters: 3 })).status, 200)
  assert.equal((await api(`/autopilot/${STOPPED}/stop`, 'POST')).status, 200)
  // The book stands in its first chapter's prose when the program is killed.
  await gateway.reached(PROSE, 180000)
  assert.equal((await status(CUT)).autopilot_status, 'running')
  await backend.restart({ crash: true })
  await gateway.release(PROSE)

  const cut = await status(CUT)
  assert.equal(cut.autopilot_status, 'stopped')
  assert.equal(cut.autopilot_stop_reason, '程序重启，自动驾驶已暂停')
  assert.ok(cut.autopilot_interrupted_at, 'the status names when the run was found cut')
  const stopped = await status(STOPPED)
  assert.equal(stopped.autopilot_interrupted_at, undefined, 'the author\'s stop is no interruption')

  const { page } = browser
  await page.goto(`${backend.origin}/book/${CUT}/workbench`)
  await switchToManagedDesk(page)
  const note = page.locator('[data-testid="cockpit-stop-reason"]')
  await note.getByText(NOTE).waitFor(WAIT)
  await screenshot(page, 'interrupted-run-note')
  await note.locator('[data-testid="cockpit-continue"]').click()
  await page.getByRole('button', { name: '启动', exact: true }).click()
  await page.locator('[data-testid="cockpit-stop"]').waitFor(WAIT)
  await note.waitFor({ state: 'detached', ...WAIT })
  const running = await status(CUT)
  assert.equal(running.autopilot_status, 'running')
  assert.equal(running.autopilot_interrupted_at, undefined)

  // The book the author stopped shows no such note.
  await page.goto(`${backend.origin}/book/${STOPPED}/workbench`)
  await switchToManagedDesk(page)
  await page.locator('[data-testid="cockpit-stage"]').getByText('已停止').waitFor(WAIT)
  assert.equal(await page.getByText(NOTE).count(), 0)
})
