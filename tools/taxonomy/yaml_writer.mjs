// A small block-style YAML writer for plain data (objects, arrays, strings,
// numbers, booleans). Every string is quoted, so no reader can take a text
// for a number, a boolean or null; texts with line feeds become literal
// blocks ("|-") so the writing profiles stay readable in the file.

const plainKey = /^[A-Za-z_][A-Za-z0-9_-]*$/
const reservedWords = new Set(['y', 'n', 'yes', 'no', 'true', 'false', 'on', 'off', 'null'])

function key(name) {
  return plainKey.test(name) && !reservedWords.has(name.toLowerCase()) ? name : JSON.stringify(name)
}

function isBlock(value) {
  return value !== null && typeof value === 'object' && Object.keys(value).length > 0
}

function scalar(value, indent) {
  if (typeof value === 'string') {
    if (!value.includes('\n')) return JSON.stringify(value)
    const lines = value.split('\n')
    if (lines.some((line) => line === '' || line.startsWith(' ') || line.endsWith(' '))) {
      throw new Error(`text does not fit a literal block: ${JSON.stringify(value)}`)
    }
    return `|-\n${lines.map((line) => `${indent}${line}`).join('\n')}`
  }
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new Error(`number out of range: ${value}`)
    return String(value)
  }
  if (typeof value === 'boolean') return String(value)
  if (Array.isArray(value)) return '[]'
  if (value !== null && typeof value === 'object') return '{}'
  throw new Error(`not plain data: ${value}`)
}

function block(value, indent) {
  const inner = `${indent}  `
  if (Array.isArray(value)) {
    return value
      .map((item) => {
        if (!isBlock(item)) return `${indent}- ${scalar(item, inner)}`
        // An object or list item starts on the dash line, two columns in.
        const body = block(item, inner)
        return `${indent}- ${body.slice(inner.length)}`
      })
      .join('\n')
  }
  return Object.entries(value)
    .map(([name, item]) =>
      isBlock(item) ? `${indent}${key(name)}:\n${block(item, inner)}` : `${indent}${key(name)}: ${scalar(item, inner)}`,
    )
    .join('\n')
}

export function toYaml(document) {
  return `${block(document, '')}\n`
}
