// The desk's "引擎溯源" dialog over a book whose model calls were traced in three stages.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

// Spans as the backend's recorder writes them, straight into the book's database file: an answer hangs off its
// request.
function seedSpans(dataDir) {
  const rows = [
    ['t1', 's1', null, 'pipeline.chapter.prose', '正文撰写', 'llm_request', '', '01'],
    ['t1', 's2', 's1', 'pipeline.chapter.prose', '正文撰写', 'llm_response', '', '02'],
    ['t2', 's3', null, 'dag.anti_ai.detect', '反AI检测', 'llm_request', '', '03'],
    ['t3', 's4', null, 'audit.chapter.review', '章节审稿', 'error', '请求超时', '04'],
  ]
  const values = rows
    .map(
      ([trace, span, parent, stage, label, phase, error, second]) =>
        `('${trace}', '${span}', ${parent ? `'${parent}'` : 'NULL'}, 'e2e-trace', 'ai_call', '${phase}', '${stage}', '${label}', 'gpt-e2e', 120, 80, 900, ` +
        `'{"user": "写第一章"}', '{"text": "夜色深沉"}', ${error ? `'${error}'` : 'NULL'}, '{}', '2026-01-01T08:00:${second}.000+00:00')`,
    )
    .join(',\n')
  const sql =
    'INSERT INTO ai_trace_spans (trace_id, span_id, parent_span_id, novel_id, operation, phase, stage, stage_label, model, token_input, ' +
    `token_output, latency_ms, prompt_preview, response_preview, error, metadata, created_at) VALUES ${values};`
  execFileSync('sqlite3', [join(dataDir, 'vellumor.db'), sql])
}

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-trace', title: '灯塔', author: '作者', premise: '守塔人等一艘船。', target_chapters: 5 })
  seedSpans(backend.dataDir)
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('"引擎溯源" shows the stage distribution, and a stage tag lists that stage\'s spans', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-trace/workbench?chapter=1`)
  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
  await page.locator('[data-action="open-trace"]').click()
  const dialog = page.locator('[data-role="trace-panel"]')
  const distribution = dialog.locator('[data-role="stage-distribution"]')
  // A call (its request and its answer) counts once.
  await distribution.getByText('正文撰写: 1').waitFor()
  await distribution.getByText('反AI检测: 1').waitFor()
  await distribution.getByText('章节审稿: 1').waitFor()
  // Without a stage chosen, the newest trace: the failed review.
  await dialog.locator('[data-role="ai-span"]').filter({ hasText: '请求超时' }).waitFor()
  await screenshot(page, 'trace-panel-stages')

  await distribution.locator('[data-stage="pipeline.chapter.prose"]').click()
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-role="ai-span"]')].filter((row) => row.textContent.includes('正文撰写')).length === 1,
  )
  const spans = await dialog.locator('[data-role="ai-span"]').allTextContents()
  // The request and its answer are one row.
  assert.equal(spans.length, 1)
  for (const text of spans) assert.match(text, /gpt-e2e.*in:120 out:80.*900ms/)
  await dialog.locator('[data-role="ai-span"]').first().getByText('查看 Prompt / Response').click()
  await dialog.getByText('写第一章').first().waitFor()
  await screenshot(page, 'trace-panel-prose')
})
