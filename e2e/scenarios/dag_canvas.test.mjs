// The workflow graph on a new book's managed desk: "监控 · DAG" → "DAG 画布" draws the 17 default nodes, a right
// click switches one off (and the backend agrees), a click opens a node's details with its prompt source, a
// running projection lights the writer node, and a registry gap is named in the banner and the toolbar. Every edge
// is drawn between its two nodes.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { createNovel, repoRoot, requireRoute, startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot, switchToManagedDesk } from '../support/browser.mjs'

const BOOK = 'e2e-dag'

let backend
let browser
let labels = []

before(async () => {
  backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
  browser = await openBrowser()
  await createNovel(backend.origin, { novel_id: BOOK, title: '星图', author: '作者', target_chapters: 20 })
  labels = (await (await requireRoute(backend.origin, `/api/v1/dag/${BOOK}`)).json()).nodes.map((node) => node.label)
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

async function graph() {
  return (await fetch(`${backend.origin}/api/v1/dag/${BOOK}`)).json()
}

async function openCanvas(page) {
  await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
  await switchToManagedDesk(page)
  await page.locator('[data-tab="operations"]').click()
  const toggle = page.locator('[data-testid="operations-switch"]')
  if ((await toggle.getAttribute('aria-checked')) !== 'true') await toggle.click()
  await page.locator('[data-testid="dag-canvas"] .dag-node').first().waitFor()
  // The canvas opens on the start of the flow at a zoom whose titles read; the whole graph is one click away.
  await page.locator('[data-testid="dag-canvas"] .vue-flow__controls-fitview').click()
}

const nodeByTitle = (page, title) => page.locator('.dag-node', { has: page.locator('.dag-node__title', { hasText: title }) })

test('the canvas draws the default graph with its counts and version', async () => {
  const { page } = browser
  assert.equal(labels.length, 17)
  assert.equal(labels[0], '剧本基建')
  assert.equal(labels.at(-1), '章纲节拍划分')
  await openCanvas(page)
  await page.locator('.dag-node').nth(16).waitFor()
  const titles = await page.locator('.dag-node__title').allTextContents()
  assert.deepEqual([...titles].sort(), [...labels].sort())
  await page.locator('[data-testid="dag-stats"]').getByText('17 节点 · 17 启用').waitFor()
  assert.equal((await page.locator('[data-testid="dag-version"]').textContent()).trim(), 'v2')
  assert.equal(await page.locator('[data-testid="dag-registry-gaps"], [data-testid="dag-linkage-warning"]').count(), 0)
  await screenshot(page, 'dag-canvas')
})

test('every edge is drawn from its source node to its target node', async () => {
  const { page } = browser
  const { edges } = await graph()
  assert.ok(edges.length > 0)
  await openCanvas(page)
  await page.locator('.dag-node').nth(16).waitFor({ state: 'visible' })
  const drawn = await page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="dag-edges"] .dag-edge')].map((path) => {
      const matrix = path.getScreenCTM()
      const at = (length) => {
        const point = path.getPointAtLength(length)
        return { x: matrix.a * point.x + matrix.c * point.y + matrix.e, y: matrix.b * point.x + matrix.d * point.y + matrix.f }
      }
      return { id: path.dataset.edgeId, start: at(0), end: at(path.getTotalLength()) }
    }),
  )
  assert.deepEqual(drawn.map((edge) => edge.id).sort(), edges.map((edge) => edge.id).sort())
  const boxes = await page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('.dag-node')].map((node) => {
      const rect = node.getBoundingClientRect()
      return [node.dataset.nodeId, { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom }]
    })),
  )
  // An end lies on its node, give or take a connection point sticking out of its side.
  const near = (point, box) => point.x >= box.left - 12 && point.x <= box.right + 12 && point.y >= box.top - 12 && point.y <= box.bottom + 12
  for (const edge of edges) {
    const line = drawn.find((candidate) => candidate.id === edge.id)
    assert.ok(near(line.start, boxes[edge.source]), `edge ${edge.id} starts at ${edge.source}`)
    assert.ok(near(line.end, boxes[edge.target]), `edge ${edge.id} ends at ${edge.target}`)
  }
})

test('a right click switches the memory engine off, and the backend agrees', async () => {
  const { page } = browser
  const memory = nodeByTitle(page, '记忆引擎')
  await memory.click({ button: 'right' })
  await page.locator('[data-testid="dag-context-menu"]').getByText('⛔ 禁用此节点').click()
  await page.getByText('节点已禁用').waitFor()
  await memory.getByText('禁用', { exact: true }).waitFor()
  await page.locator('[data-testid="dag-stats"]').getByText('17 节点 · 16 启用').waitFor()
  const node = (await graph()).nodes.find((item) => item.label === '记忆引擎')
  assert.equal(node.enabled, false)
  await screenshot(page, 'dag-canvas-memory-off')
})

test('switching the writer off is refused and said so, not reported as done', async () => {
  const { page } = browser
  await nodeByTitle(page, '剧情引擎').click({ button: 'right' })
  await page.locator('[data-testid="dag-context-menu"]').getByText('⛔ 禁用此节点').click()
  await page.getByText("节点 'exec_writer' 不允许禁用").waitFor()
  assert.equal(await page.getByText('节点已启用').count(), 0)
  assert.equal((await graph()).nodes.find((item) => item.type === 'exec_writer').enabled, true)
})

test('a click on the writer shows its prompt source, ports and the writing telemetry', async () => {
  const { page } = browser
  await nodeByTitle(page, '剧情引擎').click()
  const panel = page.locator('[data-testid="dag-node-detail"]')
  await panel.getByText('提示词来源').waitFor()
  const source = panel.locator('[data-testid="dag-prompt-source"]')
  await source.getByText('chapter-generation-main').waitFor()
  await source.getByText('Vellumor 广场').waitFor()
  const ports = await panel.locator('[data-testid="dag-node-ports"]').textContent()
  assert.match(ports, /输入：/)
  await panel.getByText('全托管写作遥测').waitFor()
  await screenshot(page, 'dag-node-detail')
  await panel.getByRole('button', { name: '关闭' }).click()
})

test('a running projection lights the writer node once the bridge reconciles', async () => {
  const { page } = browser
  // What the status route answers for stage "writing" and sub-step "llm_calling".
  const writing = {}
  for (const node of (await graph()).nodes) {
    writing[node.id] = { status: node.type === 'exec_writer' ? 'running' : 'idle', enabled: node.enabled }
  }
  await page.route(`**/api/v1/dag/${BOOK}/status`, (route) =>
    route.fulfill({ json: { novel_id: BOOK, dag_enabled: true, current_version: 2, node_states: writing } }),
  )
  await openCanvas(page)
  const writer = nodeByTitle(page, '剧情引擎')
  await writer.getByText('运行中').waitFor()
  assert.equal(await writer.getAttribute('data-state'), 'running')
  await screenshot(page, 'dag-canvas-writer-running')
  await page.unroute(`**/api/v1/dag/${BOOK}/status`)
})

test('a linkage that misses a type names it in the banner and the toolbar', async () => {
  const { page } = browser
  const linkage = await (await fetch(`${backend.origin}/api/v1/dag/registry/linkage`)).json()
  linkage.registry_gaps = { complete: false, missing: [{ node_id: 'ctx_debt', node_type: 'ctx_debt' }] }
  await page.route('**/api/v1/dag/registry/linkage', (route) => route.fulfill({ json: linkage }))
  await openCanvas(page)
  const banner = page.locator('[data-testid="dag-registry-gaps"]')
  await banner.getByText('有节点类型未在引擎中注册').waitFor()
  assert.match(await banner.textContent(), /ctx_debt \(ctx_debt\)/)
  await page.getByText('缺注册 1').waitFor()
  await screenshot(page, 'dag-canvas-registry-gap')
  await page.unroute('**/api/v1/dag/registry/linkage')
})
