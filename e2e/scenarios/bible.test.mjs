import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createNovel, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

const FIRST_PRESET_HEAD = '【文风公约·修仙爽文】第三人称有限视角'
const MYSTERY_BODY =
  '【文风公约·悬疑】视角控制信息：读者与主角同步知情。伏笔显性埋、合理回收；反转需前文有锚点。节奏张弛：调查—受挫—突破。环境描写参与氛围，不单为写景。禁止机械降神、禁止真凶无铺垫。'
const PREMISE_LOCK = '主线：雾港少女追查灯塔熄灭的真相，结局灯塔重燃；不可违背：灯油只能换记忆。'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-bible', title: '雾港灯语', author: '作者', premise: '【类型：悬疑；世界观基调：雾港群岛】少女追查灯塔熄灭之谜。', target_chapters: 10 })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const getJson = async (path) => (await fetch(`${backend.origin}/api/v1${path}`)).json()

test('a new book shows the first preset; "悬疑·线索回收" applied with the premise lock is saved and kept after a reload', async (t) => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-bible/workbench?chapter=1&tab=bible`)
  const panel = page.locator('[data-testid="bible-panel"]')
  const label = panel.locator('[data-testid="bible-style-label"]')
  await label.getByText('修仙·升级打脸', { exact: true }).waitFor()
  assert.ok((await panel.locator('[data-testid="bible-style-text"]').textContent()).startsWith(FIRST_PRESET_HEAD))
  await panel.locator('[data-testid="bible-chip-style"]').getByText('文风 ✓ 已填').waitFor()
  await panel.locator('[data-testid="bible-chip-premise"]').getByText('梗概 待填').waitFor()
  const contract = panel.locator('[data-testid="bible-contract"]')
  await contract.getByText('引导锁定').waitFor()
  await contract.getByText('雾港群岛').waitFor()
  await contract.getByText('10 章').waitFor()
  assert.equal((await getJson('/bible/novels/e2e-bible/bible')).style_notes.length, 0)

  await panel.getByPlaceholder('主线、不可违背设定、结局走向（防百万字跑篇）…').fill(PREMISE_LOCK)
  await panel.getByRole('button', { name: '更换文风' }).click()
  const dialog = page.locator('.n-modal').filter({ hasText: '选择文风预设' })
  const selector = dialog.locator('[data-testid="style-preset-selector"]')
  await selector.locator('[data-preset="xianxia_hot"][aria-pressed="true"]').waitFor()
  await selector.locator('[data-preset="mystery"]').click()
  await selector.locator('[data-preset="mystery"][aria-pressed="true"]').waitFor()
  await dialog.getByText('完整文风公约').waitFor()
  await dialog.getByText(MYSTERY_BODY).waitFor()
  await screenshot(page, 'bible-presets')
  await dialog.getByRole('button', { name: '应用' }).click()
  await messageShown(page, '设定与梗概锁定已保存')
  await label.getByText('悬疑·线索回收', { exact: true }).waitFor()

  const bible = await getJson('/bible/novels/e2e-bible/bible')
  assert.deepEqual(bible.style_notes, [{ id: 'style-1', category: 'general', content: MYSTERY_BODY }])
  assert.equal((await getJson('/novels/e2e-bible/knowledge')).premise_lock, PREMISE_LOCK)

  await page.reload()
  await label.getByText('悬疑·线索回收', { exact: true }).waitFor()
  await panel.locator('[data-testid="bible-style-card"]').getByText('内置模板').waitFor()
  await panel.locator('[data-testid="bible-chip-premise"]').getByText('梗概 ✓ 已填').waitFor()
  await panel.locator('[data-testid="bible-footer"]').getByText('创作契约已就绪').waitFor()
  assert.equal(await panel.getByPlaceholder('主线、不可违背设定、结局走向（防百万字跑篇）…').inputValue(), PREMISE_LOCK)
  await screenshot(page, 'bible-reloaded')
})
