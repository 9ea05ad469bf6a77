// A read that fails is said to have failed, never drawn as an empty book. Before: with the book's reads refused
// (a 401 after a restart, a 503, no answer at all) the workbench showed 「暂无叙事结构」 and 「梗概 待填」 behind an
// error toast, and the cockpit 「已停止」 at 0 % with a note about a developer's address. Now each view says
// 「数据加载失败…」 with the reason and offers 重试, which shows the book once its reads answer. Mock model, no key.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'

const WAIT = { timeout: 30000 }
const BOOK = 'e2e-failed-loads'
const EMPTY_BOOK_TEXTS = ['暂无叙事结构', '梗概 待填', '暂无章节']

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '渡口', author: '作者', premise: '渡口的船夫记下每个过客。', target_chapters: 10 })
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c1`, number: 1, title: '第1章', content: '雾里来了一条船。' })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const failure = (page) => page.locator('[data-testid="load-failure"]')
const bookRoutes = (path = '**') => `**/api/v1/novels/${BOOK}${path}`
// Answers the page's reads of `pattern` with a 503, as a backend that cannot serve them does.
const refuse = (page, pattern) =>
  page.route(pattern, (route) =>
    route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ detail: 'Service Unavailable' }) }),
  )

async function expectNoEmptyBook(page, where) {
  for (const text of EMPTY_BOOK_TEXTS) {
    assert.equal(await page.getByText(text).count(), 0, `${where}: 「${text}」 is shown behind a failed load`)
  }
}

test('a workbench whose book cannot be read says so, and 重试 opens the book once it reads', async () => {
  const { page } = browser
  await refuse(page, bookRoutes())
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await failure(page).first().waitFor(WAIT)
  const text = await page.locator('[data-testid="load-failure-text"]').first().textContent()
  assert.match(text, /^数据加载失败：后台服务暂不可用/, `the page names the failure and its reason: ${text}`)
  await expectNoEmptyBook(page, 'the refused workbench')
  await screenshot(page, 'failed-load-workbench')

  // Still refused: 重试 says so again instead of opening an empty desk.
  await page.locator('[data-testid="load-failure-retry"]').first().click()
  await failure(page).first().waitFor(WAIT)
  await expectNoEmptyBook(page, 'the refused workbench after 重试')

  await page.unrouteAll({ behavior: 'ignoreErrors' })
  await page.locator('[data-testid="load-failure-retry"]').first().click()
  await page.locator('.vellumor-structure-tree').getByText('第1章').first().waitFor(WAIT)
  await page.locator('[data-testid="bible-chip-premise"]').waitFor(WAIT)
  assert.equal(await failure(page).count(), 0, 'no failure is left once the book reads')
})

test('the tree and the story bible say their own failed reads, and 重试 fills each', async () => {
  const { page } = browser
  // The desk reads; the tree's structure and the bible's knowledge do not.
  await refuse(page, bookRoutes('/structure'))
  await refuse(page, bookRoutes('/knowledge'))
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  const tree = page.locator('.vellumor-structure-tree')
  const bible = page.locator('[data-testid="bible-panel"]')
  await tree.locator('[data-testid="load-failure"]').waitFor(WAIT)
  await bible.locator('[data-testid="load-failure"]').waitFor(WAIT)
  assert.match(await tree.locator('[data-testid="load-failure-text"]').textContent(), /^数据加载失败：/)
  assert.match(await bible.locator('[data-testid="load-failure-text"]').textContent(), /^数据加载失败：/)
  await expectNoEmptyBook(page, 'the workbench with the tree and the bible refused')
  assert.equal(await page.getByText('未锁定').count(), 0, 'the bible\'s contract is not shown as unset behind a failed read')
  await screenshot(page, 'failed-load-tree-and-bible')

  await page.unrouteAll({ behavior: 'ignoreErrors' })
  await tree.locator('[data-testid="load-failure-retry"]').click()
  await tree.getByText('第1章').first().waitFor(WAIT)
  await bible.locator('[data-testid="load-failure-retry"]').click()
  await bible.locator('[data-testid="bible-chip-premise"]').waitFor(WAIT)
  assert.equal(await failure(page).count(), 0, 'no failure is left once both read')
})

test('a cockpit whose status cannot be read says so instead of 已停止, and 重试 shows the status', async () => {
  const { page } = browser
  await refuse(page, `**/api/v1/autopilot/${BOOK}/status`)
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  const cockpit = page.locator('[data-testid="autopilot-cockpit"]')
  await cockpit.locator('[data-testid="load-failure"]').waitFor(WAIT)
  assert.match(await cockpit.locator('[data-testid="load-failure-text"]').textContent(), /^数据加载失败：后台服务暂不可用/)
  assert.equal(await cockpit.locator('[data-testid="cockpit-stage"]').count(), 0, 'no stage is shown for a status never read')
  assert.equal(await cockpit.getByText('127.0.0.1').count(), 0, 'no developer address is shown')
  await screenshot(page, 'failed-load-cockpit')

  await page.unrouteAll({ behavior: 'ignoreErrors' })
  await cockpit.locator('[data-testid="load-failure-retry"]').click()
  await cockpit.locator('[data-testid="cockpit-stage"]').getByText('已停止').waitFor(WAIT)
  assert.equal(await cockpit.locator('[data-testid="load-failure"]').count(), 0)
})

test('a cockpit left open while the program is down says its status may be old, and 重试 reads it again', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  const cockpit = page.locator('[data-testid="autopilot-cockpit"]')
  await cockpit.locator('[data-testid="cockpit-stage"]').getByText('已停止').waitFor(WAIT)
  await backend.kill()
  // Two failed polls (3 s, then 6 s later) before the note: bounded for a loaded machine.
  await cockpit.locator('[data-testid="load-failure"]').waitFor({ timeout: 90000 })
  assert.match(await cockpit.locator('[data-testid="load-failure-text"]').textContent(), /^数据加载失败：.*（下方为上次读到的状态）$/)
  await backend.restart()
  await cockpit.locator('[data-testid="load-failure-retry"]').click()
  await cockpit.locator('[data-testid="load-failure"]').waitFor({ state: 'detached', ...WAIT })
})
