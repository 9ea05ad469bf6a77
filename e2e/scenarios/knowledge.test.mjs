import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createNovel, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-know', title: '渡海记', author: '作者', premise: '【类型：仙侠】少年渡海寻师。', target_chapters: 10 })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const knowledge = async () => (await fetch(`${backend.origin}/api/v1/novels/e2e-know/knowledge`)).json()

test('a fact added in the table is searched, drawn and shown as JSON; a narrative block is saved', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-know/workbench?chapter=1&tab=knowledge`)
  const panel = page.locator('[data-testid="knowledge-panel"]')
  await panel.waitFor()

  await panel.getByRole('button', { name: '关系条目表格' }).click()
  const table = page.locator('[data-testid="triple-table"]')
  await table.getByRole('button', { name: '+ 添加关系条目' }).click()
  const row = table.locator('[data-testid="triple-row"]').first()
  await row.getByPlaceholder('主语').fill('林舟')
  await row.getByPlaceholder('关系').fill('师从')
  await row.getByPlaceholder('宾语').fill('沈月')
  await table.getByRole('button', { name: '保存到知识库' }).click()
  await messageShown(page, '已保存')
  assert.deepEqual((await knowledge()).facts.map((fact) => [fact.subject, fact.predicate, fact.object]), [['林舟', '师从', '沈月']])
  await page.keyboard.press('Escape')

  await panel.getByPlaceholder('全书知识检索：人物、关系、章摘要、事实…').fill('林舟')
  const hit = panel.locator('[data-testid="knowledge-hit"]').first()
  // The saved fact reaches the search once the writer has stored it: on a
  // loaded host that can follow the first search, so the search is asked again.
  const deadline = Date.now() + 60000
  for (;;) {
    await panel.getByRole('button', { name: '检索', exact: true }).click()
    try {
      await hit.getByText('林舟师从沈月').waitFor({ timeout: 5000 })
      break
    } catch (error) {
      if (Date.now() > deadline) {
        // Says which side kept it: the page still waiting on its search, or
        // the backend answering without the fact.
        const loading = await panel.getByRole('button', { name: '检索', exact: true }).getAttribute('class')
        const answer = await (await fetch(`${backend.origin}/api/v1/novels/e2e-know/knowledge/search?q=${encodeURIComponent('林舟')}&k=8`)).text()
        throw new Error(
          `the saved fact 林舟师从沈月 was not found by the search within 60 s (search button: ${loading}; the search answers now: ${answer.slice(0, 400)}): ${error.message}`,
        )
      }
    }
  }
  assert.match(await hit.textContent(), /文本/)

  const counts = panel.locator('.vellumor-knowledge-graph-count')
  await page.waitForFunction(() => document.querySelector('.vellumor-knowledge-graph-count')?.getAttribute('data-nodes') === '2')
  assert.equal(await counts.getAttribute('data-links'), '1')
  await screenshot(page, 'knowledge-graph')

  await panel.getByRole('button', { name: '批量编辑', exact: true }).click()
  const json = panel.locator('[data-testid="knowledge-json"] textarea')
  await page.waitForFunction(() => document.querySelector('[data-testid="knowledge-json"] textarea')?.value.includes('林舟'))
  await json.fill('{}')
  await panel.getByRole('button', { name: '保存 JSON' }).click()
  await panel.locator('[data-testid="knowledge-json-error"]').getByText('JSON 必须是数组格式').waitFor()

  await panel.getByRole('button', { name: '叙事知识' }).click()
  await panel.getByRole('button', { name: '+ 添加一章叙事块' }).click()
  const block = panel.locator('[data-testid="narrative-block"]').first()
  await block.getByText('第 1 章').waitFor()
  await block.getByPlaceholder('本章收束叙述，供上下文与工具对齐…').fill('林舟拜别故乡，登船出海。')
  await panel.getByRole('button', { name: '保存到全书上下文' }).click()
  await messageShown(page, '已保存并进入全书上下文')
  const saved = await knowledge()
  assert.equal(saved.chapters[0].summary, '林舟拜别故乡，登船出海。')
  assert.equal(saved.facts.length, 1)
  await screenshot(page, 'knowledge-narrative')
})
