// The workflow-graph canvas under a large graph, in headless Chromium against the real backend: the book's graph
// answer is replaced by a synthetic one of 200 nodes of registered types on a grid with 260 edges. Prints the
// time from the graph answer to 200 node drawings (median of 7): once they are in the page, and once they are
// shown, that is visible on a painted frame (the canvas keeps nodes hidden, and its pane transparent, until it has
// laid them out and fitted the view). Then one bridge flush of 50 status events for 50 nodes: its main-thread
// time up to the redraw and how many node drawings it caused. Asserts nothing.
import { startBackend } from '../e2e/support/backend.mjs'
import { openBrowser, switchToManagedDesk } from '../e2e/support/browser.mjs'

const RUNS = 7
const NODES = 200
const COLUMNS = 20
const BOOK = 'bench-dag'

function syntheticGraph(types) {
  const nodes = Array.from({ length: NODES }, (_, index) => ({
    id: `n${index}`,
    type: types[index % types.length],
    label: `节点 ${index}`,
    position: { x: (index % COLUMNS) * 260, y: Math.floor(index / COLUMNS) * 160 },
    enabled: true,
    config: {},
  }))
  const edges = []
  for (let index = 0; index < NODES && edges.length < 260; index += 1) {
    if (index % COLUMNS !== COLUMNS - 1) edges.push({ id: `h${index}`, source: `n${index}`, target: `n${index + 1}`, condition: 'always' })
  }
  for (let index = 0; edges.length < 260; index += 1) {
    edges.push({ id: `v${index}`, source: `n${index}`, target: `n${index + COLUMNS}`, condition: index % 2 ? 'on_success' : 'always' })
  }
  return { id: 'bench', name: 'bench', version: 2, description: '', nodes, edges, metadata: {} }
}

const sseBody = () =>
  Array.from({ length: 50 }, (_, index) =>
    `event: node_status_change\ndata: ${JSON.stringify({ type: 'node_status_change', novel_id: BOOK, node_id: `n${index * 4}`, status: 'running' })}\n\n`,
  ).join('')

const backend = await startBackend()
const browser = await openBrowser()
const samples = []
const shownSamples = []
let flush
try {
  await fetch(`${backend.origin}/api/v1/novels/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ novel_id: BOOK, title: '基准', author: '作者', target_chapters: 10 }),
  })
  const types = Object.keys((await (await fetch(`${backend.origin}/api/v1/dag/registry/types`)).json()).types)
  const body = JSON.stringify(syntheticGraph(types))
  const { page, context } = browser
  await context.addInitScript(() => {
    window.__vellumorDagNodeRenders = { count: 0 }
    window.__vellumorDagBridgeProbe = { flushes: [] }
  })
  await page.route(`**/api/v1/dag/${BOOK}`, (route) => route.fulfill({ contentType: 'application/json', body }))
  let release = () => {}
  let held = new Promise((resolve) => (release = resolve))
  await page.route('**/api/v1/dag/events**', async (route) => {
    await held
    // Streams of pages navigated away from are gone by now; only the last page's is answered.
    await route
      .fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body: sseBody() })
      .catch(() => {})
  })

  const openCanvas = async () => {
    await page.goto(`${backend.origin}/book/${BOOK}/workbench`)
    await switchToManagedDesk(page)
    await page.locator('[data-tab="operations"]').click()
    await page.evaluate((count) => {
      const marks = (window.__dagMarks = {})
      new MutationObserver(() => {
        if (marks.drawn === undefined && document.querySelectorAll('.dag-node').length >= count) marks.drawn = performance.now()
      }).observe(document.body, { childList: true, subtree: true })
      // Looked at before each frame, by the inline styles the canvas hides with (reading computed styles would
      // itself cost a style pass each frame); the time is taken once that frame has been painted.
      const shown = () => {
        const pane = document.querySelector('.vue-flow__transformationpane')
        const nodes = document.querySelectorAll('.vue-flow__node')
        return nodes.length >= count && pane?.style.opacity !== '0' && [...nodes].every((node) => node.style.visibility !== 'hidden')
      }
      const look = () => {
        if (!shown()) return requestAnimationFrame(look)
        const channel = new MessageChannel()
        channel.port1.onmessage = () => (marks.shown = performance.now())
        channel.port2.postMessage(null)
      }
      requestAnimationFrame(look)
    }, NODES)
    await page.locator('[data-testid="operations-switch"]').click()
    await page.waitForFunction(() => window.__dagMarks.shown !== undefined, undefined, { timeout: 60000 })
    return page.evaluate((book) => ({
      answered: performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith(`/api/v1/dag/${book}`)).at(-1)?.responseEnd,
      drawn: window.__dagMarks.drawn,
      shown: window.__dagMarks.shown,
    }), BOOK)
  }

  for (let run = 0; run < RUNS; run += 1) {
    const { answered, drawn, shown } = await openCanvas()
    if (answered !== undefined && drawn !== undefined) samples.push(drawn - answered)
    if (answered !== undefined && shown !== undefined) shownSamples.push(shown - answered)
  }

  // The last canvas is settled: count only what the bridge's flush redraws.
  await page.waitForTimeout(1500)
  await page.evaluate(() => {
    window.__vellumorDagNodeRenders.count = 0
    window.__vellumorDagBridgeProbe.flushes = []
  })
  release()
  await page.waitForFunction(() => window.__vellumorDagBridgeProbe.flushes.length > 0, undefined, { timeout: 30000 })
  await page.waitForTimeout(500)
  flush = await page.evaluate(() => ({
    ms: window.__vellumorDagBridgeProbe.flushes[0],
    flushes: window.__vellumorDagBridgeProbe.flushes.length,
    renders: window.__vellumorDagNodeRenders.count,
    running: document.querySelectorAll('.dag-node[data-state="running"]').length,
  }))
  held = Promise.resolve()
} finally {
  await browser.close()
  await backend.stop()
}
const medianOf = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const median = medianOf(samples)
const shownMedian = medianOf(shownSamples)
if (median !== undefined)
  console.log(`dag canvas: ${NODES} nodes drawn ${median.toFixed(1)} ms after the graph answer (median of ${samples.length}; budget 800 ms)`)
else console.log('dag canvas: no drawing measurement')
if (shownMedian !== undefined)
  console.log(`dag canvas: ${NODES} nodes shown ${shownMedian.toFixed(1)} ms after the graph answer (median of ${shownSamples.length})`)
if (flush)
  console.log(
    `dag bridge: one flush of 50 status events took ${flush.ms.toFixed(1)} ms up to the redraw (budget 16 ms); ` +
      `${flush.renders} node drawings redone, ${flush.running} nodes shown running, ${flush.flushes} flush(es)`,
  )
