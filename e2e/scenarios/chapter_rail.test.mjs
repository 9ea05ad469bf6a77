// The desk's rail after a save: the plan tab shows the stored beats, the status tab the text's structure, and
// the after-chapter digest's guardrail report reaches the desk's tag and the engine tab of "引擎溯源".
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'

const BOOK = 'e2e-rail'
let backend
let browser

async function send(method, path, body) {
  const answer = await fetch(`${backend.origin}/api/v1${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await answer.text()
  return { status: answer.status, body: text ? JSON.parse(text) : null }
}

// The digest runs in the background: the snapshot appears within seconds of the save.
async function waitForSnapshot() {
  for (let attempt = 0; attempt < 120; attempt += 1) {
    const answer = await send('GET', `/novels/${BOOK}/chapters/1/guardrail-snapshot`)
    if (answer.status === 200 && answer.body) return answer.body
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
  throw new Error(`no guardrail snapshot after the save\n${backend.log()}`)
}

before(async () => {
  backend = await startBackend({ env: { CHAPTER_AFTERMATH_QUIET_SECONDS: '0.2' } })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '灯塔', author: '作者', premise: '守塔人等一艘船。', target_chapters: 5 })
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c1`, number: 1, title: '雾夜', content: '初稿。' })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('a saved chapter shows its stored beats, its structure, its guardrail report and its engine record', async () => {
  const content = [
    '夜里起了雾。守塔人点亮灯，望向海面。',
    '“今晚会有船吗？”少年问。',
    '“会的。”他说，却没有回头。',
    '凌晨，雾更浓了，灯光照不出三丈远。',
  ].join('\n\n')
  const micro_beats = [
    { description: '守塔人点灯望海', target_words: 300, focus: 'pacing' },
    { description: '少年追问船期', target_words: 300, focus: 'dialogue' },
  ]
  const saved = await send('PUT', `/novels/${BOOK}/chapters/1`, { content, micro_beats })
  assert.equal(saved.status, 200, JSON.stringify(saved.body))
  const snapshot = await waitForSnapshot()
  assert.equal(typeof snapshot.overall_score, 'number')

  const { page } = browser
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=1`)
  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
  // Where the desk is too narrow for the rail beside a readable editor, the rail waits behind its narrow column
  // and opens over the desk.
  const rail = page.locator('[data-role="chapter-rail"]')
  await page.locator('[data-role="chapter-rail"], [data-action="expand-rail"]').first().waitFor()
  const drawer = !(await rail.isVisible())
  if (drawer) await page.locator('[data-action="expand-rail"]').click()
  await rail.waitFor()
  const plan = rail.locator('[data-role="rail-plan"]')
  await plan.locator('[data-role="script-source"]').getByText('已落库节拍').waitFor()
  await plan.getByText('守塔人点灯望海').waitFor()
  await plan.getByText('少年追问船期').waitFor()

  await chooseRadio(rail.getByRole('radio', { name: '状态' }))
  const status = rail.locator('[data-role="rail-status"]')
  await status.locator('[data-figure="paragraphs"]').waitFor()
  assert.match(await status.locator('[data-figure="paragraphs"]').textContent(), /^\d+$/)
  assert.match(await status.locator('[data-figure="dialogue"]').textContent(), /^\d+%$/)

  const label = snapshot.passed ? '已通过' : '待关注'
  await page.getByText(`护栏 ${label} · ${Math.round(snapshot.overall_score * 100)} 分`).waitFor()
  await screenshot(page, 'chapter-rail-after-save')

  if (drawer) await page.locator('.n-drawer').filter({ has: rail }).locator('.n-base-close').click()
  else await page.locator('[data-action="toggle-rail"]').click()
  await rail.waitFor({ state: 'hidden' })
  await page.locator('[data-role="chapter-rail-collapsed"]').waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('vellumor.chapterDesk.railExpanded')), 'false')

  await page.locator('[data-action="open-trace"]').click()
  const dialog = page.locator('[data-role="trace-panel"]')
  await dialog.getByText('引擎操作', { exact: true }).click()
  await dialog.getByText('chapter_after_save').waitFor()
  await dialog.getByText(`${BOOK} ch1 len=`).waitFor()
  await screenshot(page, 'chapter-rail-engine-record')
})
