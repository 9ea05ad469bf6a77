import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { join } from 'node:path'
import { repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

before(async () => {
  // This checkout's UI build, whichever backend binary serves it.
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await requireRoute(backend.origin, '/api/v1/novels/')
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

async function createNovelThroughApi(id, title, premise = '【类型：玄幻 / 宗门；世界观基调：灵气复苏】少年入宗门。') {
  const response = await fetch(`${backend.origin}/api/v1/novels/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ novel_id: id, title, author: '作者', premise, target_chapters: 10 }),
  })
  assert.equal(response.status, 201, await response.text())
}

test('an empty library shows its empty state and zero totals', async () => {
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('[data-state="empty-library"]').waitFor()
  assert.equal(await page.getByText('还没有书目').count(), 1)
  assert.equal(await page.getByText('在上方输入你的故事创意，开启创作之旅').count(), 1)
  await page.getByRole('button', { name: '创建第一本书' }).click()
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA')
  await screenshot(page, 'library-empty')
})

test('the library lists the books the backend holds', async () => {
  await createNovelThroughApi('e2e-list-a', '青云志异')
  await createNovelThroughApi('e2e-list-b', '星海残卷', '【类型：科幻 / 星际；世界观基调：远未来】舰队远征。')
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('[data-slug="e2e-list-a"]').waitFor()
  assert.equal(await page.locator('[data-slug="e2e-list-b"]').count(), 1)
  await page.getByPlaceholder('搜索书名或类型…').fill('科幻')
  await page.getByText('全选').waitFor()
  assert.equal(await page.locator('[data-slug="e2e-list-a"]').count(), 0)
  assert.equal(await page.locator('[data-slug="e2e-list-b"]').count(), 1)
  await screenshot(page, 'library-list-search')

  // A click on the card of a book whose setup wizard is finished opens it in its workbench.
  await page.evaluate(() =>
    localStorage.setItem('vellumor:novel-wizard-ui:e2e-list-b', JSON.stringify({ v: 4, novelId: 'e2e-list-b', savedAt: Date.now(), wizardCompleted: true })),
  )
  await page.locator('[data-slug="e2e-list-b"]').click({ position: { x: 20, y: 20 } })
  await page.waitForURL(/\/book\/e2e-list-b\/workbench$/)
  await page.getByText('书目列表').waitFor()
})

test('creating a book checks the form, then opens the new book in the setup wizard', async () => {
  const { page } = browser
  await page.goto(backend.origin + '/')
  const submit = page.locator('[data-action="create-book"]')
  const fields = {
    premise: page.locator('[data-field="premise"] textarea'),
    world: page.locator('[data-field="world"] textarea'),
    rule: page.locator('[data-field="rule-03"] textarea'),
  }
  const good = { premise: '落魄书生得一艘会说话的纸船，夜渡冥河替亡魂送信。', world: '阴阳两界以河为界。', rule: '按章推进，层层揭秘。' }
  await fields.premise.fill(good.premise)
  assert.equal(await submit.isDisabled(), true, 'the button stays disabled while the genre and rules are empty')
  // The genre comes from the taxonomy picker; its texts stay editable.
  await page.locator('[data-root="lingyi"]').click()
  await fields.world.fill(good.world)
  for (const index of ['01', '02', '03', '04']) await page.locator(`[data-field="rule-${index}"] textarea`).fill(good.rule)
  assert.equal(await submit.isDisabled(), false)

  // A field of blanks passes the button; the warning names what is missing and nothing is created.
  const before = (await (await fetch(`${backend.origin}/api/v1/novels/`)).json()).length
  for (const [field, warning] of [
    ['premise', '请输入核心梗概'],
    ['world', '请填写或确认世界观基调'],
    ['rule', '请补全四项写作规则'],
  ]) {
    await fields[field].fill('   ')
    await submit.click()
    await messageShown(page, warning)
    await fields[field].fill(good[field])
  }
  await screenshot(page, 'library-create-warning')
  assert.equal((await (await fetch(`${backend.origin}/api/v1/novels/`)).json()).length, before)
  assert.equal(page.url(), backend.origin + '/')

  await submit.click()
  await messageShown(page, '创建成功')
  const wizard = page.locator('.vellumor-wizard')
  await wizard.getByText('准备生成文风公约与世界观').waitFor()
  await screenshot(page, 'library-new-book-wizard')
  // Closed, the wizard leaves the author in the library, whose totals count the new book without a reload.
  await wizard.locator('.n-card-header .n-base-close').click()
  await page.locator('.n-dialog').filter({ hasText: '关闭向导' }).getByRole('button', { name: '关闭' }).click()
  await wizard.waitFor({ state: 'detached' })
  assert.equal(page.url(), backend.origin + '/')
  await page.locator('.vellumor-stat-card').filter({ hasText: '总书籍数' }).getByText(String(before + 1), { exact: true }).waitFor()
})

test('a chapter is added, written, saved, and still there after a reload', async () => {
  await createNovelThroughApi('e2e-write', '纸船夜渡')
  await requireRoute(backend.origin, '/api/v1/novels/e2e-write/chapters')
  const { page } = browser
  const prose = '夜雨敲窗，纸船在灯下轻轻一动。书生屏住呼吸，听见河水从很远的地方流过来。'
  await page.goto(`${backend.origin}/book/e2e-write/workbench?chapter=1&tab=worldbuilding`)
  const editor = page.locator('[data-field="chapter-content"] textarea')
  await editor.waitFor()
  await page.locator('.n-tabs-tab--active').filter({ hasText: '世界观' }).waitFor()
  await editor.fill(prose)
  // Folding the right panel away keeps the unsaved text on the desk.
  await page.getByTitle('收起面板').click()
  await page.locator('[data-action="expand-right-panel"]').waitFor()
  assert.equal(await page.locator('[data-field="chapter-content"] textarea').inputValue(), prose)
  await page.locator('[data-action="save-chapter"]').click()
  await messageShown(page, '保存成功')
  // Words as everywhere in the product: the 32 ideographs, not the punctuation.
  assert.equal(await page.locator('[data-role="word-count"]').textContent(), '字数: 32')
  await screenshot(page, 'workbench-chapter-saved')

  await page.reload()
  await page.locator('[data-field="chapter-content"] textarea').waitFor()
  await page.waitForFunction(
    (text) => document.querySelector('[data-field="chapter-content"] textarea')?.value === text,
    prose,
  )
  // The panel stays folded across the reload, and opens again from its strip.
  await page.locator('[data-action="expand-right-panel"]').click()
  await page.getByTitle('收起面板').waitFor()
  await chooseRadio(page.getByRole('radio', { name: '平铺视图' }))
  // Saved text is a draft: only the author's acceptance makes a chapter "已收稿".
  await page.locator('[data-chapter="1"]').getByText('草稿').waitFor()
  assert.equal(await page.locator('[data-chapter="1"]').getByText('已收稿').count(), 0)
  await screenshot(page, 'workbench-after-reload')
})

test('a book is deleted from its card after confirmation', async () => {
  await createNovelThroughApi('e2e-delete', '将被删除的书')
  const { page } = browser
  await page.goto(backend.origin + '/')
  const card = page.locator('[data-slug="e2e-delete"]')
  await card.hover()
  await card.getByRole('button', { name: '删除书目' }).click()
  await page.getByText('将删除「将被删除的书」及本地全部章节与设定，且不可恢复。确定删除吗？').waitFor()
  await page.locator('.n-popconfirm').getByRole('button', { name: '删除' }).click()
  await messageShown(page, '书目已删除')
  await card.waitFor({ state: 'detached' })
  const left = await (await fetch(`${backend.origin}/api/v1/novels/e2e-delete`)).status
  assert.equal(left, 404)
  await screenshot(page, 'library-after-delete')
})
