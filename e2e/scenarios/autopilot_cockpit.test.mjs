// The managed desk with the worker on: the author starts the autopilot from the start dialog, watches the hero,
// stops it (two clicks within a second send one stop), lifts a suspension, retries a suspended book, and opens the
// metrics dashboard.
// The desk's page spinner never covers the cockpit: the cockpit shows its own only until its first status read.
// A book started without auto-approve waits for its first review (the macro plan) in the AI request panel,
// long after these checks.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist'), env: { DISABLE_AUTO_DAEMON: '0' } })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-ap-run', title: '远航', author: '作者', target_chapters: 100 })
  await createNovel(backend.origin, { novel_id: 'e2e-ap-error', title: '断桥', author: '作者', target_chapters: 10 })
  await createNovel(backend.origin, { novel_id: 'e2e-ap-retry', title: '回程', author: '作者', target_chapters: 10 })
  await createNovel(backend.origin, { novel_id: 'e2e-ap-own', title: '手稿', author: '作者', target_chapters: 10 })
  for (const [number, content] of [[1, '第一章，作者亲手写的开头。'], [2, '第二章，二十二字的草稿。']]) {
    await createChapter(backend.origin, 'e2e-ap-own', { chapter_id: `e2e-own-${number}`, number, title: `第${number}章`, content })
  }
  await requireRoute(backend.origin, '/api/v1/autopilot/e2e-ap-run/status')
  // A suspended book: three failures in a row, as the worker leaves it.
  execFileSync('sqlite3', [
    join(backend.dataDir, 'vellumor.db'),
    "UPDATE novels SET autopilot_status = 'error', consecutive_error_count = 3 WHERE id = 'e2e-ap-error'",
  ])
  // Another, with its own targets and a protective cap of 7 chapters.
  execFileSync('sqlite3', [
    join(backend.dataDir, 'vellumor.db'),
    "UPDATE novels SET autopilot_status = 'error', consecutive_error_count = 3, max_auto_chapters = 7, " +
      "target_words_per_chapter = 1200, current_stage = 'writing' WHERE id = 'e2e-ap-retry'",
  ])
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

async function openManagedDesk(page, slug) {
  await page.goto(`${backend.origin}/book/${slug}/workbench`)
  await switchToManagedDesk(page)
}


// Holds the page's requests to `url` until released (or for 30 s), so a scenario can look at the page meanwhile.
async function holdRequest(page, url) {
  let release
  let arrive
  const held = new Promise((done) => (release = done))
  const arrived = new Promise((done) => (arrive = done))
  await page.route(url, async (route) => {
    arrive()
    await Promise.race([held, pause(30000)])
    await route.continue().catch(() => {})
  })
  return { arrived, release, unroute: () => page.unroute(url) }
}
test('the cockpit starts a book from the dialog and one stop ends it', async () => {
  const { page } = browser
  const stops = []
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().endsWith('/autopilot/e2e-ap-run/stop')) stops.push(request.url())
  })
  await openManagedDesk(page, 'e2e-ap-run')
  await page.locator('[data-testid="cockpit-start"]').click()
  const target = page.locator('[data-testid="start-target"] input')
  await target.fill('3')
  await target.press('Tab')
  await page.getByRole('button', { name: '启动', exact: true }).click()

  const stage = page.locator('[data-testid="cockpit-stage"]')
  await page.locator('[data-testid="cockpit-chapters"]').getByText('0 / 0 / 3').waitFor()
  // The denominator is the book's target, which the dialog may show before the first poll after the start: wait
  // for the status that poll brings rather than read the stage once.
  const idle = ['已停止', '异常挂起', '已完成']
  await page
    .waitForFunction(
      (words) => {
        const shown = document.querySelector('[data-testid="cockpit-stage"]')?.textContent?.trim()
        return !!shown && !words.includes(shown)
      },
      idle,
      { timeout: 15000 },
    )
    .catch(() => {})
  const text = (await stage.textContent()).trim()
  assert.ok(!idle.includes(text), `a running stage text, not "${text}"`)
  await screenshot(page, 'autopilot-cockpit-running')

  const stop = page.locator('[data-testid="cockpit-stop"]')
  await stop.waitFor()
  // The actions share one guard of a second: the start was just accepted.
  await page.waitForTimeout(1100)
  await stop.click()
  await stop.click({ timeout: 500 }).catch(() => {})
  await stage.getByText('已停止').waitFor()
  await page.waitForTimeout(1200)
  assert.equal(stops.length, 1)
  await screenshot(page, 'autopilot-cockpit-stopped')
})

const pause = (ms) => new Promise((done) => setTimeout(done, ms))

// The autopilot rewrote every draft chapter that held text; the cockpit now says at the start which chapter it
// writes first and which of the author's it leaves alone, and leaves them alone.
test('a start over hand-written chapters names the chapter it writes first and keeps the author\'s', async () => {
  const { page } = browser
  const chapterText = async (number) =>
    (await (await fetch(`${backend.origin}/api/v1/novels/e2e-ap-own/chapters/${number}`)).json()).content
  const before = [await chapterText(1), await chapterText(2)]
  await openManagedDesk(page, 'e2e-ap-own')
  await page.locator('[data-testid="cockpit-start"]').click()
  await page.getByRole('button', { name: '启动', exact: true }).click()
  // The started run says it again in a message; the start dialog, which showed it before, may still be fading out.
  await messageShown(page, '将从第 3 章写起；第 1、2 章已有正文，保持不动')
  await screenshot(page, 'autopilot-cockpit-own-chapters')
  const stop = page.locator('[data-testid="cockpit-stop"]')
  await page.waitForTimeout(1100)
  await stop.click()
  await page.locator('[data-testid="cockpit-stage"]').getByText('已停止').waitFor()
  assert.deepEqual([await chapterText(1), await chapterText(2)], before)
})

test('a suspended book shows its error note, force stop, and the reset leaves it stopped', async () => {
  const { page } = browser
  // The desk's own load still pending, and the cockpit's first status read slow: the cockpit's spinner shows
  // while its read is pending, then the note, with no spinner over it although the desk is still loading.
  const deskLoad = `${backend.origin}/api/v1/novels/e2e-ap-error`
  const statusRead = `${backend.origin}/api/v1/autopilot/e2e-ap-error/status`
  let deskAnswered = false
  // The status reads are held until the spinner has been seen (a fixed pause on the first let a loaded machine
  // answer the cockpit's own read before the spinner was looked for). The desk's load likewise waits until the
  // note has been looked at.
  let releaseStatus
  let releaseDesk
  const statusHeld = new Promise((done) => (releaseStatus = done))
  const deskHeld = new Promise((done) => (releaseDesk = done))
  await page.route(deskLoad, async (route) => {
    await Promise.race([deskHeld, pause(60000)])
    deskAnswered = true
    await route.continue().catch(() => {})
  })
  await page.route(statusRead, async (route) => {
    await Promise.race([statusHeld, pause(30000)])
    await route.continue().catch(() => {})
  })
  await openManagedDesk(page, 'e2e-ap-error')
  await page.locator('[data-testid="cockpit-loading"]').getByText('加载工作台…').waitFor()
  releaseStatus()
  const note = page.locator('[data-testid="cockpit-error-note"]')
  await note.getByText('异常挂起').waitFor()
  // Spinners fade out: give the fade its moment, then no "加载工作台…" may be left over the note.
  await page.getByText('加载工作台…').first().waitFor({ state: 'detached', timeout: 3000 })
  assert.equal(deskAnswered, false, 'the desk load is still pending while the note shows')
  assert.ok(await note.isVisible())
  await page.locator('[data-testid="cockpit-force-stop"]').waitFor()
  await screenshot(page, 'autopilot-cockpit-suspended')
  releaseDesk()
  await page.unroute(deskLoad)
  await page.unroute(statusRead)
  // Fault: the page said 已停止 as the author clicked, before the backend had lifted the suspension, and a read of
  // the book then still found it suspended. The lift is held here until the page has been looked at.
  const reset = await holdRequest(page, `${backend.origin}/api/v1/autopilot/e2e-ap-error/circuit-breaker/reset`)
  const stage = page.locator('[data-testid="cockpit-stage"]')
  await note.getByRole('button', { name: '解除挂起并清零计数' }).click()
  await reset.arrived
  assert.equal((await stage.textContent()).trim(), '异常挂起', 'no 已停止 before the backend has answered')
  reset.release()
  await stage.getByText('已停止').waitFor()
  await reset.unroute()
  const status = await (await fetch(`${backend.origin}/api/v1/autopilot/e2e-ap-error/status`)).json()
  assert.equal(status.autopilot_status, 'stopped')
  assert.equal(status.consecutive_error_count, 0)
})

// Fault: a book suspended by a failing model offered only stop; 重试 hands it back to the worker where it failed,
// with its own targets and cap.
test('重试 on a suspended book hands it back to the worker with its own cap', async () => {
  const { page } = browser
  const retries = []
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().endsWith('/autopilot/e2e-ap-retry/retry')) retries.push(request.url())
  })
  await openManagedDesk(page, 'e2e-ap-retry')
  const note = page.locator('[data-testid="cockpit-error-note"]')
  await note.getByText('自动驾驶异常挂起').waitFor()
  assert.equal(
    (await note.locator('[data-testid="cockpit-error-text"]').textContent()).trim(),
    '自动驾驶连续失败，已挂起。请检查「模型设置」后点「重试」。',
  )
  // The book reads suspended until the backend has handed it back: the page dropped the note as the author clicked,
  // and a read of the book then still found it suspended.
  const retry = await holdRequest(page, `${backend.origin}/api/v1/autopilot/e2e-ap-retry/retry`)
  await note.locator('[data-testid="cockpit-retry"]').click()
  await retry.arrived
  const stage = page.locator('[data-testid="cockpit-stage"]')
  assert.equal((await stage.textContent()).trim(), '异常挂起', 'still suspended until the backend has answered')
  retry.release()
  await note.waitFor({ state: 'detached' })
  await retry.unroute()
  assert.equal(retries.length, 1)
  const status = await (await fetch(`${backend.origin}/api/v1/autopilot/e2e-ap-retry/status`)).json()
  assert.equal(status.autopilot_status, 'running')
  assert.equal(status.consecutive_error_count, 0)
  const stored = execFileSync('sqlite3', [
    join(backend.dataDir, 'vellumor.db'),
    "SELECT max_auto_chapters || '/' || target_words_per_chapter FROM novels WHERE id = 'e2e-ap-retry'",
  ])
  assert.equal(stored.toString().trim(), '7/1200', "the author's cap and length are kept")
  await fetch(`${backend.origin}/api/v1/autopilot/e2e-ap-retry/stop`, { method: 'POST' })
})

test('the dashboard tab renders its four cards', async () => {
  const { page } = browser
  await openManagedDesk(page, 'e2e-ap-run')
  await page.getByRole('tab', { name: /仪表盘/ }).click()
  for (const card of ['tension-chart', 'voice-drift', 'foreshadow-ledger', 'circuit-breaker']) {
    await page.locator(`[data-testid="${card}"]`).waitFor()
  }
  // A book without chapters has no voice figures: the alarm shows its empty state, not a "stable" verdict.
  const voice = page.locator('[data-testid="voice-drift"]')
  await voice.locator('[data-state="voice-drift-empty"]').waitFor()
  assert.equal(await voice.getByText('文风稳定').count(), 0)
  await screenshot(page, 'autopilot-dashboard')
})
