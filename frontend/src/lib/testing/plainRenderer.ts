/**
 * Mounts a component of plain elements into an in-memory tree, without a browser, so a test can read its text and
 * press its buttons. Components that need a real document (style injection) do not belong here.
 */
import { createRenderer, h, ssrContextKey, type Component } from 'vue'

export interface PlainNode {
  tag: string
  text: string
  props: Record<string, unknown>
  children: PlainNode[]
  parent: PlainNode | null
}

const node = (tag: string, text = ''): PlainNode => ({ tag, text, props: {}, children: [], parent: null })

function remove(child: PlainNode): void {
  const parent = child.parent
  if (!parent) return
  parent.children.splice(parent.children.indexOf(child), 1)
  child.parent = null
}

const { createApp } = createRenderer<PlainNode, PlainNode>({
  createElement: (tag) => node(tag),
  createText: (text) => node('#text', text),
  createComment: (text) => node('#comment', text),
  setText: (target, text) => void (target.text = text),
  setElementText: (target, text) => {
    target.children = text ? [Object.assign(node('#text', text), { parent: target })] : []
  },
  insert: (child, parent, anchor) => {
    remove(child)
    const at = anchor ? parent.children.indexOf(anchor) : -1
    if (at >= 0) parent.children.splice(at, 0, child)
    else parent.children.push(child)
    child.parent = parent
  },
  remove,
  parentNode: (child) => child.parent,
  nextSibling: (child) => {
    const siblings = child.parent?.children ?? []
    return siblings[siblings.indexOf(child) + 1] ?? null
  },
  patchProp: (target, key, _previous, next) => {
    target.props[key] = next
  },
})

export function textOf(root: PlainNode): string {
  if (root.tag === '#text') return root.text
  if (root.tag === '#comment') return ''
  return root.children.map(textOf).join('')
}

export function findAll(root: PlainNode, match: (candidate: PlainNode) => boolean): PlainNode[] {
  const out: PlainNode[] = []
  const walk = (current: PlainNode) => {
    if (match(current)) out.push(current)
    current.children.forEach(walk)
  }
  walk(root)
  return out
}

/** Mounts `component` with `props` (listeners as `onEvent` props) and returns the root of the drawn tree. */
export function mountPlain(
  component: Component,
  props: Record<string, unknown>,
): { root: PlainNode; unmount: () => void } {
  const root = node('root')
  const app = createApp({ render: () => h(component, props) })
  // Tests transform components as for server rendering, which registers each one with the render context.
  app.provide(ssrContextKey, {})
  app.mount(root)
  return { root, unmount: () => app.unmount() }
}

export function click(target: PlainNode): void {
  const handler = target.props.onClick
  if (typeof handler === 'function') handler({ stopPropagation() {}, preventDefault() {} })
  else if (Array.isArray(handler)) for (const each of handler) each({})
}
