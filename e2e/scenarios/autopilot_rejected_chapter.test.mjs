// A chapter the autopilot's audit rejects is never 已收稿, and the book never ends with a hole. The worker runs
// against a model gateway that answers like the keyless mock, except that the prose of 第2章 comes back in English
// every time (three tries suspend the book). Before: the English chapter was stored 已收稿 and counted as the
// author's; emptied and retried, the run went past it and ended 「已完成」 with 第2章 empty, at 108 %. Now the
// rejected chapter stays the autopilot's empty draft (its English text kept among its history drafts), and after
// 重试 the autopilot writes it; the progress never reads over 100 %. 全自动 on, so no review waits for the page.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'

const KEY = 'sk-e2e-rejected-0123456789'
const BOOK = 'e2e-rejected'
// Words of the opening sentence of the chapter writer's prompt.
const PROSE = '负责写出一章完整的正文'
const ENGLISH = 'The ferryman counted the travellers one by one while the fog rolled over the dark river. '.repeat(40)
const LONG = 300000

let backend
let browser
let gateway

before(async () => {
  gateway = await startFakeModelIfBuilt(KEY, { mockAnswers: true, pieceDelayMs: 5, answerDelayMs: 20 })
  backend = await startBackend({
    uiDir: join(repoRoot, 'frontend', 'dist'),
    env: { DISABLE_AUTO_DAEMON: '0', VELLUMOR_AUTOPILOT_POLL_SECONDS: '0.2' },
  })
  browser = await openBrowser()
  if (!gateway) return
  await useGateway(backend.origin, gateway, KEY)
  await createNovel(backend.origin, { novel_id: BOOK, title: '渡口', author: '作者', target_chapters: 3, target_words_per_chapter: 500 })
  const approve = await fetch(`${backend.origin}/api/v1/novels/${BOOK}/auto-approve-mode`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ auto_approve_mode: true }),
  })
  assert.equal(approve.status, 200, await approve.text())
})
after(async () => {
  await gateway?.release(PROSE).catch(() => undefined)
  await browser?.close()
  await backend?.stop()
  await gateway?.stop()
})

const pause = (ms) => new Promise((done) => setTimeout(done, ms))
const sql = (query) => execFileSync('sqlite3', [join(backend.dataDir, 'vellumor.db'), query], { encoding: 'utf8' }).trim()
// number|status|autopilot_draft|text or empty, of each chapter as stored.
const chapterRows = () => {
  const text = sql(
    `SELECT number || '|' || status || '|' || autopilot_draft || '|' || CASE WHEN length(content) > 0 THEN 'text' ELSE 'empty' END ` +
      `FROM chapters WHERE novel_id = '${BOOK}' ORDER BY number`,
  )
  return text ? text.split('\n') : []
}
const status = async () => (await fetch(`${backend.origin}/api/v1/autopilot/${BOOK}/status`)).json()

/** Waits for `done` (an async check answering true, or what it saw); the page's percent never reads over 100 %. */
async function until(page, what, done, timeoutMs = LONG) {
  const deadline = Date.now() + timeoutMs
  let seen
  while (Date.now() < deadline) {
    const percent = await page.locator('[data-testid="cockpit-percent"]').textContent().catch(() => '')
    assert.ok(!percent || Number.parseFloat(percent) <= 100, `the cockpit shows ${percent}`)
    seen = await done()
    if (seen === true) return
    await pause(300)
  }
  const now = await status()
  throw new Error(`${what} not within ${timeoutMs} ms; last seen ${JSON.stringify(seen)}; status ${now.autopilot_status}/${now.current_stage}, chapters ${JSON.stringify(chapterRows())}`)
}

// The chapter's tag in the flat chapter list.
async function chapterTag(page, number) {
  return (await page.locator(`.vellumor-chapter-row[data-chapter="${number}"] [data-role="manuscript-tag"]`).textContent()) ?? ''
}

test('the rejected chapter is no 已收稿 chapter, and 重试 writes it before the book is 已完成', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  // The first prose call (第1章) stands until the English answers of the next ones are queued.
  await gateway.hold(PROSE, 2)
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  await page.locator('[data-testid="cockpit-start"]').click()
  await page.getByRole('button', { name: '启动', exact: true }).click()
  await gateway.reached(PROSE, LONG)
  await gateway.answerFor(PROSE, ENGLISH, ENGLISH, ENGLISH)
  await gateway.release(PROSE)

  const note = page.locator('[data-testid="cockpit-error-note"]')
  await until(page, 'the book suspended at 第2章', async () => {
    const now = await status()
    assert.notEqual(now.current_stage, 'completed', `the book ended 已完成 past the rejected chapter: ${JSON.stringify(chapterRows())}`)
    return now.autopilot_status === 'error' || JSON.stringify(chapterRows())
  })
  await note.waitFor({ timeout: 30000 })
  const told = (await page.locator('[data-testid="cockpit-error-text"]').textContent()) ?? ''
  assert.match(told, /第 2 章正文/, `the note names the chapter: ${told}`)
  assert.match(told, /未收稿/, `the note says the chapter is not taken: ${told}`)

  // Stored: 第1章 done; 第2章 the autopilot's empty draft, its English text among its history drafts.
  const rows = chapterRows()
  assert.match(rows[0] ?? '', /^1\|completed\|\d\|text$/, `第1章 as stored: ${rows}`)
  assert.equal(rows[1], '2|draft|1|empty', `第2章 as stored: ${rows}`)
  const drafts = await (await fetch(`${backend.origin}/api/v1/novels/${BOOK}/chapters/2/drafts`)).json()
  assert.ok(drafts.some((draft) => draft.content.startsWith('The ferryman')), 'the rejected text is kept as a history draft')
  const suspended = await status()
  assert.equal(suspended.completed_chapters, 1)
  assert.ok(suspended.progress_pct <= 100 && suspended.progress_pct_manuscript <= 100)
  assert.equal((await page.locator('[data-testid="cockpit-chapters"]').textContent()).replace(/\s+/g, ' ').trim(), '1 / 1 / 3')

  // The desk's chapter list agrees: 第2章 is 未收稿, not 已收稿.
  await chooseRadio(page.getByRole('radio', { name: '平铺视图' }))
  await until(page, '第2章 listed as 未收稿', async () => {
    const tag = await chapterTag(page, 2)
    return tag === '未收稿' || tag
  }, 30000)
  await screenshot(page, 'rejected-chapter-suspended')

  await page.locator('[data-testid="cockpit-retry"]').click()
  await until(page, 'the book 已完成 with every chapter written', async () => {
    const now = await status()
    // Act planning may lay down empty rows past the target; the target's chapters are all written.
    const all = chapterRows()
    const target = all.slice(0, 3)
    const written = target.length === 3 && target.every((row) => /^\d\|completed\|\d\|text$/.test(row))
    return (now.current_stage === 'completed' && written) || JSON.stringify({ stage: now.current_stage, all })
  })
  const done = await status()
  assert.equal(done.completed_chapters, 3)
  assert.equal(done.progress_pct, 100)
  await until(page, 'the cockpit at 3 / 3 / 3 and 100%', async () => {
    const chapters = ((await page.locator('[data-testid="cockpit-chapters"]').textContent()) ?? '').replace(/\s+/g, ' ').trim()
    const percent = await page.locator('[data-testid="cockpit-percent"]').textContent()
    return (chapters === '3 / 3 / 3' && percent === '100%') || `${chapters} ${percent}`
  }, 60000)
  await until(page, '第2章 listed as 已收稿 once written', async () => {
    const tag = await chapterTag(page, 2)
    return tag === '已收稿' || tag
  }, 60000)
  await screenshot(page, 'rejected-chapter-rewritten')
})
