// A book handed to the autopilot as a new author does it (全自动 off), in the cockpit and at the desk, with the
// worker on and a model gateway that answers like the keyless mock: the author has written two chapters and set
// the chapter length; the cockpit's start dialog says which chapters the autopilot will write; its preview and the
// desk show chapter 3's prose while it streams; ⏹ 停止 holds while the page stays open (nothing is written or
// restarted for at least 50 passes of the worker); the raised target is continued; the book is deleted and every
// autopilot route of it answers 404. The page itself runs the AI calls that wait for the author (its request panel
// drives them), and the scenario confirms structures as the author does. At each step the cockpit, the desk and
// the status route agree with the database. The gateway holds the first prose call, so the stop lands during prose.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'

const KEY = 'sk-e2e-handover-0123456789'
const BOOK = 'e2e-handover'
const TITLE = '渡口'
const LONG = 240000
// Words of the opening sentence of the chapter writer's prompt.
const PROSE = '负责写出一章完整的正文'
const PIECES_BEFORE_HOLD = 12

let backend
let browser
let gateway
let authored

before(async () => {
  gateway = await startFakeModelIfBuilt(KEY, { mockAnswers: true, pieceDelayMs: 30, answerDelayMs: 100 })
  backend = await startBackend({
    uiDir: join(repoRoot, 'frontend', 'dist'),
    // The author's saved chapters are digested (with model calls) at once, not during the watch after the stop,
    // whose model calls count.
    env: { DISABLE_AUTO_DAEMON: '0', VELLUMOR_AUTOPILOT_POLL_SECONDS: '0.2', CHAPTER_AFTERMATH_QUIET_SECONDS: '0.5' },
  })
  browser = await openBrowser()
  if (!gateway) return
  await useGateway(backend.origin, gateway, KEY)
  await createNovel(backend.origin, { novel_id: BOOK, title: TITLE, author: '作者', target_chapters: 3, target_words_per_chapter: 1000 })
  // Asked of the book itself: the autopilot routes of a book that does not exist answer 404 as well.
  await requireRoute(backend.origin, `/api/v1/autopilot/${BOOK}/status`)
  // 第1章 written and saved again at the desk; 第2章 a draft as typed.
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-1`, number: 1, title: '第1章 雨夜', content: '雨落了一夜。' })
  const saved = await fetch(`${backend.origin}/api/v1/novels/${BOOK}/chapters/1`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content: '雨落了一夜，灯还亮着。她没有回来。' }),
  })
  assert.equal(saved.status, 200)
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-2`, number: 2, title: '第2章 渡口', content: '渡口只剩一只船。' })
  authored = chapterRows().slice(0, 2)
})
after(async () => {
  // A run that failed half way must not leave a call standing at the gateway.
  await gateway?.release(PROSE).catch(() => undefined)
  await browser?.close()
  await backend?.stop()
  await gateway?.stop()
})

const pause = (ms) => new Promise((done) => setTimeout(done, ms))
const sql = (query) => execFileSync('sqlite3', [join(backend.dataDir, 'vellumor.db'), query], { encoding: 'utf8' }).trim()

// The book's chapters as stored: number, status, title and text (hex, so a line break is no row break).
function chapterRows() {
  const text = sql(`SELECT number || '|' || status || '|' || hex(title) || '|' || hex(COALESCE(content, '')) FROM chapters WHERE novel_id = '${BOOK}' ORDER BY number`)
  return text ? text.split('\n') : []
}
const hasText = (row) => row.split('|')[3].length > 0
const chapterWritten = (number) => chapterRows().some((row) => row.startsWith(`${number}|`) && hasText(row))
const novelColumn = (name) => sql(`SELECT ${name} FROM novels WHERE id = '${BOOK}'`)

async function status() {
  return (await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/status`)).json()
}

/** Polls `check` (an async function answering a mismatch text, or '' when it holds) until it holds. */
async function until(check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs
  let mismatch = ''
  while (Date.now() < deadline) {
    mismatch = await check()
    if (!mismatch) return
    await pause(250)
  }
  throw new Error(`not within ${timeoutMs} ms: ${mismatch}`)
}

/**
 * Waits for `done` while answering what the author is asked: a structure waiting for confirmation is confirmed
 * with the cockpit's button. AI calls waiting in the request panel are run, accepted and committed by the page.
 */
async function runUntil(page, done, what, timeoutMs = LONG) {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    if (await done()) return
    const confirm = page.locator('[data-testid="cockpit-review-note"] button')
    if (await confirm.isVisible().catch(() => false)) await confirm.click({ timeout: 2000 }).catch(() => undefined)
    await pause(300)
  }
  throw new Error(`${what} not within ${timeoutMs} ms; the book: ${await doing()}`)
}


/** What the status route says the book is doing, for a failure message. */
async function doing() {
  const now = await status()
  const keys = ['autopilot_status', 'current_stage', 'writing_substep', 'current_chapter_number', 'has_active_invocation',
    'requires_ai_review', 'active_invocation_operation', 'active_invocation_status', 'review_gate']
  return JSON.stringify(Object.fromEntries(keys.map((key) => [key, now[key]])))
}

/** Waits for `waiting`; a time-out also tells what the book was doing. */
async function telling(waiting) {
  try {
    return await waiting
  } catch (error) {
    throw new Error(`${error.message}\nthe book: ${await doing()}`)
  }
}

/** The cockpit, the desk's chapter rail and the status route tell what the database holds. */
async function expectAgreement(page, label) {
  await chooseRadio(page.getByRole('radio', { name: '平铺视图' }))
  await until(async () => {
    const rows = chapterRows()
    const completed = rows.filter((row) => row.split('|')[1] === 'completed').length
    const written = rows.filter(hasText).length
    const target = Number(novelColumn('target_chapters'))
    const stored = novelColumn('autopilot_status')
    const now = await status()
    const route = `${now.autopilot_status} ${now.completed_chapters} ${now.manuscript_chapters} ${now.target_chapters}`
    if (route !== `${stored} ${completed} ${written} ${target}`) return `${label}: status route "${route}", database "${stored} ${completed} ${written} ${target}"`
    const cockpit = ((await page.locator('[data-testid="cockpit-chapters"]').textContent()) ?? '').replace(/\s+/g, ' ').trim()
    if (cockpit !== `${completed} / ${written} / ${target}`) return `${label}: cockpit "${cockpit}", database "${completed} / ${written} / ${target}"`
    for (const row of rows) {
      const [number, state] = row.split('|')
      const expected = state === 'completed' ? '已收稿' : hasText(row) ? '草稿' : '未收稿'
      const tag = page.locator(`.vellumor-chapter-row[data-chapter="${number}"] [data-role="manuscript-tag"]`)
      const shown = (await tag.count()) ? (await tag.first().textContent())?.trim() : 'no row'
      if (shown !== expected) return `${label}: desk shows chapter ${number} as "${shown}", database "${expected}"`
    }
    return ''
  }, 60000)
}

function expectAuthoredUntouched() {
  assert.deepEqual(chapterRows().slice(0, 2).map((row) => row.split('|').slice(2).join('|')), authored.map((row) => row.split('|').slice(2).join('|')))
}

test('the cockpit starts the book after the author\'s chapters and shows chapter 3 while it streams', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  await expectAgreement(page, 'before the start')

  await gateway.hold(PROSE, PIECES_BEFORE_HOLD)
  await page.locator('[data-testid="cockpit-start"]').click()
  const dialog = page.getByRole('dialog')
  await dialog.getByText('启动全托管').first().waitFor()
  assert.equal(await page.locator('[data-testid="start-target"] input').inputValue(), '3')
  assert.equal(await dialog.locator('.n-input-number input').nth(1).inputValue(), '1000')
  // Before anything runs, the author is told which chapters the autopilot will write: from 第3章 on.
  await dialog.getByText(/第\s*3\s*章/).first().waitFor()
  await screenshot(page, 'autopilot-handover-start-dialog')
  await page.getByRole('button', { name: '启动', exact: true }).click()

  await runUntil(page, async () => (await (await fetch(`${gateway.origin}/__holds`)).json()).some((hold) => hold.marker === PROSE && hold.standing), 'the chapter writer\'s call')
  const now = await status()
  assert.equal(now.current_chapter_number, 3, JSON.stringify(now).slice(0, 400))
  // The pieces sent before the hold reach the cockpit's preview: nothing more can arrive until it is released.
  await telling(page.locator('[data-testid="writing-stream-text"]').waitFor({ state: 'attached', timeout: 60000 }))
  await telling(page.waitForFunction(
    () => (document.querySelector('[data-testid="writing-stream-text"]')?.textContent ?? '').replace('▋', '').trim().length > 0,
    undefined,
    { timeout: 60000 },
  ))
  await screenshot(page, 'autopilot-handover-preview')

  // The desk: chapter 3 is listed as being written and its editor shows the prose as it comes.
  await chooseRadio(page.getByRole('radio', { name: '平铺视图' }))
  const row = page.locator('.vellumor-chapter-row[data-chapter="3"]')
  await row.getByText(/写作中/).waitFor({ timeout: 60000 })
  await row.click()
  const streaming = page.locator('[data-role="streaming-chapter"]')
  await streaming.waitFor({ timeout: 60000 })
  await page.waitForFunction(
    () => (document.querySelector('[data-role="streaming-chapter"] pre')?.textContent ?? '').replace('▋', '').trim().length > 0,
    undefined,
    { timeout: 60000 },
  )
  await screenshot(page, 'autopilot-handover-desk')
  expectAuthoredUntouched()
  await switchToManagedDesk(page)
})

test('⏹ 停止 during prose holds: nothing is written or restarted while the page stays open', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await page.locator('[data-testid="cockpit-stop"]').click()
  await page.locator('[data-testid="cockpit-stage"]').getByText('已停止').waitFor()
  await until(async () => ((await status()).autopilot_status === 'stopped' && novelColumn('autopilot_status') === 'stopped' ? '' : 'not stopped'), 10000)
  const atStop = chapterRows()
  const callsAtStop = (await gateway.requests()).length
  await gateway.release(PROSE)
  // The worker passes every 0.2 s and writes its heartbeat each pass: 50 different heartbeats are at least 50
  // passes (about 10 s; the author saw the next chapter start 20 s after a stop, without the short poll), each of
  // which could have written or restarted the book, while the page could commit the call it had started.
  const passes = new Set()
  const deadline = Date.now() + 90000
  while (passes.size < 50 && Date.now() < deadline) {
    const now = await status()
    if (typeof now.daemon_heartbeat_at === 'number') passes.add(now.daemon_heartbeat_at)
    assert.equal(now.autopilot_status, 'stopped', await doing())
    assert.equal(novelColumn('autopilot_status'), 'stopped')
    assert.deepEqual(chapterRows(), atStop)
    await pause(50)
  }
  assert.ok(passes.size >= 50, `the worker passed ${passes.size} times in 90 s`)
  assert.equal((await gateway.requests()).length, callsAtStop, 'no model call after the stop')
  assert.equal(((await page.locator('[data-testid="cockpit-stage"]').textContent()) ?? '').trim(), '已停止')
  assert.equal(await page.locator('[data-testid="cockpit-stop"]').count(), 0)
  await expectAgreement(page, 'after the stop')
  await screenshot(page, 'autopilot-handover-stopped')
})

// An answer that waited while the book was stopped is taken up by the page once the book runs again.
test('the raised target is continued from the cockpit', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await page.locator('[data-testid="cockpit-start"]').click()
  const target = page.locator('[data-testid="start-target"] input')
  await target.fill('4')
  await target.press('Tab')
  await page.getByRole('button', { name: '启动', exact: true }).click()
  await runUntil(page, async () => chapterWritten(4) && novelColumn('current_stage') === 'completed' && novelColumn('autopilot_status') === 'stopped', 'chapters 3 and 4')
  assert.ok(chapterWritten(3))
  assert.ok(!chapterWritten(5), 'nothing beyond the target')
  expectAuthoredUntouched()
  await expectAgreement(page, 'after the raised target')
  await page.locator('[data-testid="cockpit-stage"]').getByText('已完成').waitFor({ timeout: 30000 })
  await screenshot(page, 'autopilot-handover-continued')
})

test('the deleted book is unknown to every autopilot route', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  await page.goto(backend.origin + '/')
  const card = page.locator(`[data-slug="${BOOK}"]`)
  await card.hover()
  await card.getByRole('button', { name: '删除书目' }).click()
  await page.locator('.n-popconfirm').getByRole('button', { name: '删除' }).click()
  await card.waitFor({ state: 'detached' })
  for (const [method, name] of [['GET', 'status'], ['POST', 'start'], ['POST', 'stop'], ['POST', 'resume'], ['GET', 'chapter-stream'], ['GET', 'events'], ['GET', 'stream']]) {
    const answer = await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/${name}`, { method })
    assert.equal(answer.status, 404, `${method} ${name}`)
    // The status route's text may add "或未加载".
    assert.match((await answer.json()).detail ?? '', /^小说不存在/, `${method} ${name}`)
  }
  assert.equal((await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/status`)).status, 404, 'no route made a record of the deleted book')
  assert.equal(novelColumn('id'), '')
  assert.deepEqual(chapterRows(), [])
})
