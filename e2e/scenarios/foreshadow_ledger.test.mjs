import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
import { clickUntilShown, openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

const post = (path, body) =>
  fetch(`${backend.origin}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
const ledger = async (book) => (await fetch(`${backend.origin}/api/v1/novels/${book}/foreshadow-ledger`)).json()

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  assert.equal((await post('/api/v1/novels/', { novel_id: 'e2e-ledger', title: '雨夜渡口', author: '作者', target_chapters: 10 })).status, 201)
  for (let n = 1; n <= 8; n += 1) {
    const added = await post('/api/v1/novels/e2e-ledger/chapters', { chapter_id: `e2e-ledger-c${n}`, number: n, title: `第${n}章`, content: `第${n}章正文。` })
    assert.equal(added.status, 201)
  }
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('a question is added, starred, paid off and another deleted in the ledger', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-ledger/workbench?chapter=4&tab=foreshadow`)
  const panel = page.locator('[data-panel="foreshadow-ledger"]')
  await panel.waitFor()
  await panel.getByText('暂无待兑现伏笔').waitFor()

  for (const question of ['他为何总在雨夜出门？', '船娘的旧伤从何而来？']) {
    await panel.locator('[data-action="add"]').click()
    const dialog = page.locator('.n-card').filter({ hasText: '添加伏笔' })
    await dialog.getByPlaceholder('例：他为何总在雨夜出门？（一句话即可）').fill(question)
    await dialog.getByPlaceholder('角色名或 ID').fill('林舟')
    await dialog.locator('[data-action="save"]').click()
    await messageShown(page, '已添加')
    await panel.getByText(question).waitFor()
  }
  let entries = await ledger('e2e-ledger')
  assert.equal(entries.length, 2)
  assert.equal(entries[0].chapter, 4)
  await page.locator('[data-badge="foreshadow"]').getByText('2').waitFor()

  const first = panel.locator('.vellumor-ledger-card').filter({ hasText: '他为何总在雨夜出门？' })
  await first.locator('[data-action="star"]').click()
  await first.locator('[data-action="star"]').getByText('★').waitFor()
  entries = await ledger('e2e-ledger')
  assert.equal(entries.find((e) => e.question === '他为何总在雨夜出门？').is_priority_for_chapter, true)

  await first.locator('[data-action="consume"]').click()
  const consume = page.locator('.n-card').filter({ hasText: '标记已消费' })
  await consume.locator('[data-action="confirm-consume"]').click()
  await messageShown(page, '已标记为已消费')
  entries = await ledger('e2e-ledger')
  const paid = entries.find((e) => e.question === '他为何总在雨夜出门？')
  assert.equal(paid.status, 'consumed')
  assert.equal(paid.consumed_at_chapter, 5)

  const second = panel.locator('.vellumor-ledger-card').filter({ hasText: '船娘的旧伤从何而来？' })
  await second.locator('[data-action="delete"]').click()
  await page.locator('.n-dialog').getByText('确认删除这条伏笔？').waitFor()
  await page.locator('.n-dialog').getByRole('button', { name: '删除' }).click()
  await messageShown(page, '已删除')
  assert.deepEqual((await ledger('e2e-ledger')).map((e) => e.status), ['consumed'])
  await panel.locator('[data-tab="consumed"]').click()
  await panel.getByText('第4章埋 → 第5章兑现').waitFor()
  await screenshot(page, 'foreshadow-ledger')
})

test('the chapter stage lists the open questions nearest to the chapter first', async () => {
  for (const [id, chapter] of [['q3', 3], ['q9', 9], ['q7', 7]]) {
    const created = await post('/api/v1/novels/e2e-ledger/foreshadow-ledger', { entry_id: id, chapter, character_id: '沈雁', question: `第${chapter}章埋下的疑问` })
    assert.equal(created.status, 201)
  }
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-ledger/workbench?chapter=8`)
  const suggestions = page.locator('[data-panel="foreshadow-suggestions"] [data-suggestion]')
  // A tab clicked while the desk still loads may not open: click again until its panel shows.
  await clickUntilShown(page.locator('[data-tab="elements"]'), suggestions.first())
  assert.deepEqual(await suggestions.evaluateAll((nodes) => nodes.map((node) => node.getAttribute('data-suggestion'))), ['q7', 'q9', 'q3'])
  await page.getByText('距本章 1 章').first().waitFor()
  await screenshot(page, 'chapter-stage')
})

test('the entity-state block shows a replayed state', async () => {
  const db = join(backend.dataDir, 'vellumor.db')
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db,
    `INSERT INTO entity_base (id, novel_id, entity_type, name, core_attributes) VALUES ('char-lin', 'e2e-ledger', 'character', '林舟', '{"mood": "calm"}');` +
    `INSERT INTO narrative_events (event_id, novel_id, chapter_number, mutations) VALUES ('ev-2', 'e2e-ledger', 2, '[{"attribute": "mood", "action": "add", "value": "angry"}]');`])
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-ledger/workbench?chapter=3&tab=knowledge`)
  await page.getByRole('button', { name: '叙事知识' }).click()
  await page.getByRole('button', { name: '实体状态' }).click()
  const block = page.locator('[data-testid="entity-state"]')
  await block.getByPlaceholder('如：char-001 或角色名').fill('char-lin')
  await block.locator('input').nth(1).fill('3')
  await block.getByRole('button', { name: '查询' }).click()
  await block.getByText('第 3 章时的状态').waitFor()
  await block.getByText('angry').waitFor()
  await screenshot(page, 'entity-state')
})
