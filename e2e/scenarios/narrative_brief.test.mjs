// The wizard's "从简介填充空锚点（无模型）" fills the empty anchors of the cast from their descriptions, and the
// workbench's "叙事简报" sums up phase, progress, storylines and the cast of a book with chapters.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)
const json = (method, body) => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
const wizard = () => browser.page.locator('.vellumor-wizard')

async function generateStage(id, stage) {
  const response = await api(`/bible/novels/${id}/generate-stream?stage=${stage}`, json('POST', {}))
  const text = await response.text()
  assert.match(text, /event: done/, `stage ${stage} did not finish: ${text.slice(-300)}`)
}

/** Keeps the bible's other sections and replaces its cast by two characters with descriptions only. */
async function twoDescribedCharacters(id) {
  const bible = await (await api(`/bible/novels/${id}/bible`)).json()
  const characters = [
    { id: `${id}-c1`, name: '林舟', description: '他坚信正义终将胜利，绝不背叛朋友。冷面沉默寡言。' },
    { id: `${id}-c2`, name: '沈青', description: '她深信人定胜天，曾被师兄背叛。' },
  ]
  const saved = await api(`/bible/novels/${id}/bible`, json('PUT', { ...bible, characters }))
  assert.equal(saved.status, 200, await saved.text())
}

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('the wizard fills empty anchors from the descriptions without a model', async () => {
  await createNovel(backend.origin, { novel_id: 'e2e-anchor', title: '渡口', author: '作者', premise: '船夫等信。', target_chapters: 30 })
  await requireRoute(backend.origin, '/api/v1/novels/e2e-anchor/character-psyches/auto-fill', json('POST', {}))
  await generateStage('e2e-anchor', 'worldbuilding')
  await generateStage('e2e-anchor', 'characters')
  await twoDescribedCharacters('e2e-anchor')
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.locator('[data-slug="e2e-anchor"]').click({ position: { x: 20, y: 20 } })
  await wizard().getByText('人物生成完成').waitFor()
  await wizard().locator('[data-action="anchor-fill"]').click()
  await messageShown(page, '已从简介同步空锚点（启发式，无模型），共 2 位角色；请在预览中核对后保存')
  const editor = wizard().locator('[data-role="character-editor"]').first()
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-role="character-editor"] textarea')].some((field) => field.value === '坚信正义终将胜利'),
  )
  assert.equal(await editor.locator('[data-field="character-name"] input').inputValue(), '林舟')
  const bible = await (await api('/bible/novels/e2e-anchor/bible')).json()
  assert.equal(bible.characters.find((character) => character.name === '沈青').core_belief, '深信人定胜天')
  await screenshot(page, 'wizard-anchor-fill')
})

test('the brief shows the phase, progress, storylines and the cast with tier badges', async () => {
  await createNovel(backend.origin, { novel_id: 'e2e-brief', title: '剑冢', author: '作者', premise: '少年守剑冢。', target_chapters: 40 })
  await requireRoute(backend.origin, '/api/v1/novels/e2e-brief/narrative-engine/story-evolution')
  for (let number = 1; number <= 10; number += 1) {
    await createChapter(backend.origin, 'e2e-brief', { chapter_id: `e2e-brief-c${number}`, number, title: `第${number}章`, content: '风吹过剑冢。' })
  }
  await api('/bible/novels/e2e-brief/bible', json('POST', { bible_id: 'e2e-brief-bible', novel_id: 'e2e-brief' }))
  await twoDescribedCharacters('e2e-brief')
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-brief/workbench?chapter=3`)
  await page.getByRole('button', { name: '写作支撑' }).click()
  await page.locator('.vellumor-settings-tabs').getByText('叙事简报').first().click()
  const brief = page.locator('[data-panel="narrative-brief"]')
  await brief.getByText('叙事时刻').waitFor()
  await brief.locator('[data-role="phase-badge"]').getByText('发展期').waitFor()
  await brief.locator('[data-role="progress"]').getByText('进度 25%').waitFor()
  await brief.getByText('活跃线体').waitFor()
  await brief.getByText('角色当下').waitFor()
  assert.equal(await brief.locator('[data-role="tier-badge"]').count(), 2)
  await brief.getByText('林舟').waitFor()
  await screenshot(page, 'narrative-brief')
})
