// The workbench's columns at the two window sizes authors use most: the right panel folds away and comes back
// as it was, the chapter tree column shows its tags whole and widens by dragging, and the figures of one book
// agree between the library, its card and the workbench.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

const SIZES = [
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
]
// 32 ideographs and one Latin word; the punctuation and the digits count nothing.
const PROSE = '夜雨敲窗，纸船在灯下轻轻一动。书生屏住呼吸，听见河水从很远的地方流过来。Lantern 2024'
const PROSE_WORDS = 33

async function post(path, body) {
  return fetch(`${backend.origin}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
}

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  const created = await post('/api/v1/novels/', {
    novel_id: 'e2e-layout',
    title: '灯下渡河记',
    author: '作者',
    premise: '【类型：志怪 / 冥河；世界观基调：阴阳两界】书生夜渡冥河。',
    target_chapters: 100,
  })
  assert.equal(created.status, 201, await created.text())
  const chapter = await post('/api/v1/novels/e2e-layout/chapters', { chapter_id: 'e2e-layout-c1', number: 1, title: '夜渡冥河的书生', content: PROSE })
  assert.equal(chapter.status, 201, await chapter.text())
  for (const number of [2, 3]) {
    const empty = await post(`/api/v1/novels/e2e-layout/chapters/${number}/ensure`, {})
    assert.ok(empty.ok, await empty.text())
  }
  // The author accepts chapter 3, still empty: a chapter without text is never "已收稿".
  const accepted = await fetch(`${backend.origin}/api/v1/novels/e2e-layout/chapters/3/review`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ status: 'approved', memo: '' }),
  })
  assert.equal(accepted.status, 200, await accepted.text())
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const box = (locator) => locator.boundingBox()
const rightPane = (page) => page.locator('.vellumor-workbench-desk-split > .n-split-pane-2')
const rightHandle = (page) => page.locator('.vellumor-workbench-desk-split > .n-split__resize-trigger-wrapper')
const treeColumn = (page) => page.locator('.vellumor-workbench-split > .n-split-pane-1')
const treeHandle = (page) => page.locator('.vellumor-workbench-split > .n-split__resize-trigger-wrapper')

async function openDesk(page, size) {
  await page.setViewportSize(size)
  await page.goto(`${backend.origin}/book/e2e-layout/workbench?chapter=1`)
  await page.evaluate(() => localStorage.removeItem('vellumor.rightPanel.collapsed'))
  await page.reload()
  await page.locator('[data-field="chapter-content"] textarea').waitFor()
  await page.locator('.vellumor-chapter-list [data-role="manuscript-tag"]').first().waitFor()
}

for (const size of SIZES) {
  const tag = `${size.width}x${size.height}`

  test(`${tag}: the right panel folds away and comes back at the width it had, with its handle`, async () => {
    const { page } = browser
    try {
      await openDesk(page, size)
      const before = await box(rightPane(page))
      assert.ok(before && before.width > 200, `the open panel is wide (${before?.width})`)
      await page.getByTitle('收起面板').click()
      await page.locator('[data-action="expand-right-panel"]').waitFor()
      assert.equal(await rightPane(page).isVisible(), false)
      assert.equal(await rightHandle(page).isVisible(), false)
      await screenshot(page, `desk-layout-${tag}-right-collapsed`)

      await page.locator('[data-action="expand-right-panel"]').click()
      await page.getByTitle('收起面板').waitFor()
      const after = await box(rightPane(page))
      assert.ok(after, 'the panel is shown again')
      assert.ok(Math.abs(after.width - before.width) <= 2, `the panel is back at ${before.width}px, not ${after.width}px`)
      const handle = await box(rightHandle(page))
      assert.ok(handle && handle.width >= 3, 'the handle between desk and panel is back')
      assert.equal(await page.locator('[data-action="expand-right-panel"]').count(), 0)

      // A second round behaves as the first.
      await page.getByTitle('收起面板').click()
      await page.locator('[data-action="expand-right-panel"]').click()
      const again = await box(rightPane(page))
      assert.ok(again && Math.abs(again.width - before.width) <= 2, `the second round gives ${again?.width}px`)
      await screenshot(page, `desk-layout-${tag}-right-expanded`)
    } finally {
      await page.setViewportSize({ width: 1440, height: 900 })
    }
  })

  test(`${tag}: the chapter tree column shows its tags whole and widens by dragging its edge`, async () => {
    const { page } = browser
    try {
      await openDesk(page, size)
      const column = await box(treeColumn(page))
      assert.ok(column.width >= 240, `the column is wide enough for a chapter's label and tags (${column.width})`)
      const tags = page.locator('.vellumor-chapter-list [data-role="manuscript-tag"]')
      assert.equal(await tags.count(), 3)
      for (const tagBox of await Promise.all((await tags.all()).map(box))) {
        assert.ok(tagBox.x + tagBox.width <= column.x + column.width, 'the tag ends inside the column')
      }
      // Tags clipped by an ellipsis or a hidden overflow would be narrower than their text.
      const clipped = await tags.evaluateAll((elements) => elements.filter((element) => element.scrollWidth > element.clientWidth + 1).length)
      assert.equal(clipped, 0)
      // The structure tree's word counts are figures: none is cut to 「2…」.
      const figures = page.locator('.vellumor-tree-extra--figure')
      const cutFigures = await figures.evaluateAll((elements) => elements.filter((element) => element.scrollWidth > element.clientWidth + 1).map((element) => element.textContent))
      assert.deepEqual(cutFigures, [])
      await screenshot(page, `desk-layout-${tag}-tree`)

      const handle = await box(treeHandle(page))
      assert.ok(handle, 'the column has a handle')
      const x = handle.x + handle.width / 2
      const y = handle.y + handle.height / 2
      await page.mouse.move(x, y)
      await page.mouse.down()
      await page.mouse.move(x + 40, y, { steps: 4 })
      await page.mouse.move(x + 80, y, { steps: 4 })
      await page.mouse.up()
      const widened = await box(treeColumn(page))
      assert.ok(widened.width >= column.width + 70, `dragging widens the column from ${column.width}px to ${widened.width}px`)
      await screenshot(page, `desk-layout-${tag}-tree-widened`)
    } finally {
      await page.setViewportSize({ width: 1440, height: 900 })
    }
  })
}

test('one book\'s words and progress read the same in the library, on its card and in the workbench', async () => {
  const { page } = browser
  await page.goto(backend.origin + '/')
  const card = page.locator('[data-slug="e2e-layout"]')
  await card.getByText(`${PROSE_WORDS}字`, { exact: true }).waitFor()
  await page.locator('.vellumor-stat-card').filter({ hasText: '总字数' }).getByText(String(PROSE_WORDS), { exact: true }).waitFor()
  await screenshot(page, 'desk-layout-library-figures')

  await page.goto(`${backend.origin}/book/e2e-layout/workbench`)
  const stat = (key) => page.locator(`[data-stat="${key}"] .vellumor-topbar-value`)
  await stat('words').getByText(String(PROSE_WORDS), { exact: true }).waitFor()
  // One written chapter of the hundred planned, a draft (its tag below): none is done until it is accepted.
  assert.equal(await stat('chapters').textContent(), '0/100')
  assert.equal(await stat('completion').textContent(), '0.0%')
  // The desk opens on the chapter text, not on a side that is not open yet.
  assert.equal(await page.locator('[data-state="pending-cockpit"]').count(), 0)
  const tags = page.locator('.vellumor-chapter-list [data-role="manuscript-tag"]')
  await tags.first().waitFor()
  assert.deepEqual(await tags.allTextContents(), ['草稿', '未收稿', '未收稿'])
  await page.goto(`${backend.origin}/book/e2e-layout/workbench?chapter=1`)
  await page.locator('[data-role="word-count"]').getByText(`字数: ${PROSE_WORDS}`).waitFor()
  await screenshot(page, 'desk-layout-workbench-figures')
})
