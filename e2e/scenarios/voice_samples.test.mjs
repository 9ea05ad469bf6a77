// The voice alarm waits for the author's rewrites of the model's prose, and the desk keeps them. Before: the voice
// panel said it needed ten samples, and nothing anywhere made one. Mock model, no key.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createBookWithTree, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'
import { chapterEditor as editor, editorHolds } from '../support/desk.mjs'

const WAIT = { timeout: 30000 }

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const api = (path, init) => fetch(`${backend.origin}/api/v1/novels/${path}`, init)
const samplesKept = async (novelId) => (await (await api(`${novelId}/voice/fingerprint`)).json()).samples_collected

test('rewriting paragraphs of a generated chapter and saving keeps each rewrite as a voice sample', async () => {
  await createBookWithTree(backend.origin, 'e2e-voice', ['船夫数着过客。'])
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-voice/workbench?chapter=1`)
  await editor(page).waitFor(WAIT)

  await page.locator('[data-action="quick-generate"]').click()
  const dialog = page.locator('[data-role="chapter-generate-dialog"]')
  await dialog.locator('[data-field="generate-outline"] textarea').fill('船夫在雾里送走最后一个过客。')
  await dialog.locator('[data-action="start-generation"]').click()
  await dialog.getByText('生成完成', { exact: true }).waitFor({ timeout: 120000 })
  const generated = await dialog.locator('[data-field="generated-output"] textarea').inputValue()
  await dialog.locator('[data-action="save-generated"]').click()
  await editorHolds(page, generated)
  assert.equal(await samplesKept('e2e-voice'), 0, 'the model\'s own text is no sample')

  const paragraphs = generated.split(/\n+/).filter((line) => line.trim())
  assert.ok(paragraphs.length >= 3, `the generated text has paragraphs to rewrite: ${JSON.stringify(generated)}`)
  const rewritten = [...paragraphs]
  rewritten[0] = '雾很重，船夫把橹放慢了。'
  rewritten[rewritten.length - 1] = '过客没有回头。'
  await editor(page).fill(rewritten.join('\n'))
  await editor(page).press('Control+s')
  await messageShown(page, '保存成功')
  await messageShown(page, '已把你改写的 2 段记为声线样本')
  assert.equal(await samplesKept('e2e-voice'), 2)

  // The text is the author's now: editing it again is no rewrite of the model's prose.
  await editor(page).fill(`${rewritten.join('\n')}\n天亮了。`)
  await editor(page).press('Control+s')
  await messageShown(page, '保存成功')
  assert.equal(await samplesKept('e2e-voice'), 2)

  // A history draft restored is whoever wrote it: the author's own text restored and edited is no sample.
  const own = `${rewritten.join('\n')}\n天亮了。`
  assert.equal((await api('e2e-voice/chapters/1/drafts', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ source: 'pre_regen' }) })).status < 300, true)
  await editor(page).fill('另写的一版。')
  await editor(page).press('Control+s')
  await messageShown(page, '保存成功')
  await page.locator('[data-action="open-versions"]').click()
  const drawer = page.locator('[data-role="chapter-versions"]')
  await drawer.locator('[data-role="version-item"][data-source="pre_regen"]').first().click()
  await drawer.locator('[data-action="restore-version"]').click()
  await messageShown(page, '已恢复此版本')
  await editorHolds(page, own)
  await page.keyboard.press('Escape')
  await editor(page).fill(own.replace('过客没有回头。', '过客始终没有回头。'))
  await editor(page).press('Control+s')
  await messageShown(page, '保存成功')
  assert.equal(await samplesKept('e2e-voice'), 2)

  // The voice alarm counts them and says how more are made.
  await switchToManagedDesk(page)
  await page.getByRole('tab', { name: /仪表盘/ }).click()
  const alarm = page.locator('[data-testid="voice-drift"]')
  await alarm.getByText('文风检测需要至少 10 条作者润色样本，目前 2 条').waitFor(WAIT)
  await alarm.getByText('改写模型生成的段落并保存').waitFor(WAIT)
  await screenshot(page, 'voice-samples-kept')
})
