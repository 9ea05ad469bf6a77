// The author reads Chinese: no raw English error, JSON, schema message, internal id or class name may show on a
// page. Book content sits in text fields (not part of the page's visible text) and model names are allowed.
import assert from 'node:assert/strict'

// Each finding names what it looks like, so a failing scenario says why.
const RAW_PATTERNS = [
  ['an HTTP status line', /\bHTTP\/?\s?\d{3}\b/],
  ['JSON', /\{\s*"[^"]*"\s*:|\[\s*\{\s*"/],
  ['an English failure', /\b(Failed to|failed|Error|Exception|Traceback|not found|Not Found|Field required|validation failed|Unauthorized|Forbidden)\b/],
  ['a constant name', /\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+){1,}\b/],
  ['a field assignment', /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\s*[=:]\s*\S/],
  ['a class name', /\b[A-Z][a-z]+(?:[A-Z][a-z]+)+(?:Service|Assembler|Manager|Engine|Node|Kernel|Error)\b/],
  ['undefined or NaN', /\b(undefined|NaN|\[object Object\])\b/],
  ['a word of the machinery', /\b(planning|context|script|prose|chunk|catch|SSE|schema|payload|llm)\b/],
  ['a developer word', /\b(Story Bible|Bible|JSON|stale|Source refs|Conflicts|Active|Actions|Narrative Ops|Premise|manifest|atoms|HEAD|Schema|Graph-backed)\b/],
  ['a raw id', /\b[\w-]+-char-\d+\b|\bchapter:\d+:\w+/],
  ['a logger name', /\b(?:engine|application|interfaces|infrastructure|domain)\.[a-z_]+/],
  ['a phase where the tree says 章', /第\s?\d+\s?阶段/],
]

/**
 * The raw texts visible on the page (inside `root` when given, leaving out what `exclude` matches), each with what
 * it looks like.
 */
export async function rawTextFindings(page, root = 'body', { exclude } = {}) {
  const text = await page.locator(root).first().evaluate((element, skip) => {
    // Hidden text is not part of innerText: hide what is left out while reading.
    const skipped = skip ? [...element.querySelectorAll(skip)] : []
    const before = skipped.map((node) => node.style.visibility)
    for (const node of skipped) node.style.visibility = 'hidden'
    try {
      return element.innerText
    } finally {
      skipped.forEach((node, index) => (node.style.visibility = before[index]))
    }
  }, exclude ?? '')
  const findings = []
  for (const line of text.split('\n')) {
    for (const [kind, pattern] of RAW_PATTERNS) {
      const match = pattern.exec(line)
      if (match) findings.push(`${kind}: "${match[0]}" in "${line.trim().slice(0, 120)}"`)
    }
  }
  return findings
}

/** Fails when the page (or `root`) shows raw English, JSON, constant or class names. */
export async function assertNoRawText(page, root = 'body') {
  const findings = await rawTextFindings(page, root)
  assert.deepEqual(findings, [], `raw text in front of the author:\n${findings.join('\n')}`)
}
