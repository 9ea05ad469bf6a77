// A character the wizard generated and the author renamed there (示例人物甲 → 林舟) is 林舟 everywhere after: the
// relations that named the old name, the cast page (mentioned, with the stored chapter that names it) and the
// knowledge search; a search that finds nothing says so. Mock model, no key; both window sizes.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshotBothSizes } from '../support/browser.mjs'

const BOOK = 'e2e-rename'
const OLD = '示例人物甲'
const NEW = '林舟'

let backend
let browser

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)
const getJson = async (path) => (await api(path)).json()
const wizard = () => browser.page.locator('.vellumor-wizard')

async function generateStage(stage) {
  const response = await api(`/bible/novels/${BOOK}/generate-stream?stage=${stage}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  assert.match(await response.text(), /event: done/, `stage ${stage} did not finish`)
}

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '渡海记', author: '作者', premise: '少年渡海寻师。', target_chapters: 10 })
  await generateStage('worldbuilding')
  await generateStage('characters')
  // A chapter the author wrote by hand, under the name the author is about to give.
  const chapter = await api(`/novels/${BOOK}/chapters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ chapter_id: `${BOOK}-c1`, number: 1, title: '登船', content: `${NEW}推开院门，海风扑面。` }),
  })
  assert.equal(chapter.status, 201, await chapter.text())
  // A fact the author keeps about the character, under the generated name.
  const knowledge = await getJson(`/novels/${BOOK}/knowledge`)
  knowledge.facts = [...(knowledge.facts ?? []), { id: `${BOOK}-f1`, subject: OLD, predicate: '是', object: '渡海少年', entity_type: 'character' }]
  const stored = await api(`/novels/${BOOK}/knowledge`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(knowledge) })
  assert.equal(stored.status, 200, await stored.text())
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('a character renamed in the wizard is the new name in the relations, the cast page and the knowledge search', async () => {
  const { page } = browser
  const before = await getJson(`/bible/novels/${BOOK}/bible`)
  assert.equal(before.characters[0].name, OLD)
  assert.ok(JSON.stringify(before.characters.slice(1)).includes(OLD), 'another character names the first in a relation')

  // The library opens the unfinished wizard on its characters step; the rename is saved with the step.
  await page.goto(backend.origin + '/')
  await page.locator(`[data-slug="${BOOK}"]`).click({ position: { x: 20, y: 20 } })
  await wizard().getByText('人物生成完成').waitFor()
  const firstName = wizard().locator('[data-role="character-editor"]').first().locator('[data-field="character-name"] input')
  await page.waitForFunction((old) => document.querySelector('.vellumor-wizard [data-field="character-name"] input')?.value === old, OLD)
  await firstName.fill(NEW)
  await wizard().locator('[data-action="wizard-next"]').click()
  await wizard().getByText('地图生成完成').waitFor()

  const bible = await getJson(`/bible/novels/${BOOK}/bible`)
  assert.equal(bible.characters[0].name, NEW)
  assert.ok(!JSON.stringify(bible).includes(OLD), `the bible still names ${OLD}: ${JSON.stringify(bible.characters)}`)
  assert.ok(!JSON.stringify(await getJson(`/novels/${BOOK}/knowledge`)).includes(OLD), 'the knowledge store still names the old name')

  // The cast page: the stored chapter is scanned, and it names the new name.
  await page.goto(`${backend.origin}/book/${BOOK}/cast`)
  const coverage = page.locator('[data-testid="cast-coverage"]')
  await coverage.getByText('已扫描 1 个章节', { exact: true }).waitFor()
  const rows = coverage.locator('.vellumor-cast-row').filter({ hasText: NEW })
  await rows.first().waitFor()
  assert.equal(await rows.filter({ hasText: '正文未见' }).count(), 0, 'the renamed character reads as unseen')
  assert.equal(await rows.filter({ hasText: '未见正文' }).count(), 0, 'the renamed character reads as unseen')
  assert.ok((await rows.first().textContent()).includes('第1章'))
  assert.equal(await page.getByText(OLD).count(), 0, `the cast page still shows ${OLD}`)
  await screenshotBothSizes(page, 'rename-cast')

  // The knowledge search finds the new name, and says when a search finds nothing.
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=1&tab=knowledge`)
  const panel = page.locator('[data-testid="knowledge-panel"]')
  const query = panel.getByPlaceholder('全书知识检索：人物、关系、章摘要、事实…')
  await query.fill(NEW)
  await panel.getByRole('button', { name: '检索', exact: true }).click()
  await panel.locator('[data-testid="knowledge-hit"]').filter({ hasText: `${NEW}是渡海少年` }).first().waitFor()
  assert.equal(await panel.locator('[data-testid="knowledge-hit"]').filter({ hasText: OLD }).count(), 0)
  await screenshotBothSizes(page, 'rename-knowledge-search')
  await query.fill('无此人物')
  await panel.getByRole('button', { name: '检索', exact: true }).click()
  await panel.locator('[data-testid="knowledge-search-footnote"]').getByText('无结果', { exact: true }).waitFor()
  assert.equal(await panel.locator('[data-testid="knowledge-hit"]').count(), 0)
  await screenshotBothSizes(page, 'rename-knowledge-no-hit')
})
