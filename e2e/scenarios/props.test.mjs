import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

const post = (path, body) =>
  fetch(`${backend.origin}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  assert.equal((await post('/api/v1/novels/', { novel_id: 'e2e-props', title: '渡海记', author: '作者', target_chapters: 10 })).status, 201)
  assert.equal((await post('/api/v1/novels/e2e-props/chapters', { chapter_id: 'e2e-props-c1', number: 1, title: '第1章', content: '开篇。' })).status, 201)
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const props = async () => (await fetch(`${backend.origin}/api/v1/novels/e2e-props/props`)).json()

test('a prop is created, marked key, and deleted only after the confirmation', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-props/workbench?chapter=1&tab=props`)
  const panel = page.locator('[data-testid="props-panel"]')
  await panel.waitFor()
  await panel.getByText('暂无道具').waitFor()

  await panel.locator('[data-action="new-prop"]').click()
  await page.getByPlaceholder('如：青铜罗盘').fill('青铜罗盘')
  await page.getByPlaceholder('罗盘,司南').fill('罗盘，司南')
  await page.locator('[data-action="save-prop"]').click()
  await messageShown(page, '已创建')
  const [created] = await props()
  assert.equal(created.name, '青铜罗盘')
  assert.deepEqual(created.aliases, ['罗盘', '司南'])
  assert.equal(created.introduced_chapter, 1)

  await panel.locator('[data-action="toggle-key"]').getByText('普通').click()
  await panel.locator('[data-action="toggle-key"]').getByText('关键').waitFor()
  assert.equal((await props())[0].attributes.key_context, true)

  await panel.locator('[data-action="remove-prop"]').click()
  const dialog = page.locator('.n-dialog')
  await dialog.getByText('确定删除「青铜罗盘」吗？').waitFor()
  assert.equal((await props()).length, 1)
  await dialog.getByRole('button', { name: '删除' }).click()
  await messageShown(page, '已删除')
  await panel.getByText('暂无道具').waitFor()
  assert.equal((await props()).length, 0)
  await screenshot(page, 'props-panel')
})
