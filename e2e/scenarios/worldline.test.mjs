import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { requireRoute, startBackend } from '../support/backend.mjs'
import { clickUntilShown, openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser
const book = 'e2e-worldline'

const post = (path, body) =>
  fetch(`${backend.origin}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}) })
const put = (path, body) =>
  fetch(`${backend.origin}${path}`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
const graph = async () => (await fetch(`${backend.origin}/api/v1/novels/${book}/worldline/graph`)).json()

// Every request the page sends to the worldline and snapshot routes, so a cancelled dialog is seen to send nothing.
function requestLog(page) {
  const sent = []
  page.on('request', (request) => {
    const url = request.url()
    if (url.includes('/worldline/') || url.includes('/snapshots')) sent.push(`${request.method()} ${new URL(url).pathname}`)
  })
  return sent
}

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
  assert.equal((await post('/api/v1/novels/', { novel_id: book, title: '雨夜渡口', author: '作者', target_chapters: 10 })).status, 201)
  await requireRoute(backend.origin, `/api/v1/novels/${book}/worldline/graph`)
  const first = await post(`/api/v1/novels/${book}/chapters`, { chapter_id: `${book}-c1`, number: 1, title: '第1章', content: '第1章正文。' })
  assert.equal(first.status, 201)
  assert.equal((await put(`/api/v1/novels/${book}/chapters/1/review`, { status: 'approved', memo: '' })).status, 200)
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

test('the worldline view creates, forks, merges, switches and resets only when confirmed', async () => {
  const { page } = browser
  const sent = requestLog(page)
  await page.goto(`${backend.origin}/book/${book}/workbench?chapter=1&tab=story-evolution`)
  await page.getByRole('button', { name: '世界线' }).click()
  const view = page.locator('[data-testid="worldline-dag"]')
  await view.waitFor()

  await view.getByRole('button', { name: '创建存档' }).click()
  await messageShown(page, '存档已创建')
  await view.locator('[data-testid="worldline-node-MANUAL"]').first().waitFor()
  const manual = (await graph()).nodes.find((node) => node.trigger_type === 'MANUAL')
  assert.ok(manual)

  // A later chapter that the reset must delete.
  assert.equal((await post(`/api/v1/novels/${book}/chapters`, { chapter_id: `${book}-c2`, number: 2, title: '第2章', content: '第2章正文。' })).status, 201)

  await view.locator('[data-testid="worldline-node-MANUAL"]').first().click()
  await view.getByRole('button', { name: '从此分叉' }).click()
  const fork = page.locator('.n-dialog').filter({ hasText: '从此节点分叉新支线' })
  await fork.getByRole('button', { name: '创建' }).click()
  await messageShown(page, '请输入支线名称')
  assert.ok(await fork.isVisible())
  await fork.getByPlaceholder('如 alt-ending、bad-route…').fill('alt')
  await fork.getByRole('button', { name: '创建' }).click()
  await messageShown(page, '支线已创建')

  // A checkpoint on the branch, merged back into the main line.
  assert.equal((await post(`/api/v1/novels/${book}/worldline/checkpoints`, { name: '支线存档', branch_name: 'alt' })).status, 201)
  await view.getByRole('button', { name: '刷新' }).click()
  await view.locator('text=支线存档').first().click()
  await view.getByRole('button', { name: '汇入主线' }).click()
  await messageShown(page, '分支已汇入主线')
  await view.locator('[data-kind="merge"]').first().waitFor({ state: 'attached' })
  // The branch's column lies inside the graph's area, not cut off at its right edge.
  const canvas = await view.locator('.vx-worldline-canvas').boundingBox()
  const branchLabel = await view.locator('[data-testid="worldline-svg"] text', { hasText: /^alt$/ }).first().boundingBox()
  assert.ok(canvas && branchLabel && branchLabel.x + branchLabel.width <= canvas.x + canvas.width + 1, 'the branch column is visible')

  await view.locator('[data-testid="worldline-node-MANUAL"]').first().click()
  await view.getByRole('button', { name: '切换到此切片' }).click()
  // A switch names what moved and that no chapter's text changed.
  await messageShown(page, '章节正文未改动')
  assert.equal((await (await fetch(`${backend.origin}/api/v1/novels/${book}/chapters`)).json()).length, 2)

  // The checkpoint stays selected after the switch.
  await view.getByRole('button', { name: '回滚到此切片' }).click()
  const confirm = page.locator('.n-dialog').filter({ hasText: '确认回滚' })
  await confirm.waitFor()
  const before = sent.length
  await confirm.getByRole('button', { name: '取消' }).click()
  await confirm.waitFor({ state: 'detached' })
  // The view may still be re-reading after the switch; what matters is that nothing is written.
  assert.deepEqual(sent.slice(before).filter((line) => !line.startsWith('GET ')), [], 'cancelling sends nothing')

  await view.getByRole('button', { name: '回滚到此切片' }).click()
  await page.locator('.n-dialog').filter({ hasText: '确认回滚' }).getByRole('button', { name: '确定回滚' }).click()
  await messageShown(page, '删除了此后写的 1 章')
  assert.ok(sent.some((line) => line.endsWith(`/checkpoints/${manual.id}/hard-reset`)))
  await screenshot(page, 'worldline')
})

test('the timeline view creates a snapshot, shows its details and sends no rollback when cancelled', async () => {
  const { page } = browser
  const sent = requestLog(page)
  await page.goto(`${backend.origin}/book/${book}/workbench?chapter=1&tab=story-evolution`)
  await page.getByRole('button', { name: '时间轴' }).click()
  const timeline = page.locator('[data-testid="story-timeline"]')
  await timeline.waitFor()
  await timeline.getByRole('button', { name: '＋ 创建快照' }).click()
  await page.locator('.n-dialog').filter({ hasText: '将创建当前作品状态的快照' }).getByRole('button', { name: '创建' }).click()
  await messageShown(page, '快照已创建')
  const row = timeline.locator('[data-testid="timeline-snapshot"]').first()
  await row.waitFor()
  await row.click()
  const detail = page.locator('[data-testid="story-detail-panel"]')
  await clickUntilShown(detail.getByText('章节指针'), detail.getByText('共 1 个章节'))
  await detail.getByRole('button', { name: '回滚到此快照' }).scrollIntoViewIfNeeded()
  await detail.getByRole('button', { name: '回滚到此快照' }).click()
  const confirm = page.locator('.n-dialog').filter({ hasText: '确认回滚到此快照？' })
  await confirm.waitFor()
  const before = sent.length
  await confirm.getByRole('button', { name: '取消' }).click()
  await confirm.waitFor({ state: 'detached' })
  assert.deepEqual(sent.slice(before).filter((line) => line.includes('/rollback')), [])
  await screenshot(page, 'timeline')
})
