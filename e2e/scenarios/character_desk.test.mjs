import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { assertNoRawText } from '../support/textSweep.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

const send = (method, path, body) =>
  fetch(`${backend.origin}${path}`, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) })
const sql = (statement) => execFileSync('sqlite3', [join(backend.dataDir, 'vellumor.db'), statement])

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: 'e2e-desk', title: '雨夜行', author: '作者', target_chapters: 10 })
  await requireRoute(backend.origin, '/api/v1/novels/e2e-desk/sandbox/dialogue-whitelist')
  assert.equal((await send('POST', '/api/v1/novels/e2e-desk/chapters', { chapter_id: 'e2e-desk-c1', number: 1, title: '第1章', content: '雨夜。' })).status, 201)
  assert.equal((await send('GET', '/api/v1/bible/novels/e2e-desk/bible')).status, 200)
  for (const character of [
    { character_id: 'desk-hero', name: '林夜', description: '本书主角', mental_state: '焦虑' },
    { character_id: 'desk-friend', name: '沈秋', description: '配角' },
  ]) {
    assert.equal((await send('POST', '/api/v1/bible/novels/e2e-desk/bible/characters', character)).status, 200)
  }
  // The chapter's structure node, a candidate memory and two dialogue lines, as the after-chapter work leaves them.
  sql(
    "INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index) VALUES ('desk-node-1', 'e2e-desk', 'chapter', 1, '第1章', 1);" +
      "INSERT INTO memory_atoms (id, novel_id, entity_id, entity_type, memory_type, scope, source, status, payload_json, chapter_number, text_span, confidence) " +
      "VALUES ('desk-atom', 'e2e-desk', 'desk-hero', 'character', 'scar', 'global', 'chapter_extract', 'candidate', '{\"impact\": \"畏惧雷声\"}', 1, '雷夜', 0.7);" +
      "INSERT INTO narrative_events (event_id, novel_id, chapter_number, event_summary, tags) VALUES " +
      "('desk-e1', 'e2e-desk', 1, '林夜: 走吧。', '[\"对话:林夜\", \"场景:雨夜\"]'), ('desk-e2', 'e2e-desk', 2, '沈秋: 等等。', '[\"对话:沈秋\"]');",
  )
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})


test('the character desk plans the chapter cast, writes it, and shows a character with its memories and lines', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-desk/workbench?chapter=1&tab=sandbox`)
  const desk = page.locator('[data-testid="character-desk"]')
  await desk.waitFor()

  const navigator = desk.locator('[data-testid="character-navigator"]')
  await navigator.locator('[data-testid="character-row"]').nth(1).waitFor()
  // Bible characters carry no role here, so both show the lowest tier.
  assert.deepEqual(await navigator.locator('[data-testid="character-tier"]').allInnerTexts(), ['龙套', '龙套'])

  const cast = desk.locator('[data-testid="chapter-cast-manager"]')
  await cast.locator('[data-testid="cast-row"]').nth(1).waitFor()
  assert.equal(await cast.locator('[data-testid="count-t0"]').innerText(), '1')
  assert.equal(await cast.locator('[data-testid="count-t1"]').innerText(), '1')
  await cast.locator('[data-testid="cast-context"]').getByText('【本章绝对锁定角色】', { exact: false }).waitFor()
  await assertNoRawText(page, '[data-testid="chapter-cast-manager"]')
  await screenshot(page, 'character-desk-cast')

  await cast.locator('[data-testid="cast-apply"]').click()
  await messageShown(page, '角色合同已由内核写入')
  assert.equal(String(sql("SELECT COUNT(*) FROM chapter_elements WHERE chapter_id = 'desk-node-1';")).trim(), '2')

  // A cast row opens that character's archive.
  await cast.locator('[data-testid="cast-row"]').first().click()
  const profile = desk.locator('[data-testid="character-profile"]')
  await profile.locator('[data-testid="profile-name"]').getByText('林夜').waitFor()
  await profile.locator('.n-tabs-tab').filter({ hasText: '待校准' }).click()
  const candidate = profile.locator('[data-testid="memory-candidate"]').first()
  await candidate.getByText('畏惧雷声').waitFor()
  await candidate.locator('[data-testid="candidate-confirm"]').click()
  await messageShown(page, '已确认候选记忆')
  assert.equal(String(sql("SELECT status FROM memory_atoms WHERE id = 'desk-atom';")).trim(), 'confirmed')

  await profile.locator('.n-tabs-tab').filter({ hasText: '对白' }).click()
  const corpus = profile.locator('[data-testid="dialogue-corpus"]')
  // The chapter filter follows the desk's chapter and the speaker filter the selected character.
  await corpus.locator('[data-testid="corpus-line"]').first().getByText('走吧。').waitFor()
  assert.equal(await corpus.locator('[data-testid="corpus-line"]').count(), 1)
  await corpus.locator('[data-testid="corpus-footer"]').getByText('1 / 2 条对话').waitFor()
  await screenshot(page, 'character-desk-dialogue')
})

test('the write button is disabled while the plan has no cast', async () => {
  await createNovel(backend.origin, { novel_id: 'e2e-desk-empty', title: '空书', author: '作者', target_chapters: 3 })
  assert.equal((await send('POST', '/api/v1/novels/e2e-desk-empty/chapters', { chapter_id: 'e2e-desk-empty-c1', number: 1, title: '第1章', content: '空。' })).status, 201)
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-desk-empty/workbench?chapter=1&tab=sandbox`)
  const cast = page.locator('[data-testid="chapter-cast-manager"]')
  await cast.getByText('暂无本章角色合同').waitFor()
  assert.equal(await cast.locator('[data-testid="cast-apply"]').isDisabled(), true)
  await screenshot(page, 'character-desk-empty')
})
