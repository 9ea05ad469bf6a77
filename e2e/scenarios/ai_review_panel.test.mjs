// The AI review panel of a debug build: a reviewed chapter-prose session driven by hand, from the system prompt
// draft through the model's output to the accepted and committed chapter.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'

const DEBUG_UI = join(repoRoot, 'frontend', 'dist-debug')
const NOVEL_ID = 'e2e-review'
const DRAFT_LINE = '对白务必简短，每句不超过二十字。'

let backend
let browser

const postJson = (path, body) =>
  fetch(`${backend.origin}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

before(async () => {
  assert.ok(existsSync(join(DEBUG_UI, 'index.html')), 'the debug UI is missing: tools/build_frontend.sh debug builds it')
  backend = await startBackend({ uiDir: DEBUG_UI })
  browser = await openBrowser()
  await createNovel(backend.origin, {
    novel_id: NOVEL_ID,
    title: '渡口',
    author: '作者',
    premise: '摆渡人在雨夜送最后一位客人过河。',
    target_chapters: 5,
  })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('a reviewed session goes from an edited system draft through output, acceptance and commit to its steps', async (t) => {
  const opened = await postJson('/api/v1/ai-invocations', {
    operation: 'chapter.generate.prose',
    node_key: 'chapter-prose-generation',
    variables: { chapter_outline: '雨夜，摆渡人载着陌生客人过河，客人在船头讲起一桩旧案。' },
    context: { novel_id: NOVEL_ID, chapter_number: 1 },
    policy: 'FULL_INTERACTIVE',
  })
  const answer = await opened.json()
  assert.ok(opened.ok, JSON.stringify(answer))
  assert.equal(answer.next_action, 'pre_call_review_required')
  const sessionId = answer.session.id

  const { page, consoleErrors } = browser
  await page.goto(`${backend.origin}/debug/ai-invocation?session=${encodeURIComponent(sessionId)}`)
  const panel = page.locator('[data-role="ai-review-panel"]')
  const statusTag = panel.locator('[data-role="status-tag"]')
  await statusTag.filter({ hasText: 'awaiting_pre_call_review' }).waitFor()
  await panel.getByText('AI 调试面板：chapter.generate.prose').waitFor()

  // The author edits the system draft; the runtime column renders it without saving.
  const systemDraft = panel.locator('[data-role="draft-system"] textarea')
  const template = await systemDraft.inputValue()
  assert.ok(template.trim(), 'the frozen system template is shown')
  await systemDraft.fill(`${template}\n${DRAFT_LINE}`)
  await panel.locator('[data-role="prompt-compare"]').getByText('已修改').first().waitFor()
  await panel.locator('[data-role="runtime-system"]').filter({ hasText: DRAFT_LINE }).waitFor()
  await screenshot(page, 'ai-review-draft')

  // Approve: the draft is saved and the call starts; the output arrives by polling.
  await panel.getByRole('button', { name: '批准生成' }).click()
  await statusTag.filter({ hasText: 'awaiting_acceptance' }).waitFor({ timeout: 30000 })
  const output = panel.locator('[data-role="live-output-text"]')
  const generated = (await output.textContent()).trim()
  assert.ok(generated && generated !== '暂无输出', 'the attempt\'s output is shown')
  await output.scrollIntoViewIfNeeded()
  await screenshot(page, 'ai-review-output')

  await panel.getByRole('button', { name: '采纳' }).click()
  await panel.locator('[data-role="decision"]').getByText('accepted').waitFor()
  await statusTag.filter({ hasText: 'awaiting_commit' }).waitFor()

  await panel.getByRole('button', { name: '提交' }).click()
  await statusTag.filter({ hasText: 'completed' }).waitFor()
  const steps = panel.locator('[data-role="commit-steps"] .n-timeline-item')
  await steps.first().waitFor()
  assert.ok((await steps.count()) > 0)
  assert.equal(await panel.getByRole('button', { name: '提交' }).count(), 0)
  await steps.last().scrollIntoViewIfNeeded()
  await screenshot(page, 'ai-review-committed')

  // What the panel did is what the backend holds: the saved draft, the completed session and the chapter.
  const stored = await (await fetch(`${backend.origin}/api/v1/ai-invocations/${sessionId}`)).json()
  assert.equal(stored.session.status, 'completed')
  assert.ok(stored.session.prompt_snapshot.draft_prompt.system.includes(DRAFT_LINE))
  assert.equal(stored.commit.status, 'succeeded')
  const chapter = await fetch(`${backend.origin}/api/v1/novels/${NOVEL_ID}/chapters/1`)
  assert.equal(chapter.status, 200)
  assert.ok((await chapter.json()).content.trim())
  assert.deepEqual(consoleErrors, [])
})
