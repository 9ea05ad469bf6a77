import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { requireRoute, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown, shownMessages } from '../support/messages.mjs'
import { chapterEditor as editor } from '../support/desk.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  const created = await fetch(`${backend.origin}/api/v1/novels/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ novel_id: 'e2e-desk', title: '纸船夜渡', author: '作者', premise: '【类型：志怪 / 冥河；世界观基调：阴阳两界】书生夜渡冥河。', target_chapters: 10 }),
  })
  assert.equal(created.status, 201, await created.text())
  await requireRoute(backend.origin, '/api/v1/novels/e2e-desk/chapters')
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})


async function openChapter(page, number) {
  await page.locator(`[data-chapter="${number}"]`).click()
  await page.locator('[data-role="chapter-heading"]').filter({ hasText: `第${number}章` }).waitFor()
}

test('each chapter shows its own text, also when the neighbour has the same stored text', async () => {
  const { page } = browser
  // Two empty chapters: the second is opened through the deep link, which creates it.
  await page.goto(`${backend.origin}/book/e2e-desk/workbench?chapter=1`)
  await editor(page).waitFor()
  await page.goto(`${backend.origin}/book/e2e-desk/workbench?chapter=2`)
  await editor(page).waitFor()
  await chooseRadio(page.getByRole('radio', { name: '平铺视图' }))
  await page.locator('[data-chapter="1"]').waitFor()

  const prose = '河灯一盏接一盏漂远，🏮 纸船低声说：“信，送到了。”'
  await openChapter(page, 1)
  await editor(page).fill(prose)
  await page.locator('[data-action="save-chapter"]').click()
  await messageShown(page, '保存成功')

  // Chapter 2 is still empty on the server; the desk must not carry chapter 1's text over to it.
  await openChapter(page, 2)
  assert.equal(await editor(page).inputValue(), '')
  assert.equal(await page.locator('[data-role="word-count"]').textContent(), '字数: 0')
  await screenshot(page, 'workbench-switch-after-save')

  // A long chapter pasted at once scrolls inside the editor, which keeps its height: the buttons below it stay in
  // view.
  const fits = () => editor(page).evaluate((area) => area.scrollHeight <= area.clientHeight + 1)
  const emptyHeight = await editor(page).evaluate((area) => area.clientHeight)
  await editor(page).focus()
  await page.evaluate((text) => document.execCommand('insertText', false, text), `${prose}\n`.repeat(300))
  await page.locator('[data-action="save-chapter"]').click()
  await messageShown(page, '保存成功')
  assert.equal(await fits(), false)
  assert.equal(await editor(page).evaluate((area) => area.clientHeight), emptyHeight)
  const save = await page.locator('[data-action="save-chapter"]').boundingBox()
  assert.ok(save.y + save.height <= page.viewportSize().height, 'the save button stays in view')
  // Typing in the middle of it keeps the author's place in the text.
  await editor(page).evaluate((area) => area.scrollTo(0, area.scrollHeight / 2))
  const box = await editor(page).boundingBox()
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
  const top = await editor(page).evaluate((area) => area.scrollTop)
  await page.keyboard.type('灯')
  assert.equal(await editor(page).evaluate((area) => area.scrollTop), top)
  await page.goto(`${backend.origin}/book/e2e-desk/workbench?chapter=3`)
  await editor(page).waitFor()
  await page.locator('[data-role="chapter-heading"]').filter({ hasText: '第3章' }).waitFor()
  assert.equal(await editor(page).evaluate((area) => area.clientHeight), emptyHeight)
})

test('at the smallest window size the chapter column keeps its view switch inside the column', async () => {
  const { page } = browser
  await page.setViewportSize({ width: 1024, height: 700 })
  try {
    await page.goto(`${backend.origin}/book/e2e-desk/workbench?chapter=1`)
    await editor(page).waitFor()
    const column = await page.locator('.vellumor-chapter-list').boundingBox()
    for (const name of ['树形视图', '平铺视图']) {
      const button = await page.locator('.vellumor-chapter-list .n-radio-button').filter({ hasText: name }).boundingBox()
      assert.ok(button.x + button.width <= column.x + column.width, `${name} ends inside the column`)
    }
    await screenshot(page, 'workbench-smallest-window')
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 })
  }
})

test('a book the backend does not know is a not-found page with a way back; a failed statistics load keeps a legible retry', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-no-such-book/workbench`)
  const missing = page.locator('[data-state="book-not-found"]')
  await missing.getByText('找不到这本书').waitFor()
  assert.equal((await shownMessages(page)).filter((text) => text.includes('加载失败')).length, 0)
  await screenshot(page, 'workbench-unknown-book')
  await missing.getByRole('button', { name: '返回书库' }).click()
  await page.waitForURL(`${backend.origin}/`)

  // The statistics of a known book fail to load: the bar shows its error line and a retry.
  await page.route('**/api/v1/novels/e2e-desk/statistics', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail":"统计服务暂不可用"}' }))
  try {
    await page.goto(`${backend.origin}/book/e2e-desk/workbench`)
    const bar = page.locator('.vellumor-topbar-error')
    await bar.getByText('加载统计数据失败：').waitFor()
    const retry = bar.getByRole('button', { name: '重试' })
    // The bar is dark in every theme: the button must not keep the light theme's grey text.
    const [barColour, buttonColour] = await Promise.all([
      bar.evaluate((element) => getComputedStyle(element.closest('.vellumor-topbar')).color),
      retry.evaluate((element) => getComputedStyle(element).color),
    ])
    assert.equal(buttonColour, barColour)
  } finally {
    await page.unroute('**/api/v1/novels/e2e-desk/statistics')
  }
})

test('of two chapters clicked in quick succession the desk shows the one clicked last', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-desk/workbench?chapter=3`)
  await editor(page).waitFor()
  await chooseRadio(page.getByRole('radio', { name: '平铺视图' }))
  // Chapter 1's answer is held back until chapter 2 has been shown.
  let releaseFirst
  const held = new Promise((resolve) => (releaseFirst = resolve))
  await page.route('**/api/v1/novels/e2e-desk/chapters/1', async (route) => {
    await held
    await route.continue()
  })
  try {
    await page.locator('[data-chapter="1"]').click()
    await openChapter(page, 2)
    releaseFirst()
    await page.waitForEvent('requestfinished', (request) => /\/chapters\/1$/.test(request.url()))
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))))
    assert.equal(await page.locator('[data-role="chapter-heading"]').textContent(), '第2章')
    assert.equal(await page.locator('.vellumor-chapter-row.is-current').getAttribute('data-chapter'), '2')
  } finally {
    releaseFirst()
    await page.unroute('**/api/v1/novels/e2e-desk/chapters/1')
  }
})
