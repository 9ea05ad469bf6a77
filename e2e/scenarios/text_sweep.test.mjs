// A walk through every view at both window sizes, without a model key and with a model that refuses its key: no
// view shows raw English errors, JSON, constant or class names, internal field names, developer words or raw ids.
// The book is filled the way a model fills it: a saved chapter leaves an evolution snapshot, whose characters are
// keyed by id (one with a name, one without), so the writing-support panels draw model-filled data. Book content
// sits in text fields and model names are allowed.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, switchToManagedDesk, WINDOW_SIZES } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'
import { requestsSettled } from '../support/requests.mjs'
import { rawTextFindings } from '../support/textSweep.mjs'

const BOOK = 'e2e-sweep'
let backend
let browser
let gateway

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist'), env: { CHAPTER_AFTERMATH_QUIET_SECONDS: '0.2' } })
  browser = await openBrowser()
  gateway = await startFakeModelIfBuilt('e2e-sweep-key')
  await createNovel(backend.origin, { novel_id: BOOK, title: '灯下渡河记', author: '作者', premise: '书生夜渡冥河。', target_chapters: 10 })
  await createChapter(backend.origin, BOOK, { chapter_id: `${BOOK}-c1`, number: 1, title: '刀', content: '初稿。' })
  await seedModelFilledState()
})

async function api(method, path, body) {
  const answer = await fetch(`${backend.origin}/api/v1/novels/${BOOK}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await answer.text()
  return { status: answer.status, body: text ? JSON.parse(text) : null }
}

// A saved chapter leaves its snapshot after the digest settles; its state then holds two characters keyed as the
// extractor keys them, by id.
async function seedModelFilledState() {
  const saved = await api('PUT', '/chapters/1', { content: '夜雨敲窗，纸船在灯下轻轻一动。沈青望着河面，沉默。' })
  assert.equal(saved.status, 200, JSON.stringify(saved.body))
  for (let attempt = 0; attempt < 120; attempt += 1) {
    const list = await api('GET', '/evolution/snapshots?limit=1')
    if (list.status === 200 && list.body.snapshots?.[0]?.chapter_number === 1) break
    if (attempt === 119) throw new Error(`no snapshot of chapter 1\n${backend.log()}`)
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
  const seeded = await api('POST', '/evolution/snapshots/1/overrides', {
    branch_id: 'main',
    patches: [
      { op: 'add', path: `/characters/${BOOK}-char-1`, value: { name: '沈青', status: 'alive', location: '渡口' } },
      { op: 'add', path: `/characters/${BOOK}-char-2`, value: { status: 'missing' } },
    ],
  })
  assert.equal(seeded.status, 200, JSON.stringify(seeded.body))
}

// A right-panel tab of the desk, with the chapter open.
const panelView = (label, tab, then) => [label, async (page) => {
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=1&tab=${tab}`)
  await page.locator('[data-field="chapter-content"] textarea').waitFor()
  if (then) await then(page)
}, '#app']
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
  panelView('故事演进 · 司令塔', 'story-evolution'),
  panelView('故事演进 · 状态机', 'story-evolution', async (page) => {
    await page.locator('[data-testid="story-evolution-panel"]').getByRole('button', { name: '状态机' }).click()
    await page.locator('[data-testid="evolution-state"]').waitFor()
  }),
  panelView('当前语境', 'context'),
  panelView('作品设定', 'bible'),
  panelView('知识库', 'knowledge'),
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
      // Let the view's first requests settle (and fail) before reading it; a live stream the view follows stays open.
      await requestsSettled(page)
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
