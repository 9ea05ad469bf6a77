// The structure tree against the real backend: an empty book gets chapters by hand; another gets its skeleton
// from the macro planning dialog (mock model), is renamed, extended and pruned in the tree, and one act is
// planned by a scripted model through the act planning dialog until its chapters stand in the tree.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { chooseFromContextMenu, openBrowser, screenshot } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'
import { messageShown } from '../support/messages.mjs'

const KEY = 'sk-fake-planning-7373'

let backend
let browser
let gateway

// The act plan the scripted model answers: three chapters in the slim chain form the planner checks.
const PLANNED = [
  ['渡口夜雨', '书生登船', '书生在夜雨中登上冥河渡船，船头挂着一盏纸灯。'],
  ['河心灯影', '船夫现身', '河心灯影里，船夫道出自己守渡三百年的来历。'],
  ['对岸钟声', '靠岸', '钟声自对岸传来，渡船在雾中靠岸。'],
]
// The last row comes without an outline of its own: the dialog shows one made of its fields, the contract's
// foreshadowing word ("resolve") in Chinese.
const ACT_PLAN = JSON.stringify({
  chapters: PLANNED.map(([title, event, outline], index) => ({
    number: index + 1,
    title,
    main_event: event,
    handoff_from_previous: index === 0 ? '开篇' : '承接上一章的渡船',
    handoff_to_next: index === PLANNED.length - 1 ? '引向下一幕' : '把悬念交给下一章',
    ...(index === PLANNED.length - 1 ? { foreshadow_action: 'resolve' } : { outline, foreshadow_action: 'none' }),
  })),
})
const MADE_OUTLINE = '主事件：靠岸\n承接上一章：承接上一章的渡船\n交给下一章：引向下一幕\n伏笔操作：回收'

before(async () => {
  // The scenario checks the UI built in this tree, whichever backend binary serves it.
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-blank', title: '空白书', author: '作者', premise: '书生夜渡冥河。', target_chapters: 10 })
  await createNovel(backend.origin, { novel_id: 'e2e-plan', title: '冥河渡', author: '作者', premise: '书生夜渡冥河，替亡人送信。', target_chapters: 30 })
  // The planning group answers 422 to a bad body.
  await requireRoute(backend.origin, '/api/v1/planning/novels/e2e-plan/macro/generate', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target_chapters: 1 }),
  })
  gateway = await startFakeModelIfBuilt(KEY)
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

const tree = (page) => page.locator('.vellumor-structure-tree')
const treeNode = (page, text) => tree(page).locator('.n-tree-node').filter({ hasText: text }).first()
const chapterQuery = (page) => new URL(page.url()).searchParams.get('chapter')

async function menuAction(page, nodeText, action) {
  await chooseFromContextMenu(page, treeNode(page, nodeText).locator('.n-tree-node-content'), action)
}

async function answerTitleDialog(page, title) {
  const dialog = page.locator('.n-dialog').last()
  await dialog.locator('[data-field="node-title"] input').fill(title)
  await dialog.locator('.n-button').filter({ hasText: '确认' }).click()
}

async function structureOf(novelId) {
  const answer = await (await fetch(`${backend.origin}/api/v1/novels/${novelId}/structure`)).json()
  const flat = []
  const walk = (nodes) => {
    for (const node of nodes) {
      flat.push(node)
      walk(node.children ?? [])
    }
  }
  walk(answer.tree.nodes)
  return flat
}

test('an empty book offers a skeleton and gets its first chapter and the next by hand', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-blank/workbench`)
  const empty = tree(page).locator('[data-state="tree-empty"]')
  await empty.getByText('暂无叙事结构').waitFor()
  await empty.locator('[data-action="open-macro-plan"]').getByText('生成叙事骨架').waitFor()
  await screenshot(page, 'structure-empty-book')

  await page.locator('[data-action="next-chapter"]').click()
  await treeNode(page, '第1章').waitFor()
  assert.equal(chapterQuery(page), '1')
  await page.locator('[data-action="next-chapter"]').click()
  await treeNode(page, '第2章').waitFor()
  assert.equal(chapterQuery(page), '2')
  const chapters = await (await fetch(`${backend.origin}/api/v1/novels/e2e-blank/chapters`)).json()
  assert.deepEqual(chapters.map((row) => row.number), [1, 2])
  await screenshot(page, 'structure-chapters-by-hand')
})

test('the macro planning dialog streams a skeleton and writes it into the tree', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-plan/workbench`)
  await tree(page).locator('[data-state="tree-empty"] [data-action="open-macro-plan"]').click()
  const dialog = page.locator('[data-dialog="macro-planning"]')
  await dialog.getByText('一键生成骨架，无需填写部 / 卷 / 幕').waitFor()
  await dialog.locator('[data-action="generate-macro-plan"]').click()
  await dialog.getByText('✅ 叙事骨架已生成').waitFor({ timeout: 60000 })
  const rows = await dialog.locator('[data-role="macro-node"]').count()
  assert.ok(rows >= 3, `skeleton rows: ${rows}`)
  await screenshot(page, 'structure-macro-dialog-done')
  await dialog.locator('[data-action="confirm-macro-plan"]').click()
  await messageShown(page, '叙事骨架已写入结构树')
  await tree(page).locator('.n-tree-node[data-node-type="act"]').first().waitFor()
  assert.ok((await structureOf('e2e-plan')).some((node) => node.node_type === 'act'))
  await screenshot(page, 'structure-macro-confirmed')
})

test('the tree renames, adds and deletes nodes, and asks before deleting', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-plan/workbench`)
  const firstVolume = tree(page).locator('.n-tree-node[data-node-type="volume"]').first()
  await firstVolume.waitFor()
  const volumeTitle = (await structureOf('e2e-plan')).find((node) => node.node_type === 'volume').title

  await menuAction(page, (await structureOf('e2e-plan')).find((node) => node.node_type === 'act').title, '重命名')
  await answerTitleDialog(page, '渡口之夜')
  await messageShown(page, '已重命名')
  await treeNode(page, '渡口之夜').waitFor()

  await menuAction(page, volumeTitle, '添加幕')
  await answerTitleDialog(page, '彼岸')
  await messageShown(page, '已添加')
  await treeNode(page, '彼岸').waitFor()

  // Fault: an act added empty was held open, and the tree kept drawing its old nodes once the act gained a chapter.
  await menuAction(page, '彼岸', '添加章节（手动）')
  await answerTitleDialog(page, '雾中信')
  await treeNode(page, '第1章 雾中信').waitFor()
  await page.locator('.n-dialog').waitFor({ state: 'detached' })
  await screenshot(page, 'structure-tree-edited')

  // Cancelling sends nothing; deleting removes the act with its chapter.
  await menuAction(page, '彼岸', '删除')
  const warning = page.locator('.n-dialog').filter({ hasText: '确认删除' })
  await warning.getByText('删除「彼岸」及其所有子节点？此操作不可恢复。').waitFor()
  await warning.locator('.n-button').filter({ hasText: '取消' }).click()
  await warning.waitFor({ state: 'detached' })
  assert.ok((await structureOf('e2e-plan')).some((node) => node.title === '彼岸'))
  await menuAction(page, '彼岸', '删除')
  await page.locator('.n-dialog').filter({ hasText: '确认删除' }).locator('.n-button').filter({ hasText: /^删除$/ }).click()
  await messageShown(page, '已删除')
  await treeNode(page, '彼岸').waitFor({ state: 'detached' })
  const left = await structureOf('e2e-plan')
  assert.ok(!left.some((node) => node.title === '彼岸' || node.title === '雾中信'))
  assert.ok(left.some((node) => node.title === '渡口之夜'))
})

test('an act is planned by the model, edited and confirmed, and its chapters stand in the tree', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const { page } = browser
  // Point the active connection at the scripted gateway (the console scenario covers doing this by hand).
  await useGateway(backend.origin, gateway, KEY)
  await gateway.answer(ACT_PLAN)

  await page.goto(`${backend.origin}/book/e2e-plan/workbench`)
  // A plain click on an act offers its actions too, not only the right-click menu.
  await treeNode(page, '渡口之夜').locator('.n-tree-node-content').click()
  await page.locator('.n-dropdown-option').filter({ hasText: 'AI 规划章节' }).first().click()
  const dialog = page.locator('[data-dialog="act-planning"]')
  await dialog.getByText('规划章节 — 渡口之夜').waitFor()
  await dialog.locator('[data-field="chapter-count"] input').fill('3')
  await dialog.locator('[data-action="generate-act-plan"]').click()
  await dialog.getByText('已生成 3 章规划，可在下方直接修改标题或大纲后确认。').waitFor({ timeout: 60000 })
  const titles = dialog.locator('[data-role="planned-chapter"] input')
  assert.deepEqual(await titles.evaluateAll((inputs) => inputs.map((input) => input.value)), PLANNED.map(([title]) => title))
  const outlines = await dialog.locator('[data-role="planned-chapter"] textarea').evaluateAll((areas) => areas.map((area) => area.value))
  assert.deepEqual(outlines, [PLANNED[0][2], PLANNED[1][2], MADE_OUTLINE])
  await titles.nth(2).fill('对岸钟鸣')
  await screenshot(page, 'structure-act-plan-edit')
  await dialog.locator('[data-action="confirm-act-plan"]').click()
  await messageShown(page, '章节已写入结构树')

  for (const label of ['第1章 渡口夜雨', '第2章 河心灯影', '第3章 对岸钟鸣']) await treeNode(page, label).waitFor()
  const calls = await gateway.requests()
  assert.ok(calls.some((call) => call.method === 'POST' && call.key === KEY), JSON.stringify(calls))
  await treeNode(page, '第2章 河心灯影').locator('.n-tree-node-content').click()
  await page.waitForURL(/chapter=2/)
  await screenshot(page, 'structure-act-planned')
})
