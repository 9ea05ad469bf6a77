// No module of the UI reaches itself through its imports: a circle makes the load order decide whether a value is
// ready, and ties layers that should point one way (the failure texts have no business with an API client).
// Type-only imports count too: they tie the same modules together even though the bundle drops them. Lazy
// `import()` calls do not count: they load after every static import has settled.
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const SRC = dirname(fileURLToPath(import.meta.url))
const EXTENSIONS = ['', '.ts', '.vue', '/index.ts']
// `import … from '…'` and `export … from '…'` (type-only ones included), and bare `import '…'`.
const STATIC_IMPORT = /^\s*(?:import|export)\s[^;'"]*?\bfrom\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]/gm

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) return sourceFiles(path)
    return /\.(ts|vue)$/.test(entry.name) && !entry.name.endsWith('.test.ts') && !entry.name.endsWith('.d.ts')
      ? [path]
      : []
  })
}

function scriptOf(file: string): string {
  const text = readFileSync(file, 'utf8')
  if (!file.endsWith('.vue')) return text
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((match) => match[1]).join('\n')
}

function localImports(file: string, known: Set<string>): string[] {
  const found: string[] = []
  for (const match of scriptOf(file).matchAll(STATIC_IMPORT)) {
    const specifier = match[1] ?? match[2] ?? ''
    if (!specifier.startsWith('.')) continue
    const base = resolve(dirname(file), specifier)
    const target = EXTENSIONS.map((extension) => base + extension).find((candidate) => known.has(candidate))
    if (target) found.push(target)
  }
  return found
}

/** Every import circle, each as the files in order from its first file back to it. */
export function importCircles(files: string[]): string[][] {
  const known = new Set(files)
  const graph = new Map(files.map((file) => [file, localImports(file, known)]))
  const circles: string[][] = []
  const state = new Map<string, 'open' | 'done'>()
  const path: string[] = []
  const visit = (file: string) => {
    state.set(file, 'open')
    path.push(file)
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') circles.push([...path.slice(path.indexOf(next)), next])
      else if (!state.has(next)) visit(next)
    }
    path.pop()
    state.set(file, 'done')
  }
  for (const file of files) if (!state.has(file)) visit(file)
  return circles
}

describe('imports of the UI', () => {
  it('form no circle', () => {
    const circles = importCircles(sourceFiles(SRC)).map((circle) =>
      circle.map((file) => relative(SRC, file)).join(' → '),
    )
    expect(circles).toEqual([])
  })
})
