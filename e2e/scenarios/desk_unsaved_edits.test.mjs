// Edits typed on the desk and not yet saved are never silently replaced. Before: a generated text saved into the
// chapter open on the desk (from the ⚡ dialog, or the generated draft kept over a reload) took the editor's place
// and the author's unsaved edits were gone; a save refused because another window had deleted the open chapter
// closed the editor with the text in it; the chapter page told the author to reopen the chapter 「从左侧」, where it
// has no chapter tree. Mock model, no key.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createBookWithTree, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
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
const json = { 'Content-Type': 'application/json' }
const storedTexts = async (novelId) => (await (await api(`${novelId}/chapters`)).json()).map((row) => row.content)
const draftTexts = async (novelId, number) => (await (await api(`${novelId}/chapters/${number}/drafts`)).json()).map((draft) => [draft.source, draft.content])


async function openChapter(page, novelId, number) {
  await page.goto(`${backend.origin}/book/${novelId}/workbench?chapter=${number}`)
  await page.locator('[data-role="chapter-heading"]').filter({ hasText: `第${number}章` }).waitFor(WAIT)
  await editor(page).waitFor(WAIT)
}

async function generateIntoDialog(page) {
  await page.locator('[data-action="quick-generate"]').click()
  const dialog = page.locator('[data-role="chapter-generate-dialog"]')
  await dialog.locator('[data-field="generate-outline"] textarea').fill('船夫在雾里送走最后一个过客。')
  await dialog.locator('[data-action="start-generation"]').click()
  await dialog.getByText('生成完成', { exact: true }).waitFor({ timeout: 120000 })
  return dialog.locator('[data-field="generated-output"] textarea').inputValue()
}

const UNSAVED = '作者刚敲下、还没保存的一段：雾里传来第二声橹响。'

// Each way a generated text reaches the open chapter: typed edits are on the desk before it is saved.
const WRITERS = {
  '⚡ 对话框': async (page) => {
    await editor(page).fill(UNSAVED)
    const generated = await generateIntoDialog(page)
    return { generated, save: () => page.locator('[data-role="chapter-generate-dialog"] [data-action="save-generated"]').click() }
  },
  重载后保留的生成稿: async (page) => {
    const generated = await generateIntoDialog(page)
    page.once('dialog', (question) => question.accept())
    await page.reload()
    await editor(page).waitFor(WAIT)
    await editor(page).fill(UNSAVED)
    return {
      generated,
      save: async () => {
        await page.locator('[data-role="generated-draft"] [data-action="open-generated-draft"]').click()
        await page.locator('[data-role="chapter-generate-dialog"] [data-action="save-generated"]').click()
      },
    }
  },
}

for (const [index, writer] of Object.keys(WRITERS).entries()) {
  test(`a generated text saved from ${writer} into the open chapter keeps the editor's unsaved edits as a history draft`, async () => {
    const novelId = `e2e-unsaved-${index}`
    await createBookWithTree(backend.origin, novelId, ['船夫数着过客。'])
    const { page } = browser
    await openChapter(page, novelId, 1)
    const { generated, save } = await WRITERS[writer](page)
    await page.locator('[data-role="unsaved-marker"]').waitFor(WAIT)
    await save()

    await messageShown(page, '编辑器中未保存的修改已存入「历史草稿」')
    await editorHolds(page, generated)
    assert.deepEqual(await storedTexts(novelId), [generated])
    assert.ok((await draftTexts(novelId, 1)).some(([source, text]) => source === 'unsaved_edits' && text === UNSAVED), 'the unsaved edits are a history draft')
    await page.locator('[data-action="open-versions"]').click()
    const kept = page.locator('[data-role="chapter-versions"] [data-role="version-item"][data-source="unsaved_edits"]')
    await kept.filter({ hasText: '被替换前未保存的修改' }).waitFor(WAIT)
    await screenshot(page, `desk-unsaved-edits-kept-${index}`)
  })
}

test('a save refused because another window deleted the open chapter leaves the unsaved text in the editor', async () => {
  const nodes = await createBookWithTree(backend.origin, 'e2e-unsaved-gone', ['第一章的正文。', '第二章的旧文。', '第三章的旧文。'])
  const { page } = browser
  await openChapter(page, 'e2e-unsaved-gone', 2)
  await editor(page).fill('第二章里还没存的几句。')
  assert.equal((await api(`e2e-unsaved-gone/structure/nodes/${nodes[1]}`, { method: 'DELETE' })).status, 200)

  await editor(page).press('Control+s')
  await messageShown(page, '你打开的那一章已被删除')
  await messageShown(page, '编辑器中未保存的文字仍留在此处')
  await editorHolds(page, '第二章里还没存的几句。')
  await page.locator('[data-role="unsaved-marker"]').waitFor(WAIT)
  assert.deepEqual(await storedTexts('e2e-unsaved-gone'), ['第一章的正文。', '第三章的旧文。'])
  await screenshot(page, 'desk-unsaved-gone-kept')

  // Saving again writes nothing over the chapter now at 第2章; leaving asks first.
  await editor(page).press('Control+s')
  await messageShown(page, '你打开的那一章已被删除')
  assert.deepEqual(await storedTexts('e2e-unsaved-gone'), ['第一章的正文。', '第三章的旧文。'])
})

test('the chapter page tells the author of a deleted chapter to reopen it from the desk, which it links to', async () => {
  const nodes = await createBookWithTree(backend.origin, 'e2e-unsaved-page', ['第一章的正文。', '第二章的旧文。'])
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-unsaved-page/chapter/1`)
  await page.waitForFunction(() => document.querySelector('[data-testid="chapter-text"] textarea')?.value === '第一章的正文。', null, WAIT)
  assert.equal((await api(`e2e-unsaved-page/structure/nodes/${nodes[0]}`, { method: 'DELETE' })).status, 200)
  const text = page.locator('[data-testid="chapter-text"] textarea')
  await text.fill('章节页上没存的一句。')
  await text.press('Control+s')
  const held = page.locator('[data-testid="save-held"]')
  await held.waitFor(WAIT)
  const words = await held.textContent()
  assert.match(words, /你打开的那一章已被删除/)
  assert.doesNotMatch(words, /左侧/)
  assert.match(words, /「← 工作台」/)
  await page.getByRole('button', { name: '← 工作台' }).waitFor(WAIT)
  assert.deepEqual(await storedTexts('e2e-unsaved-page'), ['第二章的旧文。'])
})
