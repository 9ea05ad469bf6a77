// The author's desk at the two window sizes authors use most, with a model that fails on purpose: the editor keeps
// a readable line with its buttons in view, the workflow canvas opens readable, and every failure of a generation
// run says in Chinese what happened and what to do and stays until closed; a quiet model is named as such, and
// generated text survives a dropped connection and a reload as a draft until the author saves or discards it.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk, WINDOW_SIZES } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'
import { assertNoRawText } from '../support/textSweep.mjs'
import { chapterEditor as editor } from '../support/desk.mjs'

const BOOK = 'e2e-desk'
const KEY = 'e2e-desk-key'
const PARAGRAPH = '夜雨敲窗，纸船在灯下轻轻一动。书生屏住呼吸，听见河水从很远的地方流过来，灯影摇晃。'
const LONG_CHAPTER = Array.from({ length: 120 }, () => PARAGRAPH).join('\n')

let backend
let browser
let gateway

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  gateway = await startFakeModelIfBuilt(KEY)
  await createNovel(backend.origin, { novel_id: BOOK, title: '灯下渡河记', author: '作者', premise: '书生夜渡冥河。', target_chapters: 10 })
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c1`, number: 1, title: '刀', content: LONG_CHAPTER })
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c2`, number: 2, title: '渡口', content: ' ' })
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

const dialogOf = (page) => page.locator('[data-role="chapter-generate-dialog"]')
const box = (locator) => locator.boundingBox()

async function openDesk(page, size, chapter) {
  await page.setViewportSize(size)
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=${chapter}`)
  await editor(page).waitFor()
}

async function openGenerateDialog(page, outline) {
  await page.locator('[data-action="quick-generate"]').click()
  const dialog = dialogOf(page)
  await dialog.getByText('AI 生成本章（含一致性检查）').waitFor()
  if (outline) await dialog.locator('[data-field="generate-outline"] textarea').fill(outline)
  return dialog
}

// A chapter stream as the backend sends it, cut wherever the scenario wants.
const sse = (events) => events.map((event) => `data: ${JSON.stringify(event)}\n\n`).join('')
const chunks = (text, size = 50) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => ({ type: 'chunk', text: text.slice(i * size, (i + 1) * size) }))

for (const size of WINDOW_SIZES) {
  const tag = `${size.width}x${size.height}`

  test(`${tag}: the editor keeps a readable line, scrolls inside itself, and its buttons stay in view inside its column`, async () => {
    const { page } = browser
    await openDesk(page, size, 1)
    const area = await editor(page).evaluate((element) => {
      const style = getComputedStyle(element)
      return {
        width: element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
        font: parseFloat(style.fontSize),
        scrolls: element.scrollHeight > element.clientHeight + 1,
      }
    })
    assert.ok(Math.floor(area.width / area.font) >= 30, `a line holds ${Math.floor(area.width / area.font)} characters`)
    assert.ok(area.scrolls, 'the long chapter scrolls inside the editor')
    const column = await box(page.locator('.vellumor-editor'))
    for (const action of ['quick-generate', 'save-chapter']) {
      const button = await box(page.locator(`[data-action="${action}"]`))
      assert.ok(button.y + button.height <= size.height, `${action} is in view (bottom ${button.y + button.height})`)
      assert.ok(button.x >= column.x && button.x + button.width <= column.x + column.width + 1, `${action} sits inside the editor column`)
    }
    // Chapter titles in the tree are whole.
    const title = page.locator('.vellumor-chapter-list').getByText('刀').first()
    await title.waitFor()
    assert.equal(await title.evaluate((element) => element.scrollWidth <= element.clientWidth + 1), true, 'the chapter title is not cut')
    await assertNoRawText(page, '.vellumor-work-area')
    await screenshot(page, `desk-failures-${tag}-editor`)
  })

  test(`${tag}: the workflow canvas opens inside its view with titles that can be read`, async () => {
    const { page } = browser
    await openDesk(page, size, 1)
    await switchToManagedDesk(page)
    await page.locator('[data-tab="operations"]').click()
    const toggle = page.locator('[data-testid="operations-switch"]')
    if ((await toggle.getAttribute('aria-checked')) !== 'true') await toggle.click()
    const canvas = page.locator('[data-testid="dag-canvas"]')
    const first = canvas.locator('.dag-node__title').first()
    await first.waitFor()
    const frame = await box(canvas)
    assert.ok(frame.y + frame.height <= size.height, 'the canvas ends inside the window')
    // The opening view is set once the canvas knows its size: wait for the first title to be drawn at it.
    await page.waitForFunction(() => {
      const canvasBox = document.querySelector('[data-testid="dag-canvas"]').getBoundingClientRect()
      const titleBox = document.querySelector('[data-testid="dag-canvas"] .dag-node__title').getBoundingClientRect()
      return titleBox.height >= 12 && titleBox.left >= canvasBox.left && titleBox.right <= canvasBox.right
    })
    await screenshot(page, `desk-failures-${tag}-canvas`)
  })

  test(`${tag}: a refused key is a failure in Chinese that stays until closed and offers a retry`, async (t) => {
    if (!gateway) return t.skip(GATEWAY_MISSING)
    await useGateway(backend.origin, gateway, 'not-the-key')
    const { page } = browser
    await openDesk(page, size, 2)
    const dialog = await openGenerateDialog(page)
    await dialog.locator('[data-action="start-generation"]').click()
    const failure = dialog.locator('[data-role="generation-failure"]')
    await failure.waitFor({ timeout: 60000 })
    assert.match(await failure.innerText(), /密钥/)
    assert.match(await failure.innerText(), /重试/)
    await failure.locator('[data-action="failure-retry"]').waitFor()
    // The run is over and the failure is still there, with nothing raw anywhere on the page.
    await dialog.locator('[data-action="start-generation"]:not([disabled])').waitFor()
    assert.equal(await failure.isVisible(), true)
    await assertNoRawText(page)
    await screenshot(page, `desk-failures-${tag}-refused-key`)
    await failure.locator('.n-alert__close').click()
    await failure.waitFor({ state: 'detached' })
  })
}

test('1280x800: a quiet model is named with its seconds, and 停止 stops the run', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  const marker = '渡口静默'
  await useGateway(backend.origin, gateway, KEY)
  const { page } = browser
  try {
    await openDesk(page, WINDOW_SIZES[1], 2)
    const dialog = await openGenerateDialog(page, `${marker}：书生在渡口等船。`)
    // Leaving the outline analyses it at once; the run's own first call is the one that goes quiet.
    await dialog.locator('[data-field="generate-outline"] textarea').blur()
    await dialog.locator('[data-role="scene-analysed"]').waitFor({ timeout: 60000 })
    await gateway.hold(marker, 1)
    await dialog.locator('[data-action="start-generation"]').click()
    const stall = dialog.locator('[data-role="generation-stall"]')
    await stall.waitFor({ timeout: 120000 })
    assert.match(await stall.innerText(), /模型已有 \d+ 秒没有发来任何内容/)
    await assertNoRawText(page)
    await screenshot(page, 'desk-failures-stall')
    await stall.locator('[data-action="stall-stop"]').click()
    await stall.waitFor({ state: 'detached' })
    await dialog.locator('[data-action="start-generation"]:not([disabled])').waitFor()
    await dialog.locator('[data-action="close-generation"]').click()
  } finally {
    await gateway.release(marker).catch(() => {})
  }
})

test('1440x900: a dropped connection keeps what arrived; a reload asks first, and the draft comes back until it is saved', async () => {
  const { page } = browser
  const text = '灯'.repeat(650)
  await openDesk(page, WINDOW_SIZES[0], 2)
  await page.route('**/generate-chapter-stream', (route) =>
    route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: sse([{ type: 'phase', phase: 'prose' }, ...chunks(text)]) }),
  )
  try {
    const dialog = await openGenerateDialog(page)
    await dialog.locator('[data-action="start-generation"]').click()
    const failure = dialog.locator('[data-role="generation-failure"]')
    await failure.waitFor()
    assert.match(await failure.innerText(), /生成中断/)
    assert.match(await failure.innerText(), /已收到的 650 字保留在下方/)
    assert.equal(await dialog.locator('[data-field="generated-output"] textarea').inputValue(), text)
    await assertNoRawText(page)
  } finally {
    await page.unroute('**/generate-chapter-stream')
  }

  // Leaving asks first; staying keeps the text where it was.
  const asked = []
  page.once('dialog', async (question) => {
    asked.push(question.type())
    await question.dismiss()
  })
  await page.reload({ timeout: 3000 }).catch(() => {})
  assert.deepEqual(asked, ['beforeunload'])
  assert.equal(await dialogOf(page).locator('[data-field="generated-output"] textarea').inputValue(), text)

  // Leaving anyway loses nothing: the desk offers the draft back.
  page.once('dialog', (question) => question.accept())
  await page.reload()
  const banner = page.locator('[data-role="generated-draft"]')
  await banner.waitFor()
  assert.match(await banner.innerText(), /尚未保存的 AI 生成稿（650 字/)
  await screenshot(page, 'desk-failures-draft-offered')
  await banner.locator('[data-action="open-generated-draft"]').click()
  const dialog = dialogOf(page)
  assert.equal(await dialog.locator('[data-field="generated-output"] textarea').inputValue(), text)
  await dialog.locator('[data-action="save-generated"]').click()
  await dialog.waitFor({ state: 'detached' })
  const stored = await (await fetch(`${backend.origin}/api/v1/novels/${BOOK}/chapters/2`)).json()
  assert.equal(stored.content, text)
  assert.equal(await banner.count(), 0)
  assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('vellumor.generated-draft:')).length), 0)
})

test('1280x800: an answer that cannot be read says so and shows what came back on request', async () => {
  const { page } = browser
  const garbage = '<html><body>upstream says hello</body></html>'
  await openDesk(page, WINDOW_SIZES[1], 2)
  await page.route('**/generate-chapter-stream', (route) =>
    route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream' },
      body: sse([...chunks(garbage, 20), { type: 'error', message: '模型返回的内容无法解析', code: 'MODEL_ANSWER_UNUSABLE' }]),
    }),
  )
  try {
    const dialog = await openGenerateDialog(page)
    await dialog.locator('[data-action="start-generation"]').click()
    const failure = dialog.locator('[data-role="generation-failure"]')
    await failure.waitFor()
    assert.match(await failure.innerText(), /模型返回的内容无法解析/)
    await assertNoRawText(page)
    await failure.locator('[data-action="show-model-answer"]').click()
    assert.equal((await failure.locator('[data-role="model-answer"]').innerText()).trim(), garbage)
    await screenshot(page, 'desk-failures-unreadable-answer')
    await failure.locator('[data-action="failure-retry"]').waitFor()
    await dialog.locator('[data-action="clear-generated"]').click()
    await dialog.locator('[data-action="close-generation"]').click()
  } finally {
    await page.unroute('**/generate-chapter-stream')
  }
})
