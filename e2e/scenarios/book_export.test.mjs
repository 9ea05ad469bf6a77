// The workbench's export menu: choosing EPUB downloads the book as a file that epubcheck accepts; every export is
// named by the book's title, a Markdown one with the extension .md.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
import { openBrowser } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser
const work = mkdtempSync(join(tmpdir(), 'vellumor-export-'))

function post(path, body) {
  return fetch(`${backend.origin}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
}

function epubcheckJar() {
  try {
    return execFileSync('sh', ['-c', 'command -v epubcheck'], { encoding: 'utf8' }).trim()
  } catch {
    return ''
  }
}

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  const created = await post('/api/v1/novels/', { novel_id: 'e2e-export', title: '渡口灯', author: '作者', premise: '一盏灯等一条船。' })
  assert.equal(created.status, 201)
  const chapter = await post('/api/v1/novels/e2e-export/chapters', {
    chapter_id: 'e2e-export-c1',
    number: 1,
    title: '夜渡',
    content: '河面起雾。\n船夫提灯上岸。',
  })
  assert.equal(chapter.status, 201)
})
after(async () => {
  await browser?.close()
  await backend?.stop()
  rmSync(work, { recursive: true, force: true })
})

test('the export menu downloads an EPUB that epubcheck accepts', async (t) => {
  const jar = epubcheckJar()
  if (!jar) return t.skip('epubcheck is not installed (tools/bootstrap.sh installs it)')
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-export/workbench?chapter=1`)
  await page.locator('[data-action="export-menu"]').click()
  const downloaded = page.waitForEvent('download')
  await page.locator('.n-dropdown-option').filter({ hasText: '📱 EPUB (电子书)' }).click()
  const download = await downloaded
  assert.equal(download.suggestedFilename(), '渡口灯.epub')
  const file = join(work, 'book.epub')
  await download.saveAs(file)
  await messageShown(page, '导出 epub 格式成功！')

  const report = execFileSync('java', ['-jar', jar, file], { encoding: 'utf8' })
  assert.match(report, /0 fatals \/ 0 errors/)
})

test('a Markdown export is named by the book\'s title with the extension .md', async () => {
  const { page } = browser
  await page.goto(`${backend.origin}/book/e2e-export/workbench?chapter=1`)
  await page.locator('[data-action="export-menu"]').click()
  const downloaded = page.waitForEvent('download')
  await page.locator('.n-dropdown-option').filter({ hasText: '📋 Markdown' }).click()
  const download = await downloaded
  assert.equal(download.suggestedFilename(), '渡口灯.md')
  const file = join(work, 'book.md')
  await download.saveAs(file)
  assert.match(readFileSync(file, 'utf8'), /河面起雾。/)
  await messageShown(page, '导出 markdown 格式成功！')
})
