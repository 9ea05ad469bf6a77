// The "故事演进" tab and the governance cockpit over a book with two saved chapters: the after-chapter digest leaves
// an evolution snapshot and a governance report per save; the command view shows them, the state machine changes a
// character's status by one patch, and the cockpit saves the contract's anchors and accepts the report.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'
import { requestsSettled } from '../support/requests.mjs'

const BOOK = 'e2e-evo'
let backend
let browser

async function send(method, path, body) {
  const answer = await fetch(`${backend.origin}/api/v1/novels/${BOOK}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await answer.text()
  return { status: answer.status, body: text ? JSON.parse(text) : null }
}

// The digest runs in the background after the save settles: poll until `ready` says the answer is there.
async function waitFor(path, ready, what) {
  for (let attempt = 0; attempt < 120; attempt += 1) {
    const answer = await send('GET', path)
    if (answer.status === 200 && ready(answer.body)) return answer.body
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
  throw new Error(`${what} did not arrive\n${backend.log()}`)
}

// Chapter 1 names the contract's anchor; chapter 2 misses it, so its report holds a "high" promise drift.
const CHAPTERS = [
  { number: 1, title: '灯', content: '雾夜里，守塔人点亮灯塔，望着海面。他回到灯塔里，沉默。', cue: '沉默' },
  { number: 2, title: '船', content: '少年在码头前等船，天亮了也没有人来。她站在门前，犹豫。', cue: '犹豫' },
]

before(async () => {
  backend = await startBackend({ env: { CHAPTER_AFTERMATH_QUIET_SECONDS: '0.2' } })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '灯塔', author: '作者', premise: '守塔人等一艘船。', target_chapters: 40 })
  const contract = await send('POST', '/governance/contract', { title_promise: '', core_question: '', theme_anchors: ['灯塔'] })
  assert.equal(contract.status, 200, JSON.stringify(contract.body))
  for (const chapter of CHAPTERS) {
    await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c${chapter.number}`, number: chapter.number, title: chapter.title, content: '初稿。' })
    const saved = await send('PUT', `/chapters/${chapter.number}`, { content: chapter.content })
    assert.equal(saved.status, 200, JSON.stringify(saved.body))
    await waitFor(
      '/evolution/snapshots?limit=1',
      (list) => {
        const newest = list.snapshots[0]
        return newest?.chapter_number === chapter.number && newest.status === 'active' && newest.ending_state.scene.emotional_residue.includes(chapter.cue)
      },
      `the snapshot of chapter ${chapter.number}`,
    )
    if (chapter.number === 1) {
      // The extractor reads no characters from the text: the author's override puts two into chapter 1's state,
      // one whose key holds a slash, and chapter 2 opens from it.
      const seeded = await send('POST', '/evolution/snapshots/1/overrides', {
        branch_id: 'main',
        patches: [
          { op: 'add', path: '/characters/lin', value: { name: '林川', status: 'alive', location: '灯塔' } },
          { op: 'add', path: '/characters/shou~1ta', value: { name: '守塔人', status: 'alive', location: '码头' } },
        ],
      })
      assert.equal(seeded.status, 200, JSON.stringify(seeded.body))
    }
  }
  const state = await waitFor('/governance/state', (answer) => answer.latest_report?.chapter_number === 2, 'the report of chapter 2')
  assert.ok(state.latest_report.issues.some((issue) => issue.code === 'promise_drift' && issue.severity === 'high'), JSON.stringify(state.latest_report))
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('the command view shows the promise score, the newest snapshot and a tag asking for action', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=2&tab=story-evolution`)
  const panel = page.locator('[data-testid="story-evolution-panel"]')
  await panel.waitFor()
  const command = panel.locator('[data-testid="evolution-command"]')
  await command.getByText('承诺命中').waitFor()
  await command.getByText('0%').first().waitFor()
  await panel.locator('[data-testid="evolution-snapshot-score"]').getByText('第 2 章').waitFor()
  // The "high" drift makes the overall tag ask for action and heads the risk queue.
  await panel.locator('[data-testid="evolution-overall"]').getByText('需处理').waitFor()
  await panel.locator('[data-testid="evolution-risks"]').getByText('承诺漂移').waitFor()
  await screenshot(page, 'story-evolution-command')
})

test('the state machine lists the characters and a chosen status becomes one patch the tree shows', async () => {
  const { page } = browser
  const panel = page.locator('[data-testid="story-evolution-panel"]')
  await panel.getByRole('button', { name: '状态机' }).click()
  const tree = panel.locator('[data-testid="evolution-state"]')
  const lin = tree.locator('[data-testid="evolution-character-lin"]')
  const keeper = tree.locator('[data-testid="evolution-character-shou/ta"]')
  await lin.getByText('林川').waitFor()
  await lin.getByText('在世 · 灯塔').waitFor()
  await keeper.getByText('守塔人').waitFor()
  await keeper.getByText('在世 · 码头').waitFor()

  const posted = page.waitForRequest((request) => request.method() === 'POST' && request.url().includes('/evolution/snapshots/2/overrides'))
  await keeper.getByRole('button', { name: '状态' }).click()
  await page.locator('.n-dropdown-option').filter({ hasText: /^已死亡$/ }).click()
  const request = await posted
  assert.deepEqual(request.postDataJSON(), {
    branch_id: 'main',
    patches: [{ op: 'replace', path: '/characters/shou~1ta/status', value: 'dead' }],
  })
  await keeper.getByText('已死亡 · 码头').waitFor()
  await lin.getByText('在世 · 灯塔').waitFor()

  const stored = await send('GET', '/evolution/snapshots/2')
  assert.equal(stored.body.ending_state.characters['shou/ta'].status, 'dead')
  assert.equal(stored.body.human_override_patches.at(-1).path, '/characters/shou~1ta/status')
  // The read model and the worldline graph load beside the state without a failure notice.
  assert.equal(await page.getByText(/请求失败/).count(), 0)
  await screenshot(page, 'story-evolution-state')
})

test('the governance cockpit saves typed anchors as three and accepts the latest report', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=2`)
  // A mode switch made while the desk still loads may be lost: switch again until the managed desk shows.
  const governanceTab = page.locator('[data-tab="governance"]')
  await requestsSettled(page)
  for (let attempt = 0; attempt < 5 && !(await governanceTab.isVisible()); attempt += 1) {
    await chooseRadio(page.getByRole('radio', { name: '托管撰稿' }))
    await governanceTab.waitFor({ state: 'visible', timeout: 5000 }).catch(() => {})
  }
  await governanceTab.click()
  const cockpit = page.locator('[data-testid="governance-cockpit"]')
  await cockpit.locator('[data-testid="governance-severity"]').getByText('high').waitFor()
  await cockpit.locator('[data-testid="governance-hit-rate"]').getByText('0%').waitFor()

  await cockpit.locator('[data-testid="governance-anchors"] input').fill('孤独、成长,救赎')
  const saved = page.waitForResponse((response) => response.url().includes('/governance/contract') && response.request().method() === 'POST')
  await cockpit.locator('[data-testid="governance-save"]').click()
  assert.equal((await saved).status(), 200)
  // The form is filled again from the state it reads back.
  await page.waitForFunction(
    () => document.querySelector('[data-testid="governance-anchors"] input')?.value === '孤独、成长、救赎',
  )
  const contract = (await send('GET', '/governance/state')).body.contract
  assert.deepEqual(contract.theme_anchors, ['孤独', '成长', '救赎'])

  const reportId = (await send('GET', '/governance/state')).body.latest_report.report_id
  const accepted = page.waitForResponse((response) => response.url().includes('/governance/review-action'))
  await cockpit.locator('[data-testid="governance-accept"]').click()
  const answer = await accepted
  assert.equal(answer.status(), 200)
  assert.deepEqual(await answer.json(), { report_id: reportId, status: 'accepted' })
  const report = (await send('GET', '/governance/state')).body.latest_report
  assert.equal(report.review_status, 'accepted')
  await screenshot(page, 'governance-cockpit')
})
