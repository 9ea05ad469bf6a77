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
  await createNovel(backend.origin, { novel_id: 'e2e-world', title: '雾港纪事', author: '作者', premise: '【类型：奇幻】雾港少女寻找失落的灯塔。', target_chapters: 10 })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})


// One field per dimension, by its placeholder.
const entries = [
  ['魔法的来源？需要付出什么代价？科技水平发展到哪一步？', '雾中的灯油可点燃记忆，代价是遗忘一段往事。'],
  ['气候特征和季节变化', '终年浓雾，只有冬至前后七日放晴。'],
  ['君主专制、议会民主、神权统治、寡头企业？', '港务议会由七大船帮轮流执掌。'],
  ['信仰什么？如何影响道德观、节日和日常行为？', '渔民敬奉灯塔之母，出海前须在门槛撒盐。'],
  ['闲暇时怎么打发时间？', '雾夜里听说书人讲沉船故事。'],
]

test('one field per dimension, saved with Ctrl+S (two quick presses send one request, a text typed during a save is saved after it), reads 5/5 after a reload', async (t) => {
  const { page } = browser
  // Every PUT waits until the scenario releases it, so presses land while a save runs.
  const puts = []
  let release
  let held
  const hold = () => (held = new Promise((resolve) => (release = resolve)))
  hold()
  await page.route('**/api/v1/novels/e2e-world/worldbuilding', async (route) => {
    if (route.request().method() === 'PUT') {
      puts.push(route.request().postDataJSON())
      await held
    }
    await route.continue()
  })

  await page.goto(`${backend.origin}/book/e2e-world/workbench?chapter=1&tab=worldbuilding`)
  const panel = page.locator('[data-testid="worldbuilding-panel"]')
  await panel.locator('[data-testid="worldbuilding-footer"]').getByText('开始填写各维度设定').waitFor()
  await messageShown(page, '世界观尚未创建，首次保存时将自动创建')
  assert.equal(await panel.getByRole('button', { name: '保存', exact: true }).count(), 1)

  await panel.getByRole('button', { name: '展开全部' }).click()
  await panel.getByRole('button', { name: '折叠全部' }).waitFor()
  for (const [placeholder, value] of entries) await panel.getByPlaceholder(placeholder).fill(value)
  await panel.locator('[data-testid="worldbuilding-fill"]').getByText('5/5').waitFor()
  await panel.locator('[data-testid="worldbuilding-footer"]').getByText('● 有未保存的修改').waitFor()
  assert.deepEqual(await panel.locator('[data-testid="worldbuilding-chip"]').allTextContents(), ['1/3', '1/4', '1/3', '1/3', '1/3'])

  await page.keyboard.press('Control+s')
  await page.keyboard.press('Control+s')
  release()
  await messageShown(page, '世界观已保存')
  await panel.locator('[data-testid="worldbuilding-footer"]').getByText(/^已保存 \d\d:\d\d$/).waitFor()
  assert.equal(puts.length, 1)
  assert.equal(puts[0].geography.climate, '终年浓雾，只有冬至前后七日放晴。')
  await screenshot(page, 'worldbuilding-saved')

  // A text typed while a save runs is saved right after it, and nothing is sent twice.
  hold()
  const terrain = panel.getByPlaceholder('极寒冰原、无尽沙漠、漂浮群岛？')
  await terrain.fill('群岛星罗棋布。')
  await page.keyboard.press('Control+s')
  await terrain.fill('群岛星罗棋布，潮汐三日一变。')
  await page.keyboard.press('Control+s')
  release()
  await page.waitForFunction(() => document.querySelector('[data-testid="worldbuilding-footer"]')?.textContent?.startsWith('已保存'))
  // Give a stray fourth request the time to show up.
  await page.waitForTimeout(300)
  assert.equal(puts.length, 3)
  assert.equal(puts[1].geography.terrain, '群岛星罗棋布。')
  assert.equal(puts[2].geography.terrain, '群岛星罗棋布，潮汐三日一变。')

  await page.reload()
  await panel.locator('[data-testid="worldbuilding-fill"]').getByText('5/5').waitFor()
  await panel.locator('[data-testid="worldbuilding-footer"]').getByText('5/5 维度已填写').waitFor()
  await page.waitForFunction(
    (text) => [...document.querySelectorAll('[data-testid="worldbuilding-panel"] textarea')].some((area) => area.value === text),
    entries[0][1],
  )
  const stored = await (await fetch(`${backend.origin}/api/v1/novels/e2e-world/worldbuilding`)).json()
  assert.equal(stored.daily_life.entertainment, '雾夜里听说书人讲沉船故事。')
  await screenshot(page, 'worldbuilding-reloaded')
})
