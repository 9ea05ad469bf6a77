// No save lands on another chapter or over a text the author has not seen, and a restart of the program does not
// cut the open page off. Before: deleting the chapter open in the editor left its text there as 「未保存」, and
// Ctrl+S wrote it over the chapter that moved into its number; of two tabs on one chapter the later save silently
// replaced the earlier; after a restart every request of the open page was refused (401) and the book looked
// wiped. Mock model, no key.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { createBookWithTree, startBackend } from '../support/backend.mjs'
import { chooseFromContextMenu, openBrowser, screenshot } from '../support/browser.mjs'
import { chapterEditor as editor, chapterTreeNode as treeNode } from '../support/desk.mjs'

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
const toast = (page, text) => page.locator('.n-message').filter({ hasText: text }).first()

// Waits for what a step should bring about, saying what it waited for when it does not come.
async function until(what, check, { attempts = 150, pause = 200 } = {}) {
  let last
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    last = await check()
    if (last === true) return
    await new Promise((next) => setTimeout(next, pause))
  }
  assert.fail(`waited ${(attempts * pause) / 1000}s for ${what}; last seen: ${JSON.stringify(last)}`)
}


const storedTexts = async (novelId) => (await (await api(`${novelId}/chapters`)).json()).map((row) => row.content)
const draftTexts = async (novelId, number) => (await (await api(`${novelId}/chapters/${number}/drafts`)).json()).map((draft) => [draft.source, draft.content])

async function openChapter(page, novelId, number) {
  await page.goto(`${backend.origin}/book/${novelId}/workbench?chapter=${number}`)
  await page.locator('[data-role="chapter-heading"]').filter({ hasText: `第${number}章` }).waitFor(WAIT)
  await editor(page).waitFor(WAIT)
}

test('deleting the chapter open in the editor closes it, and Ctrl+S then writes nothing over the next chapter', async () => {
  await createBookWithTree(backend.origin, 'e2e-cut', ['第一章的正文。', '第二章的旧文。', '第三章的旧文。'])
  const { page } = browser
  await openChapter(page, 'e2e-cut', 3)
  await editor(page).fill('第三章作者新写的正文。')
  await editor(page).press('Control+s')
  await toast(page, '保存成功').waitFor(WAIT)

  await treeNode(page, '第2章 章2').locator('.n-tree-node-content').click()
  await page.waitForURL(/chapter=2\b/, WAIT)
  await page.waitForFunction(() => document.querySelector('[data-field="chapter-content"] textarea')?.value === '第二章的旧文。', null, WAIT)
  await editor(page).fill('第二章里没存的几句。')
  await page.locator('[data-role="unsaved-marker"]').waitFor(WAIT)

  await chooseFromContextMenu(page, treeNode(page, '第2章 章2').locator('.n-tree-node-content'), '删除')
  const warning = page.locator('.n-dialog').filter({ hasText: '确认删除' })
  await warning.locator('.n-button').filter({ hasText: /^删除$/ }).click()
  await toast(page, '已删除').waitFor(WAIT)

  // The editor of the deleted chapter is closed: nothing is left to save over the chapter now at its number.
  await toast(page, '第 2 章已删除，已关闭它的编辑器').waitFor(WAIT)
  await page.getByText('暂无选中章节').waitFor(WAIT)
  assert.doesNotMatch(page.url(), /chapter=/)
  await page.keyboard.press('Control+s')
  await screenshot(page, 'save-guard-deleted-chapter-closed')
  await until('the two chapters left, the author\'s third chapter text now 第2章', async () => {
    const texts = await storedTexts('e2e-cut')
    return JSON.stringify(texts) === JSON.stringify(['第一章的正文。', '第三章作者新写的正文。']) || texts
  })
  // The chapter now at 第2章 opens with its own text.
  await treeNode(page, '第2章 章3').locator('.n-tree-node-content').click()
  await page.waitForFunction(() => document.querySelector('[data-field="chapter-content"] textarea')?.value === '第三章作者新写的正文。', null, WAIT)
})

test('of two tabs on one chapter the later save is refused, and keeping both loses neither text', async () => {
  await createBookWithTree(backend.origin, 'e2e-tabs', ['渡口起了雾。'])
  const first = browser.page
  const second = await openBrowser()
  try {
    await openChapter(first, 'e2e-tabs', 1)
    await openChapter(second.page, 'e2e-tabs', 1)

    await editor(first).fill('第一个窗口：雾里来了一条船。')
    await editor(first).press('Control+s')
    await toast(first, '保存成功').waitFor(WAIT)

    await editor(second.page).fill('第二个窗口：雾散了，岸上没有人。')
    await editor(second.page).press('Control+s')
    const conflict = second.page.locator('.n-dialog').filter({ hasText: '本章已在别处修改' })
    await conflict.waitFor(WAIT)
    assert.equal(await toast(second.page, '保存成功').count(), 0)
    assert.deepEqual(await storedTexts('e2e-tabs'), ['第一个窗口：雾里来了一条船。'])
    assert.deepEqual(await draftTexts('e2e-tabs', 1), [['save_conflict', '第二个窗口：雾散了，岸上没有人。']])
    await screenshot(second.page, 'save-guard-two-tabs-conflict')

    await conflict.locator('.n-button').filter({ hasText: '保留两份' }).click()
    await toast(second.page, '已保存你的正文；另一版已存入「历史草稿」').waitFor(WAIT)
    assert.deepEqual(await storedTexts('e2e-tabs'), ['第二个窗口：雾散了，岸上没有人。'])
    assert.ok((await draftTexts('e2e-tabs', 1)).some(([source, text]) => source === 'kept_both' && text === '第一个窗口：雾里来了一条船。'))

    // The first tab, still on its own older text, is refused in turn, and 重新加载 shows the newer one.
    await editor(first).fill('第一个窗口又改了一句。')
    await editor(first).press('Control+s')
    const again = first.locator('.n-dialog').filter({ hasText: '本章已在别处修改' })
    await again.locator('.n-button').filter({ hasText: '重新加载' }).click()
    await first.waitForFunction(() => document.querySelector('[data-field="chapter-content"] textarea')?.value === '第二个窗口：雾散了，岸上没有人。', null, WAIT)
    assert.ok((await draftTexts('e2e-tabs', 1)).some(([source, text]) => source === 'save_conflict' && text === '第一个窗口又改了一句。'))
  } finally {
    await second.close()
  }
})

test('a page left open across a restart of the program goes on saving and shows its book', async () => {
  await createBookWithTree(backend.origin, 'e2e-restart', ['船夫数着过客。'])
  const { page } = browser
  await openChapter(page, 'e2e-restart', 1)
  const before = backend.token
  assert.equal(await backend.restart(), before, 'the restarted program requires the token the open page holds')

  await editor(page).fill('重启之后，船夫接着数。')
  await editor(page).press('Control+s')
  await toast(page, '保存成功').waitFor(WAIT)
  assert.deepEqual(await storedTexts('e2e-restart'), ['重启之后，船夫接着数。'])
  await page.reload()
  await treeNode(page, '第1章 章1').waitFor(WAIT)
  await page.waitForFunction(() => document.querySelector('[data-field="chapter-content"] textarea')?.value === '重启之后，船夫接着数。', null, WAIT)
  assert.equal(await page.getByText('暂无叙事结构').count(), 0)
})

// The other writers of a chapter's text name the chapter and the text they replace, as the editor does: the ⚡
// dialog's 保存到所选章节, the generated draft kept over a reload, and 恢复此版本 of a history draft. Before, each
// wrote by number alone: after a delete elsewhere it replaced the chapter that moved into the number, and after
// a save elsewhere it replaced the newer text unseen.
const OLD_TEXTS = ['第一章的正文。', '第二章的旧文。', '第三章的旧文。']
const CHANGED = '另一个窗口写的第二章。'
// What happens to 第2章 in another window while the page holds a text for it.
const ELSEWHERE = {
  deleted: async (novelId, nodes) => assert.equal((await api(`${novelId}/structure/nodes/${nodes[1]}`, { method: 'DELETE' })).status, 200),
  changed: async (novelId) => assert.equal((await api(`${novelId}/chapters/2`, { method: 'PUT', headers: json, body: JSON.stringify({ content: CHANGED }) })).status, 200),
}

async function generateIntoDialog(page) {
  await page.locator('[data-action="quick-generate"]').click()
  const dialog = page.locator('[data-role="chapter-generate-dialog"]')
  await dialog.locator('[data-field="generate-outline"] textarea').fill('船夫在雾里送走最后一个过客。')
  await dialog.locator('[data-action="start-generation"]').click()
  await dialog.getByText('生成完成', { exact: true }).waitFor({ timeout: 120000 })
  return { dialog, generated: await dialog.locator('[data-field="generated-output"] textarea').inputValue() }
}

// Each writer puts its text on the page for 第2章 and returns what saves it, with the text it saves.
const WRITERS = {
  '⚡ 生成稿': async (page) => {
    const { dialog, generated } = await generateIntoDialog(page)
    return { text: generated, save: () => dialog.locator('[data-action="save-generated"]').click() }
  },
  '重载后保留的生成稿': async (page) => {
    const { generated } = await generateIntoDialog(page)
    page.once('dialog', (question) => question.accept())
    await page.reload()
    return {
      text: generated,
      save: async () => {
        await page.locator('[data-role="generated-draft"] [data-action="open-generated-draft"]').click()
        await page.locator('[data-role="chapter-generate-dialog"] [data-action="save-generated"]').click()
      },
    }
  },
  章节页: async (page, novelId) => {
    await page.goto(`${backend.origin}/book/${novelId}/chapter/2`)
    const text = page.locator('[data-testid="chapter-text"] textarea')
    await page.waitForFunction((old) => document.querySelector('[data-testid="chapter-text"] textarea')?.value === old, OLD_TEXTS[1], WAIT)
    await text.fill('章节页上改写的第二章。')
    return { text: '章节页上改写的第二章。', save: () => text.press('Control+s') }
  },
  历史草稿: async (page, novelId) => {
    const drawer = page.locator('[data-role="chapter-versions"]')
    await page.locator('[data-action="open-versions"]').click()
    await drawer.locator('[data-role="version-item"]').filter({ hasText: '早先的第二章' }).click()
    return { text: '早先的第二章。', save: () => drawer.locator('[data-action="restore-version"]').click() }
  },
}

for (const [writer, elsewhere] of [
  ['⚡ 生成稿', 'deleted'],
  ['重载后保留的生成稿', 'changed'],
  ['历史草稿', 'deleted'],
  ['历史草稿', 'changed'],
  ['章节页', 'changed'],
]) {
  test(`${writer}: a save after 第2章 was ${elsewhere} elsewhere is refused and its text kept`, async () => {
    const novelId = `e2e-w${Object.keys(WRITERS).indexOf(writer)}-${elsewhere}`
    const nodes = await createBookWithTree(backend.origin, novelId, OLD_TEXTS)
    // A history draft of 第2章 to restore: its earlier text, kept, then replaced.
    await api(`${novelId}/chapters/2`, { method: 'PUT', headers: json, body: JSON.stringify({ content: '早先的第二章。' }) })
    await api(`${novelId}/chapters/2/drafts`, { method: 'POST', headers: json, body: JSON.stringify({ source: 'manual_save' }) })
    await api(`${novelId}/chapters/2`, { method: 'PUT', headers: json, body: JSON.stringify({ content: OLD_TEXTS[1] }) })
    const { page } = browser
    await openChapter(page, novelId, 2)
    const { text, save } = await WRITERS[writer](page, novelId)
    await ELSEWHERE[elsewhere](novelId, nodes)
    await save()

    if (elsewhere === 'deleted') {
      await page.locator('.n-message').filter({ hasText: /已被删除/ }).first().waitFor(WAIT)
      // The chapter now at 第2章 (the old 第3章) keeps its own text.
      assert.deepEqual(await storedTexts(novelId), [OLD_TEXTS[0], OLD_TEXTS[2]])
    } else {
      const conflict = page.locator('.n-dialog').filter({ hasText: '本章已在别处修改' })
      await conflict.waitFor(WAIT)
      assert.deepEqual(await storedTexts(novelId), [OLD_TEXTS[0], CHANGED, OLD_TEXTS[2]])
      await screenshot(page, `save-guard-${novelId}`)
      await conflict.locator('.n-button').filter({ hasText: '保留两份' }).click()
      await toast(page, /已保存你的正文|已恢复此版本/).waitFor(WAIT)
      assert.deepEqual(await storedTexts(novelId), [OLD_TEXTS[0], text, OLD_TEXTS[2]])
      assert.ok((await draftTexts(novelId, 2)).some(([, kept]) => kept === CHANGED), 'the newer text is a history draft')
    }
    if (writer.includes('生成稿')) {
      // The generated text stays as the chapter's kept draft until it is saved.
      const left = await page.evaluate((prefix) => Object.keys(localStorage).filter((key) => key.startsWith(prefix)).length, `vellumor.generated-draft:${novelId}:`)
      assert.equal(left, elsewhere === 'deleted' ? 1 : 0)
    }
  })
}
