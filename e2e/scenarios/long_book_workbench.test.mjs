import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'

const BOOK = 'e2e-long-book'
const CHAPTERS = 2000
const CHAPTER_WORDS = 2000

let backend
let browser

// 2,000 chapters of 2,000 字 (4 M 字, some 12 MB of text), written into the store in one statement: through the
// chapter route the seeding alone would take minutes.
function seedLongBook(dataDir) {
  const sql =
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${CHAPTERS}) ` +
    'INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, content_length, content_words) ' +
    `SELECT '${BOOK}-ch-' || i, '${BOOK}', i, '长夜第' || i || '回', replace(hex(zeroblob(${CHAPTER_WORDS})), '00', '字'), ` +
    `CASE WHEN i % 2 = 0 THEN 'completed' ELSE 'draft' END, ${CHAPTER_WORDS}, ${CHAPTER_WORDS}, ${CHAPTER_WORDS} FROM n;`
  execFileSync('sqlite3', [join(dataDir, 'vellumor.db'), sql])
}

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '长夜行舟', author: '作者', premise: '一条船走了两千回。', target_chapters: CHAPTERS })
  seedLongBook(backend.dataDir)
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

// Every API answer the page takes, with its size. Event streams never end and are left out.
function recordAnswers(page) {
  const answers = []
  page.on('response', (response) => {
    const url = new URL(response.url())
    if (!url.pathname.startsWith('/api/')) return
    if ((response.headers()['content-type'] ?? '').includes('text/event-stream')) return
    answers.push({
      path: url.pathname + url.search,
      size: response.body().then((body) => body.length, () => 0),
    })
  })
  return answers
}

const sizes = async (answers) => Promise.all(answers.map(async (answer) => ({ path: answer.path, size: await answer.size })))

test("a 2,000-chapter book's workbench lists its chapters without fetching their text", async () => {
  const { page } = browser
  const answers = recordAnswers(page)
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)

  const chapterRows = page.locator('.vellumor-structure-tree .n-tree-node[data-node-type="chapter"]')
  await chapterRows.first().waitFor()
  assert.match(await chapterRows.first().textContent(), /第1章\s*长夜第1回/)
  // Drawn virtually: the rows in view, not two thousand of them.
  const drawn = await chapterRows.count()
  assert.ok(drawn > 0 && drawn < 300, `${drawn} chapter rows drawn`)
  // The top bar shows the whole book's figures.
  await page.locator('.vellumor-workbench').getByText('400.0万').first().waitFor()

  const fetched = await sizes(answers)
  // Neither the book's whole record nor its chapter list with the texts.
  const whole = fetched.filter(({ path }) => {
    const url = new URL(path, backend.origin)
    if (url.pathname === `/api/v1/novels/${BOOK}`) return url.searchParams.get('include_chapters') !== 'false'
    if (url.pathname === `/api/v1/novels/${BOOK}/chapters`) return url.searchParams.get('include_content') !== 'false'
    return false
  })
  assert.deepEqual(whole, [], "no answer carries every chapter's text")
  const total = fetched.reduce((sum, { size }) => sum + size, 0)
  assert.ok(total < 1024 * 1024, `opening the workbench fetched ${total} bytes:\n${fetched.map(({ path, size }) => `${size} ${path}`).join('\n')}`)

  // Opening a chapter reads that chapter's text.
  await chapterRows.first().locator('.n-tree-node-content').click()
  const editor = page.locator('[data-field="chapter-content"] textarea')
  await editor.waitFor()
  await page.waitForFunction(
    (words) => document.querySelector('[data-field="chapter-content"] textarea')?.value.length === words,
    CHAPTER_WORDS,
  )
  assert.ok(answers.some(({ path }) => path === `/api/v1/novels/${BOOK}/chapters/1`), 'the chapter was read by its own route')
  await screenshot(page, 'long-book-workbench')
})
