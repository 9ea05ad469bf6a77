// A walk through every view at both window sizes, without a model key and with a model that refuses its key: no
// view shows raw English errors, JSON, constant or class names, or internal field names. Book content sits in text
// fields and model names are allowed.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, switchToManagedDesk, WINDOW_SIZES } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'
import { rawTextFindings } from '../support/textSweep.mjs'

const BOOK = 'e2e-sweep'
let backend
let browser
let gateway

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  gateway = await startFakeModelIfBuilt('e2e-sweep-key')
  await createNovel(backend.origin, { novel_id: BOOK, title: '灯下渡河记', author: '作者', premise: '书生夜渡冥河。', target_chapters: 10 })
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c1`, number: 1, title: '刀', content: '夜雨敲窗，纸船在灯下轻轻一动。' })
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

// Each view: how to reach it from a fresh page, and where it is drawn.
const VIEWS = [
  ['书库', async (page) => page.goto(`${backend.origin}/`), '#app'],
  ['辅助撰稿', async (page) => {
    await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=1`)
    await page.locator('[data-field="chapter-content"] textarea').waitFor()
  }, '#app'],
  ...['cockpit', 'governance', 'dashboard', 'operations'].map((tab) => [`托管撰稿 · ${tab}`, async (page) => {
    await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=1`)
    await page.locator('[data-field="chapter-content"] textarea').waitFor()
    await switchToManagedDesk(page, { state: 'attached' })
    await page.locator(`[data-tab="${tab}"]`).click()
  }, '.vellumor-work-area']),
  ['人物关系网', async (page) => page.goto(`${backend.origin}/book/${BOOK}/cast`), '#app'],
  ['角色关系图', async (page) => page.goto(`${backend.origin}/book/${BOOK}/characters`), '#app'],
  ['地点关系图', async (page) => page.goto(`${backend.origin}/book/${BOOK}/location-graph`), '#app'],
]

async function sweep(label) {
  const { page } = browser
  const findings = []
  for (const size of WINDOW_SIZES) {
    await page.setViewportSize(size)
    for (const [name, open, root] of VIEWS) {
      await open(page)
      // Let the view's first requests settle (and fail) before reading it.
      await page.waitForLoadState('networkidle')
      // The live log terminal is the operations view's window on the backend's own log: its lines are quoted as
      // the backend wrote them, for the author who wants to look under the hood.
      for (const finding of await rawTextFindings(page, root, { exclude: '[data-testid="terminal-body"]' })) {
        findings.push(`${size.width}px ${name}: ${finding}`)
      }
    }
  }
  assert.deepEqual([...new Set(findings)], [], `${label}:\n${[...new Set(findings)].join('\n')}`)
}

test('every view reads as Chinese without a model key', async () => {
  await sweep('without a key')
})

test('every view reads as Chinese with a model that refuses its key', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  await useGateway(backend.origin, gateway, 'not-the-key')
  await sweep('with a refused key')
})
