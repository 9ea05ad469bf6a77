// Verdicts and traces a book's own model calls leave: the quality guardrail reads a bible character's written
// profile (core belief, taboos, voice, wounds) and does not call the cast a placeholder; "引擎溯源" lists each real
// model call (act planning, a bible list, the knowledge extraction) once, with the prompt that was sent.
// Scripted gateway with the right key; both window sizes.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshotBothSizes } from '../support/browser.mjs'
import { GATEWAY_MISSING, startFakeModelIfBuilt, useGateway } from '../support/fakeModel.mjs'

const BOOK = 'e2e-verdict'
const KEY = 'sk-fake-verdict-5151'
const PLACEHOLDER = '仅有姓名字段的占位人设'

const CHARACTER = {
  id: `${BOOK}-shen`,
  name: '沈砚',
  description: '守塔人，沉默寡言。',
  core_belief: '凡事靠自己',
  moral_taboos: ['不杀降卒'],
  voice_profile: { voice_style: '惜字如金' },
  active_wounds: [{ description: '灭门', trigger: '火光', effect: '僵住' }],
}
const CONTENT = Array.from({ length: 6 }, () => '沈砚站在塔下，望着海面。雾气一层层漫上来，他没有说话。').join('\n\n')
const ACT_PLAN = JSON.stringify({
  chapters: [1, 2].map((number) => ({
    number,
    title: `雾夜${number}`,
    main_event: '守塔',
    handoff_from_previous: '开篇',
    handoff_to_next: '引向下一章',
    outline: '沈砚守着熄灭的灯塔。',
  })),
})

let backend
let browser
let gateway

const api = (path, init) => fetch(`${backend.origin}/api/v1${path}`, init)
const send = (method, path, body) => api(path, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '灯塔', author: '作者', premise: '守塔人等一艘船。', target_chapters: 10 })
  await api(`/bible/novels/${BOOK}/bible`)
  const bible = await send('PUT', `/bible/novels/${BOOK}/bible`, { characters: [CHARACTER] })
  assert.equal(bible.status, 200, await bible.text())
  const chapter = await send('POST', `/novels/${BOOK}/chapters`, { chapter_id: `${BOOK}-c1`, number: 1, title: '雾夜', content: CONTENT })
  assert.equal(chapter.status, 201, await chapter.text())
  gateway = await startFakeModelIfBuilt(KEY)
})
after(async () => {
  await browser?.close()
  await gateway?.stop()
  await backend?.stop()
})

async function openDesk(page) {
  await page.goto(`${backend.origin}/book/${BOOK}/workbench?chapter=1`)
  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
}

test('the guardrail reads the bible profile and does not call the character a placeholder', async () => {
  const stored = (await (await api(`/bible/novels/${BOOK}/bible`)).json()).characters[0]
  assert.deepEqual([stored.core_belief, stored.moral_taboos, stored.active_wounds.length], ['凡事靠自己', ['不杀降卒'], 1])
  const { page } = browser
  await openDesk(page)
  await page.locator('[data-action="open-guardrail"]').click()
  const dialog = page.locator('[data-role="quality-guardrail-panel"]')
  await dialog.locator('[data-action="recheck"]').click()
  await dialog.locator('[data-role="guardrail-ring"]').waitFor()
  assert.equal(await dialog.locator('[data-role="guardrail-dimension"]').count(), 6)
  assert.equal(await dialog.getByText(PLACEHOLDER).count(), 0, 'a written profile was judged a placeholder')
  await screenshotBothSizes(page, 'verdict-guardrail')
})

test('"引擎溯源" lists the act planning, bible and knowledge calls once each, with their prompts', async (t) => {
  if (!gateway) return t.skip(GATEWAY_MISSING)
  await useGateway(backend.origin, gateway, KEY)
  const act = await send('POST', `/novels/${BOOK}/structure/nodes`, { node_type: 'act', number: 1, title: '第一幕 雾夜' })
  assert.equal(act.status, 200)
  const actId = (await act.json()).node.id

  // One answer per call, in the order the calls are made: a usable act plan, then short answers.
  await gateway.answer(ACT_PLAN)
  const planned = await (await api(`/planning/acts/${encodeURIComponent(actId)}/chapters/stream?chapter_count=2`)).text()
  assert.match(planned, /雾夜1/, planned.slice(-300))
  await (await send('POST', `/bible/novels/${BOOK}/generate-stream?stage=locations`, {})).text()
  await send('POST', `/novels/${BOOK}/knowledge/generate`, {})
  const calls = (await gateway.requests()).filter((call) => call.method === 'POST' && call.key === KEY)
  assert.equal(calls.length, 3, JSON.stringify(calls))

  const { page } = browser
  await openDesk(page)
  await page.locator('[data-action="open-trace"]').click()
  const dialog = page.locator('[data-role="trace-panel"]')
  const distribution = dialog.locator('[data-role="stage-distribution"]')
  for (const label of ['幕级规划: 1', '圣经生成: 1', '知识抽取: 1']) await distribution.getByText(label, { exact: true }).waitFor()
  await screenshotBothSizes(page, 'verdict-trace-stages')

  for (const stage of ['autopilot.act.planning', 'world.bible.generate', 'world.knowledge.extract']) {
    await distribution.locator(`[data-stage="${stage}"]`).click()
    const rows = dialog.locator('[data-role="ai-span"]')
    await page.waitForFunction(() => document.querySelectorAll('[data-role="ai-span"]').length === 1)
    await rows.first().getByText('查看 Prompt / Response').click()
    const prompt = rows.first().locator('.vellumor-trace-preview').first()
    await prompt.waitFor()
    const text = (await prompt.textContent()).trim()
    assert.ok(text.length > 20 && text !== '""' && text !== '{}', `${stage}: empty prompt ${text}`)
    if (stage === 'autopilot.act.planning') await screenshotBothSizes(page, 'verdict-trace-act-planning')
  }
})
