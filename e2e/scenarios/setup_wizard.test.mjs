// The new-book setup wizard: a book created with a picked genre walks through the streamed bible steps, the
// plot outline of its reviewed AI session and the ready panel; closing resumes, skipping opens the workbench.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'
import { requestsSettled } from '../support/requests.mjs'

let backend
let browser
let novelId = ''

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)
const getJson = async (path) => (await api(path)).json()
const wizard = () => browser.page.locator('.vellumor-wizard')
const next = () => wizard().locator('[data-action="wizard-next"]').click()

async function confirmDialog(title, button) {
  const dialog = browser.page.locator('.n-dialog').filter({ hasText: title })
  await dialog.waitFor()
  await dialog.getByRole('button', { name: button }).click()
}

/** Runs one bible stage to its end through the API, as the wizard's stream does. */
async function generateStage(id, stage) {
  const response = await api(`/bible/novels/${id}/generate-stream?stage=${stage}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  const text = await response.text()
  assert.match(text, /event: done/, `stage ${stage} did not finish: ${text.slice(-300)}`)
}

before(async () => {
  // This checkout's UI build, whichever backend binary serves it.
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-wizard-probe', title: '探针', author: '作者', premise: '探针。', target_chapters: 10 })
  await requireRoute(backend.origin, '/api/v1/novels/e2e-wizard-probe/setup/plot-outline')
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('a book created with a picked genre goes through the streamed, edited and saved steps 1-3; closing on step 3 resumes there', async () => {
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('[data-field="premise"] textarea').fill('落魄弟子拾得一枚残破玉简，从外门杂役一路修到宗门之巅。')
  // The picker loads with its own chunk; a search narrows the roots and a root picks its first sub-theme.
  await page.locator('[data-field="taxonomy-search"] input').fill('修真')
  await page.locator('[data-role="taxonomy-count"]').getByText('已过滤 2 / 18').waitFor()
  await page.locator('[data-root="xianxia"]').click()
  await page.locator('[data-theme="xianxia.xiuzhen"]').click()
  await page.waitForFunction(() => document.querySelector('[data-role="taxonomy-strip"]')?.getAttribute('data-engine-key') === 'theme:xianxia')
  assert.equal(await page.getByText('theme:', { exact: false }).count(), 0, 'no engine key in front of the author')
  // The title field shows the premise's first phrase, for the author to keep or change.
  assert.equal(await page.locator('[data-field="title"] input').inputValue(), '落魄弟子拾得一枚残破玉简')
  const world = await page.locator('[data-field="world"] textarea').inputValue()
  assert.ok(world.length > 10, 'the pick fills the world tone')
  assert.match(await page.locator('[data-field="rule-01"] textarea').inputValue(), /^开篇：/)
  await screenshot(page, 'wizard-taxonomy-picked')
  await page.locator('[data-action="create-book"]').click()
  await messageShown(page, '创建成功')
  await wizard().waitFor()
  assert.equal(page.url(), backend.origin + '/', 'the wizard opens over the library')
  const novels = await getJson('/novels/')
  novelId = novels.map((novel) => novel.id).filter((id) => id.startsWith('novel-')).sort().at(-1)
  const created = await getJson(`/novels/${novelId}`)
  assert.equal(created.genre ?? created.locked_genre, '仙侠 / 修仙修真')

  // Step 1: style and worldbuilding, streamed, edited, saved.
  await wizard().getByText('准备生成文风公约与世界观').waitFor()
  await wizard().locator('[data-action="start-stage"]').click()
  await wizard().getByText('文风公约与世界观生成完成').waitFor()
  await wizard().locator('[data-field="wizard-style"] textarea').fill('第三人称限知，短句推进，冷峻克制。')
  await wizard().locator('[data-field="wb-core_rules-power_system"] textarea').fill('灵根九品，以玉简为引，逆天者折寿。')
  await screenshot(page, 'wizard-step-1')
  await next()

  // Step 2 starts by itself after the save.
  await wizard().getByText('人物生成完成').waitFor()
  // The editor fills from the stored characters once they are read back; a name typed before would be replaced.
  await requestsSettled(page)
  const firstName = wizard().locator('[data-role="character-editor"]').first().locator('[data-field="character-name"] input')
  await firstName.waitFor()
  await firstName.fill('林舟')
  await screenshot(page, 'wizard-step-2')
  await next()

  await wizard().getByText('地图生成完成').waitFor()
  // The editor fills once the stored locations are read back.
  await wizard().locator('[data-role="location-editor"]').first().waitFor()
  await screenshot(page, 'wizard-step-3')
  // A reached step's title goes back to it; a step not reached yet does nothing.
  await wizard().locator('[data-step="4"]').click()
  await wizard().locator('[data-stage="locations"]').waitFor()
  await wizard().locator('[data-step="2"]').click()
  await wizard().locator('[data-stage="characters"]').getByText('人物生成完成').waitFor()
  await wizard().locator('[data-step="3"]').click()
  await wizard().locator('[data-stage="locations"]').getByText('地图生成完成').waitFor()

  const bible = await getJson(`/bible/novels/${novelId}/bible`)
  assert.deepEqual(bible.style_notes.map((note) => [note.id, note.category, note.content]), [[`${novelId}-style-1`, '文风公约', '第三人称限知，短句推进，冷峻克制。']])
  assert.equal(bible.characters[0].name, '林舟')
  assert.equal((await getJson(`/novels/${novelId}/worldbuilding`)).core_rules.power_system, '灵根九品，以玉简为引，逆天者折寿。')
  assert.ok(bible.locations.length > 0)

  // Closing asks first, keeps the record unfinished, and the next opening resumes on step 3.
  await wizard().locator('.n-card-header .n-base-close').click()
  await confirmDialog('关闭向导', '关闭')
  await wizard().waitFor({ state: 'detached' })
  await page.locator(`[data-slug="${novelId}"]`).click({ position: { x: 20, y: 20 } })
  await wizard().locator('[data-role="resume-notice"]').getByText('检测到之前的进度，已回到第 3 步').waitFor()
  await wizard().locator('[data-stage="locations"]').getByText('地图生成完成').waitFor()
  await screenshot(page, 'wizard-resumed-step-3')
})

test('the plot outline follows its AI session, is edited and saved; step 5 opens the workbench', async () => {
  assert.ok(novelId, 'the first scenario created the book')
  const { page } = browser
  await next()
  const editor = wizard().locator('[data-role="outline-editor"]')
  await editor.waitFor({ timeout: 90000 })
  await screenshot(page, 'wizard-step-4')
  assert.equal(await editor.locator('[data-stage-index]').count(), 5)
  await editor.locator('[data-field="outline-main_story_overview"] textarea').fill('外门杂役林舟凭残破玉简逆势登顶，揭开宗门千年旧案。')
  await next()
  await wizard().locator('[data-role="wizard-ready"]').getByText('准备就绪！').waitFor()
  await screenshot(page, 'wizard-step-5')
  const stored = await getJson(`/novels/${novelId}/setup/plot-outline`)
  assert.equal(stored.plot_outline.main_story_overview, '外门杂役林舟凭残破玉简逆势登顶，揭开宗门千年旧案。')
  assert.equal(stored.plot_outline.stage_plan.length, 5)
  await wizard().locator('[data-action="wizard-finish"]').click()
  await page.waitForURL(new RegExp(`/book/${novelId}/workbench$`))
  await page.locator('[data-stat="words"]').waitFor()
  // Finished: the library now opens the book straight in its workbench.
  await page.goto(backend.origin + '/')
  await page.locator(`[data-slug="${novelId}"]`).click({ position: { x: 20, y: 20 } })
  await page.waitForURL(new RegExp(`/book/${novelId}/workbench$`))
})

test('a book with stored worldbuilding and characters opens on step 2; skipping opens the workbench, and the library then skips the wizard', async () => {
  await createNovel(backend.origin, { novel_id: 'e2e-wizard-skip', title: '剑冢回声', author: '作者', premise: '少年守剑冢。', target_chapters: 30 })
  await generateStage('e2e-wizard-skip', 'worldbuilding')
  await generateStage('e2e-wizard-skip', 'characters')
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('[data-slug="e2e-wizard-skip"]').click({ position: { x: 20, y: 20 } })
  await wizard().locator('[data-role="resume-notice"]').getByText('检测到之前的进度，已回到第 2 步').waitFor()
  await wizard().getByText('人物生成完成').waitFor()
  await wizard().locator('[data-action="wizard-skip"]').click()
  await confirmDialog('确认跳过向导', '跳过')
  await page.waitForURL(/\/book\/e2e-wizard-skip\/workbench$/)
  await page.goto(backend.origin + '/')
  await page.locator('[data-slug="e2e-wizard-skip"]').click({ position: { x: 20, y: 20 } })
  await page.waitForURL(/\/book\/e2e-wizard-skip\/workbench$/)
  await page.locator('[data-stat="words"]').waitFor()
})
