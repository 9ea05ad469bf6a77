// The desk's "护栏详情" dialog: a saved chapter without a snapshot yet, checked on demand.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
import { chooseRadio, openBrowser, screenshot } from '../support/browser.mjs'

let backend
let browser

async function post(path, body) {
  const answer = await fetch(`${backend.origin}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
  assert.equal(answer.status, 201, await answer.text())
}

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await post('/api/v1/novels/', { novel_id: 'e2e-guard', title: '灯塔', author: '作者', premise: '守塔人等一艘船。', target_chapters: 5 })
  const content = Array.from({ length: 10 }, () => '首先天色渐暗，其次雾气弥漫，最后一片寂静。').join('\n\n')
  await post('/api/v1/novels/e2e-guard/chapters', { chapter_id: 'e2e-guard-c1', number: 1, title: '雾夜', content })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('"护栏详情" runs a new check and shows the ring, six rows and the findings', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-guard/workbench?chapter=1`)
  await chooseRadio(page.getByRole('radio', { name: '辅助撰稿' }))
  await page.locator('[data-action="open-guardrail"]').click()
  const dialog = page.locator('[data-role="quality-guardrail-panel"]')
  await dialog.getByText('第 1 章 质量检查').waitFor()
  await dialog.getByText('尚无自动快照：请先保存本章正文；也可点「重新检查」立即运行').waitFor()
  await dialog.locator('[data-action="recheck"]').click()
  await dialog.locator('[data-role="guardrail-ring"]').waitFor()
  assert.equal(await dialog.locator('[data-role="guardrail-dimension"]').count(), 6)
  await dialog.getByText('✗ 未通过').waitFor()
  await dialog.getByText(/违规详情 \(\d+\)/).waitFor()
  await screenshot(page, 'guardrail-panel-checked')
})
