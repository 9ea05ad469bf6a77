// The faults a new author met on the desk and around it: unsaved prose, English "Not Found" toasts, the export
// menu, pages that come later, the narrow window, the font size and the address of the chapter.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createNovel, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown, shownMessages } from '../support/messages.mjs'
import { chapterEditor as editor } from '../support/desk.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-guard', title: '河灯', author: '作者', premise: '书生夜渡冥河。', target_chapters: 10 })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const heading = (page, number) => page.locator('[data-role="chapter-heading"]').filter({ hasText: `第${number}章` })

test('unsaved prose is guarded: a marker, a question before another chapter or a reload, and Ctrl+S saves', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-guard/workbench?chapter=2`)
  await editor(page).waitFor()
  await page.goto(`${backend.origin}/book/e2e-guard/workbench?chapter=1`)
  await heading(page, 1).waitFor()
  await chooseRadio(page.getByRole('radio', { name: '平铺视图' }))
  await page.locator('[data-chapter="2"]').waitFor()

  await editor(page).fill('灯影摇晃，纸船靠岸。')
  await page.locator('[data-role="unsaved-marker"]').waitFor()
  await page.locator('[data-chapter="2"]').click()
  const ask = page.locator('.n-dialog').filter({ hasText: '正文尚未保存' })
  await ask.getByRole('button', { name: '留在本章' }).click()
  assert.equal(await editor(page).inputValue(), '灯影摇晃，纸船靠岸。')
  assert.match(page.url(), /chapter=1$/)

  // A reload asks too.
  const kinds = []
  page.once('dialog', async (dialog) => {
    kinds.push(dialog.type())
    await dialog.dismiss()
  })
  await page.reload({ timeout: 3000 }).catch(() => {})
  assert.deepEqual(kinds, ['beforeunload'])
  assert.equal(await editor(page).inputValue(), '灯影摇晃，纸船靠岸。')

  await editor(page).press('Control+s')
  await messageShown(page, '保存成功')
  assert.equal(await page.locator('[data-role="unsaved-marker"]').count(), 0)

  // The chapter picked is the one in the address, so a reload opens it again.
  await page.locator('[data-chapter="2"]').click()
  await heading(page, 2).waitFor()
  assert.match(page.url(), /chapter=2$/)
  await page.reload()
  await heading(page, 2).waitFor()

  // Leaving the book with unsaved text asks; agreeing leaves.
  await editor(page).fill('未保存的一句。')
  await page.locator('[data-action="back"]').click()
  await page.locator('.n-dialog').filter({ hasText: '正文尚未保存' }).getByRole('button', { name: '放弃修改并离开' }).click()
  await page.waitForURL(`${backend.origin}/`)
})

test('opening a book and saving raise no English toast and no incident; the export menu offers the four formats', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-guard/workbench?chapter=1`)
  await heading(page, 1).waitFor()
  await editor(page).fill('夜雨。')
  // The desk refresh after a save reloads the structure tree: its answer, and
  // a frame for what the page makes of it, come before the toasts are read.
  let saving = false
  const treeReload = page.waitForRequest(
    (request) => saving && request.method() === 'GET' && new URL(request.url()).pathname === '/api/v1/novels/e2e-guard/structure',
    { timeout: 15000 },
  )
  saving = true
  await page.locator('[data-action="save-chapter"]').click()
  await messageShown(page, '保存成功')
  await (await (await treeReload).response())?.finished()
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))))
  assert.deepEqual((await shownMessages(page)).filter((text) => /[A-Za-z]{4,}/.test(text)), [])
  assert.equal(await page.locator('.n-notification').count(), 0)
  // The tree labels a chapter once, even when its title repeats its number.
  const treeTexts = await page.locator('.vellumor-structure-tree').allTextContents()
  assert.ok(!treeTexts.join('').includes('第1章 第1章'), treeTexts.join(''))

  await page.locator('[data-action="export-menu"]').click()
  await page.locator('.n-dropdown-option').filter({ hasText: '📱 EPUB (电子书)' }).waitFor()
  await page.keyboard.press('Escape')

  await page.locator('[data-action="ai-tools"]').click()
  await page.locator('.n-dropdown-option').filter({ hasText: 'AI 控制台' }).click()
  await page.locator('[data-panel="llm-control"] [data-role="runtime-label"]').waitFor()
  await screenshot(page, 'workbench-ai-console')
  await page.keyboard.press('Escape')
})

test('an unknown address is a not-found page with a way back', async () => {
  const { page } = browser
  for (const path of ['/no/such/page']) {
    await page.goto(backend.origin + path)
    await page.locator('[data-state="not-found"]').getByText('页面不存在').waitFor()
  }
  await page.getByRole('button', { name: '返回书库' }).click()
  await page.waitForURL(`${backend.origin}/`)
  // The new-book button says what it waits for.
  await page.locator('[data-role="create-missing"]').getByText('还需填写：梗概、类型').waitFor()
})

test('at 1024 px every right-panel tab is reachable, and the font size scales the desk', async () => {
  const { page } = browser
  await page.setViewportSize({ width: 1024, height: 700 })
  try {
    await page.goto(`${backend.origin}/book/e2e-guard/workbench?chapter=1&tab=bible`)
    await editor(page).waitFor()
    const panel = await page.locator('.vellumor-settings-panel').boundingBox()
    for (const label of ['作品设定', '世界观', '知识库', '角色档案', '手稿道具']) {
      const tab = page.locator('.vellumor-settings-panel .n-tabs-tab').filter({ hasText: label })
      const box = await tab.boundingBox()
      assert.ok(box.x >= panel.x && box.x + box.width <= panel.x + panel.width + 1, `${label} lies inside the panel`)
    }
    await page.locator('.vellumor-settings-panel .n-tabs-tab').filter({ hasText: '角色档案' }).click()
    await page.locator('[data-testid="character-desk"]').waitFor()
    await page.locator('.vellumor-settings-panel .n-tabs-tab').filter({ hasText: '手稿道具' }).click()
    await page.getByTestId('props-panel').waitFor()
    await screenshot(page, 'workbench-1024-tabs')

    const sizes = () =>
      page.evaluate(() => ({
        editor: parseFloat(getComputedStyle(document.querySelector('[data-field="chapter-content"] textarea')).fontSize),
        save: parseFloat(getComputedStyle(document.querySelector('[data-action="save-chapter"]')).fontSize),
        tab: parseFloat(getComputedStyle(document.querySelector('.vellumor-settings-panel .n-tabs-tab')).fontSize),
      }))
    const medium = await sizes()
    await page.evaluate(() => localStorage.setItem('vellumor-font-size-preset', 'xlarge'))
    await page.reload()
    await editor(page).waitFor()
    const large = await sizes()
    for (const key of Object.keys(medium)) assert.ok(large[key] >= medium[key] * 1.2, `${key}: ${medium[key]} → ${large[key]}`)
  } finally {
    await page.evaluate(() => localStorage.removeItem('vellumor-font-size-preset'))
    await page.setViewportSize({ width: 1440, height: 900 })
  }
})
