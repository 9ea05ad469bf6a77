import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createNovel, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-cast', title: '渡海记', author: '作者', premise: '【类型：仙侠】少年渡海寻师。', target_chapters: 10 })
  const facts = [
    { id: 'f-lin', subject: '林舟', predicate: '是', object: '主角', note: '渡海少年' },
    { id: 'f-shen', subject: '沈月', predicate: '是', object: '配角', note: '' },
    { id: 'f-master', subject: '林舟', predicate: '师徒', object: '沈月', note: '海上拜师', entity_type: 'character', importance: 'primary' },
  ]
  const stored = await fetch(`${backend.origin}/api/v1/novels/e2e-cast/knowledge`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ version: 1, premise_lock: '', chapters: [], facts }),
  })
  assert.equal(stored.status, 200, await stored.text())
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const highlightsAre = (page, ids) =>
  page.waitForFunction((expected) => document.querySelector('[data-testid="cast-graph"]')?.getAttribute('data-highlights') === expected, ids)

test('the cast page draws two characters and one relationship from the facts and searches them', async (t) => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-cast/cast`)
  const graph = page.locator('[data-testid="cast-graph"]')
  await page.waitForFunction(() => document.querySelector('[data-testid="cast-graph"]')?.getAttribute('data-nodes') === '2')
  assert.equal(await graph.getAttribute('data-links'), '1')
  assert.equal(await graph.getAttribute('data-highlights'), '')
  assert.match(await graph.locator('[role="img"]').getAttribute('aria-label'), /2 个节点，1 个连接/)

  const search = page.getByPlaceholder('检索姓名、角色、关系…')
  await search.fill('沈')
  await highlightsAre(page, 'char_2')
  await search.fill('师徒')
  await highlightsAre(page, 'char_1,char_2')
  await search.fill('')
  await highlightsAre(page, '')
  await screenshot(page, 'cast-graph')

  // The coverage list focuses a character: its details show what the facts say of it.
  const coverage = page.locator('[data-testid="cast-coverage"]')
  await coverage.getByText('已扫描 0 个章节').waitFor()
  await coverage.getByRole('button', { name: '林舟' }).click()
  await page.waitForURL(/focus=char_1/)
  const details = page.locator('[data-testid="cast-character-details"]')
  await details.getByText('主角').waitFor()
  // The author sees the name; the stored id stays out of sight.
  await details.getByText('林舟', { exact: true }).waitFor()
  assert.equal(await details.getByText('char_1').count(), 0)

  await page.getByRole('button', { name: '编辑与此人相关的关系条目' }).click()
  const table = page.locator('[data-testid="triple-table"]')
  await table.getByText('仅显示涉及「林舟」').waitFor()
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="triple-table"] [data-testid="triple-row"]').length === 1)
  await screenshot(page, 'cast-drawer')
})

test('the character graph page, the knowledge panel\'s triple list and its compact graphs show the facts', async (t) => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-cast/characters`)
  const area = page.locator('[data-testid="character-relation-graph"] .vellumor-relation-graph-area')
  await page.waitForFunction(() => document.querySelector('[data-testid="character-relation-graph"] .vellumor-relation-graph-area')?.getAttribute('data-nodes') === '2')
  assert.equal(await area.getAttribute('data-links'), '1')
  await page.getByRole('button', { name: '编辑关系条目' }).click()
  await page.waitForURL(/\/book\/e2e-cast\/workbench\?(.*&)?tab=knowledge/)

  const panel = page.locator('[data-testid="knowledge-panel"]')
  // The same facts as knowledge-graph triples: starred, then one deleted.
  await panel.getByRole('button', { name: '关系条目管理' }).click()
  const list = panel.locator('[data-testid="triple-list"]')
  await list.getByText('共 3 条').waitFor()
  const first = list.locator('[data-testid="triple-list-row"]').filter({ hasText: '主角' })
  await first.getByTitle('星标（保证进入 AI 上下文）').click()
  await first.getByRole('button', { name: '★' }).waitFor()
  await first.getByRole('button', { name: '删除' }).click()
  await list.getByText('共 2 条').waitFor()
  assert.equal(await list.locator('[data-testid="triple-list-row"]').count(), 2)
  await screenshot(page, 'knowledge-triple-list')

  await panel.getByRole('button', { name: '关系图' }).click()
  await page.waitForFunction(() => document.querySelector('[data-testid="character-graph-compact"] .vellumor-compact-graph-area')?.getAttribute('data-nodes') === '2')
  await panel.getByRole('button', { name: '地点关系图' }).click()
  await panel.locator('[data-testid="location-graph-compact"]').getByText('尚无地点相关关系条目，请在「叙事与知识」中添加').waitFor()
  await panel.getByRole('button', { name: '人物关系图' }).click()
  await panel.locator('[data-testid="character-graph-compact"]').getByRole('button', { name: '完整查看页' }).click()
  await page.waitForURL(/\/book\/e2e-cast\/cast$/)
})
