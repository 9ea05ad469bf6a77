// A test reporter that closes the run with each scenario file's time, slowest first: the file's own program,
// backend and browser included. tools/test_e2e.sh adds it beside the usual report.
import { relative } from 'node:path'

export default async function* scenarioTimes(source) {
  const times = []
  for await (const event of source) {
    if (event.type === 'test:complete' && event.data.file && event.data.name === event.data.file) {
      times.push({ file: relative(process.cwd(), event.data.file), ms: event.data.details.duration_ms })
    }
  }
  if (times.length === 0) return
  times.sort((a, b) => b.ms - a.ms)
  yield 'scenario times (s):\n'
  for (const { file, ms } of times) yield `${(ms / 1000).toFixed(1).padStart(7)}  ${file}\n`
}
