// Every figure the author reads is the database's, and the views that name the same figure agree: a book's word
// total in the library, the top bar and the cockpit; its done chapters (accepted ones with text, over the book's
// target) in the top bar and the cockpit; the library's 已完成; the dashboard's unscored chapters, its voice alarm
// and its circuit breaker beside the graph's breaker node; and the skeleton preview's chapters per act beside what
// act planning will make. Mock model, no key.
// Before: the library, the top bar and the cockpit wrote one total three ways ("1450字", "1,450", "1450"); the top
// bar counted every chapter with text as done (a hand draft and a generated draft too) and took the stored rows
// for the plan when there were more of them than the target; a run that ended on the author's drafts read 已完成;
// the empty rows act planning lays down read as chapters awaiting their tension score; the voice alarm said only
// 「暂无文风检测数据」; a suspension stored with no live record lit no node of the graph while the breaker card read
// 已熔断; and a confirmed skeleton kept no act's chapter count, so act planning made its own default.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createChapter, createNovel, repoRoot, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

const WAIT = { timeout: 30000 }
const SALT = 'e2e-fig-salt'
const FERRY = 'e2e-fig-ferry'
const BRIDGE = 'e2e-fig-bridge'
const STYX = 'e2e-fig-styx'

let backend
let browser

const sql = (query) => execFileSync('sqlite3', [join(backend.dataDir, 'vellumor.db'), query], { encoding: 'utf8' }).trim()
const number = (query) => Number(sql(query))
const post = (path, body) =>
  fetch(`${backend.origin}/api/v1/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
const put = (path, body) =>
  fetch(`${backend.origin}/api/v1/${path}`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

async function addChapters(book, texts) {
  for (const [index, content] of texts.entries()) {
    await createChapter(backend.origin, book, { chapter_id: `${book}-c${index + 1}`, number: index + 1, title: `第${index + 1}章`, content })
  }
}

async function accept(book, chapter) {
  const answer = await put(`novels/${book}/chapters/${chapter}/review`, { status: 'approved', memo: '' })
  assert.equal(answer.status, 200, await answer.text())
}

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: SALT, title: '盐账', author: '作者', target_chapters: 30 })
  // Two hand drafts, a draft the autopilot began, one accepted chapter, and four empty rows as act planning lays
  // them down ahead of the writer.
  await addChapters(SALT, [
    '盐商记下第一笔账，墨迹未干，窗外的潮声一阵紧过一阵。他说 OK，把账本合上。',
    // Long enough that the total needs a separator: "1,2xx" in every view, never "12xx" in one of them.
    '第二天，账房里来了一个陌生人，问起三年前那船盐的去向。' + '潮水退去，盐田里只剩下白色的结晶。'.repeat(80),
    '陌生人留下一枚铜钱，铜钱上刻着一个“沈”字。',
    '沈家的旧宅在城南，门前的石狮缺了一只耳朵，盐商在门口站了很久，终于推门进去。',
  ])
  sql(`UPDATE chapters SET autopilot_draft = 1 WHERE novel_id = '${SALT}' AND number = 3`)
  await accept(SALT, 4)
  for (let row = 5; row <= 8; row += 1) {
    sql(`INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES ('${SALT}-c${row}', '${SALT}', ${row}, '第${row}章', '', 'draft')`)
  }
  // The accepted chapter is scored; the three others with text are not yet.
  sql(`UPDATE chapters SET tension_score = 72, plot_tension = 70, emotional_tension = 66, pacing_tension = 60 WHERE novel_id = '${SALT}' AND number = 4`)
  // The desk saves the first chapter again, as the editor's save does.
  const saved = await put(`novels/${SALT}/chapters/1`, { content: '盐商记下第一笔账，墨迹未干。他说 OK，把账本合上，潮声一阵紧过一阵。' })
  assert.equal(saved.status, 200, await saved.text())
  for (let sample = 1; sample <= 3; sample += 1) {
    const stored = await post(`novels/${SALT}/voice/samples`, { chapter_number: sample, ai_original: '天色很暗。', author_refined: '天色暗了。' })
    assert.equal(stored.status, 201, await stored.text())
  }

  // A run that ended with the target reached on the author's own draft: two of three chapters accepted.
  await createNovel(backend.origin, { novel_id: FERRY, title: '渡口', author: '作者', target_chapters: 3 })
  await addChapters(FERRY, ['渡口的第一条船靠了岸。', '第二条船载着灯。', '作者写的第三章草稿。'])
  await accept(FERRY, 1)
  await accept(FERRY, 2)
  sql(`UPDATE novels SET current_stage = 'completed', autopilot_status = 'stopped' WHERE id = '${FERRY}'`)

  // A book suspended by three failures in a row, stored with no live record (as after a restart).
  await createNovel(backend.origin, { novel_id: BRIDGE, title: '断桥', author: '作者', target_chapters: 10 })
  sql(`UPDATE novels SET autopilot_status = 'error', consecutive_error_count = 3 WHERE id = '${BRIDGE}'`)

  await createNovel(backend.origin, { novel_id: STYX, title: '冥河渡', author: '作者', premise: '书生夜渡冥河，替亡人送信。', target_chapters: 30 })
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

// A count as every view writes it: exact with separators below ten thousand, else in 万.
const figure = (count) => (count >= 10000 ? `${(count / 10000).toFixed(1)}万` : String(count).replace(/\B(?=(\d{3})+(?!\d))/g, ','))

// The database's figures of 盐账, read as each assertion runs.
const salt = {
  words: () => number(`SELECT COALESCE(SUM(content_words), 0) FROM chapters WHERE novel_id = '${SALT}'`),
  done: () => number(`SELECT COUNT(*) FROM chapters WHERE novel_id = '${SALT}' AND status = 'completed' AND content_words > 0`),
  manuscript: () => number(`SELECT COUNT(*) FROM chapters WHERE novel_id = '${SALT}' AND status IN ('completed', 'draft') AND content_words > 0`),
  target: () => number(`SELECT target_chapters FROM novels WHERE id = '${SALT}'`),
  unscored: () =>
    number(`SELECT COUNT(*) FROM chapters WHERE novel_id = '${SALT}' AND content_length > 0 AND plot_tension IS NULL AND (tension_score IS NULL OR tension_score IN (50, -1))`),
  samples: () => number(`SELECT COUNT(*) FROM voice_vault WHERE novel_id = '${SALT}'`),
}

// Waits until the view shows what the database holds, then compares them once more for the message.
async function expectShown(row, read) {
  let shown
  for (let attempt = 0; attempt < 150; attempt += 1) {
    shown = ((await read().catch(() => '')) ?? '').trim()
    if (shown === row.stored()) break
    await new Promise((next) => setTimeout(next, 200))
  }
  assert.equal(shown, row.stored(), `${row.view}: the screen shows ${JSON.stringify(shown)}, the database holds ${JSON.stringify(row.stored())}`)
}

test('the desk saves a chapter with the word count its text has', () => {
  assert.deepEqual(
    sql(`SELECT word_count || '/' || content_words FROM chapters WHERE novel_id = '${SALT}' AND number = 1`).split('/').map(Number),
    Array(2).fill(number(`SELECT content_words FROM chapters WHERE novel_id = '${SALT}' AND number = 1`)),
  )
  assert.ok(salt.words() > 0)
})

test('the library, the top bar, the cockpit and the dashboard show the stored figures of one book', async () => {
  const { page } = browser
  const text = (locator) => () => locator.first().textContent({ timeout: 1000 })
  const stat = (key) => text(page.locator(`[data-stat="${key}"] .vellumor-topbar-value`))
  const rate = () => `${((Math.min(salt.done(), salt.target()) / salt.target()) * 100).toFixed(1)}%`
  const card = (slug, role) => text(page.locator(`.vellumor-book-card[data-slug="${slug}"] [data-role="${role}"]`))
  const finished = () => number(`SELECT COUNT(*) FROM chapters WHERE novel_id = '${FERRY}' AND status = 'completed' AND content_words > 0`)
  const ferryTarget = () => number(`SELECT target_chapters FROM novels WHERE id = '${FERRY}'`)
  const views = [
    { page: 'library', view: '书库 · 字数', read: card(SALT, 'book-words'), stored: () => `${figure(salt.words())}字` },
    { page: 'library', view: '书库 · 渡口的阶段', read: card(FERRY, 'book-stage'), stored: () => (finished() >= ferryTarget() ? '已完成' : '审稿中') },
    { page: 'desk', view: '顶栏 · 总字数', read: stat('words'), stored: () => figure(salt.words()) },
    { page: 'desk', view: '顶栏 · 完成章节', read: stat('chapters'), stored: () => `${salt.done()}/${salt.target()}` },
    { page: 'desk', view: '顶栏 · 完成率', read: stat('completion'), stored: rate },
    { page: 'cockpit', view: '驾驶舱 · 总字数', read: text(page.locator('[data-testid="cockpit-words"]')), stored: () => figure(salt.words()) },
    {
      page: 'cockpit',
      view: '驾驶舱 · 完稿 / 书稿 / 目标',
      read: text(page.locator('[data-testid="cockpit-chapters"]')),
      stored: () => `${salt.done()} / ${salt.manuscript()} / ${salt.target()}`,
    },
    {
      page: 'dashboard',
      view: '仪表盘 · 张力评估',
      read: text(page.locator('[data-testid="tension-chart"] .note.info')),
      stored: () => `ℹ️ ${salt.unscored()} 章尚未完成张力评估（图中以虚线标记）`,
    },
    {
      page: 'dashboard',
      view: '仪表盘 · 文风警报器',
      read: text(page.locator('[data-testid="voice-drift"] .n-empty__description')),
      stored: () => `文风检测需要至少 10 条作者润色样本，目前 ${salt.samples()} 条`,
    },
  ]
  const open = {
    library: () => page.goto(`${backend.origin}/`),
    desk: () => page.goto(`${backend.origin}/book/${SALT}/workbench`),
    cockpit: () => switchToManagedDesk(page),
    dashboard: () => page.getByRole('tab', { name: /仪表盘/ }).click(),
  }
  let opened = ''
  for (const row of views) {
    if (row.page !== opened) {
      if (opened) await screenshot(page, `book-figures-${opened}`)
      await open[row.page]()
      opened = row.page
    }
    await expectShown(row, row.read)
  }
  await screenshot(page, `book-figures-${opened}`)
})

test('the graph\'s breaker node and the dashboard\'s breaker card tell the stored suspension alike', async () => {
  const { page } = browser
  const suspended = () => sql(`SELECT autopilot_status FROM novels WHERE id = '${BRIDGE}'`) === 'error'
  await page.goto(`${backend.origin}/book/${BRIDGE}/workbench`)
  await switchToManagedDesk(page)
  await page.getByRole('tab', { name: /仪表盘/ }).click()
  await expectShown({ view: '仪表盘 · 熔断保护', stored: () => (suspended() ? '已熔断' : '正常') }, () =>
    page.locator('[data-testid="circuit-breaker"] [data-role="breaker-state"]').textContent({ timeout: 1000 }),
  )
  await page.locator('[data-tab="operations"]').click()
  const toggle = page.locator('[data-testid="operations-switch"]')
  await toggle.waitFor(WAIT)
  if ((await toggle.getAttribute('aria-checked')) !== 'true') await toggle.click()
  const breakerNode = page.locator('.dag-node', { has: page.locator('.dag-node__title', { hasText: '熔断保护' }) })
  await expectShown({ view: 'DAG · 熔断保护节点', stored: () => (suspended() ? 'error' : 'idle') }, () => breakerNode.getAttribute('data-state', { timeout: 1000 }))
  await page.locator('[data-testid="dag-stats"]').getByText('1 错误').waitFor(WAIT)
  await screenshot(page, 'book-figures-breaker')
})

test('the skeleton preview shows per act the chapters act planning will make', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/${STYX}/workbench`)
  await page.locator('.vellumor-structure-tree [data-state="tree-empty"] [data-action="open-macro-plan"]').click()
  const dialog = page.locator('[data-dialog="macro-planning"]')
  await dialog.locator('[data-action="generate-macro-plan"]').click()
  await dialog.getByText('✅ 叙事骨架已生成').waitFor({ timeout: 60000 })
  const shown = await dialog
    .locator('[data-role="macro-node"].is-act')
    .evaluateAll((rows) => rows.map((row) => Number(row.querySelector('.vx-chip--brand')?.textContent?.match(/\d+/)?.[0] ?? 0)))
  assert.ok(shown.length > 0 && shown.every((count) => count > 0), `every act shows its chapters: ${JSON.stringify(shown)}`)
  await screenshot(page, 'book-figures-skeleton')
  await dialog.locator('[data-action="confirm-macro-plan"]').click()
  await messageShown(page, '叙事骨架已写入结构树')
  // Act planning makes an act's stored count when the author names none.
  const stored = sql(`SELECT COALESCE(suggested_chapter_count, 0) FROM story_nodes WHERE novel_id = '${STYX}' AND node_type = 'act' ORDER BY order_index`)
    .split('\n')
    .map(Number)
  assert.deepEqual(shown, stored)
})
