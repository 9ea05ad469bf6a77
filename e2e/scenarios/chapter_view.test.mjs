// The full-page chapter view against the real backend, keyless: typing marks the text unsaved, Ctrl+S saves it,
// the preview shows it, the model's review (the keyless sample) fills the form, and the review is stored.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)

// The editor is on the page (under the loading veil) before the chapter's text arrives.
const chapterTextLoaded = (page, expected) =>
  page.waitForFunction((value) => document.querySelector('[data-testid="chapter-text"] textarea')?.value === value, expected)

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-chapter', title: '渡口', author: '作者', premise: '船娘守着最后一座渡口。', target_chapters: 3 })
  await createChapter(backend.origin, 'e2e-chapter', { chapter_id: 'e2e-chapter-c1', number: 1, title: '夜渡', content: '夜色压着江面。' })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('a chapter is edited, saved, previewed and reviewed on its own page', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-chapter/chapter/1`)
  const text = page.locator('[data-testid="chapter-text"] textarea')
  await chapterTextLoaded(page, '夜色压着江面。')
  await page.locator('[data-testid="save-state"]').getByText('已保存').waitFor()

  await text.fill('夜色压着江面。\n**船娘**点起了灯。')
  await page.locator('[data-testid="save-state"]').getByText('未保存').waitFor()
  await page.keyboard.press('Control+s')
  await page.locator('[data-testid="save-state"]').getByText('已保存').waitFor()
  const stored = await (await api('/novels/e2e-chapter/chapters/1')).json()
  assert.equal(stored.content, '夜色压着江面。\n**船娘**点起了灯。')

  await page.getByRole('button', { name: 'Markdown 预览' }).click()
  await page.locator('[data-testid="chapter-preview"] strong').getByText('船娘').waitFor()

  await page.getByRole('button', { name: '生成审读意见' }).click()
  const memo = page.locator('[data-testid="review-memo"] textarea')
  await page.waitForFunction(() => document.querySelector('[data-testid="review-memo"] textarea')?.value.includes('AI 审阅状态'))
  assert.ok((await memo.inputValue()).includes('修改建议：'))
  assert.equal(await page.getByRole('radio', { name: '需修订' }).isChecked(), true)
  await page.getByRole('button', { name: '保存审定' }).click()
  await page.getByText('审定已保存').waitFor()
  const review = await (await api('/novels/e2e-chapter/chapters/1/review')).json()
  assert.equal(review.status, 'reviewed')
  await screenshot(page, 'chapter-view')
})

test('"清空正文" asks before it empties the chapter', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-chapter/chapter/1`)
  const text = page.locator('[data-testid="chapter-text"] textarea')
  await chapterTextLoaded(page, '夜色压着江面。\n**船娘**点起了灯。')
  await page.getByRole('button', { name: '工具' }).hover()
  await page.locator('.n-dropdown-option').filter({ hasText: '清空正文' }).click()
  const dialog = page.locator('.n-dialog')
  await dialog.getByText('约 30 秒后自动保存为空章节').waitFor()
  await dialog.getByRole('button', { name: '取消' }).click()
  assert.notEqual(await text.inputValue(), '')
  await page.locator('[data-testid="save-state"]').getByText('已保存').waitFor()
})

test('an invalid chapter id lands on the workbench', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-chapter/chapter/0`)
  await page.waitForURL((url) => url.pathname === '/book/e2e-chapter/workbench')
})

test('a chapter whose text cannot be read is not shown as an empty chapter the autosave would store', async () => {
  const { page } = browser
  const chapterRead = (url) => url.pathname === '/api/v1/novels/e2e-chapter/chapters/1'
  await page.route(chapterRead, (route) =>
    route.request().method() === 'GET' ? route.fulfill({ status: 500, body: '{"detail":"disk"}' }) : route.continue())
  try {
    await page.goto(`${backend.origin}/book/e2e-chapter/chapter/1`)
    const alert = page.locator('[data-testid="chapter-unreadable"]')
    await alert.getByText('编辑与保存已暂停').waitFor()
    assert.equal(await page.locator('[data-testid="save-state"]').textContent(), '未加载')
    const text = page.locator('[data-testid="chapter-text"] textarea')
    assert.equal(await text.getAttribute('readonly'), '')
    await page.keyboard.press('Control+s')
    assert.equal(await page.getByRole('button', { name: '保存', exact: true }).isDisabled(), true)
    await screenshot(page, 'chapter-unreadable')
  } finally {
    await page.unroute(chapterRead)
  }
  await page.locator('[data-testid="chapter-unreadable"]').getByRole('button', { name: '重新加载' }).click()
  await chapterTextLoaded(page, '夜色压着江面。\n**船娘**点起了灯。')
  assert.equal(await page.locator('[data-testid="chapter-unreadable"]').count(), 0)
  const stored = await (await api('/novels/e2e-chapter/chapters/1')).json()
  assert.equal(stored.content, '夜色压着江面。\n**船娘**点起了灯。')
})
